"""Every system call of a whole vyx-diag run on the device model, the SDK's
programs it starts included, is one that the example service allows, and it
opens no socket if the unit allows none.

The run is the unit's own command line with its paths moved into a scratch
directory, with an empty kernel cache so that the SDK's programs really run.
strace -f records it; the allowed set is what the unit's SystemCallFilter=
lines say, in order, with every @group expanded, nested ones included, as
systemd-analyze lists them on this machine.

Usage: syscalls_test.py SOURCE_DIR BIN_DIR SDK_DIR UNIT (UNIT: the example
the build writes from docs/examples/vyx-diag.service.in)
"""

import os
import re
import subprocess
import sys
import tempfile
from pathlib import Path

# On the model the device node's seam runs in-process; on a node it makes
# these calls on /dev/vyxN (vyx-driver/src/lib/linux_node.cpp), and they must
# be allowed as well.
DEVICE_NODE_CALLS = {"openat", "ioctl", "mmap", "munmap", "madvise", "close"}

TRACE_LINE = re.compile(r"^\d+\s+(?:<\.\.\. )?([a-z0-9_]+)[( ]")


def unit_values(unit: Path, key: str) -> list[str]:
    prefix = key + "="
    return [line[len(prefix):].strip() for line in unit.read_text().splitlines() if line.startswith(prefix)]


def group_members(group: str, cache: dict[str, set[str]]) -> set[str]:
    """The system calls of a filter group, nested groups expanded."""
    if group not in cache:
        listing = subprocess.run(["systemd-analyze", "syscall-filter", group], check=True, capture_output=True,
                                 text=True).stdout
        members: set[str] = set()
        cache[group] = members
        for line in listing.splitlines():
            entry = line.strip()
            if not line.startswith(" ") or not entry or entry.startswith("#"):
                continue
            members |= group_members(entry, cache) if entry.startswith("@") else {entry}
    return cache[group]


def allowed_calls(unit: Path) -> set[str]:
    """The unit's allow list: its first SystemCallFilter= line must allow (an
    allow list, not a deny list); later lines add to it or, with ~, take away."""
    lines = unit_values(unit, "SystemCallFilter")
    if not lines or lines[0].startswith("~"):
        sys.exit(f"{unit}: no SystemCallFilter= allow list")
    cache: dict[str, set[str]] = {}
    allowed: set[str] = set()
    for line in lines:
        deny = line.startswith("~")
        calls: set[str] = set()
        for item in line.removeprefix("~").split():
            calls |= group_members(item, cache) if item.startswith("@") else {item}
        allowed = allowed - calls if deny else allowed | calls
    return allowed


def traced_run(source_dir: Path, bin_dir: Path, sdk_dir: Path, work: Path, unit: Path) -> tuple[set[str], str]:
    """Runs the unit's command line under strace; returns the calls and the trace."""
    subprocess.run([bin_dir / "vyx-config-image", source_dir / "samples/k7m0-model.cfg.txt", work / "board.cfg"],
                   check=True)
    [exec_start] = unit_values(unit, "ExecStart")
    [textfile_dir] = unit_values(unit, "ReadWritePaths")
    moved = {"/opt/vyx/bin/vyx-diag": str(bin_dir / "vyx-diag"), "/etc/vyx/board.cfg": str(work / "board.cfg"),
             "/opt/vyx-sdk": str(sdk_dir), textfile_dir: str(work)}
    argv = [next((new + word[len(old):] for old, new in moved.items() if word.startswith(old)), word)
            for word in exec_start.split()]
    trace = work / "trace"
    environment = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "VYX_DEVICE": "sim",
                   "VYX_KERNEL_CACHE": str(work / "cache")}
    run = subprocess.run(["strace", "-f", "-qq", "-o", trace, "--", *argv], cwd=source_dir, env=environment,
                         capture_output=True, text=True)
    if run.returncode != 0:
        sys.exit(f"the traced run exited {run.returncode}:\n{run.stderr}")
    text = trace.read_text()
    calls = {match.group(1) for match in map(TRACE_LINE.match, text.splitlines()) if match}
    return calls, text


def main() -> int:
    source_dir, bin_dir, sdk_dir, unit = (Path(argument).resolve() for argument in sys.argv[1:5])
    allowed = allowed_calls(unit)
    with tempfile.TemporaryDirectory() as scratch:
        calls, trace = traced_run(source_dir, bin_dir, sdk_dir, Path(scratch), unit)
    failures = []
    for program in ("vyx-diag", "tamc", "tam-objdump"):
        if not re.search(rf'execve\("[^"]*/{re.escape(program)}"', trace):
            failures.append(f"{program} was not traced")
    # RestrictAddressFamilies=none makes socket() fail, whatever the family.
    if unit_values(unit, "RestrictAddressFamilies") == ["none"] and "socket" in calls:
        failures.append("the run opens a socket, and the unit allows none")
    for what, used in (("the run", calls), ("the device node", DEVICE_NODE_CALLS)):
        if outside := sorted(used - allowed):
            failures.append(f"system calls of {what} that the unit does not allow: " + " ".join(outside))
    for failure in failures:
        print(f"FAIL: {failure}", file=sys.stderr)
    if not failures:
        print(f"{len(calls)} distinct system calls, all allowed: " + " ".join(sorted(calls)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
