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

Every split is read from its pack BATCHES_PER_CHUNK batches at a time, and the submission is
written chunk by chunk, so the memory a baseline needs does not grow with the number of
batches: the monitors hold the normal training batches, the forest at most FOREST_MAX_ROWS
training samples (a longer stride at scales whose training set holds more).
"""

from __future__ import annotations

import os
import sys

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
# At most this many training samples for the forest, whose trees grow with them (leaves of 5
# samples: up to 2 nodes per 5 samples in each of the 100 trees). The small scale's strided
# training set (about 52 000 samples) stays below it; larger ones are thinned further.
FOREST_MAX_ROWS = 250_000
CHANGE_SAMPLES = 5
FOREST_TREES = 100
FOREST_SEED = 0


def split_chunks(folder, split: str):
    """A split's batches as kelvora.load stacks them (an int64 `batch`, then the pack's
    columns), BATCHES_PER_CHUNK batches at a time, read straight from the pack: batches lie
    in index order, each chunk one slice of /samples."""
    import h5py

    with h5py.File(os.path.join(os.fspath(folder), f"{split}.h5"), "r") as pack:
        samples = pack["samples"]
        names = [n.decode() if isinstance(n, bytes) else str(n) for n in samples.attrs["columns"]]
        records = pack["batches"][...]
        ran = records[records["rows"] > 0]
        for first in range(0, len(ran), BATCHES_PER_CHUNK):
            part = ran[first:first + BATCHES_PER_CHUNK]
            start = int(part["first_row"][0])
            end = int(part["first_row"][-1] + part["rows"][-1])
            table = pd.DataFrame(samples[start:end], columns=names)
            table["batch"] = table["batch"].astype(np.int64)
            yield table


def total_rows(folder, split: str) -> int:
    import h5py

    with h5py.File(os.path.join(os.fspath(folder), f"{split}.h5"), "r") as pack:
        return int(pack["batches"]["rows"].sum())


def normal_batches(table: pd.DataFrame) -> pd.DataFrame:
    faulty = table.groupby("batch")["fault"].transform(lambda f: (f != 0).any())
    return table[~faulty.to_numpy()]


def measured_columns(table: pd.DataFrame) -> list[str]:
    return [c for c in table.columns
            if c not in ("batch", "time", "fault", "fault2") and not c.endswith(_core.TRUE_SUFFIX)
            and table[c].notna().any()]


def normal_training_batches(folder) -> pd.DataFrame:
    """The normal batches of train.h5 (no labelled sample), read chunk by chunk."""
    return pd.concat([normal_batches(chunk) for chunk in split_chunks(folder, "train")],
                     ignore_index=True)


class _Monitor:
    """A fitted monitor as a submission needs it: a score per sample."""

    def __init__(self, method: str, normal: pd.DataFrame):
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

    def __init__(self, folder, jobs: int | None):
        from sklearn.ensemble import RandomForestClassifier

        normal = normal_training_batches(folder)
        self.columns = self._measured(folder)
        held = normal.groupby("batch", sort=False)[self.columns].ffill()
        by_time = held.groupby(normal["time"].round(6))
        self.mean = by_time.mean()
        self.spread = by_time.std().replace(0, np.nan).fillna(1.0)
        del normal, held
        stride = max(FOREST_STRIDE, -(-total_rows(folder, "train") // FOREST_MAX_ROWS))
        features, labels, offset = [], [], 0
        for chunk in split_chunks(folder, "train"):
            values, label = self._features(chunk)
            keep = self._counted(chunk) & ((offset + np.arange(len(chunk))) % stride == 0)
            features.append(values[keep])
            labels.append(label[keep])
            offset += len(chunk)
        self.model = RandomForestClassifier(
            n_estimators=FOREST_TREES, min_samples_leaf=5, n_jobs=jobs or os.cpu_count(),
            random_state=FOREST_SEED)
        self.model.fit(np.vstack(features), np.concatenate(labels))

    @staticmethod
    def _measured(folder) -> list[str]:
        """The measured columns that hold a number anywhere in train.h5, in its order."""
        columns, seen = [], set()
        for chunk in split_chunks(folder, "train"):
            columns = columns or list(chunk.columns)
            seen.update(measured_columns(chunk))
        return [c for c in columns if c in seen]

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
    if method == "forest":
        return _Forest(folder, jobs)
    return _Monitor(method, normal_training_batches(folder))


def submission_parts(model, folder):
    """The fitted method's submission chunk by chunk: rows of validation, test and
    test-novel (and test-multi where the benchmark has it)."""
    for split in scored_sets(folder):
        for chunk in split_chunks(folder, split):
            part = model.score(chunk).assign(set=split)
            columns = ["set", "batch", "time", "score"] + (["diagnosis"] if "diagnosis" in part
                                                           else [])
            yield part[columns]


def submission(method: str, folder, jobs: int | None = None) -> pd.DataFrame:
    """The method's submission: one row per sample of validation, test and test-novel (and
    test-multi where the benchmark has it)."""
    return pd.concat(submission_parts(fit(method, folder, jobs), folder), ignore_index=True)


def write_submission(method: str, folder, path, jobs: int | None = None) -> int:
    """Writes the method's submission to `path` as CSV, chunk by chunk; returns its rows."""
    model = fit(method, folder, jobs)
    rows = 0
    with open(path, "w", encoding="utf-8", newline="") as stream:
        for part in submission_parts(model, folder):
            part.to_csv(stream, index=False, header=rows == 0)
            rows += len(part)
    return rows


def main(request: dict) -> int:
    from kelvora.benchmark import _write_whole

    written = {}
    _write_whole(request["output"], lambda path: written.update(rows=write_submission(
        request["method"], request["folder"], path, request.get("jobs"))))
    print(f"kelvora benchmark baseline: {request['method']} submission of "
          f"{written['rows']} samples in {request['output']}", file=sys.stderr)
    return 0
