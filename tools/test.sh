#!/bin/bash
# The whole test suite, from a fresh machine: installs what is missing,
# builds the Windows build with its unit tests and the packages (.deb, .tar.gz,
# .zip), then builds and tests the native build (unit, platform, end-to-end
# and package tests, Wine, a contained systemd user manager and a Debian
# booted in QEMU included), the sanitizer build, and the arm64 build with its
# unit tests under qemu-user (and, in the machine tests, on an arm64 kernel).
set -euo pipefail
cd "$(dirname "$0")/.."

bash tools/setup.sh

jobs=$(nproc)
export CMAKE_BUILD_PARALLEL_LEVEL="$jobs"
cmake --workflow --preset package-windows
cmake --workflow --preset package
bash tools/build-deb.sh
bash tools/build-deb.sh arm64
bash tools/build-deb.sh armhf

# arm64 first: the machine tests of the native build run its programs.
for preset in arm64 native sanitize; do
  cmake --preset "$preset"
  cmake --build --preset "$preset" -j "$jobs"
  ctest --preset "$preset"
done
