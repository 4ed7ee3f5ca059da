"""Throughput of the Python package against the `kelvora` program, on one configuration.

    PYTHONPATH=build/python /usr/bin/python3 python/bench/throughput.py [--bin build/bin]
        [--batches 16] [--jobs 8] [--repeats 5] [--set KEY=VALUE ...]

Prints medians over the repeats (one warm-up first): Env steps/s (built-in and external
control), simulate() batches/s, campaign() batches/s on threads and on a local Dask cluster
of worker processes, and the program's
`kelvora run` and `kelvora campaign` as whole processes (start-up included) on the same
batches. Every figure is measured in this one run, so their ratios compare like with like.
"""

import argparse
import os
import pathlib
import statistics
import subprocess
import tempfile
import time

import numpy as np

import kelvora


def median_seconds(work, repeats):
    work()  # warm-up: first-call costs (imports, page faults) are not the steady state
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        work()
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def episode(config, control):
    env = kelvora.Env(config, control=control, scale_actions=False)
    env.reset(seed=1)
    # Nominal inputs with cooling water, in the order env.action_names.
    action = np.array([0.0426, 8.6, 30.0, 60.0, 0.0, 1e-5]) if control == "external" else None
    steps = 0
    done = False
    while not done:
        _, _, terminated, truncated, _ = env.step(action)
        steps += 1
        done = terminated or truncated
    return steps


def config_from_sets(sets):
    config = {}
    for item in sets:
        key, _, text = item.partition("=")
        *tables, leaf = key.split(".")
        table = config
        for name in tables:
            table = table.setdefault(name, {})
        table[leaf] = float(text) if any(c in text for c in ".eE") else int(text)
    return config


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--bin", default="build/bin", help="folder of the kelvora program")
    parser.add_argument("--batches", type=int, default=16)
    parser.add_argument("--jobs", type=int, default=os.cpu_count())
    parser.add_argument("--repeats", type=int, default=5)
    parser.add_argument("--set", action="append", default=[], metavar="KEY=VALUE")
    args = parser.parse_args()
    config = config_from_sets(args.set)
    program = str(pathlib.Path(args.bin) / "kelvora")
    sets = [x for item in args.set for x in ("--set", item)]

    steps = episode(config, "builtin")
    for control in ("builtin", "external"):
        seconds = median_seconds(lambda: episode(config, control), args.repeats)
        print(f"Env ({control}): {steps / seconds:,.0f} steps/s ({steps} steps in {seconds:.3f} s)")

    one = median_seconds(lambda: kelvora.simulate(config, seed=1), args.repeats)
    print(f"simulate(): {1 / one:.2f} batches/s", flush=True)
    with tempfile.TemporaryDirectory() as folder:
        out = os.path.join(folder, "batch.tsv")

        def cli_run():
            if os.path.exists(out):
                os.remove(out)
            subprocess.run([program, "run", *sets, "--seed", "1", "-o", out], check=True)

        cli_one = median_seconds(cli_run, args.repeats)
    print(f"kelvora run: {1 / cli_one:.2f} batches/s (whole process); "
          f"simulate() / run time ratio {one / cli_one:.2f}")

    for jobs in (1, args.jobs):
        many = median_seconds(
            lambda: kelvora.campaign(config, batches=args.batches, seed=1, jobs=jobs,
                                     progress=False), args.repeats)

        def cli_campaign():
            with tempfile.TemporaryDirectory() as folder:
                subprocess.run([program, "campaign", *sets, "-o", os.path.join(folder, "c"),
                                "--batches", str(args.batches), "--seed", "1", "--jobs",
                                str(jobs)], check=True, capture_output=True)

        cli_many = median_seconds(cli_campaign, args.repeats)
        print(f"jobs={jobs}: campaign() {args.batches / many:.2f} batches/s, kelvora campaign "
              f"{args.batches / cli_many:.2f} batches/s, time ratio {many / cli_many:.2f}")

    from distributed import Client, LocalCluster

    with LocalCluster(n_workers=args.jobs, threads_per_worker=1, processes=True,
                      host="127.0.0.1", dashboard_address=None) as cluster, Client(cluster) as client:
        on_dask = median_seconds(
            lambda: kelvora.campaign(config, batches=args.batches, seed=1, client=client,
                                     progress=False), args.repeats)
    print(f"Dask LocalCluster ({args.jobs} worker processes): campaign() "
          f"{args.batches / on_dask:.2f} batches/s")


if __name__ == "__main__":
    main()
