"""Campaign scaling, measured in one run from a release build, printed as Markdown tables:

1. `--jobs 8` against 8 x one job pinned to one core each (`taskset -c I ... --jobs 1`, all
   eight at once, and one alone on core 0), and one job unpinned against pinned;
2. `kelvora.campaign(..., client=..., output=DIR)` on a local Dask cluster of worker
   processes against `kelvora campaign --jobs N` on the same N cores;
3. `kelvora status` on a folder of 10^5 batches (sidecars made from one real one; the batch
   files are empty, as status never reads them).

Usage: /usr/bin/python3 bench/campaign_scaling.py BUILD_DIR [--batches 2000] [--cores 8]
       [--skip dask,status,...]
Default 400 h batches. The machine's load is printed first: on a shared machine the ratios
are what to read.
"""

import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time



def kelvora(build, *arguments, pin=None):
    command = [os.path.join(build, "bin", "kelvora"), *map(str, arguments)]
    if pin is not None:
        command = ["taskset", "-c", str(pin), *command]
    return subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def timed(processes):
    """Waits for every process; each one's wall time (they started together)."""
    start = time.perf_counter()
    walls = []
    for p in processes:
        _, err = p.communicate()
        if p.returncode != 0:
            sys.exit(f"kelvora failed ({p.returncode}): {err.decode()}")
        walls.append(time.perf_counter() - start)
    return walls


def campaign_rate(build, work, batches, jobs, pin=None, name="c"):
    folder = os.path.join(work, name)
    shutil.rmtree(folder, ignore_errors=True)
    [wall] = timed([kelvora(build, "campaign", "-o", folder, "--batches", batches, "--seed", 1,
                            "--jobs", jobs, pin=pin)])
    shutil.rmtree(folder)
    return batches / wall


def scaling(build, work, batches, cores):
    per_job = max(1, batches // cores)
    rows = []
    all_jobs = campaign_rate(build, work, batches, cores)
    pinned_alone = campaign_rate(build, work, per_job, 1, pin=0)
    unpinned_alone = campaign_rate(build, work, per_job, 1)
    folders = [os.path.join(work, f"p{i}") for i in range(cores)]
    walls = timed([kelvora(build, "campaign", "-o", f, "--batches", per_job, "--seed", 1,
                           "--jobs", 1, pin=i) for i, f in enumerate(folders)])
    for f in folders:
        shutil.rmtree(f)
    pinned_each = [per_job / w for w in walls]
    rows.append(f"| `--jobs {cores}`, {batches} batches | {all_jobs:.0f} | |")
    rows.append(f"| `taskset -c 0 ... --jobs 1`, {per_job} batches | {pinned_alone:.1f} | |")
    rows.append(f"| `--jobs 1` unpinned, {per_job} batches | {unpinned_alone:.1f} | "
                f"{unpinned_alone / pinned_alone:.2f} x pinned |")
    rows.append(f"| {cores} pinned `--jobs 1` at once, each | {min(pinned_each):.1f} to "
                f"{max(pinned_each):.1f} | sum {sum(pinned_each):.0f} |")
    rows.append(f"| `--jobs {cores}` / ({cores} x pinned alone) | | "
                f"{all_jobs / (cores * pinned_alone):.2f} |")
    rows.append(f"| `--jobs {cores}` / sum of {cores} pinned at once | | "
                f"{all_jobs / sum(pinned_each):.2f} |")
    return ["| run | batches/s | ratio |", "|---|---|---|", *rows]


def dask_against_program(build, work, batches, cores):
    sys.path.insert(0, os.path.join(build, "python"))
    import kelvora
    from distributed import Client, LocalCluster

    workers = 2
    program = campaign_rate(build, work, batches, cores, name="program")
    with LocalCluster(n_workers=workers, threads_per_worker=cores // workers, processes=True,
                      host="127.0.0.1", dashboard_address=None) as cluster, \
            Client(cluster) as client:
        client.run(lambda: __import__("kelvora"))  # the import is not the campaign's cost
        rates = []
        for run in range(2):
            folder = os.path.join(work, f"dask{run}")
            start = time.perf_counter()
            kelvora.campaign(batches=batches, seed=1, client=client, output=folder,
                             progress=False)
            rates.append(batches / (time.perf_counter() - start))
            shutil.rmtree(folder)
    dask = statistics.median(rates)
    return ["| run | batches/s | ratio |", "|---|---|---|",
            f"| `kelvora campaign --jobs {cores}`, {batches} batches | {program:.0f} | |",
            f"| Dask, {workers} workers x {cores // workers} threads, `output=` "
            f"(median of 2) | {dask:.0f} | {dask / program:.2f} x the program |"]


def status_on_many(build, work, count=100_000):
    folder = os.path.join(work, "many")
    seedling = os.path.join(work, "seedling")
    timed([kelvora(build, "campaign", "-o", seedling, "--batches", 1, "--seed", 1)])
    record = json.load(open(os.path.join(seedling, "campaign.json")))
    record["batches"] = count
    sidecar = json.load(open(os.path.join(seedling, "batch-000000.json")))
    os.makedirs(folder)
    with open(os.path.join(folder, "campaign.json"), "w") as f:
        json.dump(record, f, indent=2)
    for k in range(count):
        sidecar["index"] = k
        name = os.path.join(folder, f"batch-{k:06d}")
        with open(name + ".json", "w") as f:
            json.dump(sidecar, f, indent=2)
        open(name + ".tsv", "w").close()
    walls = []
    for _ in range(3):
        subprocess.run(["sync"], check=True)
        [wall] = timed([kelvora(build, "status", folder)])
        walls.append(wall)
    return ["| run | wall |", "|---|---|",
            f"| `kelvora status` on {count} batches (warm cache, median of 3) | "
            f"{statistics.median(walls):.2f} s |"]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("build")
    parser.add_argument("--batches", type=int, default=2000)
    parser.add_argument("--cores", type=int, default=8)
    parser.add_argument("--skip", default="")
    options = parser.parse_args()
    skip = set(filter(None, options.skip.split(",")))
    print(f"load average before: {os.getloadavg()[0]:.2f}, {os.cpu_count()} processors\n")
    with tempfile.TemporaryDirectory(prefix="kelvora-scaling-") as work:
        if "scaling" not in skip:
            print("\n".join(scaling(options.build, work, options.batches, options.cores)), "\n")
        if "dask" not in skip:
            print("\n".join(dask_against_program(options.build, work, options.batches,
                                                 options.cores)), "\n")
        if "status" not in skip:
            print("\n".join(status_on_many(options.build, work)), "\n")
    print(f"load average after: {os.getloadavg()[0]:.2f}")


if __name__ == "__main__":
    main()
