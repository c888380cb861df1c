import os

import pytest


@pytest.fixture(scope="session", autouse=True)
def kernel_cache(tmp_path_factory):
    """Kernels compiled for this suite's run only."""
    os.environ["VYX_KERNEL_CACHE"] = str(tmp_path_factory.mktemp("kernel-cache"))
