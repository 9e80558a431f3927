#!/bin/bash
# Builds the .deb the Debian way (dpkg-buildpackage and debhelper, from
# debian/) into build/packages: tandrel-service_VERSION_ARCH.deb and its
# -dbgsym package. The version is the newest entry of debian/changelog.
# The source is copied to build/deb first, so the tree stays clean.
set -euo pipefail
cd "$(dirname "$0")/.."

version=$(dpkg-parsechangelog -S Version)
work="build/deb"
source="$work/tandrel-service-$version"
rm -rf "$work"
mkdir -p "$source" build/packages
git ls-files -z --cached --others --exclude-standard | xargs -0 cp --parents -d -t "$source" 2>/dev/null || \
  { echo "build-deb.sh: cannot copy the source (is this a git checkout?)" >&2; exit 1; }

(cd "$source" && dpkg-buildpackage --build=binary --no-sign -j"$(nproc)" >../build.log 2>&1) || {
  tail -40 "$work/build.log" >&2
  exit 1
}
for file in "$work"/*.deb; do
  mv "$file" build/packages/
  echo "build/packages/$(basename "$file")"
done
