"""Steps per second of kelvora.Env, kelvora.VectorEnv and Gymnasium's vector entry point against
the core's own rate, and the memory one copy of a batch takes.

    PYTHONPATH=build/python /usr/bin/python3 python/bench/env_throughput.py [--bin build/bin]
        [--batches 8] [--copies 64] [--threads N] [--repeats 3]

The core's rate is the sampling intervals per second of `kelvora campaign --jobs 1` (whole
process, files written) on default 400 h batches. Goals: one Env at >= 0.7 of it, a VectorEnv
at >= 0.6 x threads x it; the vector entry point (`gymnasium.make_vec("Kelvora-v1",
vectorization_mode="vector_entry_point")`, Gymnasium from ../shared/thirdparty beside the
checkout) at >= 0.8 x cores x it with one thread per core, and >= 3 x Gymnasium's
SyncVectorEnv of as many single environments. Medians over the repeats, every figure measured
in this one run; on a shared machine the ratios say more than the rates.
"""

import argparse
import os
import pathlib
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np

import kelvora
from kelvora._rollouts import _applied_actions


RAW = {"scale_observations": False, "scale_actions": False}
THIRDPARTY = pathlib.Path(__file__).resolve().parents[2].parent / "shared" / "thirdparty"


def logged_builtin_actions():
    """The inputs the console's loops apply in batch 0 of campaign 1: an external policy that
    runs the batch to its end (constant inputs would trip an interlock early)."""
    env = kelvora.Env(control="builtin")
    env.reset(seed=1)
    done = False
    while not done:
        _, _, terminated, truncated, _ = env.step(None)
        done = terminated or truncated
    return _applied_actions(env)


def median_seconds(work, repeats):
    work()  # warm-up
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        work()
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def resident_bytes():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def core_rate(program, batches, repeats):
    with tempfile.TemporaryDirectory() as folder:
        def campaign():
            out = os.path.join(folder, f"c{time.perf_counter_ns()}")
            subprocess.run([program, "campaign", "-o", out, "--batches", str(batches),
                            "--seed", "1", "--jobs", "1"], check=True, capture_output=True)

        seconds = median_seconds(campaign, repeats)
    return batches * intervals() / seconds


def intervals():
    env = kelvora.Env()
    env.reset(seed=1)
    return env.intervals


def env_episode(control, actions):
    env = kelvora.Env(control=control, **RAW)
    env.reset(seed=1)
    steps, done = 0, False
    while not done:
        _, _, terminated, truncated, _ = env.step(actions[steps] if control == "external" else None)
        steps += 1
        done = terminated or truncated
    if steps != len(actions):
        raise RuntimeError(f"the {control} episode ended after {steps} of {len(actions)} steps")
    return steps


def vector_rollout(vector, actions):
    vector.reset(seed=1)
    for action in actions:
        vector.step(np.broadcast_to(action, (vector.num_envs, len(action))))


def gymnasium_rates(copies, threads, actions, repeats):
    """(vector entry point, SyncVectorEnv) steps/s on the same episodes, or None without
    Gymnasium's sources."""
    folders = [THIRDPARTY / "gymnasium-1.3.0", THIRDPARTY / "farama-notifications"]
    if not all(folder.is_dir() for folder in folders):
        return None
    sys.path[:0] = [str(folder) for folder in folders]
    import gymnasium

    gymnasium.register(id="Kelvora-v1", entry_point="kelvora:gymnasium_env",
                       vector_entry_point="kelvora:gymnasium_vector_env")
    vector = gymnasium.make_vec("Kelvora-v1", num_envs=copies,
                                vectorization_mode="vector_entry_point", threads=threads, **RAW)
    sync = gymnasium.vector.SyncVectorEnv(
        [lambda: kelvora.gymnasium_env(**RAW)] * copies,
        autoreset_mode=gymnasium.vector.AutoresetMode.NEXT_STEP)
    rates = []
    for envs in (vector, sync):
        seconds = median_seconds(lambda: vector_rollout(envs, actions), repeats)
        rates.append(copies * len(actions) / seconds)
    return rates


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--bin", default="build/bin", help="folder of the kelvora program")
    parser.add_argument("--batches", type=int, default=8)
    parser.add_argument("--copies", type=int, default=64)
    parser.add_argument("--threads", type=int, default=len(os.sched_getaffinity(0)))
    parser.add_argument("--repeats", type=int, default=3)
    args = parser.parse_args()
    program = str(pathlib.Path(args.bin) / "kelvora")

    n_intervals = intervals()
    core = core_rate(program, args.batches, args.repeats)
    print(f"kelvora campaign --jobs 1: {core:,.0f} intervals/s ({args.batches} batches of "
          f"{n_intervals} intervals)")

    actions = logged_builtin_actions()
    for control in ("external", "builtin"):
        seconds = median_seconds(lambda: env_episode(control, actions), args.repeats)
        rate = n_intervals / seconds
        print(f"Env ({control}): {rate:,.0f} steps/s = {rate / core:.2f} x core (goal 0.7)")

    before = resident_bytes()
    vector = kelvora.VectorEnv(args.copies, threads=args.threads, **RAW)
    seconds = median_seconds(lambda: vector_rollout(vector, actions), args.repeats)
    rate = args.copies * n_intervals / seconds
    print(f"VectorEnv({args.copies}, threads={vector.threads}): {rate:,.0f} steps/s = "
          f"{rate / (core * vector.threads):.2f} x threads x core (goal 0.6)")
    # Every copy is at the end of a whole batch: its records are at their largest.
    per_copy = (resident_bytes() - before) / args.copies
    print(f"memory: {per_copy / 2**20:.2f} MiB per copy at the end of a {n_intervals}-interval "
          "batch (resident set growth / copies)")

    cores = len(os.sched_getaffinity(0))
    rates = gymnasium_rates(args.copies, cores, actions, args.repeats)
    if rates is None:
        print(f"vector entry point: skipped, Gymnasium's sources are not in {THIRDPARTY}")
        return
    entry, sync = rates
    print(f"make_vec vector entry point ({args.copies} copies, {cores} threads): {entry:,.0f} "
          f"steps/s = {entry / (core * cores):.2f} x cores x core (goal 0.8)")
    print(f"SyncVectorEnv of {args.copies} single environments: {sync:,.0f} steps/s; the "
          f"vector entry point is {entry / sync:.1f} x it (goal 3)")


if __name__ == "__main__":
    main()
