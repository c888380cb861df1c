"""vyx-debug's operations on any tile of a loaded device, by the same code.

    with vyx.debug.Session("k7m0-model.cfg", "sdk", device=vyx.model_device()) as session:
        tile = session.tile(300)
        tile.stop()
        print(hex(tile.pc), tile.registers, tile.read(0x4c000, 4))
        tile.break_at("vyx_stack_static_stallmark")
        print(tile.continue_().reason)

Leaving the block puts back every breakpoint word and lets every context run
on that the session found running and left stopped.
"""
from ._vyx import debug as _debug

Session = _debug.Session
Tile = _debug.Tile

__all__ = ["Session", "Tile"]
