#!/usr/bin/python3
"""The speed goals of trisweep as ratios, each taken within one run of trisweep_bench.

Usage: bench/trisweep_ratios.py [--bin BUILD/bin] [--runs K] [--large]

Each run is one process of trisweep_bench (a release build) over a million points of every
family and the library's triangulation of the same uniform points; its medians give one row:

  library ratio   trisweep's uniform time over the library's (goal: at most 0.5)
  grid, circle, clustered
                  each family's time over trisweep's uniform time (goal: at most 1.5)
  10M             ten million uniform points, one call (goal: at most 12 s), with --large

The machine's speed drifts between processes (memory and other tenants), so the ratios are
taken inside one process and the last line gives their median over the runs.
"""

import argparse
import json
import statistics
import subprocess
import sys

FAMILIES = ("uniform", "grid", "circle", "clustered")


def one_run(bench, large):
    pattern = "Trisweep/(uniform|grid|circle|clustered)/1000000|Library"
    if large:
        pattern += "|uniform_large"
    out = subprocess.run(
        [bench, f"--benchmark_filter={pattern}", "--benchmark_format=json"],
        check=True, capture_output=True, text=True).stdout
    medians = {}
    for b in json.loads(out)["benchmarks"]:
        if b.get("aggregate_name") != "median":
            continue
        kind, family = b["run_name"].split("/")[:2]
        seconds = b["real_time"] / {"ms": 1e3, "us": 1e6, "ns": 1e9, "s": 1.0}[b["time_unit"]]
        medians["library" if kind == "BM_Library" else family] = seconds
    return medians


def row(m):
    cells = [m["uniform"], m.get("library", float("nan")),
             m["uniform"] / m.get("library", float("nan"))]
    cells += [m[f] / m["uniform"] for f in FAMILIES[1:]]
    cells.append(m.get("uniform_large", float("nan")))
    return cells


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--bin", default="build/bin", help="folder of trisweep_bench")
    parser.add_argument("--runs", type=int, default=3, help="processes to run (default 3)")
    parser.add_argument("--large", action="store_true", help="also ten million points")
    args = parser.parse_args()
    if args.runs < 1:
        parser.error(f"--runs must be at least 1, not {args.runs}")

    header = ("| run | uniform 1M | library 1M | ratio (goal <= 0.5) | grid / uniform | "
              "circle / uniform | clustered / uniform (goal <= 1.5) | uniform 10M (goal <= 12 s) |")
    print(header)
    print("|---" * 8 + "|")
    rows = []
    for k in range(args.runs):
        cells = row(one_run(f"{args.bin}/trisweep_bench", args.large))
        rows.append(cells)
        print(format_row(str(k + 1), cells))
        sys.stdout.flush()
    print(format_row("median", [statistics.median(c) for c in zip(*rows)]))


def format_row(label, c):
    return (f"| {label} | {c[0]:.3f} s | {c[1]:.3f} s | {c[2]:.2f} | {c[3]:.2f} | {c[4]:.2f} | "
            f"{c[5]:.2f} | {c[6]:.1f} s |")


if __name__ == "__main__":
    main()
