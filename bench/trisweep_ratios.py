#!/usr/bin/python3
"""The speed goals of trisweep as ratios, each taken within one run of trisweep_bench.

Usage: bench/trisweep_ratios.py [--bin BUILD/bin] [--runs K] [--large]

Each run is one process of trisweep_bench (a release build) and gives one row, from its
BM_Ratio* benchmarks: nine pairs of calls on a million points, each pair made back to back.

  library         trisweep's time over the library's on uniform points (goal: at most 0.5)
  grid, circle, clustered
                  each family's time over trisweep's on uniform points (goal: at most 1.5)
  10M             ten million uniform points, the median of three calls (goal: at most 12 s),
                  with --large

The machine's speed drifts between processes and over seconds (memory, other tenants), so
each ratio is the median over pairs of calls a moment apart; the last line gives the median
of each column over the runs.
"""

import argparse
import json
import statistics
import subprocess
import sys

COLUMNS = ("RatioToLibrary", "grid", "circle", "clustered")


def one_run(bench, large):
    pattern = "Ratio" + ("|uniform_large" if large else "")
    out = subprocess.run(
        [bench, f"--benchmark_filter={pattern}", "--benchmark_format=json"],
        check=True, capture_output=True, text=True).stdout
    cells = {}
    for b in json.loads(out)["benchmarks"]:
        parts = b["run_name"].split("/")
        if parts[0] == "BM_RatioToLibrary":
            cells["RatioToLibrary"] = b["ratio"]
        elif parts[0] == "BM_RatioToUniform":
            cells[parts[1]] = b["ratio"]
        elif parts[1] == "uniform_large" and b.get("aggregate_name") == "median":
            cells["10M"] = b["real_time"] / {"ms": 1e3, "us": 1e6, "s": 1.0}[b["time_unit"]]
    return [cells.get(c, float("nan")) for c in COLUMNS + ("10M",)]


def format_row(label, c):
    return (f"| {label} | {c[0]:.2f} | {c[1]:.2f} | {c[2]:.2f} | {c[3]:.2f} | {c[4]:.1f} s |")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--bin", default="build/bin", help="folder of trisweep_bench")
    parser.add_argument("--runs", type=int, default=3, help="processes to run (default 3)")
    parser.add_argument("--large", action="store_true", help="also ten million points")
    args = parser.parse_args()
    if args.runs < 1:
        parser.error(f"--runs must be at least 1, not {args.runs}")

    print("| run | uniform / library (goal <= 0.5) | grid / uniform | circle / uniform | "
          "clustered / uniform (goal <= 1.5) | uniform 10M (goal <= 12 s) |")
    print("|---" * 6 + "|")
    rows = []
    for k in range(args.runs):
        rows.append(one_run(f"{args.bin}/trisweep_bench", args.large))
        print(format_row(str(k + 1), rows[-1]))
        sys.stdout.flush()
    print(format_row("median", [statistics.median(c) for c in zip(*rows)]))


if __name__ == "__main__":
    main()
