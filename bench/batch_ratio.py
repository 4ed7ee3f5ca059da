#!/usr/bin/python3
"""A whole default batch against its scipy peer, as the median of back-to-back pairs.

Usage: bench/batch_ratio.py [--bin BUILD/bin] [--pairs K] [--record]

Each pair runs, one right after the other (in turn which goes first), two whole processes in
fresh folders:
  - kelvorav20 answering the dialogue for the default 400 h batch at 0.2 h without plots, so
    that it starts, integrates and writes its results file (output.txt);
  - the scipy peer (bench/batch_peer.py, LSODA at rtol 1e-8) integrating the same model over
    the same 2000 intervals and writing its states.
The peer's intervals come from build/bin/batch_peer_inputs, written once before the pairs.
Prints each pair and the median of the ratios peer / batch (goal: at least 150), of the wall
times and of the processor times (user and system, all threads). On a busy machine a short
process waits for a processor longer than it computes, and the wall ratio says little; the
processor-time ratio holds up better there.
--record appends the median to bench/medians.tsv with the commit and the machine's load.
"""

import argparse
import pathlib
import resource
import statistics
import subprocess
import sys
import tempfile
import time

import medians

# The dialogue's answers for the default batch with no plots (12 at the plot question); the
# results file keeps its default name.
NO_PLOTS = "400\n0.2\n\n\n\n1\n\n\n\n\n\n\n12\n\n"
PEER = pathlib.Path(__file__).resolve().parent / "batch_peer.py"


def children_cpu():
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    return usage.ru_utime + usage.ru_stime


def seconds(command, folder, answers=None):
    """Wall and processor seconds of one whole process."""
    cpu = children_cpu()
    start = time.perf_counter()
    subprocess.run(command, input=answers, text=True, cwd=folder, check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return time.perf_counter() - start, children_cpu() - cpu


def batch_seconds(bin_dir):
    with tempfile.TemporaryDirectory() as folder:
        took = seconds([str(bin_dir / "kelvorav20")], folder, NO_PLOTS)
        if not (pathlib.Path(folder) / "output.txt").is_file():
            sys.exit("kelvorav20 wrote no results file")
        return took


def peer_seconds(intervals):
    with tempfile.TemporaryDirectory() as folder:
        return seconds(["/usr/bin/python3", str(PEER), str(intervals)], folder)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--bin", default="build/bin", type=pathlib.Path,
                        help="folder of kelvorav20 and batch_peer_inputs")
    parser.add_argument("--pairs", type=int, default=9, help="pairs of runs (default 9)")
    parser.add_argument("--record", action="store_true", help="append to bench/medians.tsv")
    args = parser.parse_args()
    if args.pairs < 1:
        parser.error(f"--pairs must be at least 1, not {args.pairs}")
    bin_dir = args.bin.resolve()
    with tempfile.TemporaryDirectory() as folder:
        intervals = pathlib.Path(folder) / "intervals.txt"
        subprocess.run([str(bin_dir / "batch_peer_inputs"), str(intervals)], check=True)
        load_before = medians.load_text()
        print("| pair | batch (ms) | scipy peer (s) | peer / batch | batch CPU (ms) | "
              "peer CPU (s) | CPU ratio |")
        print("|---|---|---|---|---|---|---|")
        pairs = []
        for k in range(args.pairs):
            if k % 2 == 0:
                ours = batch_seconds(bin_dir)
                peer = peer_seconds(intervals)
            else:
                peer = peer_seconds(intervals)
                ours = batch_seconds(bin_dir)
            pairs.append((ours, peer))
            print(f"| {k + 1} | {ours[0] * 1e3:.1f} | {peer[0]:.2f} | {peer[0] / ours[0]:.0f} | "
                  f"{ours[1] * 1e3:.1f} | {peer[1]:.2f} | {peer[1] / ours[1]:.0f} |", flush=True)
        load = medians.load_text()
    wall = statistics.median(p[0] / o[0] for o, p in pairs)
    cpu = statistics.median(p[1] / o[1] for o, p in pairs)
    print(f"| median | {statistics.median(o[0] for o, _ in pairs) * 1e3:.1f} | "
          f"{statistics.median(p[0] for _, p in pairs):.2f} | {wall:.0f} | "
          f"{statistics.median(o[1] for o, _ in pairs) * 1e3:.1f} | "
          f"{statistics.median(p[1] for _, p in pairs):.2f} | {cpu:.0f} |")
    print(f"machine load per processor: {load_before} before, {load} after")
    if args.record:
        medians.record("default batch, whole process: scipy peer / batch", f"{wall:.0f}", ">= 150",
                       load)
        medians.record("default batch, processor time: scipy peer / batch", f"{cpu:.0f}", "",
                       load)


if __name__ == "__main__":
    main()
