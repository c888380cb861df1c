"""An example bring-up suite:

    pytest --vyx-config k7m0.cfg --vyx-sdk /opt/sdk python/examples

runs it on the device model; add --vyx-hardware to run it on a board (the
tests that inject model faults are then skipped)."""
import pytest

import vyx


def test_the_probe_traps_where_it_should(vyx_config, vyx_sdk, vyx_device):
    trap = vyx.probe(vyx_config, vyx_sdk, device=vyx_device)
    assert trap.ok, str(trap)


def test_every_tile_boots(vyx_config, vyx_sdk, vyx_device):
    report = vyx.diag.run(vyx_config, vyx_sdk, device=vyx_device)
    assert report.result == "ok", report.to_text()


def test_memory_of_the_first_row(vyx_config, vyx_sdk, vyx_device):
    report = vyx.diag.run(vyx_config, vyx_sdk, device=vyx_device, checks=("boot", "memory"), tiles="0-63")
    memory = report.devices[0].checks["memory"]
    assert memory.summary.faulty == 0, report.to_text()


# Physical tile 66 is logical tile 3.
@pytest.mark.vyx_faults("tile=66:stuck=0x90000/3/1")
def test_a_stuck_bit_is_found_and_named(vyx_config, vyx_sdk, vyx_device):
    report = vyx.diag.run(vyx_config, vyx_sdk, device=vyx_device, checks=("boot", "memory"), tiles="0-3")
    assert report.exit_status == 1
    faulty = [t for t in report.devices[0].checks["memory"].tiles if t.outcome == "faulty"]
    assert [t.physical for t in faulty] == [66]
    assert getattr(faulty[0].faults[0], "class") == "stuck-at-1"


# Physical tile 780 is logical tile 300; here it runs on long after its stop.
@pytest.mark.vyx_faults("tile=780:stops-after=1000000000000")
def test_a_tile_that_does_not_stop_is_seen_where_it_runs(vyx_config, vyx_sdk, vyx_device):
    with vyx.debug.Session(vyx_config, vyx_sdk, device=vyx_device) as session:
        tile = session.tile(300)
        assert tile.state == "running"
        stop = tile.stop()
        assert stop.symbol.startswith("vyx_stack_static_stallmark"), stop
