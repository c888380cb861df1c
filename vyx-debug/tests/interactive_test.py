#!/usr/bin/env python3
"""vyx-debug at a terminal, typed as a person types: through a pseudo-terminal
(the pty module), with tab completion of a command and a symbol, the history
of the last session brought back with the up arrow, Ctrl-C interrupting a
continue without ending the program, colour on the terminal, and quit; then
a script ended by SIGTERM in the middle of a continue.

Arguments: the vyx-debug program, the SDK directory, the source directory
(the working directory the probe needs), the vyx-config-image program."""

import json
import os
import pty
import re
import select
import signal
import subprocess
import sys
import tempfile
import time

PROGRAM, SDK, SOURCE, CONFIG_IMAGE = sys.argv[1:5]
PROMPT = re.compile(rb"\(vyx-debug tile \d+\) ")
TERMINALS = []


class Terminal:
    def __init__(self, arguments, environment):
        self.pid, self.fd = pty.fork()
        if self.pid == 0:
            os.chdir(SOURCE)
            os.execve(PROGRAM, [PROGRAM] + arguments, environment)
        self.seen = b""
        self.transcript = b""  # everything read, for the report of a failure
        TERMINALS.append(self)

    def read(self):
        chunk = os.read(self.fd, 4096)
        self.transcript += chunk
        return chunk

    def expect(self, pattern, timeout=60):
        """Reads until `pattern` (bytes or compiled) shows; returns the text up to its end."""
        regex = pattern if hasattr(pattern, "search") else re.compile(re.escape(pattern))
        deadline = time.monotonic() + timeout
        while True:
            match = regex.search(self.seen)
            if match:
                text, self.seen = self.seen[: match.end()], self.seen[match.end():]
                return text
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError(f"no {regex.pattern!r} in {self.seen!r}")
            ready, _, _ = select.select([self.fd], [], [], left)
            if ready:
                try:
                    chunk = self.read()
                except OSError:
                    chunk = b""
                if not chunk:
                    raise AssertionError(f"the program ended before {regex.pattern!r}; output {self.seen!r}")
                self.seen += chunk

    def type(self, keys):
        # A person's pace: a key at a time.
        data = keys.encode() if isinstance(keys, str) else keys
        for k in range(len(data)):
            os.write(self.fd, data[k:k + 1])
            time.sleep(0.005)

    def wait(self, timeout=60):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            pid, status = os.waitpid(self.pid, os.WNOHANG)
            if pid == self.pid:
                return os.waitstatus_to_exitcode(status)
            try:
                if select.select([self.fd], [], [], 0.05)[0]:
                    self.seen += self.read()
            except OSError:
                pass
        raise AssertionError("the program did not end")


def check(condition, message):
    if not condition:
        for number, terminal in enumerate(TERMINALS, 1):
            print(f"session {number} read: {terminal.transcript!r}", file=sys.stderr)
        raise AssertionError(message)


def main():
    with tempfile.TemporaryDirectory() as home:
        config = os.path.join(home, "model.cfg")
        subprocess.run([CONFIG_IMAGE, os.path.join(SOURCE, "samples", "k7m0-model.cfg.txt"), config], check=True)
        environment = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "TERM": "xterm",
            "HOME": home,
            "VYX_DEVICE": "sim",
            "VYX_KERNEL_CACHE": os.path.join(home, "kernel-cache"),
            # Physical tile 780 (logical 300) runs on long after its stop.
            "VYX_SIM_FAULTS": "tile=780:stops-after=1000000000000",
        }
        arguments = [config, SDK, "--wait", "86400"]

        first = Terminal(arguments, environment)
        first.expect(PROMPT)
        first.type("tile 300\r")
        check(b"running" in first.expect(PROMPT), "tile 300 is running")
        # A command completed with Tab.
        first.type("inter\t")
        first.expect(b"rupt ")  # the rest of the word, written by the completion
        first.type("\r")
        text = first.expect(PROMPT)
        check(b"interrupted at 0x0004c03c" in text, f"interrupt: {text!r}")
        # A symbol completed with Tab after the command.
        first.type("break vyx_stack_static_stal\t")
        first.expect(b"lmark ")
        first.type("\r")
        check(b"Breakpoint 1 at 0x0004c03c" in first.expect(PROMPT), "breakpoint set")
        first.type("delete\r")
        first.expect(PROMPT)
        # Ctrl-C ends the wait of a continue, not the program.
        first.type("continue\r")
        time.sleep(0.5)
        first.type(b"\x03")
        text = first.expect(PROMPT)
        check(b"interrupted at" in text, f"continue interrupted: {text!r}")
        check(b"\x1b[1m" in text, f"the stop is bold on a terminal: {text!r}")
        first.type("where\r")
        check(b"interrupted at 0x0004c03c" in first.expect(PROMPT), "the session goes on")
        first.type("quit\r")
        status = first.wait()
        check(status == 0, f"first session: exit status {status}")

        # The next session has the history of the first: up arrow twice is "where".
        second = Terminal(arguments, environment)
        second.expect(PROMPT)
        second.type("\x1b[A")
        second.expect(b"quit")
        second.type("\x1b[A")
        second.expect(b"where")
        second.type("\r")
        check(b"tile 0 (physical 0) context 0" in second.expect(PROMPT), "where from the history")
        # The end of input ends the session like quit.
        second.type(b"\x04")
        status = second.wait()
        check(status == 0, f"second session: exit status {status}")

        # SIGTERM in the middle of a continue: the tile interrupted, the
        # breakpoint word put back, no further command, exit status 1.
        script = subprocess.Popen(
            [PROGRAM, config, SDK, "--batch", "--json", "--wait", "86400", "--tile", "300", "-ex", "interrupt",
             "-ex", "break 0x4c0dc", "-ex", "continue", "-ex", "where"],
            cwd=SOURCE, env=environment, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        lines = [script.stdout.readline(), script.stdout.readline()]
        check(all(b'"ok":true' in line for line in lines), f"before the continue: {lines!r}")
        time.sleep(0.5)
        script.send_signal(signal.SIGTERM)
        out, err = script.communicate(timeout=60)
        results = [json.loads(line) for line in out.decode().splitlines()]
        check(script.returncode == 1, f"ended by a signal: exit status {script.returncode}, {err!r}")
        check(len(results) == 1 and results[0]["reason"] == "interrupted", f"the continue: {results!r}")
        check(b"ended by SIGTERM; every breakpoint removed" in err, f"the message: {err!r}")
    print("interactive session: ok")


main()
