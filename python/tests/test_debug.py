"""vyx.debug on the model: the probe's application loaded, tile 0 stopped on
its end trap, logical tile 300 (physical 780) made to run on for a long time."""
import textwrap

import pytest

import vyx

LONG_RUNNER = "tile=780:stops-after=1000000000000"
STALLMARK = 0x4C03C  # vyx_stack_static_stallmark, the end trap


@pytest.mark.vyx_faults(LONG_RUNNER)
def test_a_with_block_leaves_a_running_tile_as_it_was(config, sdk, vyx_device):
    with vyx.debug.Session(config, sdk, device=vyx_device, wait=0.2) as session:
        tile = session.tile(300)
        assert (tile.physical, tile.context, tile.state) == (780, 0, "running")
        stop = tile.stop()
        assert (stop.state, stop.pc, stop.symbol) == ("interrupted", STALLMARK, "vyx_stack_static_stallmark+0x0")
        code = tile.read(0x4C000, 64)
        first = tile.break_at("vyx_stack_static_stallmark+8")
        second = tile.break_at(0x4C0DC)
        assert [b.breakpoint for b in session.breakpoints] == [first, second]
        # The wait runs out: an error, the tile interrupted, the words back.
        with pytest.raises(vyx.DebugError, match="still running after 0.2 s; interrupted"):
            tile.continue_()
        assert tile.read(0x4C000, 64) == code
        session.restore()
        assert tile.state == "running"
        tile.stop()
        assert tile.read(0x4C000, 64) == code
    assert session.closed
    with pytest.raises(vyx.DebugError, match="the debugging session is closed"):
        tile.where()


def test_registers_memory_and_steps_of_a_stopped_tile(config, sdk, vyx_device):
    trap = vyx.probe(config, sdk, device=vyx_device)
    with vyx.debug.Session(config, sdk, device=vyx_device) as session:
        tile = session.tile(0)
        assert (tile.physical, tile.pc, tile.status, tile.exception) == (trap.tile, trap.pc, trap.status, trap.exception)
        registers = tile.registers
        assert len(registers) == 16 and tile.read_register(3) == registers[3]
        tile.write_register(5, 0xDEADBEEF)
        assert tile.read_register(5) == 0xDEADBEEF
        tile.write_register(5, registers[5])
        assert tile.registers == registers
        data = 0x4C100
        word = tile.read(data)[0]
        tile.write(data, word ^ 0xFFFFFFFF)
        assert tile.read(data) == [word ^ 0xFFFFFFFF]
        tile.write(data, word)
        # A trap steps to itself: the context stays on its exception.
        assert (tile.step().pc, tile.exception) == (STALLMARK, "TEXCPT_PBRK0")
        assert [t.state for t in session.tiles("TEXCPT_PBRK0")][:1] == ["stopped"]
        assert session.delete() == []


@pytest.mark.vyx_faults(LONG_RUNNER)
def test_operations_fail_as_the_debugger_says(config, sdk, vyx_device):
    with vyx.debug.Session(config, sdk, device=vyx_device) as session:
        running = session.tile(780, physical=True)
        with pytest.raises(vyx.DebugError, match="physical tile 780 context 0 is running: interrupt it first") as error:
            running.registers
        assert isinstance(error.value, vyx.Error) and error.value.message
        stopped = session.tile(0)
        with pytest.raises(vyx.DebugError):
            stopped.read(0x4C002)
        with pytest.raises(vyx.DebugError, match="no breakpoint"):
            session.delete(7)
        for call, kind in [
            (lambda: session.tile(1472), ValueError),
            (lambda: session.tile(0, context=7), ValueError),
            (lambda: session.tile(-1), TypeError),
            (lambda: stopped.read_register(16), ValueError),
            (lambda: stopped.step(0), ValueError),
            (lambda: stopped.break_at(None), TypeError),
            (lambda: stopped.break_at(-4), ValueError),
            (lambda: session.delete("1"), TypeError),
            (lambda: vyx.debug.Session(config, sdk, device=vyx_device, wait=0), ValueError),
        ]:
            with pytest.raises(kind):
                call()


def test_ctrl_c_in_a_continue_interrupts_the_tile(config, sdk, ctrl_c):
    script = textwrap.dedent(f"""
        import vyx
        device = vyx.model_device(faults={LONG_RUNNER!r})
        with vyx.debug.Session({config!r}, {sdk!r}, device=device, wait=86400) as session:
            tile = session.tile(300)
            tile.stop()
            print("continuing", flush=True)
            try:
                tile.continue_()
            except KeyboardInterrupt:
                print("interrupted", tile.state, hex(tile.pc), flush=True)
    """)
    first, status, out = ctrl_c(script, after=0.5)
    assert first == "continuing\n"
    assert status == 0
    assert out == "interrupted interrupted 0x4c03c\n"
