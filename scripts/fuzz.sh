#!/usr/bin/env bash
# scripts/fuzz.sh TARGET SECONDS [LIBFUZZER FLAGS...]
#
# Runs one libFuzzer target (a name under fuzz/targets/) for SECONDS seconds,
# niced, on its checked-in corpus. Configures and builds build-fuzz with
# clang-16 first when needed (installing clang-16 and its runtime libraries
# if they are missing). New inputs and crash artifacts go to a fresh output
# directory, build-fuzz/runs/TARGET-TIMESTAMP/; the checked-in corpus is only
# read. Ends with the run's executions, executions per second and coverage.
# Extra flags go to libFuzzer; to keep going past findings, for example:
#   scripts/fuzz.sh elf_object 600 -fork=1 -ignore_crashes=1 -ignore_timeouts=1 -ignore_ooms=1
set -euo pipefail

if (($# < 2)); then
  echo "usage: $0 TARGET SECONDS [LIBFUZZER FLAGS...]" >&2
  exit 2
fi
target=$1
seconds=$2
shift 2
root=$(cd "$(dirname "$0")/.." && pwd)
build=${VYX_FUZZ_BUILD:-$root/build-fuzz}
corpus=$root/fuzz/corpus/$target

if [[ ! -f $root/fuzz/targets/$target.cpp ]]; then
  echo "unknown fuzz target: $target" >&2
  exit 2
fi

if ! command -v clang++-16 >/dev/null || [[ ! -d /usr/lib/llvm-16/lib/clang/16/lib/linux ]]; then
  sudo=()
  if [[ $(id -u) -ne 0 ]]; then
    sudo=(sudo)
  fi
  "${sudo[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends clang-16 libclang-rt-16-dev
fi

if [[ ! -f $build/build.ninja ]]; then
  CC=clang-16 CXX=clang++-16 cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DVYX_FUZZ=ON -DVYX_BENCHMARKS=OFF
fi
nice -n 19 cmake --build "$build" --target "fuzz_$target" -j2

run=$build/runs/$target-$(date +%Y%m%d-%H%M%S)
mkdir -p "$run/new" "$run/artifacts"
log=$run/fuzz.log
echo "fuzzing $target for $seconds s; new inputs in $run/new, crashes in $run/artifacts"
set +e
nice -n 19 "$build/fuzz/fuzz_$target" -max_total_time="$seconds" -print_final_stats=1 \
  -artifact_prefix="$run/artifacts/" "$@" "$run/new" "$corpus" 2>&1 | tee "$log" |
  grep --line-buffered -E '^#[0-9]+(:|[[:space:]]+(INITED|DONE|pulse))|ERROR|SUMMARY'
status=${PIPESTATUS[0]}
set -e

# The last status line carries the totals, "#N DONE cov: E ft: F corp: ... exec/s: R"
# (with -fork: "#N: cov: E ft: F corp: C exec/s: R oom/timeout/crash: ...").
last=$(grep -E '^#[0-9]+' "$log" | tail -n 1 || true)
execs=$(sed -nE 's/^#([0-9]+).*/\1/p' <<<"$last")
# The average over the whole run; fork mode prints only each job's rate.
rate=$(sed -nE 's/^stat::average_exec_per_sec: +([0-9]+)/\1/p' "$log" | tail -n 1)
elapsed=$(sed -nE 's/.* time: ([0-9]+)s .*/\1/p' <<<"$last")
if [[ -z $rate && -n $execs && ${elapsed:-0} -gt 0 ]]; then
  rate=$((execs / elapsed))
fi
edges=$(sed -nE 's/.* cov: ([0-9]+) .*/\1/p' <<<"$last")
features=$(sed -nE 's/.* ft: ([0-9]+) .*/\1/p' <<<"$last")
echo "$target: ${execs:-?} executions, ${rate:-?} exec/s, ${edges:-?} coverage edges, ${features:-?} features"
ls "$run/artifacts" 2>/dev/null | sed 's/^/artifact: /'
exit "$status"
