#!/usr/bin/python3
"""trisweep as GNU Octave users call it, against the geometry library's triangulation.

Usage: bench/trisweep_octave.py [--bin BUILD/bin] [--pairs K] [--large] [--record]

One Octave session triangulates a million uniform points (trisweep_bench's seed) K times;
right before or after each call (in turn) it runs the library's triangulation of the same
points in a process of its own (trisweep_library_peer, built -O2). Octave's time is what its
user waits for: tic and toc around `t = trisweep(x, y)`, so it includes the host's share
(creating the result, and turning it into Octave's own matrix). The ratio of each pair is
taken a moment apart on the same machine; the median of the pairs is the measure (goal: at
most 0.5 on a quiet machine, 0.55 with its cores busy).

--large adds ten million uniform points in a fresh Octave session: the call's time (goal: at
most 12 s) and the session's peak resident memory (goal: within 2 GB).
--record appends the medians to bench/medians.tsv with the commit and the machine's load.
"""

import argparse
import pathlib
import shutil
import statistics
import subprocess
import sys
import tempfile

import medians

PAIRS_SCRIPT = r"""
fid = fopen("{points}", "r"); xy = fread(fid, Inf, "double=>double"); fclose(fid);
n = numel(xy) / 2; x = xy(1:n); y = xy(n+1:end); clear xy;
t = trisweep(x, y); clear t;  % loads the plug-in
for k = 1:{pairs}
  if mod(k, 2) == 1
    a = tic; t = trisweep(x, y); ours = toc(a); ours_rows = size(t, 1); clear t;
    [status, peer] = system("{peer} time {points}");
  else
    [status, peer] = system("{peer} time {points}");
    a = tic; t = trisweep(x, y); ours = toc(a); ours_rows = size(t, 1); clear t;
  end
  if status != 0, error("the library's peer failed"); end
  printf("%.6f %d %s", ours, ours_rows, peer);
end
"""

LARGE_SCRIPT = r"""
fid = fopen("{points}", "r"); xy = fread(fid, Inf, "double=>double"); fclose(fid);
n = numel(xy) / 2; x = xy(1:n); y = xy(n+1:end); clear xy;
a = tic; t = trisweep(x, y); printf("%.6f %d\n", toc(a), size(t, 1));
"""


def octave(bin_dir, script, folder, peak_file=None):
    path = folder / "run.m"
    path.write_text(script)
    command = ["octave-cli", "-q", "--no-history", "--norc", "--no-window-system",
               "--path", str(bin_dir), str(path)]
    if peak_file is not None:
        command = ["/usr/bin/time", "-f", "%M", "-o", str(peak_file)] + command
    return subprocess.run(command, check=True, capture_output=True, text=True).stdout


def pairs(bin_dir, folder, count):
    points = folder / "uniform_1m.bin"
    peer = bin_dir / "trisweep_library_peer"
    subprocess.run([str(peer), "points", "1000000", str(points)], check=True)
    out = octave(bin_dir, PAIRS_SCRIPT.format(points=points, peer=peer, pairs=count), folder)
    rows = []
    for line in out.splitlines():
        ours, ours_rows, lib, lib_rows = line.split()
        if ours_rows != lib_rows:
            sys.exit(f"trisweep gave {ours_rows} triangles, the library {lib_rows}")
        rows.append((float(ours), float(lib)))
    return rows


def large(bin_dir, folder):
    points = folder / "uniform_10m.bin"
    subprocess.run([str(bin_dir / "trisweep_library_peer"), "points", "10000000", str(points)],
                   check=True)
    peak_file = folder / "peak"
    out = octave(bin_dir, LARGE_SCRIPT.format(points=points), folder, peak_file)
    seconds = float(out.split()[0])
    peak_gb = int(peak_file.read_text().split()[-1]) * 1024 / 1e9
    return seconds, peak_gb


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--bin", default="build/bin", type=pathlib.Path,
                        help="folder of trisweep.mex and trisweep_library_peer")
    parser.add_argument("--pairs", type=int, default=9, help="pairs of calls (default 9)")
    parser.add_argument("--large", action="store_true", help="also ten million points")
    parser.add_argument("--record", action="store_true", help="append to bench/medians.tsv")
    args = parser.parse_args()
    if args.pairs < 1:
        parser.error(f"--pairs must be at least 1, not {args.pairs}")
    if shutil.which("octave-cli") is None:
        sys.exit("octave-cli not found (scripts/deps --test installs it)")
    bin_dir = args.bin.resolve()
    with tempfile.TemporaryDirectory() as name:
        folder = pathlib.Path(name)
        load_before = medians.load_text()
        rows = pairs(bin_dir, folder, args.pairs)
        load = medians.load_text()
        print("| pair | trisweep in Octave (s) | library (s) | ratio |")
        print("|---|---|---|---|")
        for k, (ours, lib) in enumerate(rows, 1):
            print(f"| {k} | {ours:.3f} | {lib:.3f} | {ours / lib:.3f} |")
        ratio = statistics.median(o / l for o, l in rows)
        print(f"| median | {statistics.median(o for o, _ in rows):.3f} | "
              f"{statistics.median(l for _, l in rows):.3f} | {ratio:.3f} |")
        print(f"machine load per processor: {load_before} before, {load} after")
        if args.record:
            medians.record("trisweep 1M uniform in Octave / library", f"{ratio:.3f}", "<= 0.5",
                           load)
        if args.large:
            seconds, peak_gb = large(bin_dir, folder)
            load = medians.load_text()
            print(f"ten million uniform points in Octave: {seconds:.2f} s, "
                  f"Octave's peak resident memory {peak_gb:.2f} GB (load {load})")
            if args.record:
                medians.record("trisweep 10M uniform in Octave (s)", f"{seconds:.2f}", "<= 12", load)
                medians.record("trisweep 10M uniform, Octave's peak (GB)", f"{peak_gb:.2f}", "<= 2",
                               load)


if __name__ == "__main__":
    main()
