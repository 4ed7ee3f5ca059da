"""The `kelvora` command of an installed package.

pip installs `main` as the environment's `kelvora` command (see pyproject.toml). It starts
the command-line program that the package carries (kelvora/_program/bin/kelvora, beside the
modules it loads in _program/lib/kelvora) in its own place, naming the interpreter it runs
under in KELVORA_PYTHON: the subcommands that the Python package does the work of
(`kelvora fit`, `kelvora benchmark`) then run in this environment, with its packages.
"""

import os
import pathlib
import signal
import sys

PROGRAM = pathlib.Path(__file__).resolve().parent / "_program" / "bin" / "kelvora"

# The program's own name for itself, and the variable it reads its interpreter from
# (cli/python_interpreter.h).
_NAME = "kelvora"
_INTERPRETER_VARIABLE = "KELVORA_PYTHON"


def main():
    """Replaces this process by the program, with this process's arguments."""
    # The interpreter ignores SIGPIPE and SIGXFSZ for itself, and a started program inherits
    # ignored signals: the program gets their default actions back, so that
    # `kelvora defaults | head` ends quietly as it does when the program is started directly.
    for number in (signal.SIGPIPE, signal.SIGXFSZ):
        signal.signal(number, signal.SIG_DFL)
    environment = dict(os.environ)
    environment[_INTERPRETER_VARIABLE] = sys.executable
    try:
        os.execve(PROGRAM, [_NAME, *sys.argv[1:]], environment)
    except OSError as error:
        sys.exit(f"{_NAME}: cannot start the command-line program {PROGRAM}: {error.strerror}; "
                 "the package's installation is incomplete: install it again")
