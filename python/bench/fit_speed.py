"""Speed of kelvora.fit: six kinetic parameters fitted to ten default batches with assays,
against the same least-squares fit with finite differences through `simulate`.

    PYTHONPATH=build/python /usr/bin/python3 python/bench/fit_speed.py [--jobs 8]
        [--batches 10] [--repeats 3] [--offset 0.1] [--skip-differences]

The data: a campaign of default (400 h) batches whose biomass, penicillin and substrate are
assayed every 4 h (results 1 h later) beside the online dissolved oxygen and carbon dioxide.
Both fits start 10 % away from the true parameters on every one of them (--offset; up and
down in turn) and use the same residuals. The exact fit replays the batches with sensitivities from the core; the other
calls `simulate` with the parameters in `[kinetics]` (the noise-free `_true` columns as the
model) and lets scipy difference it (2-point, one batch per thread). Prints the median wall
time of the exact fit over the repeats, the one finite-difference fit's, and their ratio,
with each fit's evaluations and estimates; all in one run, so the ratio compares like with
like on a machine however busy. The CPU time of the exact fit (all threads) says what it
would take on idle cores.
"""

import argparse
import concurrent.futures
import os
import statistics
import time

import numpy as np

import kelvora

PARAMETERS = ["mux", "kx", "mup", "kp", "ki", "k"]
START_SIGNS = [1, -1, 1, -1, 1, -1]
CONFIG = {
    "measurements": {
        "assays": {
            "biomass": {"interval": 4.0, "delay": 1.0, "sd": 0.1},
            "penicillin": {"interval": 4.0, "delay": 1.0, "sd": 0.02},
            "substrate": {"interval": 4.0, "delay": 1.0, "sd": 0.02},
        }
    },
}
COLUMNS = ["dissolved_oxygen", "co2", "biomass", "penicillin", "substrate"]
SEED = 11


def exact_fit(data, start, jobs):
    began, cpu = time.perf_counter(), time.process_time()
    result = kelvora.fit(data, parameters=PARAMETERS, config=CONFIG, start=start,
                         columns=COLUMNS, jobs=jobs)
    result.cpu_seconds = time.process_time() - cpu
    return time.perf_counter() - began, result


def difference_fit(data, start, jobs):
    """The same weighted residuals with the model run through `simulate`, differenced."""
    from scipy.optimize import least_squares

    from kelvora import _core
    from kelvora._batches import configuration

    settings = configuration(CONFIG)
    sd = _core.measurement_sd(settings)
    batches = sorted(set(data["batch"]))
    observed = []
    for k in batches:
        frame = data[data["batch"] == k].reset_index(drop=True)
        assays = _core.assay_sample_rows(settings, frame["time"].to_numpy())
        for column in COLUMNS:
            values = frame[column].to_numpy()
            rows = np.flatnonzero(np.isfinite(values))
            model_rows = assays[column][rows] if column in assays else rows
            observed.append((k, column, model_rows, values[rows], sd[column]))
    scale = np.array([start[p] for p in PARAMETERS])
    truth_config = {**CONFIG, "output": {"truth": True}}

    def model(k, x):
        kinetics = dict(zip(PARAMETERS, (x * scale).tolist()))
        return kelvora.simulate({**truth_config, "kinetics": kinetics}, seed=SEED, batch=k)

    evaluations = 0

    def residuals(x):
        nonlocal evaluations
        evaluations += 1
        with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
            frames = dict(zip(batches, pool.map(lambda k: model(k, x), batches)))
        parts = []
        for k, column, model_rows, values, deviation in observed:
            true_column = f"{column}_true" if f"{column}_true" in frames[k] else column
            parts.append((frames[k][true_column].to_numpy()[model_rows] - values) / deviation)
        return np.concatenate(parts)

    began = time.perf_counter()
    lower = np.zeros(len(PARAMETERS))
    outcome = least_squares(residuals, np.ones(len(PARAMETERS)), jac="2-point",
                            bounds=(lower, np.inf), method="trf")
    return time.perf_counter() - began, outcome, evaluations, outcome.x * scale


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--jobs", type=int, default=len(os.sched_getaffinity(0)))
    parser.add_argument("--batches", type=int, default=10)
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--offset", type=float, default=0.1,
                        help="relative distance of the start from the truth")
    parser.add_argument("--skip-differences", action="store_true")
    arguments = parser.parse_args()

    data = kelvora.campaign(CONFIG, batches=arguments.batches, seed=SEED,
                            jobs=arguments.jobs, progress=False)
    truth = {p: v for p, v, *_ in kelvora._core.model_parameters if p in PARAMETERS}
    start = {p: truth[p] * (1 + sign * arguments.offset)
             for p, sign in zip(PARAMETERS, START_SIGNS)}

    exact_fit(data, start, arguments.jobs)  # warm-up
    times, result = [], None
    for _ in range(arguments.repeats):
        seconds, result = exact_fit(data, start, arguments.jobs)
        times.append(seconds)
    exact = statistics.median(times)
    print(f"{arguments.batches} batches, {len(PARAMETERS)} parameters, {arguments.jobs} threads")
    print(f"exact sensitivities: median {exact:.2f} s over {arguments.repeats} fits "
          f"({', '.join(f'{t:.2f}' for t in times)}); {result.optimizer['evaluations']} "
          f"evaluations, {result.optimizer['replays']} replays of every batch; "
          f"{result.cpu_seconds:.1f} s of CPU (all threads) in the last")
    print(result.table[["parameter", "estimate", "std_error"]].assign(
        true=[truth[p] for p in PARAMETERS]).to_string(index=False))
    if arguments.skip_differences:
        return
    seconds, outcome, evaluations, estimates = difference_fit(data, start, arguments.jobs)
    print(f"finite differences through simulate: {seconds:.1f} s; {outcome.nfev} evaluations, "
          f"{evaluations} runs of every batch; status {outcome.status}")
    print("  estimates: " + ", ".join(f"{p} {v:.6g}" for p, v in zip(PARAMETERS, estimates)))
    print(f"ratio: {seconds / exact:.0f} times the exact fit's time")


if __name__ == "__main__":
    main()
