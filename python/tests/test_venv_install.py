"""The package installed with pip into a virtual environment, as users install it: importable
there, its `kelvora` command on the environment's bin/ path, and the commands that run Python
(`kelvora fit`, `kelvora benchmark`) running the environment's interpreter.

KELVORA_VENV names the environment that CTest's fixture made with
`pip install --no-build-isolation .` (make_venv.py); the last test builds a wheel with
`python3 -m build --wheel --no-isolation` and installs it into an environment of its own.
"""

import os
import pathlib
import re
import stat
import subprocess
import sys
import zipfile

import pytest

from make_venv import INTERPRETER, SOURCE, make_venv, pip_install

# One batch this long keeps the command runs short.
SHORT = ["--set", "batch.time=60"]
# The site-packages folder of an environment made from the running interpreter.
SITE = (pathlib.Path("lib") / f"python{sys.version_info.major}.{sys.version_info.minor}"
        / "site-packages")


def clean_environment(**more):
    """This process's environment without what would put another package or interpreter in
    the way: the build tree's PYTHONPATH, the sanitizer preloads, a named interpreter."""
    environment = {name: value for name, value in os.environ.items()
                   if name not in {"PYTHONPATH", "LD_PRELOAD", "KELVORA_PYTHON"}}
    environment["PATH"] = "/usr/bin:/bin"
    environment.update(more)
    return environment


def run(*command, cwd, environment=None, check=True):
    """Runs `command`; with `check`, fails the test with its output unless it exits 0."""
    done = subprocess.run([str(part) for part in command], cwd=cwd, stdin=subprocess.DEVNULL,
                          capture_output=True, text=True, timeout=300,
                          env=environment or clean_environment())
    if check and done.returncode != 0:
        pytest.fail(f"{' '.join(map(str, command))} exited {done.returncode}:\n"
                    f"{done.stdout}\n{done.stderr}")
    return done


@pytest.fixture(scope="module")
def venv():
    folder = os.environ.get("KELVORA_VENV")
    if not folder:
        pytest.fail("KELVORA_VENV must name the virtual environment the package is installed "
                    "in (CTest's fixture makes it)")
    return pathlib.Path(folder)


def test_the_package_and_its_extension_import_from_the_environment(venv, tmp_path):
    done = run(venv / "bin" / "python", "-c",
               "import kelvora, kelvora._core; "
               "print(kelvora.__file__); print(kelvora._core.__file__); print(kelvora.__version__); "
               "print(len(kelvora.simulate({'batch': {'time': 60.0}})))",
               cwd=tmp_path)
    package, extension, version, rows = done.stdout.split()
    installed = venv / SITE / "kelvora"
    assert pathlib.Path(package) == installed / "__init__.py"
    assert pathlib.Path(extension).parent == installed
    assert int(rows) == 300  # 60 h every 0.2 h
    program = run(venv / "bin" / "kelvora", "--version", cwd=tmp_path)
    assert program.stdout.split()[-1] == version


def test_the_command_on_the_environments_path_runs_with_its_modules(venv, tmp_path):
    """`kelvora` found through PATH is the environment's; `pack` and `plot` load the modules
    the package carries; a closed pipe ends the program quietly, as it does when started
    directly."""
    environment = clean_environment(PATH=f"{venv / 'bin'}:/usr/bin:/bin")
    script = ("set -e; command -v kelvora; "
              "kelvora campaign -o runs --batches 1 --seed 3 " + " ".join(SHORT) + "; "
              "kelvora pack runs -o runs.h5; "
              "kelvora plot runs/batch-000000.tsv -o batch.png")
    done = run("/bin/sh", "-c", script, cwd=tmp_path, environment=environment)
    assert done.stdout.splitlines()[0] == str(venv / "bin" / "kelvora")
    assert (tmp_path / "runs.h5").stat().st_size > 0
    assert (tmp_path / "batch.png").stat().st_size > 0
    # A whole batch, far more than a pipe holds, of which `head` reads the start.
    piped = run("/bin/sh", "-c", "kelvora run -o /dev/stdout --overwrite | head -c 100",
                cwd=tmp_path, environment=environment)
    assert piped.stdout.startswith("time\t")
    assert piped.stderr == ""


def test_a_wheel_installs_and_its_commands_run_the_environments_interpreter(tmp_path):
    """The wheel carries the extension and the program (executable); installed into a fresh
    environment, `kelvora fit` and `kelvora benchmark score` start that environment's
    interpreter: a .pth file of the environment, which only its interpreter reads at start,
    records the interpreter of every start."""
    dist = tmp_path / "dist"
    run(INTERPRETER, "-m", "build", "--wheel", "--no-isolation", "--outdir", dist, SOURCE,
        cwd=SOURCE)
    [wheel] = dist.glob("kelvora-*.whl")
    with zipfile.ZipFile(wheel) as archive:
        names = set(archive.namelist())
        program = archive.getinfo("kelvora/_program/bin/kelvora")
        assert stat.S_IMODE(program.external_attr >> 16) & stat.S_IXUSR
        entry_points = archive.read(next(n for n in names if n.endswith("entry_points.txt")))
    assert any(re.fullmatch(r"kelvora/_core\..*\.so", name) for name in names)
    assert "kelvora/_program/lib/kelvora/libkelvora_pack.so" in names
    assert "kelvora = kelvora._command:main" in entry_points.decode()

    venv = make_venv(tmp_path / "venv")
    pip_install(venv, wheel)
    starts = tmp_path / "starts.txt"
    # One line per start: Debian's interpreter reads an environment's .pth files twice.
    (venv / SITE / "kelvora_test_probe.pth").write_text(
        "import os, sys; probe = os.environ.get('KELVORA_TEST_PROBE'); "
        "probe and not hasattr(sys, 'kelvora_probed') and "
        "(setattr(sys, 'kelvora_probed', True) or "
        "open(probe, 'a').write(sys.executable + '\\n'))\n")

    environment = clean_environment(KELVORA_TEST_PROBE=str(starts))
    kelvora = venv / "bin" / "kelvora"
    helped = run(kelvora, "fit", "--help", cwd=tmp_path, environment=environment)
    assert "--parameters" in helped.stdout
    fit = run(kelvora, "fit", "missing.tsv", "--parameters", "mux", cwd=tmp_path,
              environment=environment, check=False)
    score = run(kelvora, "benchmark", "score", "no-benchmark", "submission.csv", cwd=tmp_path,
                environment=environment, check=False)
    # Both ran Python, which found nothing to read: an error naming it, no traceback.
    for done, missing in [(fit, "missing.tsv"), (score, "submission.csv")]:
        assert done.returncode != 0
        assert missing in done.stderr and "Traceback" not in done.stderr
    # The launcher, then `fit`'s and `benchmark`'s Python: all the environment's interpreter.
    interpreters = starts.read_text().splitlines()
    assert len(interpreters) == 5
    assert {pathlib.Path(i).parent for i in interpreters} == {venv / "bin"}
