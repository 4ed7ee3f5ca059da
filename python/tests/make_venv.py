"""Makes a fresh virtual environment holding the package, installed the way users install it:

    /usr/bin/python3 -m venv --system-site-packages VENV
    VENV/bin/pip install --no-build-isolation SOURCE

Nothing is fetched (--no-index): the build dependencies and the package's dependencies are
Debian packages that the environment sees. CTest runs this before the tests of the installed
package (python/pytest.cmake); the tests import the package from the environment.

    /usr/bin/python3 python/tests/make_venv.py VENV [--source DIR]
"""

import argparse
import os
import pathlib
import shutil
import subprocess

SOURCE = pathlib.Path(__file__).resolve().parents[2]
# The interpreter the project builds against and makes environments from.
INTERPRETER = "/usr/bin/python3"


def quiet_pip_environment():
    """The environment for pip: no question to the package index about pip's own version."""
    return {**os.environ, "PIP_DISABLE_PIP_VERSION_CHECK": "1", "PIP_NO_INPUT": "1"}


def make_venv(folder):
    """A fresh, empty virtual environment in `folder` that sees Debian's packages."""
    folder = pathlib.Path(folder)
    shutil.rmtree(folder, ignore_errors=True)
    subprocess.run([INTERPRETER, "-m", "venv", "--system-site-packages", str(folder)],
                   check=True)
    return folder


def pip_install(folder, what):
    """Installs `what` (a source folder or a wheel) into the environment `folder`, offline."""
    subprocess.run([str(pathlib.Path(folder) / "bin" / "pip"), "install", "--no-index",
                    "--no-build-isolation", str(what)],
                   check=True, env=quiet_pip_environment())


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("venv", type=pathlib.Path, help="the environment's folder (replaced)")
    parser.add_argument("--source", type=pathlib.Path, default=SOURCE,
                        help="the project's folder (default: this checkout)")
    arguments = parser.parse_args()
    pip_install(make_venv(arguments.venv), arguments.source)


if __name__ == "__main__":
    main()
