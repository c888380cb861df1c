"""vyx-diag's checks and reports: run them on devices, read saved reports."""
from ._vyx import diag as _diag

Report = _diag.Report
run = _diag.run
load = _diag.load

__all__ = ["Report", "run", "load"]
