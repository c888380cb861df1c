"""The VYX host stack from Python.

    import vyx
    device = vyx.model_device(faults="tile=3:exception=MEMERR")
    print(vyx.probe("k7m0-model.cfg", "sdk", device=device))
    report = vyx.diag.run("k7m0-model.cfg", "sdk", device=device, checks=("boot", "memory"))

Everything here is the C++ stack's own code, in the native module _vyx.
"""
from ._vyx import (
    Device,
    DeviceError,
    Error,
    ReportError,
    TrapReport,
    model_device,
    open_device,
    probe,
)
from . import diag

__all__ = [
    "Device",
    "DeviceError",
    "Error",
    "ReportError",
    "TrapReport",
    "diag",
    "model_device",
    "open_device",
    "probe",
]
