"""The VYX host stack from Python.

    import vyx
    device = vyx.model_device(faults="tile=3:exception=MEMERR")
    print(vyx.probe("k7m0-model.cfg", "sdk", device=device))
    report = vyx.diag.run("k7m0-model.cfg", "sdk", device=device, checks=("boot", "memory"))
    with vyx.debug.Session("k7m0-model.cfg", "sdk", device=device) as session:
        print(session.tile(3).where())

Everything here is the C++ stack's own code, in the native module _vyx.
"""
from ._vyx import (
    DebugError,
    Device,
    DeviceError,
    Error,
    ReportError,
    TrapReport,
    model_device,
    open_device,
    probe,
)
from . import debug, diag

__all__ = [
    "DebugError",
    "Device",
    "DeviceError",
    "Error",
    "ReportError",
    "TrapReport",
    "debug",
    "diag",
    "model_device",
    "open_device",
    "probe",
]
