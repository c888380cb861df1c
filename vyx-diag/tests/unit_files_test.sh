#!/usr/bin/env bash
# The fleet's systemd units: `systemd-analyze verify` accepts both without a
# word, and the service's exposure by `systemd-analyze security` is at most
# 2.0. verify insists that the program ExecStart names exists, so it reads a
# copy of the service whose ExecStart runs the vyx-diag just built; --man=no
# because the manual page of Documentation= is installed by the package, not
# here.
#
# The score alone lets a single setting go unnoticed, so the service also
# holds every setting of the table in docs/fleet.md (and none it says the unit
# leaves out), and the security checks it does not pass are exactly those the
# table explains.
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

# Each `Key=value` of the table's first column must be a line of the
# service; a `Key=` in a "(no ...)" cell must be no key of it.
table=$(sed -n '/^| setting | effect |$/,/^$/p' "$examples/../fleet.md" | grep '^| `\|^| (no ' | cut -d'|' -f2)
if [[ -z $table ]]; then
  echo "FAIL: no table of the service's settings in docs/fleet.md" >&2
  exit 1
fi
missing=0 held=0
while IFS= read -r cell; do
  while IFS= read -r setting; do
    if [[ $cell == *"(no "* ]]; then
      if grep -q "^${setting%%=*}=" "$service"; then
        echo "FAIL: $service sets ${setting%%=*}=, which docs/fleet.md says it leaves out" >&2
        missing=1
      fi
    elif ! grep -qxF "$setting" "$service"; then
      echo "FAIL: $service lacks the line $setting that docs/fleet.md lists" >&2
      missing=1
    fi
    held=$((held + 1))
  done < <(grep -o '`[A-Za-z]*=[^`]*`' <<< "$cell" | tr -d '`')
done <<< "$table"
[[ $missing == 0 ]] || exit 1

# The checks of `systemd-analyze security` the service does not pass: each
# one a choice the table explains.
accepted="DeviceAllow= PrivateDevices= PrivateUsers= RootDirectory=/RootImage= SupplementaryGroups= UMask="
unset_checks=$(systemd-analyze security --offline=yes --json=short "$service" |
  python3 -c 'import json, sys; print(" ".join(sorted(c["name"] for c in json.load(sys.stdin) if not c["set"])))')
if [[ $unset_checks != "$accepted" ]]; then
  echo "FAIL: security checks the service does not pass: $unset_checks; expected exactly: $accepted" >&2
  exit 1
fi
echo "the $held settings of docs/fleet.md in place; security checks not passed: $accepted"
