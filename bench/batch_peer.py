#!/usr/bin/python3
"""The default batch as a scipy program: the peer whole batches are measured against.

Usage: bench/batch_peer.py INTERVALS [--out FILE] [--check]

INTERVALS is the file `build/bin/batch_peer_inputs` writes: the default console batch (400 h
at 0.2 h, PID pH) as 2000 initial value problems, one per sampling interval, with the model
inputs the batch's controllers chose for it. This program integrates the same fermentation
model (the same formulas as sim/fermentation_model.cpp) over each interval in turn with
scipy's LSODA at a relative tolerance of 1e-8 (absolute tolerances 1e-8 times each state's
scale, as the batch's own integrator scales them), starting each interval from the state it
reached, and writes the state at every interval end to FILE (default peer_states.txt).

The controllers and the results file's post-processing are left to the C++ batch (their
choices are replayed), so the peer's time is mostly integration: a conservative peer.
--check prints the largest deviation from the C++ batch's interval ends, relative to the
larger of each state and its scale. Interval by interval the two agree to a few 1e-9 (LSODA
at 1e-10 from the batch's own start states); carried over 2000 intervals at 1e-8 the peer
drifts to about 2e-5 on the substrate, whose early errors the batch amplifies.
"""

import argparse
import math
import sys

import numpy as np
from scipy.integrate import solve_ivp

# ModelParameters' standard values (sim/model_parameters.h).
P = dict(sf=600, a1=1 / 0.45, a2=1 / 0.9, a3=25, a4=5, a5=1 / 7, mx=0.014, mo=0.467,
         mux=0.092, kx=0.15, mup=0.005, kp=0.0002, ki=0.1, mc=4e-07, k4=0.0001, p=3, k=0.04,
         Ed=50000, kdd=1e33, Eg=5100, kdg=7000, ck=1e-05, k1=1e-10, k2=7e-05, rcp=1 / 1500,
         rq1=60, rq2=0.00016783, a10=0.6, Tc=290, Th=323, a9_heating=800000, a9_cooling=1000)

# The batch integrator's state scales with dissolved oxygen ten times looser
# (kModelToleranceScale, sim/model_integrator.h).
TOLERANCE_SCALE = np.array([1e-3, 10, 1, 1e-3, 100, 1, 1e-5, 300, 1000])
STATE_SCALE = np.array([1e-3, 1, 1, 1e-3, 100, 1, 1e-5, 300, 1000])
RTOL = 1e-8
KW = 1e-14
SCARCE_H = 1e-8
INPUT_NAMES = ("a", "F", "fgg", "pww", "Tf", "Fc", "b", "Fb", "Fa", "cab", "cb", "step1", "d1",
               "tfl")


def model(inp):
    """The right-hand side for one interval's inputs, as a function of the state."""
    p = P
    a9 = p["a9_heating"] if inp["b"] == 1 else p["a9_cooling"]
    kla_scale = 70 * math.sqrt(inp["fgg"])
    feed_and_dosing = (inp["F"] + inp["d1"] * inp["Fb"] * inp["cab"] / inp["cb"] +
                       inp["d1"] * inp["Fa"] * inp["cab"] / inp["cb"])
    acid_charge = inp["d1"] * inp["cab"] * inp["Fa"] * inp["step1"]
    base_charge = inp["d1"] * inp["cab"] * inp["Fb"] * inp["step1"]
    dosed_volume = inp["d1"] * (inp["Fb"] + inp["Fa"]) * inp["step1"]
    Fc, F = inp["Fc"], inp["F"]
    exchange_divisor = Fc + a9 * Fc ** p["a10"] / 2000

    def rhs(_t, y):
        S, O, X, Pen, V, CO2, H, T, Q = y
        sw = 1 + math.tanh(50 * (0.58 - O))
        kox = 0.02 * inp["a"] * sw / 2
        kop = 0.0005 * sw / 2
        c1 = S / (p["kx"] * X + S) if S > 0 else 0.0
        c2 = O / (kox * X + O) if O > 0 else 0.0
        c3 = S / (p["kp"] + S * (1 + S / p["ki"])) if S > 0 else 0.0
        Op = O ** p["p"]
        c4 = Op / (kop * X + Op) if O > 0 else 0.0
        c6 = p["kdd"] * math.exp(-p["Ed"] / (1.987 * T))
        c7 = p["kdg"] * math.exp(-p["Eg"] / (1.987 * T))
        c8 = 1 / (1 + p["k1"] / H + H / p["k2"])
        growth = p["mux"] * c1 * c2 * c8 * c7
        c9 = X * (growth - F / V - c6)
        c5 = p["rq1"] * c9 * V + p["rq2"] * X * V
        c10 = feed_and_dosing - 0.0001 * V * (math.exp(0.05 * (T - 273)) - 1)
        kla = kla_scale * (inp["pww"] / V) ** 0.4
        B = ((KW / H - H) * V - acid_charge + base_charge) / (V + dosed_volume)
        s = math.sqrt(B * B + 4 * KW)
        h_root = (-B + s) / 2 if B <= 0 else 2 * KW / (B + s)
        released = p["ck"] * c9 * (H / SCARCE_H) if (c9 < 0 and H < SCARCE_H) else p["ck"] * c9
        N = (p["rcp"] / V) * a9 * Fc ** (p["a10"] + 1) * (
            T - inp["b"] * p["Th"] - (1 - inp["b"]) * p["Tc"])
        return [
            -X * (p["a1"] * growth + p["mup"] * p["a2"] * c3 * c4 + p["mx"] - p["a1"] * c6) +
            F * p["sf"] / V - S * c10 / V,
            -X * (p["a3"] * growth + p["mup"] * p["a4"] * c3 * c4 + p["mo"] - p["a3"] * c6) +
            kla * (inp["a"] - O) - O * F / V,
            c9,
            p["mup"] * c3 * c4 * X - p["k"] * Pen - Pen * F / V,
            c10,
            p["a5"] * X * (growth - F / V - c6 + p["mc"]) + p["k4"],
            released + (h_root - H) / inp["step1"],
            p["rcp"] * Q / V + F * (inp["Tf"] - T) / V - inp["tfl"] * (N / exchange_divisor),
            c5,
        ]

    return rhs


def read_intervals(path):
    with open(path, encoding="ascii") as f:
        y0 = np.array([float(v) for v in f.readline().split()])
        intervals = []
        for line in f:
            v = [float(w) for w in line.split()]
            intervals.append((v[0], v[1], dict(zip(INPUT_NAMES, v[2:16])), np.array(v[16:25])))
    return y0, intervals


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("intervals")
    parser.add_argument("--out", default="peer_states.txt")
    parser.add_argument("--check", action="store_true")
    args = parser.parse_args()
    y, intervals = read_intervals(args.intervals)
    atol = RTOL * TOLERANCE_SCALE
    ends = []
    worst = 0.0
    for start, end, inputs, expected in intervals:
        solution = solve_ivp(model(inputs), (start, end), y, method="LSODA", rtol=RTOL, atol=atol)
        if not solution.success:
            sys.exit(f"LSODA failed at {start} h: {solution.message}")
        y = solution.y[:, -1]
        ends.append(y)
        worst = max(worst, float(np.max(np.abs(y - expected) / np.maximum(np.abs(expected),
                                                                             STATE_SCALE))))
    np.savetxt(args.out, np.array(ends))
    if args.check:
        print(f"largest deviation from the C++ batch: {worst:.2e} (relative to each state's "
              "size or scale)")


if __name__ == "__main__":
    main()
