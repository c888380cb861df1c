#!/usr/bin/env bash
# The fleet's systemd units: `systemd-analyze verify` accepts both without a
# word, and the service's exposure by `systemd-analyze security` is at most
# 2.0. verify insists that the program ExecStart names exists, so it reads a
# copy of the service whose ExecStart runs the vyx-diag just built; --man=no
# because the manual page of Documentation= is installed by the package, not
# here.
#
# Usage: unit_files_test.sh EXAMPLES_DIR SERVICE VYX_DIAG (SERVICE: the
# example the build writes from EXAMPLES_DIR/vyx-diag.service.in)
set -euo pipefail
examples=$1 service=$2 program=$3

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
sed "s|^ExecStart=/opt/vyx/bin/vyx-diag |ExecStart=$program |" "$service" > "$work/vyx-diag.service"
if ! grep -q "^ExecStart=$program " "$work/vyx-diag.service"; then
  echo "FAIL: ExecStart of $service does not run /opt/vyx/bin/vyx-diag" >&2
  exit 1
fi
cp "$examples/vyx-diag.timer" "$work/"

# verify reports unknown keys and bad values as warnings with exit status 0:
# any output is a failure.
status=0
findings=$(systemd-analyze verify --man=no "$work/vyx-diag.service" "$work/vyx-diag.timer" 2>&1) || status=$?
if [[ $status -ne 0 || -n $findings ]]; then
  echo "FAIL: systemd-analyze verify (exit status $status):" >&2
  echo "$findings" >&2
  exit 1
fi

systemd-analyze security --offline=yes --threshold=20 "$service"
