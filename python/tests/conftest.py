import os
import pathlib
import signal
import subprocess
import sys
import time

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


@pytest.fixture
def ctrl_c():
    """Runs a Python script in a child, waits for its first line, presses
    Ctrl-C (SIGINT) `after` seconds later, and returns the first line, the
    exit status and the rest of its output. The child gets SIGINT's default
    disposition: Python turns the signal into KeyboardInterrupt only then,
    and a background job's children start with it ignored."""

    def run(script, after):
        child = subprocess.Popen([sys.executable, "-c", script], stdout=subprocess.PIPE, text=True,
                                 env=dict(os.environ),
                                 preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
        first = child.stdout.readline()
        time.sleep(after)
        child.send_signal(signal.SIGINT)
        out, _ = child.communicate(timeout=60)
        return first, child.returncode, out

    return run
