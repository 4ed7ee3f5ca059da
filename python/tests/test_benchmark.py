"""The benchmark and the PCA baseline on simulated batches.

A smaller recipe keeps this within CI time under the sanitizers: one fault kind and fewer
batches than `--scale small`, built the same way.
"""

import hashlib
import os
import subprocess

import numpy as np
import pandas as pd
import pytest

import kelvora
from kelvora import benchmark
from kelvora.benchmark import FaultRecipe, Recipe
from kelvora.monitor import PCAMonitor, evaluate

SEED = 17
# SHA-256 of files of `kelvora benchmark --recipe 1 --scale small --seed 3`, as the build
# before recipe 2 wrote them.
RECIPE_1_SEED_3 = {
    "baseline.csv": "f274eb6e64163346731b6350bc59d599a0997a524c09784f453bd667d8feea6c",
    "benchmark.json": "828021cab8089a375595d34a46185877a198ba0c612dd0e07bc937f8764bacc1",
    "chart-normal.png": "ee1b6fed82c83a0c5035467cba6e1e1f6476074385e504b1bb7caf7ea6a15c6b",
}
HOURS = 400.0
CO2_BIAS = (0.4, 0.6)  # mmole/L: many times the co2 spread between normal batches

SHORT = Recipe(
    name="short",
    train_batches=60,
    normal_test_batches=40,
    batches_per_fault=4,
    start_h=(100.0, 300.0),
    faults=(FaultRecipe("sensor-bias", "co2", CO2_BIAS, "mmole/L"),),
    config={**benchmark.BASE_CONFIG, "batch": {"time": HOURS}},
)


@pytest.fixture(scope="module")
def built(tmp_path_factory):
    folder = tmp_path_factory.mktemp("benchmark") / "short"
    baseline = benchmark.build(folder, seed=SEED, recipe=SHORT, jobs=4)
    return folder, baseline


def test_normal_test_batches_rarely_alarm(built):
    _, baseline = built
    normal = baseline.set_index("fault").loc[0]
    assert normal["batches"] == SHORT.normal_test_batches
    assert normal["false_alarm_rate"] <= 0.05


def test_a_large_co2_bias_is_found_within_an_hour(built):
    folder, baseline = built
    bias = baseline.set_index("kind").loc["sensor-bias"]
    assert bias["batches"] == SHORT.batches_per_fault
    assert bias["missed_batches"] == 0
    assert bias["mean_delay_h"] <= 1.0
    assert bias["detection_rate"] >= 0.9


def test_the_packs_are_the_simulated_batches(built):
    folder, _ = built
    train, test = kelvora.load(folder / "train.h5"), kelvora.load(folder / "test.h5")
    assert sorted(train["batch"].unique()) == list(range(SHORT.train_batches))
    planned = benchmark.plan(SHORT, SEED)
    for batch in (planned[1], planned[-1]):
        pack = train if batch.set == "train" else test
        rows = pack[pack["batch"] == batch.index].drop(columns="batch").reset_index(drop=True)
        alone = kelvora.simulate(benchmark.batch_config(SHORT, batch), seed=SEED, batch=batch.index)
        np.testing.assert_array_equal(rows.to_numpy(), alone.to_numpy())


def test_the_bias_batch_and_its_normal_twin_differ_only_in_co2(built):
    folder, _ = built
    test = kelvora.load(folder / "test.h5")
    faulty = next(b for b in benchmark.plan(SHORT, SEED) if b.fault)
    rows = test[test["batch"] == faulty.index].drop(columns="batch").reset_index(drop=True)
    normal = benchmark.PlannedBatch(faulty.index, "test")
    twin = kelvora.simulate(benchmark.batch_config(SHORT, normal), seed=SEED, batch=faulty.index)
    changed = [c for c in twin.columns if not np.array_equal(rows[c], twin[c], equal_nan=True)]
    assert changed == ["co2", "fault"]


def test_the_command_gives_the_same_files_twice(tmp_path, run_program):
    for name in ("one", "two"):
        run_program("benchmark", "--recipe", "1", "--scale", "small", "--seed", "3", "-o",
                    tmp_path / name)
    one, two = tmp_path / "one", tmp_path / "two"
    assert sorted(os.listdir(one)) == sorted(os.listdir(two))
    assert "baseline.csv" in os.listdir(one) and "chart-normal.png" in os.listdir(one)
    for name in os.listdir(one):
        assert (one / name).read_bytes() == (two / name).read_bytes(), name
    # Recipe 1 still gives the files it gave before recipe 2 and the pack writer came.
    for name, digest in RECIPE_1_SEED_3.items():
        assert hashlib.sha256((one / name).read_bytes()).hexdigest() == digest, name


@pytest.mark.parametrize(
    "arguments, message",
    [
        ([], "--output is required"),
        (["-o", "{dir}", "--scale", "huge"], "huge"),
        (["-o", "{dir}", "--seed", "-1"], "must be a whole number"),
        (["-o", "{dir}", "--jobs", "0"], "--jobs: must be a whole number of 1 or more"),
        (["-o", "{dir}", "--recipe", "4"], "--recipe"),
        (["-o", "{dir}", "--recipe", "1", "--test-seed", "5"], "--test-seed needs recipe 2 or 3"),
        (["score", "{dir}"], "submission is required"),
        (["baseline", "{dir}", "--method", "svm", "-o", "x.csv"], "svm"),
    ],
)
def test_the_command_refuses_bad_usage(tmp_path, kelvora_program, arguments, message):
    target = tmp_path / "out"
    done = subprocess.run(
        [str(kelvora_program), "benchmark", *(a.format(dir=target) for a in arguments)],
        stdin=subprocess.DEVNULL,
        capture_output=True,
        text=True,
    )
    assert done.returncode == 2
    assert message in done.stderr
    assert not target.exists()
