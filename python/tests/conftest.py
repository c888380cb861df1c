import os
import pathlib
import subprocess

import pytest

BINARY_DIR = pathlib.Path(os.environ.get("VYX_BINARY_DIR", "build"))
SOURCE_DIR = pathlib.Path(os.environ.get("VYX_SOURCE_DIR", "."))


@pytest.fixture(scope="session", autouse=True)
def kernel_cache(tmp_path_factory):
    """The kernel cache of the whole session, in a temporary directory."""
    path = tmp_path_factory.mktemp("kernel-cache")
    os.environ["VYX_KERNEL_CACHE"] = str(path)
    return path


@pytest.fixture(scope="session")
def config(tmp_path_factory):
    """The model's configuration image, made from the sample."""
    path = tmp_path_factory.mktemp("config") / "k7m0-model.cfg"
    subprocess.run(
        [BINARY_DIR / "bin" / "vyx-config-image", SOURCE_DIR / "samples" / "k7m0-model.cfg.txt", path],
        check=True,
    )
    return str(path)


@pytest.fixture(scope="session")
def sdk():
    return str(BINARY_DIR / "sdk")


@pytest.fixture(scope="session")
def bin_dir():
    return BINARY_DIR / "bin"
