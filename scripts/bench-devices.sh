#!/usr/bin/env bash
# What checking several devices at once costs over checking one: vyx-diag
# --devices all on the device model with VYX_SIM_DEVICES=8 against
# VYX_SIM_DEVICES=1, the two run alternately with a warm kernel cache (so
# machine load hits both alike). The report gives the median and mean wall
# time of each, the ratio of the medians (goal: at most 2), the machine's load
# average before and after, and the median phases of one device from the
# JSON reports, to show where the time goes. Needs a build (setup-and-run,
# and the vyx-diag target).
#   RUNS (default 9)      runs of each
#   DEVICES (default 8)   devices of the many-device run
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib/bench.sh

runs=${RUNS:-9}
devices=${DEVICES:-8}
use_model_diag

# One run on $1 devices; its wall time in microseconds appended to file $2,
# its JSON report kept as $work/report-$1.json.
timed() {
  local count=$1 file=$2 start end
  start=$(date +%s%N)
  VYX_SIM_DEVICES=$count build/bin/vyx-diag --quiet --devices all --json "$work/report-$count.json" \
    "$work/model.cfg" build/sdk
  end=$(date +%s%N)
  echo $(( (end - start) / 1000 )) >> "$file"
  # Every device must have passed, and the phases of each are kept.
  /usr/bin/python3 -c 'import json, sys
r = json.load(open(sys.argv[1]))
assert r["result"] == "ok" and r["summary"]["ok"] == int(sys.argv[2]), r["summary"]
for d in r["devices"]:
    print(" ".join("{}={}".format(p["name"], int(1e6 * p["seconds"])) for p in d["phases"]))' \
    "$work/report-$count.json" "$count" >> "$work/phases-$count"
}

# The median of each phase over every device of every run.
phases() {
  awk '{ for (i = 1; i <= NF; ++i) { split($i, kv, "="); n[kv[1]]++; v[kv[1], n[kv[1]]] = kv[2]; if (!(kv[1] in seen)) { seen[kv[1]] = 1; order[++k] = kv[1] } } }
       END { for (j = 1; j <= k; ++j) { p = order[j]; c = n[p]; for (a = 1; a <= c; ++a) s[a] = v[p, a];
               for (a = 1; a <= c; ++a) for (b = a + 1; b <= c; ++b) if (s[b] < s[a]) { t = s[a]; s[a] = s[b]; s[b] = t }
               printf "%s %.1f ms  ", p, s[int((c + 1) / 2)] / 1000 } }' "$1"
}

load_before=$(cut -d' ' -f1-3 /proc/loadavg)
# Warm-up: fills the kernel cache.
timed 1 "$work/warm"
: > "$work/one"; : > "$work/many"; : > "$work/phases-1"; : > "$work/phases-$devices"
for ((i = 0; i < runs; ++i)); do
  timed 1 "$work/one"
  timed "$devices" "$work/many"
done
load_after=$(cut -d' ' -f1-3 /proc/loadavg)

echo "vyx-diag --devices all on the device model, 1 and $devices devices, $runs alternating runs each ($(nproc) cores)"
echo "  load average before: $load_before   after: $load_after"
echo "  1 device:    $(stats < "$work/one")"
echo "  $devices devices:   $(stats < "$work/many")"
awk -v m="$(median < "$work/many")" -v o="$(median < "$work/one")" -v n="$devices" \
  'BEGIN { printf "  ratio of medians: %.2f   (goal at most 2)\n", m / o }'
echo "  phases, 1 device:          $(phases "$work/phases-1")"
echo "  phases, each of $devices devices: $(phases "$work/phases-$devices")"
