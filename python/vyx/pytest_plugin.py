"""pytest plugin for bring-up suites.

- fixture ``vyx_device``: the device model (or the hardware with
  ``--vyx-hardware[=PATH]``), with the faults of the test's marker;
- marker ``@pytest.mark.vyx_faults("tile=3:exception=MEMERR", seed="7")``:
  model faults for one test (ignored on hardware, where such tests are skipped);
- option ``--vyx-hardware``: run the same suite on /dev/vyx0 (or PATH);
- fixtures ``vyx_config`` and ``vyx_sdk``: the configuration image and the
  SDK directory given with ``--vyx-config`` and ``--vyx-sdk`` (a test that
  asks for one that was not given is skipped).
"""
import pytest

import vyx


def pytest_addoption(parser):
    group = parser.getgroup("vyx")
    group.addoption(
        "--vyx-hardware",
        nargs="?",
        const="/dev/vyx0",
        default=None,
        metavar="PATH",
        help="run on the device at PATH (default /dev/vyx0) instead of the device model",
    )
    group.addoption("--vyx-config", metavar="FILE", help="the device configuration image the tests load")
    group.addoption("--vyx-sdk", metavar="DIR", help="the device SDK directory")


def pytest_configure(config):
    config.addinivalue_line(
        "markers",
        "vyx_faults(faults, seed=None): model faults (VYX_SIM_FAULTS syntax) for this test; "
        "skipped on hardware",
    )


@pytest.fixture
def vyx_device(request):
    """The device a test runs on: the model unless --vyx-hardware is given."""
    hardware = request.config.getoption("--vyx-hardware")
    marker = request.node.get_closest_marker("vyx_faults")
    if hardware is not None:
        if marker is not None:
            pytest.skip("injects model faults; runs on the device model only")
        return vyx.open_device(hardware)
    faults = marker.args[0] if marker is not None and marker.args else None
    seed = marker.kwargs.get("seed") if marker is not None else None
    return vyx.model_device(faults=faults, seed=seed)


def _path_option(request, name):
    value = request.config.getoption(name)
    if value is None:
        pytest.skip(f"needs {name}")
    return value


@pytest.fixture(scope="session")
def vyx_config(request):
    """The configuration image of --vyx-config."""
    return _path_option(request, "--vyx-config")


@pytest.fixture(scope="session")
def vyx_sdk(request):
    """The SDK directory of --vyx-sdk."""
    return _path_option(request, "--vyx-sdk")
