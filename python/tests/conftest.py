import os
import pathlib

import pytest


@pytest.fixture(scope="session", autouse=True)
def kernel_cache(tmp_path_factory):
    """The kernel cache of the whole session, in a temporary directory."""
    path = tmp_path_factory.mktemp("kernel-cache")
    os.environ["VYX_KERNEL_CACHE"] = str(path)
    return path


@pytest.fixture(scope="session")
def config(vyx_config):
    return vyx_config


@pytest.fixture(scope="session")
def sdk(vyx_sdk):
    return vyx_sdk


@pytest.fixture(scope="session")
def bin_dir():
    """The command-line tools the module is compared with."""
    return pathlib.Path(os.environ.get("VYX_BINARY_DIR", "build")) / "bin"
