#!/usr/bin/env bash
# deb-smoke-test.sh [BUILD_DIR]
# Builds the Debian packages vyx-tools, libvyx-dev and python3-vyx (cpack -G DEB) in
# BUILD_DIR, a tree configured for the prefix /usr; without BUILD_DIR it
# configures and builds the deb preset (build-deb). Then:
#   - lintian finds no error and no warning in any package;
#   - apt-get install --simulate resolves them;
#   - each file sits in the package it belongs to;
#   - unpacked into a scratch root, the packaged vyx-config-image and
#     stallmark run on the device model from the packaged share directory,
#     the packaged unit names packaged files, the packaged Python module
#     imports and runs the probe on the model, the consumer program builds
#     against libvyx-dev through CMake and pkg-config, and man renders every
#     manual page;
#   - as root, the maintainer script creates the group vyx and the user
#     vyx-diag (a member of it) in a copy of /etc, and a second run changes
#     nothing.
# VYX_DEB_INSTALL=1 (as root) also installs both packages for real, runs the
# installed probe and removes them again.
set -euo pipefail
cd "$(dirname "$0")/.."
source_root=$PWD

if [[ $# -ge 1 ]]; then
  build=$(realpath "$1")
else
  cmake --preset deb
  cmake --build --preset deb -j "$(nproc)"
  build=$source_root/build-deb
fi
multiarch=$(gcc -print-multiarch)

rm -rf "$build/package"
(cd "$build" && cpack -G DEB --config CPackConfig.cmake)
tools_deb=$(ls "$build"/package/vyx-tools_*.deb)
dev_deb=$(ls "$build"/package/libvyx-dev_*.deb)
debs=("$tools_deb" "$dev_deb")
packages=(vyx-tools libvyx-dev)
# python3-vyx when the tree builds the Python package.
python_deb=
if grep -q '^VYX_PYTHON:BOOL=ON$' "$build/CMakeCache.txt"; then
  python_deb=$(ls "$build"/package/python3-vyx_*.deb)
  debs+=("$python_deb")
  packages+=(python3-vyx)
fi
for deb in "${debs[@]}"; do
  echo "== $(basename "$deb")"
  dpkg-deb --field "$deb" Package Version Section Depends
done

echo "== lintian"
lintian --fail-on error,warning "${debs[@]}"
echo "lintian: no error and no warning in any package"

echo "== apt-get install --simulate"
simulation=$(apt-get install --simulate --no-install-recommends "${debs[@]}" 2>&1) ||
  { echo "$simulation"; exit 1; }
for package in "${packages[@]}"; do
  grep -q "^Inst $package " <<< "$simulation" || { echo "$simulation"; echo "apt would not install $package"; exit 1; }
done
echo "apt resolves every package"

echo "== contents"
# Each path (a shell pattern) and the one package that must hold it.
contents=(
  "vyx-tools          ./usr/bin/stallmark"
  "vyx-tools          ./usr/bin/vyx-diag"
  "vyx-tools          ./usr/bin/vyx-debug"
  "vyx-tools          ./usr/bin/vyx-config-image"
  "vyx-tools          ./usr/share/man/man1/stallmark.1.gz"
  "vyx-tools          ./usr/share/man/man1/vyx-diag.1.gz"
  "vyx-tools          ./usr/share/man/man1/vyx-debug.1.gz"
  "vyx-tools          ./usr/share/man/man1/vyx-config-image.1.gz"
  "vyx-tools          ./usr/share/vyx/device/static_runtime.S"
  "vyx-tools          ./usr/share/vyx/samples/k7m0-model.cfg.txt"
  "vyx-tools          ./lib/systemd/system/vyx-diag.service"
  "vyx-tools          ./lib/systemd/system/vyx-diag.timer"
  "vyx-tools          ./lib/udev/rules.d/60-vyx.rules"
  "vyx-tools          ./usr/lib/tmpfiles.d/vyx-diag.conf"
  "vyx-tools          ./usr/share/doc/vyx-tools/copyright"
  "vyx-tools          ./usr/share/doc/vyx-tools/changelog.Debian.gz"
  "libvyx-dev         ./usr/include/vyx_runtime.hpp"
  "libvyx-dev         ./usr/include/vyx_support/version.hpp"
  "libvyx-dev         ./usr/lib/$multiarch/libvyx_runtime.a"
  "libvyx-dev         ./usr/lib/$multiarch/pkgconfig/vyx-runtime.pc"
  "libvyx-dev         ./usr/lib/$multiarch/cmake/vyx/vyxConfig.cmake"
  "libvyx-dev         ./usr/lib/$multiarch/cmake/vyx/vyxTargets.cmake"
  "libvyx-dev         ./usr/share/doc/libvyx-dev/copyright"
  "libvyx-dev         ./usr/share/doc/libvyx-dev/changelog.Debian.gz"
  "python3-vyx        ./usr/lib/python3/dist-packages/vyx/__init__.py"
  "python3-vyx        ./usr/lib/python3/dist-packages/vyx/pytest_plugin.py"
  "python3-vyx        ./usr/lib/python3/dist-packages/vyx/debug.py"
  "python3-vyx        ./usr/lib/python3/dist-packages/vyx/__init__.pyi"
  "python3-vyx        ./usr/lib/python3/dist-packages/vyx-*.dist-info/entry_points.txt"
  "python3-vyx        ./usr/share/doc/python3-vyx/copyright"
)
declare -A listing
listing[vyx-tools]=$(dpkg-deb --fsys-tarfile "$tools_deb" | tar -t)
listing[libvyx-dev]=$(dpkg-deb --fsys-tarfile "$dev_deb" | tar -t)
[[ -z $python_deb ]] || listing[python3-vyx]=$(dpkg-deb --fsys-tarfile "$python_deb" | tar -t)
for entry in "${contents[@]}"; do
  read -r owner path <<< "$entry"
  [[ $owner != python3-vyx || -n $python_deb ]] || continue
  for package in "${packages[@]}"; do
    held=0
    while IFS= read -r listed; do
      # shellcheck disable=SC2053 # $path is a pattern
      if [[ $listed == $path ]]; then held=1; break; fi
    done <<< "${listing[$package]}"
    if [[ $package == "$owner" && $held == 0 ]]; then
      echo "$package lacks $path"; exit 1
    elif [[ $package != "$owner" && $held == 1 ]]; then
      echo "$package holds $path, which belongs to $owner"; exit 1
    fi
  done
done
# Nothing the other package is for: no headers, libraries or pkg-config
# files in the tools (its tmpfiles rule aside), no programs in the
# development package.
if grep -E '^\./usr/(include|lib)/' <<< "${listing[vyx-tools]}" | grep -v -e '/$' -e '^\./usr/lib/tmpfiles\.d/'; then
  echo "vyx-tools holds development files"; exit 1
fi
if grep -E '^\./(usr/bin|usr/share/man|lib/systemd|lib/udev|usr/lib/tmpfiles\.d)/' <<< "${listing[libvyx-dev]}" | grep -v '/$'; then
  echo "libvyx-dev holds files of the tools"; exit 1
fi
echo "every file is in its package"

root=$(mktemp -d "${TMPDIR:-/tmp}/vyx-deb.XXXXXX")
trap 'rm -rf "$root"' EXIT
dpkg-deb -x "$tools_deb" "$root"
dpkg-deb -x "$dev_deb" "$root"
[[ -z $python_deb ]] || dpkg-deb -x "$python_deb" "$root"

echo "== libvyx-dev's dependencies"
# Exactly the packages that own the pkg-config modules its .pc files require,
# and pkg-config when its CMake package looks libelf up through it.
owners=()
libdir=$root/usr/lib/$multiarch
for module in $(sed -n 's/^Requires://p' "$libdir"/pkgconfig/*.pc | tr -s ', ' '\n' | grep -v -e '^$' -e '^vyx-' | sort -u); do
  pc_file=$(pkg-config --variable=pcfiledir "$module")/$module.pc
  owners+=("$(dpkg-query --search "$pc_file" | cut -d: -f1)")
done
if grep -q 'find_dependency(PkgConfig)' "$libdir/cmake/vyx/vyxConfig.cmake"; then
  owners+=(pkg-config)
fi
needed=$(printf '%s\n' "${owners[@]}" | sort -u | paste -sd ' ')
declared=$(dpkg-deb --field "$dev_deb" Depends | tr ',' '\n' | sed 's/(.*)//; s/ //g' | sort -u | paste -sd ' ')
[[ $needed == "$declared" ]] || { echo "libvyx-dev depends on: $declared; its files need: $needed"; exit 1; }
echo "libvyx-dev depends on what its files need: $declared"

echo "== the packaged unit"
# The packaged unit starts the packaged program in the packaged share directory.
unit=$root/lib/systemd/system/vyx-diag.service
exec_start=$(sed -n 's/^ExecStart=[-@:+!]*\([^ ]*\).*/\1/p' "$unit")
working_directory=$(sed -n 's/^WorkingDirectory=//p' "$unit")
[[ $exec_start == /usr/bin/vyx-diag && -x $root$exec_start ]] ||
  { echo "the unit starts $exec_start, not the packaged vyx-diag"; exit 1; }
[[ -f $root$working_directory/device/static_runtime.S ]] ||
  { echo "the unit's working directory $working_directory lacks device/static_runtime.S"; exit 1; }
echo "ExecStart=$exec_start, WorkingDirectory=$working_directory"

echo "== the packaged probe on the device model"
"$root/usr/bin/stallmark" --version
"$root/usr/bin/vyx-config-image" "$root/usr/share/vyx/samples/k7m0-model.cfg.txt" "$root/k7m0-model.cfg"
# stallmark reads device/static_runtime.S relative to its working directory.
(cd "$root/usr/share/vyx" &&
  VYX_DEVICE=sim VYX_KERNEL_CACHE="$root/kernel-cache" \
    "$root/usr/bin/stallmark" "$root/k7m0-model.cfg" "$build/sdk")

if [[ -n $python_deb ]]; then
echo "== the packaged Python module on the device model"
native=$(ls "$root"/usr/lib/python3/dist-packages/vyx/_vyx.*.so)
echo "native module: ${native#"$root"}"
(cd "$root/usr/share/vyx" &&
  PYTHONPATH="$root/usr/lib/python3/dist-packages" VYX_KERNEL_CACHE="$root/kernel-cache" \
    /usr/bin/python3 -c 'import sys, vyx; trap = vyx.probe(sys.argv[1], sys.argv[2], device=vyx.model_device()); print(trap); sys.exit(0 if trap.ok else 1)' \
    "$root/k7m0-model.cfg" "$build/sdk")
fi

echo "== the consumer program against libvyx-dev"
bash scripts/consumer-test.sh --prefix "$root/usr" packaging/consumer

echo "== manual pages"
for page in "$root"/usr/share/man/man*/*.gz; do
  name=$(basename "$page" .gz)
  name=${name%.*}
  rendered=$(MANWIDTH=80 man -l -P cat "$page" 2>&1) || { echo "$rendered"; echo "man cannot render $page"; exit 1; }
  if ! grep -q "^NAME" <<< "$rendered" || ! grep -q "$name" <<< "$rendered"; then
    echo "$rendered"; echo "man rendered no NAME section for $name"; exit 1
  fi
  echo "man renders $name"
done

echo "== the maintainer script, twice, on a copy of /etc"
# The packaged script, as ctest's deb_postinst runs the source's.
postinst=$root/postinst
dpkg-deb --ctrl-tarfile "$tools_deb" | tar -xO ./postinst > "$postinst"
status=0
bash scripts/postinst-test.sh "$postinst" || status=$?
[[ $status == 0 || $status == 77 ]] || exit 1

if [[ ${VYX_DEB_INSTALL:-0} == 1 ]]; then
  echo "== installed for real"
  apt-get install -y --no-install-recommends "$tools_deb" "$dev_deb"
  (cd /usr/share/vyx &&
    VYX_DEVICE=sim VYX_KERNEL_CACHE="$root/kernel-cache-installed" stallmark "$root/k7m0-model.cfg" "$build/sdk")
  apt-get remove -y vyx-tools libvyx-dev
fi
echo "Debian packages: all checks passed"
