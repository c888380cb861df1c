#!/usr/bin/env bash
# deb-smoke-test.sh [BUILD_DIR]
# Builds the Debian package of a finished build (cpack -G DEB), unpacks it
# into a scratch root, writes the model's configuration image with the
# installed vyx-config-image and runs the installed stallmark on the device
# model from the installed share directory, with the stand-in SDK of the
# build tree. Installs the package for real only when asked to
# (VYX_DEB_INSTALL=1, as root).
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath "${1:-build}")

rm -rf "$build/package"
(cd "$build" && cpack -G DEB --config CPackConfig.cmake)
deb=$(ls "$build"/package/vyx_*.deb)
echo "package: $deb"
dpkg-deb --info "$deb" | sed -n '/Package:/,$p'

root=$(mktemp -d "${TMPDIR:-/tmp}/vyx-deb.XXXXXX")
trap 'rm -rf "$root"' EXIT
if [[ ${VYX_DEB_INSTALL:-0} == 1 ]]; then
  dpkg -i "$deb"
  prefix=/usr
else
  dpkg -x "$deb" "$root"
  prefix="$root/usr"
fi

for path in bin/stallmark bin/vyx-config-image share/vyx/device/static_runtime.S \
            share/man/man1/stallmark.1.gz share/man/man1/vyx-config-image.1.gz \
            lib/cmake/vyx/vyxConfig.cmake; do
  [[ -e $prefix/$path || -e $prefix/${path%.gz} ]] || { echo "missing from the package: $path"; exit 1; }
done

"$prefix/bin/stallmark" --version
"$prefix/bin/vyx-config-image" samples/k7m0-model.cfg.txt "$root/k7m0-model.cfg"
# stallmark reads device/static_runtime.S relative to its working directory.
(cd "$prefix/share/vyx" &&
  VYX_DEVICE=sim VYX_KERNEL_CACHE="$root/kernel-cache" \
    "$prefix/bin/stallmark" "$root/k7m0-model.cfg" "$build/sdk")

if [[ ${VYX_DEB_INSTALL:-0} == 1 ]]; then
  dpkg -r vyx
fi
