#!/usr/bin/env bash
# postinst-test.sh POSTINST
# The maintainer script of vyx-tools, run twice as `configure` on a copy of
# /etc (bubblewrap binds the copy over /etc, so the host's accounts stay as
# they are): after each run the group vyx exists and the system user
# vyx-diag is a member of it, and the second run changes no account.
#
# Needs root, for adduser, and a bubblewrap that can bind over /etc; without
# them it exits 77, which ctest reports as skipped.
set -euo pipefail
postinst=$1

if [[ $(id -u) != 0 ]] || ! command -v bwrap > /dev/null || ! bwrap --dev-bind / / true 2> /dev/null; then
  echo "needs root and a working bwrap: not run"
  exit 77
fi

root=$(mktemp -d "${TMPDIR:-/tmp}/vyx-postinst.XXXXXX")
trap 'rm -rf "$root"' EXIT
mkdir "$root/etc"
cp -a /etc/. "$root/etc/"
in_copy() { bwrap --dev-bind / / --bind "$root/etc" /etc "$@"; }
for run in 1 2; do
  in_copy sh -e "$postinst" configure
  in_copy getent group vyx > /dev/null || { echo "run $run: no group vyx"; exit 1; }
  in_copy id -nG vyx-diag | tr ' ' '\n' | grep -qx vyx || { echo "run $run: vyx-diag is not in vyx"; exit 1; }
  [[ $(in_copy getent passwd vyx-diag | cut -d: -f3) -lt 1000 ]] || { echo "run $run: vyx-diag is no system user"; exit 1; }
  cat "$root/etc/passwd" "$root/etc/group" "$root/etc/shadow" "$root/etc/gshadow" | sha256sum > "$root/accounts.$run"
done
cmp -s "$root/accounts.1" "$root/accounts.2" || { echo "a second run of the maintainer script changed the accounts"; exit 1; }
echo "group vyx and system user vyx-diag created once"
