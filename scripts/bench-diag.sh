#!/usr/bin/env bash
# What vyx-diag costs over stallmark for all 1472 tiles on the device model:
# both programs run alternately with a warm kernel cache (so machine load hits
# both alike), and the report gives the median and mean wall time of each and
# their difference, plus vyx-diag's own examine phase from its JSON report,
# the part of the run that stallmark does not have. Needs a build
# (setup-and-run, and the vyx-diag target).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib/bench.sh

runs=${RUNS:-15}
use_model_diag build/bin/stallmark

# Milliseconds of one run of the given command, appended to file $1.
timed() {
  local file=$1 start end
  shift
  start=$(date +%s%N)
  "$@" > /dev/null
  end=$(date +%s%N)
  echo $(( (end - start) / 1000 )) >> "$file"
}

# Warm-up: fills the kernel cache.
build/bin/stallmark "$work/model.cfg" build/sdk > /dev/null
: > "$work/stallmark"
: > "$work/diag"
: > "$work/examine"
for ((i = 0; i < runs; ++i)); do
  timed "$work/stallmark" build/bin/stallmark "$work/model.cfg" build/sdk
  timed "$work/diag" build/bin/vyx-diag --quiet --json "$work/report.json" "$work/model.cfg" build/sdk
  /usr/bin/python3 -c 'import json, sys
r = json.load(open(sys.argv[1]))
assert r["result"] == "ok" and r["summary"]["ok"] == 1472, r["summary"]
print(int(1e6 * next(p["seconds"] for p in r["phases"] if p["name"] == "examine")))' "$work/report.json" >> "$work/examine"
done

echo "stallmark and vyx-diag on the device model, 1472 tiles, $runs alternating runs each ($(nproc) cores)"
echo "  stallmark:              $(stats < "$work/stallmark")"
echo "  vyx-diag:               $(stats < "$work/diag")"
awk -v d="$(median < "$work/diag")" -v s="$(median < "$work/stallmark")" \
  'BEGIN { printf "  difference of medians: %8.1f ms   (goal at most 50 ms)\n", (d - s) / 1000 }'
echo "  vyx-diag examine phase: $(stats < "$work/examine")"
