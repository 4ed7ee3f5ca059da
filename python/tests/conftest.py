"""Shared fixtures of the Python package's tests.

The tests import the package from the build tree (PYTHONPATH=<build>/python, set by CTest) and
find the build's programs in KELVORA_BIN; run against the package installed in a virtual
environment, KELVORA_VENV names the environment and KELVORA_BIN its bin/ folder.
"""

import os
import pathlib
import subprocess
import sys

import numpy as np
import pytest


@pytest.fixture(scope="session", autouse=True)
def package_under_test():
    """The package the tests import is the installed one when KELVORA_VENV names where."""
    venv = os.environ.get("KELVORA_VENV")
    if venv:
        import kelvora

        where = pathlib.Path(kelvora.__file__).resolve()
        assert where.is_relative_to(pathlib.Path(venv).resolve()), (
            f"the tests import {where}, not the package installed in {venv}")


@pytest.fixture(scope="session")
def kelvora_program():
    """The `kelvora` command-line program of this build."""
    folder = os.environ.get("KELVORA_BIN")
    if not folder:
        pytest.fail("KELVORA_BIN must name the build's bin folder (CTest sets it)")
    program = pathlib.Path(folder) / "kelvora"
    if not program.exists():
        pytest.fail(f"{program} has not been built")
    return program


@pytest.fixture(scope="session")
def run_program(kelvora_program):
    """Runs `kelvora ARGS...`; fails the test with its standard error when it does not exit 0."""

    def run(*args, cwd=None):
        done = subprocess.run(
            [str(kelvora_program), *map(str, args)],
            cwd=cwd,
            stdin=subprocess.DEVNULL,
            capture_output=True,
            text=True,
        )
        if done.returncode != 0:
            pytest.fail(f"kelvora {' '.join(map(str, args))} exited {done.returncode}:\n{done.stderr}")
        return done

    return run


def assert_same_bits(actual, expected):
    """Two float tables hold the same doubles, bit for bit (NaN included), in the same shape."""
    actual = np.ascontiguousarray(actual, dtype=np.float64)
    expected = np.ascontiguousarray(expected, dtype=np.float64)
    assert actual.shape == expected.shape
    differing = np.argwhere(actual.view(np.uint64) != expected.view(np.uint64))
    assert differing.size == 0, (
        f"{len(differing)} values differ; first at {tuple(differing[0])}: "
        f"{actual[tuple(differing[0])]!r} != {expected[tuple(differing[0])]!r}"
    )


# A shorter batch than the default 400 h, so tests that run many batches stay quick; the same
# override as a dict, as TOML lines and as the program's --set arguments.
SHORT_BATCH = {"batch": {"time": 60.0}}
SHORT_TOML = ["[batch]", "time = 60.0"]
SHORT_SETS = ["--set", "batch.time=60.0"]


# Gymnasium 1.3.0 and its one dependency, unmodified, beside the checkout: real clients of the
# environment that nobody here wrote.
THIRDPARTY = pathlib.Path(__file__).resolve().parents[2].parent / "shared" / "thirdparty"
GYMNASIUM_FOLDERS = [THIRDPARTY / "gymnasium-1.3.0", THIRDPARTY / "farama-notifications"]


def import_gymnasium():
    """Gymnasium from ../shared/thirdparty beside the checkout; skips the calling module with
    the reason when that folder is missing."""
    missing = [str(folder) for folder in GYMNASIUM_FOLDERS if not folder.is_dir()]
    if missing:
        pytest.skip(f"Gymnasium's sources are not beside the checkout ({', '.join(missing)} "
                    "missing)", allow_module_level=True)
    for folder in GYMNASIUM_FOLDERS:
        if str(folder) not in sys.path:
            sys.path.insert(0, str(folder))
    import gymnasium

    return gymnasium
