#!/bin/bash
# Builds the .deb the Debian way (dpkg-buildpackage and debhelper, from
# debian/) into build/packages: tandrel-service_VERSION_ARCH.deb and its
# -dbgsym package. The version is the newest entry of debian/changelog.
#
#   build-deb.sh          for this machine (amd64), with its own tools
#   build-deb.sh ARCH     cross-built for arm64 or armhf (Raspberry Pi OS and
#                         Debian on ARM boards), as sbuild would: in a clean
#                         chroot of this machine's release holding the
#                         cross compilers and the target's libraries, made
#                         with mmdebstrap and kept in build/cross-chroot.
#                         Nothing of the target is installed on this machine.
#
# The source is copied to build/deb first, so the tree stays clean.
set -euo pipefail
cd "$(dirname "$0")/.."

arch="${1:-}"
version=$(dpkg-parsechangelog -S Version)
work="build/deb${arch:+-$arch}"
rm -rf "$work"
mkdir -p "$work" build/packages
copy_source() {
  mkdir -p "$1"
  git ls-files -z --cached --others --exclude-standard | xargs -0 cp --parents -d -t "$1" 2>/dev/null || \
    { echo "build-deb.sh: cannot copy the source (is this a git checkout?)" >&2; exit 1; }
}

if [ -z "$arch" ]; then
  source="$work/tandrel-service-$version"
  copy_source "$source"
  (cd "$source" && dpkg-buildpackage --build=binary --no-sign -j"$(nproc)" >../build.log 2>&1) || {
    tail -40 "$work/build.log" >&2
    exit 1
  }
else
  case "$arch" in
    arm64|armhf) ;;
    *) echo "build-deb.sh: no cross build for '$arch' (arm64, armhf)" >&2; exit 2 ;;
  esac
  [ "$(id -u)" -eq 0 ] || { echo "build-deb.sh: making the chroot needs root" >&2; exit 1; }
  # Made once for both architectures; made again when this recipe changes.
  targets=(arm64 armhf)
  packages="build-essential,debhelper,cmake,fakeroot"
  for target in "${targets[@]}"; do
    packages+=",crossbuild-essential-$target,libsystemd-dev:$target,pkg-config:$target,libstdc++6:$target"
  done
  # No node in the chroot's /dev names a device of this machine's but the
  # harmless ones (null, zero, random, ptmx, ...).
  hook='rm -rf "$1"/var/cache/apt/archives/*.deb "$1"/dev/console'
  recipe=$(printf '%s\n' "$packages" "$hook" "$(sed -n 's/^Build-Depends: //p' debian/control)" | sha256sum | cut -c1-12)
  chroot="build/cross-chroot"
  if [ "$(cat "$chroot.recipe" 2>/dev/null)" != "$recipe" ]; then
    rm -rf "$chroot" "$chroot.recipe"
    mmdebstrap --quiet --variant=minbase --architectures=amd64,arm64,armhf --include="$packages" \
      --customize-hook="$hook" \
      "$(. /etc/os-release && echo "$VERSION_CODENAME")" "$chroot" >"$work/chroot.log" 2>&1 || {
      tail -40 "$work/chroot.log" >&2
      rm -rf "$chroot"
      exit 1
    }
    echo "$recipe" >"$chroot.recipe"
  fi
  # The build runs in the chroot as root, on a copy of the source there.
  inside="/build/tandrel-service-$version"
  rm -rf "$chroot/build"
  copy_source "$chroot$inside"
  mounts=(proc)  # /dev: the device nodes mmdebstrap made, none of this machine
  cleanup() { for m in "${mounts[@]}"; do umount -l "$chroot/$m" 2>/dev/null || true; done; }
  trap cleanup EXIT
  for m in "${mounts[@]}"; do mount --rbind "/$m" "$chroot/$m"; done
  chroot "$chroot" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LC_ALL=C.UTF-8 \
    DEB_BUILD_OPTIONS="nocheck parallel=$(nproc)" \
    sh -c "cd $inside && dpkg-buildpackage --host-arch=$arch --build=any --no-sign" >"$work/build.log" 2>&1 || {
    tail -40 "$work/build.log" >&2
    exit 1
  }
  cleanup
  trap - EXIT
  mv "$chroot"/build/*.deb "$work/"
  rm -rf "$chroot/build"
fi
for file in "$work"/*.deb; do
  mv "$file" build/packages/
  echo "build/packages/$(basename "$file")"
done
