"""The benchmark's baselines, each fitted on train.h5 and written as a submission that
`kelvora benchmark score` scores like any other method's:

    pca     PCA on batch-wise normalised samples, T² and per-time SPE limits (PCAMonitor)
    dpca    dynamic PCA: the same on each sample with its two predecessors (lagged variables)
    mpca    multiway PCA, batch-wise unfolding, time-varying limits (MultiwayPCAMonitor)
    forest  a random forest (scikit-learn) on the normalised samples and their change over
            the last hour, trained on the labelled faults of train.h5: it also diagnoses

The monitors learn from the normal batches of train.h5 only; their score is the larger of
T²/limit and SPE/limit (above 1: an alarm at their own 1 % level). The forest's score is its
probability that the sample is not normal, its diagnosis the most probable fault id.
"""

from __future__ import annotations

import os
import sys
import warnings

import numpy as np
import pandas as pd

from kelvora import _core
from kelvora.monitor import MultiwayPCAMonitor, PCAMonitor, lagged
from kelvora.scoring import scored_sets

METHODS = ("pca", "dpca", "mpca", "forest")
DPCA_LAGS = 2
# Batches scored at once: bounds the memory of a large set.
BATCHES_PER_CHUNK = 200
# The forest: every FOREST_STRIDE-th training sample (neighbours are nearly the same), and
# the change of each column over CHANGE_SAMPLES samples (1 h at 0.2 h sampling).
FOREST_STRIDE = 4
CHANGE_SAMPLES = 5
FOREST_TREES = 100
FOREST_SEED = 0


def read_split(folder, split: str) -> pd.DataFrame:
    """A split's samples, stacked, with the batch's status and fault id per row."""
    import kelvora

    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)  # failed batches: in /batches
        return kelvora.load(os.path.join(os.fspath(folder), f"{split}.h5"))


def normal_batches(table: pd.DataFrame) -> pd.DataFrame:
    faulty = table.groupby("batch")["fault"].transform(lambda f: (f != 0).any())
    return table[~faulty.to_numpy()]


def measured_columns(table: pd.DataFrame) -> list[str]:
    return [c for c in table.columns
            if c not in ("batch", "time", "fault", "fault2") and not c.endswith(_core.TRUE_SUFFIX)
            and table[c].notna().any()]


def _chunks(table: pd.DataFrame):
    batches = table["batch"].unique()
    for first in range(0, len(batches), BATCHES_PER_CHUNK):
        yield table[table["batch"].isin(batches[first: first + BATCHES_PER_CHUNK])]


class _Monitor:
    """A fitted monitor as a submission needs it: a score per sample."""

    def __init__(self, method: str, train: pd.DataFrame):
        normal = normal_batches(train)
        self.method = method
        if method == "mpca":
            self.model = MultiwayPCAMonitor().fit(normal)
        elif method == "dpca":
            self.columns = self._varying(normal)
            table, self.lagged_columns = lagged(normal, self.columns, DPCA_LAGS)
            self.model = PCAMonitor(columns=self.lagged_columns).fit(table)
        else:
            self.model = PCAMonitor().fit(normal)

    @staticmethod
    def _varying(normal):
        columns = measured_columns(normal)
        spread = normal.groupby("time")[columns].std().fillna(0).max()
        return [c for c in columns if spread[c] > 0]

    def score(self, table: pd.DataFrame) -> pd.DataFrame:
        if self.method == "mpca":
            scored = self.model.score(table)
            return scored[["batch", "time"]].assign(score=scored["statistic"].to_numpy())
        if self.method == "dpca":
            table, _ = lagged(table, self.columns, DPCA_LAGS)
        scored = self.model.score(table)
        ratio = np.maximum(scored["t2"] / scored["t2_limit"], scored["spe"] / scored["spe_limit"])
        return scored[["batch", "time"]].assign(score=ratio.to_numpy())


class _Forest:
    """A random forest on time-normalised samples and their recent change."""

    def __init__(self, train: pd.DataFrame, jobs: int | None):
        from sklearn.ensemble import RandomForestClassifier

        normal = normal_batches(train)
        self.columns = measured_columns(train)
        held = normal.groupby("batch", sort=False)[self.columns].ffill()
        by_time = held.groupby(normal["time"].round(6))
        self.mean = by_time.mean()
        self.spread = by_time.std().replace(0, np.nan).fillna(1.0)
        features, labels = self._features(train)
        counted = self._counted(train)
        keep = counted & (np.arange(len(train)) % FOREST_STRIDE == 0)
        self.model = RandomForestClassifier(
            n_estimators=FOREST_TREES, min_samples_leaf=5, n_jobs=jobs or os.cpu_count(),
            random_state=FOREST_SEED)
        self.model.fit(features[keep], labels[keep])

    @staticmethod
    def _counted(table: pd.DataFrame) -> np.ndarray:
        """Samples that count: all but those after a fault's window has ended."""
        from kelvora.scoring import sample_roles

        return sample_roles(table[["batch", "time", "fault"]].reset_index(drop=True)) >= 0

    def _features(self, table: pd.DataFrame) -> tuple[np.ndarray, np.ndarray]:
        held = table.groupby("batch", sort=False)[self.columns].ffill()
        key = table["time"].round(6)
        mean = self.mean.reindex(key).to_numpy()
        spread = self.spread.reindex(key).to_numpy()
        z = np.nan_to_num((held.to_numpy() - mean) / spread)
        frame = pd.DataFrame(z, index=table.index)
        change = (frame - frame.groupby(table["batch"].to_numpy()).shift(CHANGE_SAMPLES)).fillna(0)
        features = np.hstack([z, change.to_numpy()])
        # A sealed test set has no labels: only its features are needed there.
        labels = table["fault"].to_numpy(dtype=np.int64) if "fault" in table else None
        return features, labels

    def score(self, table: pd.DataFrame) -> pd.DataFrame:
        features, _ = self._features(table)
        probability = self.model.predict_proba(features)
        classes = self.model.classes_
        normal = probability[:, list(classes).index(0)] if 0 in classes else np.zeros(len(table))
        return table[["batch", "time"]].assign(
            score=1.0 - normal, diagnosis=classes[np.argmax(probability, axis=1)])


def fit(method: str, folder, jobs: int | None = None):
    if method not in METHODS:
        raise ValueError(f"method must be one of {', '.join(METHODS)}, not {method!r}")
    train = read_split(folder, "train")
    return _Forest(train, jobs) if method == "forest" else _Monitor(method, train)


def submission(method: str, folder, jobs: int | None = None) -> pd.DataFrame:
    """The method's submission: one row per sample of validation, test and test-novel (and
    test-multi where the benchmark has it)."""
    model = fit(method, folder, jobs)
    parts = []
    for split in scored_sets(folder):
        table = read_split(folder, split)
        for chunk in _chunks(table):
            parts.append(model.score(chunk).assign(set=split))
    result = pd.concat(parts, ignore_index=True)
    columns = ["set", "batch", "time", "score"] + (["diagnosis"] if "diagnosis" in result else [])
    return result[columns]


def main(request: dict) -> int:
    from kelvora.benchmark import _write_whole

    table = submission(request["method"], request["folder"], request.get("jobs"))
    _write_whole(request["output"], lambda path: table.to_csv(path, index=False))
    print(f"kelvora benchmark baseline: {request['method']} submission of "
          f"{len(table)} samples in {request['output']}", file=sys.stderr)
    return 0
