"""The vyx module on the device model, against the command-line tools."""
import os
import signal
import subprocess
import textwrap

import pytest

import vyx


def model_env(**variables):
    env = {k: v for k, v in os.environ.items() if not k.startswith("VYX_SIM_")}
    env["VYX_DEVICE"] = "sim"
    env.update(variables)
    return env


def test_probe_stops_on_the_patched_break(config, sdk):
    trap = vyx.probe(config, sdk, device=vyx.model_device())
    assert trap.ok
    assert trap.exception == "TEXCPT_PBRK0"
    assert str(trap).startswith(f"tile={trap.tile} pc=0x")
    # The driver blocks signals where it opens the device: not on the caller's thread.
    assert signal.SIGINT not in signal.pthread_sigmask(signal.SIG_BLOCK, [])


@pytest.mark.vyx_faults("tile=0:exception=PBRK1")
def test_probe_reports_another_trap_as_it_is(config, sdk, vyx_device):
    trap = vyx.probe(config, sdk, device=vyx_device)
    assert not trap.ok
    assert trap.exception == "TEXCPT_PBRK1"


def test_probe_line_is_stallmarks(config, sdk, bin_dir):
    cli = subprocess.run([bin_dir / "stallmark", config, sdk], env=model_env(), capture_output=True, text=True)
    assert cli.returncode == 0, cli.stderr
    assert str(vyx.probe(config, sdk, device=vyx.model_device())) + "\n" == cli.stdout


# Logical tiles 0-3 are physical 0, 2, 64 and 66.
FAULTS = "tile=2:exception=PBRK1;tile=64:never-stops"


@pytest.mark.vyx_faults(FAULTS)
def test_faults_of_the_marker_reach_the_checks(config, sdk, vyx_device):
    report = vyx.diag.run(config, sdk, device=vyx_device, tiles="0-3")
    assert report.result == "failed"
    assert report.exit_status == 1
    (device,) = report.devices
    states = {tile.physical: tile.state for tile in device.tiles if tile.state != "ok"}
    assert states == {2: "exception", 64: "running"}
    assert device.result == "failed"


def test_a_clean_model_passes_boot_and_memory(config, sdk):
    report = vyx.diag.run(config, sdk, device=vyx.model_device(), checks=("boot", "memory"), tiles="0-3")
    assert report.result == "ok", report.to_text()
    assert report.devices[0].checks["memory"].summary.clean == 4


def test_report_bytes_equal_the_command_lines(config, sdk, bin_dir, tmp_path):
    saved = {suffix: tmp_path / f"report.{suffix}" for suffix in ("json", "prom", "svg")}
    cli = subprocess.run(
        [bin_dir / "vyx-diag", "--tiles", "0-3", "--json", saved["json"], "--prometheus", saved["prom"],
         "--map", saved["svg"], config, sdk],
        env=model_env(VYX_SIM_FAULTS=FAULTS), capture_output=True, text=True)
    assert cli.returncode == 1, cli.stderr
    loaded = vyx.diag.load(str(saved["json"]))
    assert loaded.to_json() == saved["json"].read_text()
    assert loaded.to_prometheus() == saved["prom"].read_text()
    assert loaded.to_svg() == [saved["svg"].read_text()]
    # The same run from Python finds the same tiles.
    ran = vyx.diag.run(config, sdk, device=vyx.model_device(faults=FAULTS), tiles="0-3")
    assert [vars(t) for t in ran.devices[0].tiles] == [vars(t) for t in loaded.devices[0].tiles]


def test_errors_carry_the_command_lines_chain(config, sdk, bin_dir, tmp_path):
    with pytest.raises(vyx.DeviceError) as raised:
        vyx.probe(config, sdk, device=vyx.open_device(str(tmp_path / "no-such-node")))
    assert isinstance(raised.value, vyx.Error)
    assert raised.value.causes and raised.value.causes[-1] in str(raised.value)

    # A chain of causes, as stallmark prints it.
    with pytest.raises(vyx.DeviceError) as raised:
        vyx.probe(str(tmp_path / "no-such-config"), sdk, device=vyx.model_device())
    cli = subprocess.run([bin_dir / "stallmark", str(tmp_path / "no-such-config"), sdk], env=model_env(),
                         capture_output=True, text=True)
    assert "Error: " + str(raised.value) + "\n" == cli.stderr
    assert raised.value.message == cli.stderr.splitlines()[0].removeprefix("Error: ")

    bad = tmp_path / "bad.json"
    bad.write_text('{"schema_version": 1}')
    with pytest.raises(vyx.ReportError, match="missing or has the wrong type"):
        vyx.diag.load(str(bad))


@pytest.mark.parametrize(
    "call, error",
    [
        (lambda: vyx.model_device(faults="tile=5:bogus"), ValueError),
        (lambda: vyx.model_device(threads=0), ValueError),
        (lambda: vyx.model_device(threads="two"), TypeError),
        (lambda: vyx.model_device(devices=0), ValueError),
        (lambda: vyx.model_device(clock="fast"), ValueError),
        (lambda: vyx.diag.run("c", "s", checks=("boot", "nope")), ValueError),
        (lambda: vyx.diag.run("c", "s", repeat=0), ValueError),
        (lambda: vyx.diag.run("c", "s", timeout=-1), ValueError),
        (lambda: vyx.diag.run("c", "s", tiles="5-2"), ValueError),
        (lambda: vyx.diag.run("c", "s", devices=[None]), TypeError),
        (lambda: vyx.probe(None, "s"), TypeError),
    ],
)
def test_bad_arguments_raise_type_or_value_errors(call, error):
    with pytest.raises(error):
        call()


def test_ctrl_c_ends_a_long_soak(config, sdk, ctrl_c):
    script = textwrap.dedent(f"""
        import sys, vyx
        device = vyx.model_device()
        print("running", flush=True)
        try:
            vyx.diag.run({config!r}, {sdk!r}, device=device, tiles="0-3", repeat=1000000)
        except KeyboardInterrupt:
            print("interrupted", flush=True)
            sys.exit(3)
    """)
    first, status, out = ctrl_c(script, after=2)
    assert first == "running\n"
    assert status == 3
    assert out == "interrupted\n"
