#!/usr/bin/env bash
# Builds and runs every test twice: a plain optimised build, then a build with
# AddressSanitizer and UndefinedBehaviorSanitizer where any report fails the run.
# Between the two, the Debian packages are built (a build for /usr, the deb
# preset), checked by lintian and apt, unpacked into a scratch root and used
# there: stallmark on the device model, the consumer program, the manuals.
set -euo pipefail
cd "$(dirname "$0")/.."

"$(dirname "$0")/install-deps.sh"

jobs=$(nproc)

# ccache: the package build for /usr compiles what the dev build just did with
# the same flags, and a second run recompiles only what changed. The build
# directories differ, so paths are taken relative to the source tree and the
# working directory is left out of the hash. Settings already made win.
export CMAKE_CXX_COMPILER_LAUNCHER=${CMAKE_CXX_COMPILER_LAUNCHER-ccache}
export CMAKE_C_COMPILER_LAUNCHER=${CMAKE_C_COMPILER_LAUNCHER-ccache}
export CCACHE_BASEDIR=${CCACHE_BASEDIR-$PWD}
export CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR-1}

# The presets (CMakePresets.json): dev = build/, RelWithDebInfo, -Werror.
cmake --preset dev
cmake --build --preset dev -j "$jobs"
ctest --preset dev -j "$jobs"

scripts/deb-smoke-test.sh

# asan = build-asan/, Debug, ASan + UBSan, no benchmarks; the test preset sets
# ASAN_OPTIONS=abort_on_error=1:detect_leaks=1 and
# UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1.
cmake --preset asan
cmake --build --preset asan -j "$jobs"
ctest --preset asan -j "$jobs"
