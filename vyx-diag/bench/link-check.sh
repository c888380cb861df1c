#!/usr/bin/env bash
# The link check's own wall time on the device model: vyx-diag --checks link
# against the boot check alone, on 1 device and on DEVICES, the runs
# alternating with a warm kernel cache (so machine load hits them alike). The
# difference of the medians is what the link check adds: the timed load,
# whose acknowledgements are polled back to back, and its register and TDI
# repetitions. Also the median examine phase of one device from the JSON
# reports. Needs a build (setup-and-run, and the vyx-diag target).
#   RUNS (default 7)      runs of each
#   DEVICES (default 8)   devices of the many-device run
set -euo pipefail
cd "$(dirname "$0")/../.."
source scripts/lib/bench.sh

runs=${RUNS:-7}
devices=${DEVICES:-8}
use_model_diag

# One run of the checks $1 on $2 devices; its wall time in microseconds
# appended to $work/$1-$2, its examine phase to $work/examine-$1-$2.
timed() {
  local checks=$1 count=$2 start end
  start=$(date +%s%N)
  VYX_SIM_DEVICES=$count build/bin/vyx-diag --quiet --checks "$checks" --devices all \
    --json "$work/report.json" "$work/model.cfg" build/sdk
  end=$(date +%s%N)
  echo $(( (end - start) / 1000 )) >> "$work/$checks-$count"
  /usr/bin/python3 -c 'import json, sys
r = json.load(open(sys.argv[1]))
assert r["result"] == "ok", r["summary"]
for d in r["devices"]:
    print(int(1e6 * sum(p["seconds"] for p in d["phases"] if p["name"] == "examine")))' \
    "$work/report.json" >> "$work/examine-$checks-$count"
}

load_before=$(cut -d' ' -f1-3 /proc/loadavg)
timed boot 1  # warm-up: fills the kernel cache
for count in 1 "$devices"; do
  : > "$work/boot-$count"; : > "$work/link-$count"; : > "$work/examine-boot-$count"; : > "$work/examine-link-$count"
done
for ((i = 0; i < runs; ++i)); do
  for count in 1 "$devices"; do
    timed boot "$count"
    timed link "$count"
  done
done
load_after=$(cut -d' ' -f1-3 /proc/loadavg)

echo "vyx-diag --checks link against the boot check alone on the device model, $runs alternating runs each ($(nproc) cores)"
echo "  load average before: $load_before   after: $load_after"
for count in 1 "$devices"; do
  echo "  $count device(s), boot:        $(stats < "$work/boot-$count")"
  echo "  $count device(s), boot+link:   $(stats < "$work/link-$count")"
  awk -v l="$(median < "$work/link-$count")" -v b="$(median < "$work/boot-$count")" \
      -v el="$(median < "$work/examine-link-$count")" -v eb="$(median < "$work/examine-boot-$count")" \
    'BEGIN { printf "    the link check adds %.1f ms of wall time (median); examine phase %.1f ms against %.1f ms\n",
             (l - b) / 1000, el / 1000, eb / 1000 }'
done
