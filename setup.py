"""The build step of the Python package: the project's CMake build makes the extension
`kelvora._core` and the `kelvora` program, and setuptools packs them with the package's
Python files (pyproject.toml holds the rest of the package's description).

The CMake build is a release build in KELVORA_CMAKE_BUILD, by default the folder `build`
that `make build` uses, so that the package and the programs share their compiled objects.
It is configured with the flags `make build` gives, built for the two targets the package
needs, and installed (the `python_package` component) into a staging folder, from which the
extension goes where setuptools expects it and the program, with the modules it loads, into
kelvora/_program (bin/kelvora, lib/kelvora/*.so: the layout the program finds its modules
in). The console script `kelvora` (kelvora._command) starts that program.
"""

import os
import pathlib
import re
import shutil
import subprocess
import sys

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = pathlib.Path(__file__).resolve().parent
# The program's version, which the package shares (`kelvora --version`, kelvora.__version__).
VERSION_HEADER = ROOT / "campaign" / "version.h"
# The dashboard page's chart library, installed by scripts/deps and embedded by the build.
PAGE_PACKAGES = ROOT / "serve" / "web" / "node_modules"
# The CMake targets of the package: the extension and the program (whose modules it
# depends on).
TARGETS = ["kelvora_python_core", "kelvora"]
COMPONENT = "python_package"
# The flags of `make build` (Makefile).
CONFIGURE_FLAGS = ["-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release", "-DKELVORA_TESTS=OFF",
                   "-DKELVORA_SANITIZE=OFF"]


def version():
    text = VERSION_HEADER.read_text(encoding="utf-8")
    found = re.search(r'kVersion\s*=\s*"([^"]+)"', text)
    if found is None:
        sys.exit(f"setup.py: no kVersion in {VERSION_HEADER}")
    return found.group(1)


def run(command):
    print(" ".join(map(str, command)), flush=True)
    subprocess.run([str(part) for part in command], check=True)


class CMakeBuild(build_ext):
    """Builds `kelvora._core` and the program with CMake instead of compiling sources."""

    def run(self):
        if not PAGE_PACKAGES.is_dir():
            sys.exit(f"setup.py: {PAGE_PACKAGES} is missing: run scripts/deps first (it "
                     "installs the Debian packages and the dashboard page's chart library)")
        build = pathlib.Path(os.environ.get("KELVORA_CMAKE_BUILD") or ROOT / "build").resolve()
        staging = pathlib.Path(self.build_temp).resolve() / "staging"
        run(["cmake", "-S", ROOT, "-B", build, *CONFIGURE_FLAGS])
        run(["cmake", "--build", build, "--target", *TARGETS])
        shutil.rmtree(staging, ignore_errors=True)
        run(["cmake", "--install", build, "--prefix", staging, "--component", COMPONENT])
        self.place_extension(staging)
        self.place_program(staging)

    def place_extension(self, staging):
        destination = pathlib.Path(self.get_ext_fullpath("kelvora._core"))
        built = sorted(staging.glob("lib/python3*/*-packages/kelvora/_core*.so"))
        if len(built) != 1:
            sys.exit(f"setup.py: expected one extension kelvora/_core in {staging}, found "
                     f"{[str(path) for path in built]}")
        # CMake builds the extension for Debian's /usr/bin/python3 only; an interpreter of
        # another version or build would not load it.
        if built[0].name != destination.name:
            sys.exit(f"setup.py: the extension is built for /usr/bin/python3 ({built[0].name}); "
                     f"{sys.executable} needs {destination.name}: install with Debian's "
                     "python3 or a virtual environment made from it")
        destination.parent.mkdir(parents=True, exist_ok=True)
        shutil.copy2(built[0], destination)

    def place_program(self, staging):
        package = pathlib.Path(self.get_ext_fullpath("kelvora._core")).parent
        program = package / "_program"
        shutil.rmtree(program, ignore_errors=True)
        shutil.copytree(staging / "bin", program / "bin")
        shutil.copytree(staging / "lib" / "kelvora", program / "lib" / "kelvora")


# setuptools' own work folder, under the project's build/ and out of the sources. Each build
# starts from an empty one, so that a module removed from python/kelvora does not live on in
# the package from an earlier build's copy; egg_info needs the folder to exist.
SETUPTOOLS_FOLDER = ROOT / "build" / "setuptools"
shutil.rmtree(SETUPTOOLS_FOLDER, ignore_errors=True)
SETUPTOOLS_FOLDER.mkdir(parents=True)

setup(
    version=version(),
    packages=["kelvora"],
    package_dir={"": "python"},
    ext_modules=[Extension("kelvora._core", sources=[])],
    cmdclass={"build_ext": CMakeBuild},
    options={"build": {"build_base": str(SETUPTOOLS_FOLDER)},
             "egg_info": {"egg_base": str(SETUPTOOLS_FOLDER)}},
)
