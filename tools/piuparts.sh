#!/bin/bash
# Debian's package tester on the .deb: installs and purges it in a fresh
# bookworm chroot, and upgrades to it from the 0.1 package (served to the
# chroot's apt from a local repository), checking that nothing is left
# behind. Needs root and Debian's mirror; takes a few minutes.
#   bash tools/piuparts.sh [PACKAGE.deb]
set -euo pipefail
cd "$(dirname "$0")/.."
deb=${1:-build/packages/tandrel-service_$(dpkg-parsechangelog -S Version)_amd64.deb}
# As a test: a missing piece is a skip (77), except in CI.
missing() {
  echo "piuparts.sh: $1" >&2
  if [ "${CI:-}" = true ]; then exit 1; fi
  exit 77
}
for tool in piuparts debootstrap dpkg-scanpackages; do
  command -v "$tool" >/dev/null || missing "$tool is not installed"
done
[ "$(id -u)" -eq 0 ] || missing "piuparts needs root"
[ -f "$deb" ] || missing "$deb is not built (tools/build-deb.sh)"

old=$(mktemp -d /tmp/tandrel-piuparts-old.XXXXXX)
trap 'rm -rf "$old"' EXIT
cp tests/machine/fixtures/tandrel-service_0.1_amd64.deb "$old/"
(cd "$old" && dpkg-scanpackages --multiversion . /dev/null >Packages 2>/dev/null)
chmod -R a+rX "$old"

piuparts --distribution=bookworm --bindmount="$old" \
  --extra-repo="deb [trusted=yes] file://$old ./" \
  "$deb"
