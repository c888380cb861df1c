#!/usr/bin/env bash
# The memory check of all 1472 tiles on the device model: wall time of one
# whole run (both package builds, load, the check and every result block read
# back) and its peak RSS, with the program's own phase times. Needs a build
# with the vyx-diag-memory-run target (setup-and-run, then
# `cmake --build build --target vyx-diag-memory-run`).
# Then the same through vyx-diag itself (build/bin/vyx-diag), which must find
# every tile of the clean model clean.
# Goal: at most 10 s and 2 GiB on a 2-core machine.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib/bench.sh

program=build/bench/vyx-diag-memory-run
require_build "build the vyx-diag-memory-run and vyx-config-image targets first" "$program" build/bin/vyx-config-image
make_work_dir
export VYX_KERNEL_CACHE="$work/cache"
unset VYX_LOG

echo "memory check of 1472 tiles on the device model ($(nproc) cores)"
/usr/bin/time -f "wall %e s, peak RSS %M KiB" "$program" "$work/model.cfg" build/sdk device/static_runtime.S ${FAULTS:+"$FAULTS"}

# The same check through the program itself, package build, load, boot check
# and report included: a clean model must report every tile clean (exit 0).
if [[ -x build/bin/vyx-diag ]]; then
  echo "vyx-diag --checks memory of 1472 tiles on the device model"
  VYX_DEVICE=sim /usr/bin/time -f "wall %e s, peak RSS %M KiB" \
    build/bin/vyx-diag --checks memory --timeout 3600 --max-time 3600 "$work/model.cfg" build/sdk
fi
