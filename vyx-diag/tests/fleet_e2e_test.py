#!/usr/bin/python3
"""The fleet's monitoring, run for real on the loopback address.

Starts prometheus-node-exporter with its textfile collector on a temporary
directory and prometheus with the shipped rules scraping it, then runs
vyx-diag --prometheus into that directory on the model: a clean board, then one
with a faulted tile. Through Prometheus's HTTP API it checks that
vyx_diag_success reads 1, then 0, that VyxDiagCheckFailed becomes pending or
firing, and that the per-tile series names the faulted tile; then the link
check on a sound link and on a slow one, which VyxLinkDegraded names. Everything it
starts is stopped at the end, whatever happened.

usage: fleet_e2e_test.py VYX_DIAG CONFIG_IMAGE_TOOL SDK SOURCE_DIR
"""

import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.parse
import urllib.request

# The faulted tile (physical number: row 0, column 21) and the exception it stops on.
FAULTED_TILE = 21
FAULT = f"tile={FAULTED_TILE}:exception=PBRK1"
# A host link at a quarter of its nominal rate.
LINK_FAULT = "link-bandwidth=0.25"
# Each wait; the whole test stays well under a minute.
DEADLINE_SECONDS = 20


class Failure(Exception):
    pass


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for(what, probe, deadline=DEADLINE_SECONDS):
    """Calls probe() until it returns something other than None."""
    end = time.monotonic() + deadline
    last = None
    while time.monotonic() < end:
        try:
            result = probe()
        except (OSError, urllib.error.URLError, ValueError) as error:
            result, last = None, error
        if result is not None:
            return result
        time.sleep(0.2)
    raise Failure(f"timed out after {deadline}s waiting for {what}" + (f" (last error: {last})" if last else ""))


class Programs:
    """The programs the test started, stopped in reverse order."""

    def __init__(self, logs):
        self.logs = logs
        self.running = []

    def start(self, name, arguments):
        log = open(os.path.join(self.logs, name + ".log"), "wb")
        process = subprocess.Popen(arguments, stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        self.running.append((name, process, log))
        return process

    def check_alive(self):
        for name, process, _ in self.running:
            if process.poll() is not None:
                raise Failure(f"{name} exited with status {process.returncode}:\n{self.log_of(name)}")

    def log_of(self, name):
        with open(os.path.join(self.logs, name + ".log"), "rb") as f:
            return f.read().decode(errors="replace")[-4000:]

    def stop_all(self):
        for name, process, log in reversed(self.running):
            if process.poll() is None:
                process.send_signal(signal.SIGTERM)
                try:
                    process.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    process.kill()
                    process.wait(timeout=10)
            log.close()
        self.running = []


def get_json(url):
    with urllib.request.urlopen(url, timeout=5) as response:
        body = json.load(response)
    if body.get("status") != "success":
        raise ValueError(f"{url}: {body}")
    return body["data"]


def main():
    if len(sys.argv) != 5:
        print(__doc__, file=sys.stderr)
        return 2
    vyx_diag, config_image_tool, sdk, source_dir = sys.argv[1:]
    for program in ("prometheus", "prometheus-node-exporter"):
        if shutil.which(program) is None:
            print(f"{program} is not installed: run scripts/install-deps.sh", file=sys.stderr)
            return 1

    # A test runner's timeout ends the test with SIGTERM: stop what it started all the same.
    signal.signal(signal.SIGTERM, lambda signum, frame: sys.exit(f"FAILED: ended by signal {signum}"))
    work = tempfile.mkdtemp(prefix="vyx-fleet-")
    programs = Programs(work)
    try:
        run_test(programs, work, vyx_diag, config_image_tool, sdk, source_dir)
    except Failure as failure:
        print(f"FAILED: {failure}", file=sys.stderr)
        for name, _, _ in programs.running:
            print(f"--- {name} log:\n{programs.log_of(name)}", file=sys.stderr)
        return 1
    finally:
        programs.stop_all()
        shutil.rmtree(work, ignore_errors=True)
    print("ok")
    return 0


def run_test(programs, work, vyx_diag, config_image_tool, sdk, source_dir):
    textfiles = os.path.join(work, "textfiles")
    os.mkdir(textfiles)
    config = os.path.join(work, "board.cfg")
    subprocess.run([config_image_tool, os.path.join(source_dir, "samples/k7m0-model.cfg.txt"), config],
                   check=True, timeout=DEADLINE_SECONDS)

    exporter_port = free_port()
    prometheus_port = free_port()
    while prometheus_port == exporter_port:
        prometheus_port = free_port()
    programs.start("node_exporter", [
        "prometheus-node-exporter",
        f"--web.listen-address=127.0.0.1:{exporter_port}",
        "--collector.disable-defaults",
        "--collector.textfile",
        f"--collector.textfile.directory={textfiles}",
    ])
    prometheus_config = os.path.join(work, "prometheus.yml")
    with open(prometheus_config, "w") as f:
        json.dump({
            "global": {"scrape_interval": "1s", "evaluation_interval": "1s"},
            "rule_files": [os.path.join(source_dir, "docs/vyx-diag.rules.yml")],
            "scrape_configs": [{"job_name": "node", "static_configs": [{"targets": [f"127.0.0.1:{exporter_port}"]}]}],
        }, f)
    programs.start("prometheus", [
        "prometheus",
        f"--config.file={prometheus_config}",
        f"--storage.tsdb.path={os.path.join(work, 'tsdb')}",
        f"--web.listen-address=127.0.0.1:{prometheus_port}",
    ])
    api = f"http://127.0.0.1:{prometheus_port}"

    def ready():
        programs.check_alive()
        with urllib.request.urlopen(api + "/-/ready", timeout=2) as response:
            return True if response.status == 200 else None

    wait_for("Prometheus to be ready", ready)

    def target_up():
        programs.check_alive()
        targets = get_json(api + "/api/v1/targets")["activeTargets"]
        return True if targets and all(t["health"] == "up" for t in targets) else None

    wait_for("the node_exporter target to be up", target_up)

    def query(expression):
        return get_json(api + "/api/v1/query?" + urllib.parse.urlencode({"query": expression}))["result"]

    def diag(faults, expected_status, arguments=()):
        environment = {key: value for key, value in os.environ.items() if not key.startswith("VYX_")}
        environment.update({"VYX_DEVICE": "sim", "VYX_KERNEL_CACHE": os.path.join(work, "kernel-cache")})
        if faults:
            environment["VYX_SIM_FAULTS"] = faults
        run = subprocess.run([vyx_diag, "--quiet", "--prometheus",
                              os.path.join(textfiles, "vyx_diag.prom"), *arguments, config, sdk],
                             cwd=source_dir, env=environment, capture_output=True, text=True, timeout=DEADLINE_SECONDS)
        if run.returncode != expected_status:
            raise Failure(f"vyx-diag ({faults or 'no faults'}) exited {run.returncode}, expected {expected_status}:\n"
                          f"{run.stdout}{run.stderr}")

    def success_reads(value):
        def probe():
            result = query("vyx_diag_success")
            return True if result and result[0]["value"][1] == value else None
        wait_for(f"vyx_diag_success to read {value}", probe)

    diag(None, 0)
    success_reads("1")

    diag(FAULT, 1)
    success_reads("0")

    def failed_alert():
        alerts = get_json(api + "/api/v1/alerts")["alerts"]
        states = [a["state"] for a in alerts if a["labels"].get("alertname") == "VyxDiagCheckFailed"]
        return states[0] if states and states[0] in ("pending", "firing") else None

    wait_for("VyxDiagCheckFailed to become pending or firing", failed_alert)

    tiles = [series["metric"] for series in query("vyx_diag_tile_ok == 0")]
    named = [{key: tile.get(key) for key in ("physical", "row", "column", "state", "exception")} for tile in tiles]
    expected = [{"physical": str(FAULTED_TILE), "row": "0", "column": str(FAULTED_TILE), "state": "exception",
                 "exception": "TEXCPT_PBRK1"}]
    if named != expected:
        raise Failure(f"failing tiles: {named}, expected {expected}")

    # The link check: a sound link raises no VyxLinkDegraded once its series
    # are scraped and the rules evaluated; a link at a quarter of its rate
    # raises it for the load bandwidth alone.
    def link_alerts():
        alerts = get_json(api + "/api/v1/alerts")["alerts"]
        return [a for a in alerts if a["labels"].get("alertname") == "VyxLinkDegraded"]
    diag(None, 0, ("--checks", "link"))
    def link_scraped():
        result = query("vyx_diag_link_threshold_seconds")
        return True if result else None
    wait_for("the link check's series", link_scraped)
    time.sleep(3)  # a few rule evaluations
    if link_alerts():
        raise Failure(f"VyxLinkDegraded on a sound link: {link_alerts()}")
    diag(LINK_FAULT, 1, ("--checks", "link"))
    def link_degraded():
        alerts = [a for a in link_alerts() if a["state"] in ("pending", "firing")]
        return alerts or None
    alerts = wait_for("VyxLinkDegraded to become pending or firing", link_degraded)
    figures = sorted(a["labels"].get("figure") for a in alerts)
    if figures != ["load_bandwidth"]:
        raise Failure(f"VyxLinkDegraded for {figures}, expected the load bandwidth alone")


if __name__ == "__main__":
    sys.exit(main())
