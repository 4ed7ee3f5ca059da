"""The package imports light and names what it offers."""

import subprocess
import sys

import pytest

import kelvora


def test_importing_the_package_loads_neither_the_extension_nor_pandas():
    done = subprocess.run(
        [sys.executable, "-c",
         "import sys, kelvora; print(sorted(m for m in ('kelvora._core', 'pandas', 'distributed')"
         " if m in sys.modules))"],
        capture_output=True, text=True, check=True)
    assert done.stdout.strip() == "[]"


def test_public_names_resolve_and_unknown_ones_raise():
    for name in kelvora.__all__:
        assert getattr(kelvora, name) is not None
    with pytest.raises(AttributeError, match="simulat"):
        kelvora.simulat  # a misspelt name must not pass silently


def test_version_is_the_program_version(run_program):
    assert kelvora.__version__ in run_program("--version").stdout
