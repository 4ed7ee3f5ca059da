"""The medians the speed benchmarks keep per commit, in bench/medians.tsv.

One line a measure and run: the commit measured (with "+" when the tree had changes), the
UTC time, the machine's load (1-minute average over its processors), the measure, its
median and the goal. Shared by the scripts of this folder that take --record.
"""

import datetime
import os
import pathlib
import subprocess

FILE = pathlib.Path(__file__).resolve().parent / "medians.tsv"
HEADER = "commit\tutc\tload_per_cpu\tmeasure\tmedian\tgoal\n"


def load_text():
    """The 1-minute load average over the processors, e.g. "0.78 (6.2 on 8)"."""
    one_minute = os.getloadavg()[0]
    cpus = os.cpu_count() or 1
    return f"{one_minute / cpus:.2f} ({one_minute:.1f} on {cpus})"


def commit_text():
    root = FILE.parent.parent
    head = subprocess.run(["git", "-C", str(root), "rev-parse", "--short", "HEAD"],
                          capture_output=True, text=True, check=True).stdout.strip()
    # The medians file itself changes with every record: it makes no tree dirty.
    dirty = subprocess.run(["git", "-C", str(root), "status", "--porcelain", "--untracked-files=no",
                            "--", ".", ":!bench/medians.tsv"],
                           capture_output=True, text=True, check=True).stdout.strip()
    return head + ("+" if dirty else "")


def record(measure, median, goal, load):
    """Appends one line; `load` is load_text() taken while the measure ran."""
    new = not FILE.exists()
    with FILE.open("a", encoding="utf-8") as out:
        if new:
            out.write(HEADER)
        when = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%MZ")
        out.write(f"{commit_text()}\t{when}\t{load}\t{measure}\t{median}\t{goal}\n")
