"""Side-by-side timings of two release builds, the figures of the README's performance table.

    /usr/bin/python3 bench/compare_builds.py OLD_BUILD [NEW_BUILD] [--runs 15]

OLD_BUILD and NEW_BUILD are build folders (`make build` of two commits; NEW_BUILD defaults
to ./build). Each measure runs the old and the new program in turn, A B A B ..., so that a
drifting machine load falls on both alike; it prints the medians and the median of the
pairwise ratios old / new. Measures:
  - the whole default batch with its results file, inside a process (batch_bench);
  - a scripted default run without plots, and one with the four figure files (whole
    processes, each in a fresh folder);
  - a run that ends at once with an argument error (start-up), beside /bin/true.
"""

import argparse
import json
import pathlib
import statistics
import subprocess
import tempfile
import time

# The dialogue's answers for a default 400 h batch: 12 at the plot question means no plots,
# Enter means all four figures.
NO_PLOTS = "400\n0.2\n\n\n\n1\n\n\n\n\n\n\n12\n\n"
ALL_FIGURES = "400\n0.2\n\n\n\n1\n\n\n\n\n\n\n\n\n\n"


def whole_batch_ms(build):
    out = subprocess.run(
        [str(build / "bin" / "batch_bench"), "--benchmark_filter=BM_WholeBatchWithFile",
         "--benchmark_format=json", "--benchmark_min_time=0.5"],
        capture_output=True, text=True, check=True).stdout
    return json.loads(out)["benchmarks"][0]["real_time"]


def process_ms(command, answers=None):
    with tempfile.TemporaryDirectory() as folder:
        start = time.perf_counter()
        subprocess.run(command, input=answers, text=True, cwd=folder,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        return (time.perf_counter() - start) * 1000


def side_by_side(name, old, new, runs):
    pairs = [(old(), new()) for _ in range(runs)]
    old_ms = statistics.median(o for o, _ in pairs)
    new_ms = statistics.median(n for _, n in pairs)
    ratio = statistics.median(o / n for o, n in pairs)
    print(f"{name:<44} {old_ms:9.2f} ms {new_ms:9.2f} ms {ratio:7.2f}x", flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("old", type=pathlib.Path)
    parser.add_argument("new", type=pathlib.Path, nargs="?", default=pathlib.Path("build"))
    parser.add_argument("--runs", type=int, default=15)
    options = parser.parse_args()
    old, new = options.old.resolve(), options.new.resolve()
    print(f"{'measure':<44} {'old':>12} {'new':>12} {'old/new':>8}", flush=True)
    side_by_side("whole batch with its file (batch_bench)", lambda: whole_batch_ms(old),
                 lambda: whole_batch_ms(new), max(3, options.runs // 3))
    for name, answers in (("scripted run, no plots", NO_PLOTS),
                          ("scripted run, four figure files", ALL_FIGURES)):
        side_by_side(name, lambda: process_ms([str(old / "bin" / "kelvorav20")], answers),
                     lambda: process_ms([str(new / "bin" / "kelvorav20")], answers),
                     options.runs)
    side_by_side("argument error (kelvorav20 x)",
                 lambda: process_ms([str(old / "bin" / "kelvorav20"), "x"]),
                 lambda: process_ms([str(new / "bin" / "kelvorav20"), "x"]), options.runs * 4)
    side_by_side("argument error beside /bin/true (true / new)",
                 lambda: process_ms(["/bin/true"]),
                 lambda: process_ms([str(new / "bin" / "kelvorav20"), "x"]), options.runs * 4)


if __name__ == "__main__":
    main()
