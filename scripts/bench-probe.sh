#!/usr/bin/env bash
# Measures whole stallmark runs on the device model: the median wall time with
# a warm and with a cold kernel cache, the peak resident memory of all runs,
# and the share of each phase (build, open and configure, load, watch) taken
# from the probe's INFO "phase finished" events. Needs a build (setup-and-run).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib/bench.sh

runs=${RUNS:-9}
probe=build/bin/stallmark
require_build "run ./scripts/setup-and-run.sh first" "$probe"
make_work_dir

# One run with kernel cache $1 and VYX_LOG $2; appends "milliseconds peak_kib"
# to $work/runs and keeps its standard error in $work/stderr. The wall time
# is bash's own clock around the probe alone; the peak memory comes from a
# second run of the same kind under /usr/bin/time, whose own start would
# otherwise be timed too.
run() {
  local start end
  start=$EPOCHREALTIME
  VYX_DEVICE=sim VYX_KERNEL_CACHE="$1" VYX_LOG="$2" "$probe" "$work/model.cfg" build/sdk > "$work/stdout" 2> "$work/stderr"
  end=$EPOCHREALTIME
  grep -q "exception=TEXCPT_PBRK0" "$work/stdout"
  VYX_DEVICE=sim VYX_KERNEL_CACHE="$1" VYX_LOG=error /usr/bin/time -f "%M" -o "$work/rss" \
    "$probe" "$work/model.cfg" build/sdk > /dev/null 2>&1
  awk -v s="$start" -v e="$end" -v rss="$(cat "$work/rss")" 'BEGIN { printf "%.1f %d\n", (e - s) * 1000, rss }' >> "$work/runs"
}

: > "$work/runs"
for ((i = 0; i < runs; ++i)); do
  run "$work/cold-$i" error
  rm -rf "$work/cold-$i"  # the memory run after the timed one filled it
done
cold=$(awk '{ print $1 }' "$work/runs" | median)
peak=$(awk '$2 > m { m = $2 } END { print m }' "$work/runs")

: > "$work/runs"
: > "$work/phases"
run "$work/warm" error
: > "$work/runs"
for ((i = 0; i < runs; ++i)); do
  run "$work/warm" error
done
warm=$(awk '{ print $1 }' "$work/runs" | median)
peak=$(awk -v m="$peak" '$2 > m { m = $2 } END { print m }' "$work/runs")

# Phase timings: warm runs with the probe's INFO events on.
for ((i = 0; i < runs; ++i)); do
  run "$work/warm" info
  grep "stallmark: phase finished" "$work/stderr" >> "$work/phases"
done

echo "stallmark on the device model, $runs runs each ($(nproc) cores)"
echo "  warm kernel cache: median ${warm} ms   (goal 25 ms)"
echo "  cold kernel cache: median ${cold} ms   (goal 1000 ms)"
echo "  peak resident memory: $((peak / 1024)) MiB   (goal 300 MB)"
echo "  phases, warm cache (mean):"
sed -E 's/.*phase=(.*) elapsed_us=([0-9]+)( device_us=[0-9]+)?$/\1|\2/' "$work/phases" |
  awk -F'|' '{ sum[$1] += $2; n[$1]++; total += $2; if (!($1 in seen)) { seen[$1] = 1; order[++k] = $1 } }
             END { for (i = 1; i <= k; ++i) { p = order[i]; printf "    %-20s %8.1f ms  %5.1f %%\n", p, sum[p] / n[p] / 1000, 100 * sum[p] / total } }'
