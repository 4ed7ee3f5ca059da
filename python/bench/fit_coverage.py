"""Coverage of kelvora.fit's 95 % intervals, linear and profile, over seeded replicates of the
README's calibration tutorial.

    PYTHONPATH=build/python /usr/bin/python3 python/bench/fit_coverage.py [--replicates 100]
        [--jobs 8] [--seed 2027] [--ci linear,profile]

Replicate k fits batches 5k .. 5k+4 of one campaign (seed 2027; the README's example uses 42)
made as the tutorial's plant is: 200 h batches that differ in aeration, agitation, set point
and initial biomass and substrate, measured online (dissolved oxygen, carbon dioxide) and by
biomass and penicillin assays every 4 h, under known kinetics. It fits mux, kx and mup with
each batch's initial biomass and substrate, starting from the model's standard values, and
counts how often each parameter's 95 % interval holds the truth. Intervals that are right
cover it 95 % of the time; over 100 replicates a count between 90 and 99 is what the binomial
spread allows. Too slow for every CI run (minutes on 8 cores), so it lives here.
"""

import argparse
import concurrent.futures
import os
import time
import warnings

import numpy as np

import kelvora

TRUE = {"mux": 0.1, "kx": 0.13, "mup": 0.0055}
INITIAL = ["biomass", "substrate"]
CONFIG = {
    "batch": {"time": 200.0},
    "variation": {
        "inputs.aeration": {"uniform": [-0.5, 0.5]},
        "inputs.agitator_power": {"normal": [0.0, 1.0]},
        "inputs.temperature_setpoint": {"uniform": [-0.5, 0.5]},
    },
    "measurements": {"assays": {
        "biomass": {"interval": 4.0, "delay": 1.0, "sd": 0.1},
        "penicillin": {"interval": 4.0, "delay": 1.0, "sd": 0.02},
    }},
}
# The plant's batches also start from differing biomass and substrate, which the fit
# estimates batch by batch.
PLANT_VARIATION = {
    "initial.biomass": {"normal": [0.0, 0.02]},
    "initial.substrate": {"uniform": [-1.0, 1.0]},
}
BATCHES_PER_FIT = 5
SEED = 2027


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--replicates", type=int, default=100)
    parser.add_argument("--jobs", type=int, default=len(os.sched_getaffinity(0)))
    parser.add_argument("--seed", type=int, default=SEED)
    parser.add_argument("--ci", default="linear,profile")
    arguments = parser.parse_args()
    kinds = arguments.ci.split(",")

    plant = {**CONFIG, "variation": {**CONFIG["variation"], **PLANT_VARIATION},
             "kinetics": TRUE}
    began = time.perf_counter()
    data = kelvora.campaign(plant, batches=BATCHES_PER_FIT * arguments.replicates,
                            seed=arguments.seed, jobs=arguments.jobs, progress=False)

    def one(k):
        frame = data[data["batch"] // BATCHES_PER_FIT == k]
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            result = kelvora.fit(frame, parameters=list(TRUE), initial=INITIAL, config=CONFIG,
                                 ci="profile" if "profile" in kinds else "linear", jobs=1)
        table = result.table.set_index("parameter").loc[list(TRUE)]
        held = {}
        for kind in kinds:
            low, high = ("ci_low", "ci_high") if kind == "profile" or "profile" not in kinds \
                else ("linear_low", "linear_high")
            held[kind] = {name: bool(table.loc[name, low] <= TRUE[name] <= table.loc[name, high])
                          for name in TRUE}
        return held, {name: table.loc[name, "estimate"] for name in TRUE}, result.converged, \
            bool(result.column_summary["lack_of_fit"].any())

    with concurrent.futures.ThreadPoolExecutor(arguments.jobs) as pool:
        outcomes = list(pool.map(one, range(arguments.replicates)))
    seconds = time.perf_counter() - began

    n = len(outcomes)
    print(f"{n} replicates of {BATCHES_PER_FIT} batches of 200 h (campaign seed "
          f"{arguments.seed}), {seconds:.0f} s on {arguments.jobs} threads; "
          f"converged {sum(o[2] for o in outcomes)}/{n}, lack of fit flagged in "
          f"{sum(o[3] for o in outcomes)}/{n}")
    print("95 % intervals holding the truth:")
    for name, truth in TRUE.items():
        estimates = np.array([o[1][name] for o in outcomes])
        counts = ", ".join(f"{kind} {sum(o[0][kind][name] for o in outcomes)}/{n}"
                           for kind in kinds)
        print(f"  {name:4s} true {truth:<7g} {counts}; estimates mean {estimates.mean():.6g}, "
              f"sd {estimates.std(ddof=1):.3g}")
    for kind in kinds:
        together = sum(all(o[0][kind].values()) for o in outcomes)
        print(f"  all three at once ({kind}): {together}/{n}")


if __name__ == "__main__":
    main()
