"""`cmake --install` puts an importable package where Debian's python3 looks for local ones."""

import os
import subprocess
import sys
import sysconfig

import pytest


def test_installed_package_imports_from_the_prefix(tmp_path):
    build = os.environ.get("KELVORA_BUILD")
    if not build:
        pytest.fail("KELVORA_BUILD must name the build folder (CTest sets it)")
    subprocess.run(["cmake", "--install", build, "--prefix", str(tmp_path)], check=True,
                   capture_output=True)

    # Debian's interpreter searches <prefix>/lib/python3.X/dist-packages for local packages.
    version = f"python{sys.version_info.major}.{sys.version_info.minor}"
    site = tmp_path / "lib" / version / "dist-packages"
    assert sysconfig.get_paths()["purelib"] == f"/usr/local/lib/{version}/dist-packages"
    environment = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    environment["PYTHONPATH"] = str(site)
    done = subprocess.run(
        [sys.executable, "-c",
         "import kelvora; print(kelvora.__file__); print(len(kelvora.simulate({'batch': {'time': 60.0}})))"],
        env=environment, capture_output=True, text=True, cwd=tmp_path, check=True)
    where, rows = done.stdout.split()
    assert where == str(site / "kelvora" / "__init__.py")
    assert int(rows) == 300
