#!/usr/bin/env bash
# consumer-test.sh BUILD_DIR CONSUMER_DIR
# consumer-test.sh --prefix PREFIX CONSUMER_DIR
# Installs the build into a scratch prefix (or takes PREFIX, an installed
# tree such as an unpacked package's usr/), then builds and runs the consumer
# program outside the tree against it twice: through find_package(vyx) and
# through pkg-config. Leaves nothing behind.
set -euo pipefail
build=""
if [[ $1 == --prefix ]]; then
  prefix=$(realpath "$2")
  consumer=$(realpath "$3")
else
  build=$(realpath "$1")
  consumer=$(realpath "$2")
fi
source_root=$(realpath "$consumer/../..")
work=$(mktemp -d "${TMPDIR:-/tmp}/vyx-consumer.XXXXXX")
trap 'rm -rf "$work"' EXIT

if [[ -n $build ]]; then
  prefix="$work/prefix"
  cmake --install "$build" --prefix "$prefix" > "$work/install.log" || { cat "$work/install.log"; exit 1; }
fi

echo "== find_package(vyx CONFIG)"
cmake -S "$consumer" -B "$work/cmake-build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_CXX_COMPILER="${CXX:-c++}" \
  -DCMAKE_CXX_FLAGS="${VYX_CONSUMER_FLAGS:-}" -DCMAKE_EXE_LINKER_FLAGS="${VYX_CONSUMER_FLAGS:-}"
cmake --build "$work/cmake-build"
"$work/cmake-build/vyx-consumer"

echo "== pkg-config"
modules=(vyx-codegen vyx-package vyx-runtime)
export PKG_CONFIG_PATH="$prefix/lib/pkgconfig:$prefix/lib/$(gcc -print-multiarch 2>/dev/null || true)/pkgconfig"
pkg-config --exists --print-errors "${modules[@]}"
# The include directory must be the scratch prefix's, not the source tree's.
cflags=$(pkg-config --cflags "${modules[@]}")
[[ $cflags == *"-I$prefix/"* ]] || { echo "unexpected cflags: $cflags"; exit 1; }
# shellcheck disable=SC2046
"${CXX:-c++}" -std=c++23 ${VYX_CONSUMER_FLAGS:-} -o "$work/pc-consumer" "$consumer/main.cpp" $cflags $(pkg-config --libs "${modules[@]}")
"$work/pc-consumer"

# Nothing of the installed package may point back into the build or source tree.
trees=(-e "$source_root")
[[ -z $build ]] || trees+=(-e "$build")
if grep -rIl "${trees[@]}" "$prefix/lib" "$prefix/include" 2>/dev/null | grep -v '\.a$'; then
  echo "installed files refer to the build or source tree"
  exit 1
fi
echo "consumer builds and runs against the installed tree"
