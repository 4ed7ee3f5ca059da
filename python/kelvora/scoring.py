"""The benchmark's scorer: one operating point for every method, fixed rules for every sample.

A submission is a CSV with the columns `set` (validation, test, test-novel, and test-multi
where the benchmark has it), `batch`, `time`, `score` (higher is more abnormal) and
optionally `diagnosis` (the predicted fault id, 0 for normal, or several ids joined by '+'
when several faults act): one row per sample of those sets.

Every sample counts once: as faulty while its batch's fault is active (its `fault` label is
not 0), as normal in a normal batch and before a fault's onset, and not at all after a
fault's window has ended (the plant recovers; an alarm there is neither right nor wrong).

The alarm threshold is set on the validation normal batches so that 1 % of their samples are
in alarm (alarm: score > threshold; the threshold is the ⌈0.99·n⌉-th smallest of their n
scores), and the same threshold is used on test and test-novel. A method with its own
time-varying limits submits its statistic divided by its limit. Per set and fault kind:
`detection_rate` (share of faulty samples in alarm), `false_alarm_rate` (share of the set's
normal samples in alarm), `mean_delay_h` and `median_delay_h` (from a fault's first sample to
the first alarm in its window, over the batches with one), `missed` (batches whose window saw
no alarm) and `auc` (area under detection rate against false-alarm rate for false-alarm
rates 0 to 0.1, divided by 0.1: 1 is perfect, 0.05 is chance); the same over the kind's
detectable batches only; and, with `diagnosis`, the accuracy over the counted samples and the
confusion matrix. Those are scoring rules 1 (`rules=1`), kept so published scores regenerate.

Scoring rules 2 (the default) keep every number above and change or add what chance and the
clock could game:

- `auc` is time-matched: its negatives are the samples of the set's normal batches, each
  weighted so that the negatives' time distribution equals the faulty samples' (a normal
  sample at time t weighs (faulty samples at t) / (normal samples at t); faulty samples at
  times no normal batch reaches, after every normal batch was shut down, are left out). A
  score that only knows the time sits at chance (0.05).
- batch-level detection needs a persistent alarm. The threshold is set as above; then the
  run length L (`persistence`) is the shortest for which at most ⌊0.05·n⌋ of the n validation
  normal batches hold a run of L consecutive samples above it. A faulty batch is detected
  when its fault window holds L consecutive alarms, at the L-th of them; a normal batch is a
  false alarm when it holds such a run anywhere: `batch_detection_rate`,
  `batch_false_alarm_rate`.
- `ttd`: time to detection as a censored curve, the share of the kind's batches detected
  within t hours of the fault's first sample for t in TTD_HOURS; a missed batch (its window
  ended first) counts as not detected at every t. Its `median_h` is None when half of the
  batches or more are missed.
- every rate has a 95 % interval (`<rate>_ci`): percentiles of BOOTSTRAP_DRAWS bootstrap
  resamples of the batches (a batch's samples stay together), drawn from a fixed stream, so
  the same submission gives the same file; `false_alarm_rate_reached` puts the test sets'
  false-alarm rates beside the target.
- diagnosis adds `balanced_accuracy` (the mean over the fault kinds present of the share of
  their faulty samples diagnosed as that kind) and `macro_f1` (the mean over those kinds of
  F1 on the faulty samples): diagnosing "normal" everywhere scores 0 on both.
- when ties at the threshold make the target false-alarm rate unreachable (a method that
  outputs 0/1 alarms), `warnings` says so, and the command prints it.

Both rules refuse a diagnosis that is neither 0 nor a catalogue fault id, naming its row.
Every result records `rules` and the benchmark's `recipe`. Rules 2 also score test-multi,
whose samples carry the labels of every active fault (`fault`, `fault2`): a diagnosis is
the set of kinds it names, right when it equals the set acting; a kind's batches are those
where it acts, first or second. Rules 1 know one id per sample and leave test-multi out.
"""

from __future__ import annotations

import json
import math
import os
import sys
import warnings
from dataclasses import dataclass

import numpy as np
import pandas as pd

SCORED_SETS = ("validation", "test", "test-novel")
REPORTED_SETS = ("test", "test-novel")
# Recipe 3's split of batches with two faults at once: scored under rules 2 when present.
MULTI_SET = "test-multi"
# A diagnosis names at most this many faults, joined by '+' ("3+11").
MAX_DIAGNOSED = 2
TARGET_FALSE_ALARM_RATE = 0.01
AUC_FALSE_ALARM_LIMIT = 0.1
# Submitted times may be written with fewer digits than the packs hold (h).
TIME_TOLERANCE_H = 1e-6

RULES = 2
RULES_KNOWN = (1, 2)
# Persistence: the share of validation normal batches allowed to hold a run of L alarms.
PERSISTENT_FALSE_ALARM_SHARE = 0.05
# Bootstrap intervals: resamples, level, and the fixed stream's seed (any fixed value).
BOOTSTRAP_DRAWS = 1000
CONFIDENCE = 0.95
BOOTSTRAP_SEED = 20261218
# Hours after a fault's first sample at which the time-to-detection curve is read.
TTD_HOURS = (0.5, 1.0, 2.0, 5.0, 10.0, 20.0, 50.0, 100.0, 200.0)
# Sample times are matched on this grid (h): the packs' times are multiples of the sampling
# interval computed the same way in every batch.
TIME_GRID_H = 1e-6

REQUIRED = ("set", "batch", "time", "score")
OPTIONAL = ("diagnosis",)


class SubmissionError(ValueError):
    """The submission cannot be scored; the message says why."""


class ScoringWarning(UserWarning):
    """The submission was scored, but a number means less than it seems; the message says
    why."""


# ----------------------------------------------------------------------------- the truth
def read_truth(folder, split: str) -> tuple[pd.DataFrame, pd.DataFrame]:
    """The samples of a split (batch, time, label: `fault`) in pack order, and its batches
    (index, status, fault_id, fault_kind, detectable)."""
    import h5py

    path = os.path.join(os.fspath(folder), f"{split}.h5")
    if not os.path.exists(path):
        raise ValueError(f"'{folder}' has no {split}.h5: is it a recipe-2 benchmark folder?")
    with h5py.File(path, "r") as pack:
        samples = pack["samples"]
        names = [_text(n) for n in samples.attrs["columns"]]
        if "fault" not in names:
            raise ValueError(f"'{path}' is sealed (it holds no labels): score it with --key "
                             "and the key made with it")
        columns = ["batch", "time", "fault"] + (["fault2"] if "fault2" in names else [])
        wanted = [names.index(c) for c in columns]
        values = samples[:, wanted] if len(samples) else np.zeros((0, len(columns)))
        records = pack["batches"][...]
    truth = pd.DataFrame(values, columns=columns)
    for column in columns:
        if column != "time":
            truth[column] = truth[column].astype(np.int64)
    batches = pd.DataFrame({
        "index": records["index"].astype(np.int64),
        "status": [_text(s) for s in records["status"]],
        "fault_id": records["fault_id"].astype(np.int64),
        "fault_kind": [_text(s) for s in records["fault_kind"]],
        "detectable": records["detectable"].astype(bool)
        if "detectable" in records.dtype.names else np.zeros(len(records), bool),
        "fault2_id": [second_fault_id(json.loads(_text(f))) for f in records["faults"]],
    })
    return truth, batches


def second_fault_id(faults: list) -> int:
    """The catalogue id of a batch's second fault (test-multi), 0 when it has one or none."""
    return int(faults[1]["id"]) if len(faults) > 1 else 0


def _text(value) -> str:
    return value.decode("utf-8") if isinstance(value, bytes) else str(value)


def sample_roles(truth: pd.DataFrame) -> np.ndarray:
    """Per sample: 1 faulty (inside a window), 0 normal (a normal batch or before the onset),
    -1 not counted (after a window has ended)."""
    label = truth["fault"].to_numpy()
    batch = truth["batch"].to_numpy()
    roles = np.where(label != 0, 1, 0)
    # Samples after the last labelled sample of their batch, when the batch has one.
    order = np.arange(len(truth))
    last_faulty = pd.Series(np.where(label != 0, order, -1)).groupby(batch).transform("max")
    after = (last_faulty.to_numpy() >= 0) & (order > last_faulty.to_numpy()) & (label == 0)
    roles[after] = -1
    return roles


# ---------------------------------------------------------------------------- submission
def read_submission(path) -> pd.DataFrame:
    try:
        # `set` as a category: a large submission holds millions of rows.
        table = pd.read_csv(path, dtype={"set": "category"}, float_precision="round_trip")
    except FileNotFoundError:
        raise SubmissionError(f"no submission at '{path}'") from None
    except (pd.errors.ParserError, pd.errors.EmptyDataError, UnicodeDecodeError) as error:
        raise SubmissionError(f"'{path}' is not a CSV file: {error}") from None
    return check_columns(table, str(path))


def check_columns(table: pd.DataFrame, name: str) -> pd.DataFrame:
    missing = [c for c in REQUIRED if c not in table.columns]
    if missing:
        raise SubmissionError(f"{name} lacks the column(s) {', '.join(missing)} "
                              f"(a submission has {', '.join(REQUIRED)} and optionally diagnosis)")
    unknown = [c for c in table.columns if c not in REQUIRED + OPTIONAL]
    if unknown:
        raise SubmissionError(f"{name} has unknown column(s) {', '.join(map(str, unknown))}")
    allowed = SCORED_SETS + (MULTI_SET,)
    sets = {str(s) for s in table["set"].unique()} - set(allowed)
    if sets:
        raise SubmissionError(f"{name}: set must be one of {', '.join(allowed)}, not "
                              f"{_cut(sorted(sets)[0])!r}")
    diagnosis = ("diagnosis", "diagnosis2") if "diagnosis" in table else ()
    if diagnosis:
        _split_diagnosis(table, name)
    for column in ("batch", "time", "score") + diagnosis:
        values = pd.to_numeric(table[column], errors="coerce")
        bad = values.isna() | ~np.isfinite(values.to_numpy(dtype=float))
        if bad.any():
            row = int(np.flatnonzero(bad.to_numpy())[0])
            shown = table["diagnosis_given"] if column.startswith("diagnosis") else table[column]
            raise SubmissionError(f"{name} row {row + 2}: {column.rstrip('2')} is "
                                  f"{_cut(str(shown.iloc[row]))!r}, not a finite number")
        table[column] = values
    for column in ("batch",) + diagnosis:
        whole = table[column].to_numpy(dtype=float)
        if not np.array_equal(whole, np.round(whole)):
            row = int(np.flatnonzero(whole != np.round(whole))[0])
            raise SubmissionError(f"{name} row {row + 2}: {column.rstrip('2')} {whole[row]!r} is "
                                  "not a whole number")
        table[column] = table[column].astype(np.int64)
    if diagnosis:
        _check_fault_ids(table["diagnosis"].to_numpy(), name)
        _check_fault_ids(table["diagnosis2"].to_numpy(), name)
        table.drop(columns="diagnosis_given", inplace=True)
        _as_sets(table)
    return table


def _split_diagnosis(table: pd.DataFrame, name: str) -> None:
    """A diagnosis may name several faults joined by '+' ("3+11"): the first id stays in
    `diagnosis`, the second goes to `diagnosis2` (0 when one is named); the text as given is
    kept for messages."""
    given = table["diagnosis"]
    table["diagnosis_given"] = given
    if given.dtype != object:
        table["diagnosis2"] = 0
        return
    parts = given.astype(str).str.split("+", expand=True)
    if parts.shape[1] > MAX_DIAGNOSED:
        row = int(np.flatnonzero(parts[MAX_DIAGNOSED].notna().to_numpy())[0])
        raise SubmissionError(f"{name} row {row + 2}: diagnosis {_cut(str(given.iloc[row]))!r} "
                              f"names more than {MAX_DIAGNOSED} faults")
    table["diagnosis"] = parts[0].str.strip()
    table["diagnosis2"] = parts[1].str.strip().fillna("0") if parts.shape[1] > 1 else "0"


def _as_sets(table: pd.DataFrame) -> None:
    """Diagnoses as sets of fault ids: the smaller id first, 0 dropped, a repeat once."""
    one, two = table["diagnosis"].to_numpy(), table["diagnosis2"].to_numpy()
    one, two = np.where(one == 0, two, one), np.where(one == 0, 0, two)
    two = np.where(two == one, 0, two)
    both = two != 0
    table["diagnosis"] = np.where(both, np.minimum(one, two), one)
    table["diagnosis2"] = np.where(both, np.maximum(one, two), 0)


def fault_ids() -> set:
    """The ids a diagnosis may name: 0 (normal) and the catalogue's fault ids."""
    from kelvora import _core

    return {0} | {int(kind["id"]) for kind in _core.fault_catalogue}


def _check_fault_ids(diagnosis: np.ndarray, name: str) -> None:
    known = fault_ids()
    bad = ~np.isin(diagnosis, sorted(known))
    if bad.any():
        row = int(np.flatnonzero(bad)[0])
        raise SubmissionError(
            f"{name} row {row + 2}: diagnosis {int(diagnosis[row])} is not a fault id (0 for "
            f"normal, or {min(known - {0})} to {max(known)} as `kelvora faults` lists them)")


def _cut(text: str, width: int = 40) -> str:
    return text if len(text) <= width else text[: width - 1] + "…"


def align(submission: pd.DataFrame, truth: pd.DataFrame, split: str, name: str) -> pd.DataFrame:
    """The submission's rows of `split` in the order of `truth`'s samples; refuses missing,
    extra or duplicated samples."""
    rows = submission[submission["set"] == split].sort_values(["batch", "time"], kind="stable")
    expected = truth.groupby("batch", sort=True).size()
    given = rows.groupby("batch", sort=True).size()
    missing = expected.index.difference(given.index)
    if len(missing):
        raise SubmissionError(f"{name} has no rows for {split} batch {missing[0]} "
                              f"({len(missing)} batches of {split} missing)")
    extra = given.index.difference(expected.index)
    if len(extra):
        raise SubmissionError(f"{name}: {split} has no batch {extra[0]}")
    counts = given.reindex(expected.index)
    wrong = counts != expected
    if wrong.any():
        batch = counts.index[wrong.to_numpy()][0]
        raise SubmissionError(f"{name}: {split} batch {batch} has {counts[batch]} rows, "
                              f"the batch has {expected[batch]} samples")
    ordered_truth = truth.sort_values(["batch", "time"], kind="stable")
    gap = np.abs(rows["time"].to_numpy(dtype=float) - ordered_truth["time"].to_numpy())
    if len(gap) and gap.max() > TIME_TOLERANCE_H:
        at = int(np.argmax(gap))
        raise SubmissionError(
            f"{name}: {split} batch {rows['batch'].iloc[at]} has a row at time "
            f"{rows['time'].iloc[at]:g} h where the batch has a sample at "
            f"{ordered_truth['time'].iloc[at]:g} h (or a duplicated time)")
    rows = rows.set_axis(ordered_truth.index)
    return rows.loc[truth.index]


# ------------------------------------------------------------------------------- metrics
def threshold_at(normal_scores: np.ndarray, rate: float = TARGET_FALSE_ALARM_RATE) -> float:
    """The threshold that puts `rate` of `normal_scores` above it: the ⌈(1 - rate)·n⌉-th
    smallest score (alarm: score > threshold)."""
    if normal_scores.size == 0:
        raise ValueError("no normal validation samples to set the threshold on")
    ordered = np.sort(normal_scores)
    n = ordered.size
    allowed = int(math.floor(rate * n + 1e-9))
    return float(ordered[n - allowed - 1])


def partial_auc(normal: np.ndarray, faulty: np.ndarray,
                limit: float = AUC_FALSE_ALARM_LIMIT,
                normal_weights: np.ndarray | None = None) -> float | None:
    """Area under detection rate against false-alarm rate, for false-alarm rates 0..limit,
    divided by limit; ties between normal and faulty scores are split along the diagonal.
    `normal_weights` weigh the normal samples (None: all 1); samples of weight 0 drop out."""
    if normal_weights is not None:
        kept = normal_weights > 0
        normal, normal_weights = normal[kept], normal_weights[kept]
    if normal.size == 0 or faulty.size == 0:
        return None
    scores = np.concatenate([normal, faulty])
    is_faulty = np.concatenate([np.zeros(normal.size), np.ones(faulty.size)])
    weight = np.concatenate([np.ones(normal.size) if normal_weights is None else normal_weights,
                             np.ones(faulty.size)])
    order = np.argsort(-scores, kind="stable")
    scores, is_faulty, weight = scores[order], is_faulty[order], weight[order]
    # One point per distinct score: every sample at or above it in alarm.
    last = np.r_[scores[1:] != scores[:-1], True]
    detected = np.cumsum(is_faulty)[last] / faulty.size
    negative = (1 - is_faulty) * weight
    false = np.cumsum(negative)[last] / negative.sum()
    far = np.r_[0.0, false]
    dr = np.r_[0.0, detected]
    inside = far <= limit
    area = np.trapz(dr[inside], far[inside])
    beyond = np.flatnonzero(~inside)
    if beyond.size:
        j = beyond[0]
        x0, x1, y0, y1 = far[j - 1], far[j], dr[j - 1], dr[j]
        y = y0 + (y1 - y0) * (limit - x0) / (x1 - x0)
        area += (limit - x0) * (y0 + y) / 2
    return float(area / limit)


def _delays(alarm, roles, time, batch, wanted: set) -> tuple[list, int]:
    """Per wanted batch: delay from its first faulty sample to its first alarm among its
    faulty samples (h), and the count of batches with no alarm there."""
    delays, missed = [], 0
    faulty = roles == 1
    frame = pd.DataFrame({"batch": batch[faulty], "time": time[faulty], "alarm": alarm[faulty]})
    for b, rows in frame.groupby("batch", sort=True):
        if b not in wanted:
            continue
        hits = np.flatnonzero(rows["alarm"].to_numpy())
        if hits.size == 0:
            missed += 1
        else:
            times = rows["time"].to_numpy()
            delays.append(float(times[hits[0]] - times[0]))
    return delays, missed


@dataclass
class _SetView:
    """One scored set: per sample its score, alarm, role, time and batch, and its batches."""

    scores: np.ndarray
    alarm: np.ndarray
    roles: np.ndarray
    time: np.ndarray
    batch: np.ndarray
    batches: pd.DataFrame

    @classmethod
    def of(cls, truth: pd.DataFrame, batches: pd.DataFrame, rows: pd.DataFrame, threshold):
        scores = rows["score"].to_numpy(dtype=float)
        return cls(scores, scores > threshold, sample_roles(truth), truth["time"].to_numpy(),
                   truth["batch"].to_numpy(), batches)

    def normal_batch_samples(self) -> np.ndarray:
        normal = self.batches.loc[self.batches["fault_id"] == 0, "index"]
        return np.isin(self.batch, normal.to_numpy())


def _kind_metrics(view: _SetView, kind_batches: set, normal_far, rules: int,
                  persistence: int | None):
    if not kind_batches:
        return None
    scores, alarm, roles, time, batch = view.scores, view.alarm, view.roles, view.time, view.batch
    in_kind = np.isin(batch, list(kind_batches)) & (roles == 1)
    delays, missed = _delays(alarm, roles, time, batch, kind_batches)
    metrics = {
        "batches": len(kind_batches),
        "detection_rate": float(alarm[in_kind].mean()) if in_kind.any() else None,
        "false_alarm_rate": normal_far,
        "mean_delay_h": float(np.mean(delays)) if delays else None,
        "median_delay_h": float(np.median(delays)) if delays else None,
        "missed": missed,
    }
    if rules == 1:
        metrics["auc"] = partial_auc(scores[roles == 0], scores[in_kind])
        return metrics
    normal = view.normal_batch_samples()
    weights, covered = time_matched_weights(time[normal], time[in_kind])
    metrics["auc"] = partial_auc(scores[normal], scores[in_kind][covered], normal_weights=weights)
    metrics["detection_rate_ci"] = bootstrap_interval(*_per_batch(alarm, in_kind, batch))
    detection = persistent_delays(alarm, roles, time, batch, persistence)
    delays = detection.reindex(sorted(kind_batches)).to_numpy(dtype=float)
    detected = ~np.isnan(delays)
    metrics["batch_detection_rate"] = float(detected.mean())
    metrics["batch_detection_rate_ci"] = bootstrap_interval(detected.astype(float),
                                                            np.ones(delays.size))
    metrics["ttd"] = time_to_detection(delays)
    return metrics


def _per_batch(values: np.ndarray, counted: np.ndarray, batch: np.ndarray):
    """Per batch with counted samples: the sum of `values` over them and their count."""
    frame = pd.DataFrame({"batch": batch[counted], "value": values[counted].astype(float)})
    grouped = frame.groupby("batch", sort=True)["value"]
    return grouped.sum().to_numpy(), grouped.size().to_numpy(dtype=float)


def _diagnosis(predicted, truth_label, roles, rules: int = 1) -> dict:
    """Accuracy and confusion matrix over the counted samples; rules 2 add balanced accuracy
    and macro-F1 over the faulty ones. `predicted` and `truth_label` are one id per sample,
    or (samples × 2) arrays of sets of ids (the smaller first, 0 for none) when a split or a
    diagnosis names two faults at once; a matrix label is then an id or "id+id"."""
    predicted, truth_label = _pairs(predicted), _pairs(truth_label)
    counted = roles >= 0
    actual = np.where((roles == 1)[:, None], truth_label, 0)[counted]
    guess = predicted[counted]
    single = not (actual[:, 1].any() or guess[:, 1].any())
    if single:
        actual_labels, guess_labels = actual[:, 0].tolist(), guess[:, 0].tolist()
    else:
        actual_labels, guess_labels = _set_labels(actual), _set_labels(guess)
    labels = sorted(set(actual_labels) | set(guess_labels), key=_label_order)
    position = {label: i for i, label in enumerate(labels)}
    matrix = np.zeros((len(labels), len(labels)), dtype=np.int64)
    np.add.at(matrix, ([position[a] for a in actual_labels], [position[g] for g in guess_labels]), 1)
    right = (actual == guess).all(axis=1)
    result = {"accuracy": float(np.mean(right)) if right.size else None,
              "labels": labels, "confusion": matrix.tolist()}
    if rules >= 2:
        faulty = roles == 1
        result.update(kind_balance(truth_label[faulty], predicted[faulty]))
    return result


def _pairs(ids: np.ndarray) -> np.ndarray:
    ids = np.asarray(ids)
    return ids if ids.ndim == 2 else np.column_stack([ids, np.zeros_like(ids)])


def _set_labels(pairs: np.ndarray) -> list:
    return [int(a) if b == 0 else f"{a}+{b}" for a, b in pairs.tolist()]


def _label_order(label) -> tuple:
    return tuple(int(part) for part in str(label).split("+"))


# --------------------------------------------------------------------------- rules 2
def time_matched_weights(normal_time: np.ndarray,
                         faulty_time: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    """Weights of normal samples that give them the faulty samples' time distribution: a
    normal sample at time t weighs (faulty samples at t) / (normal samples at t), so each
    time carries as much normal weight as it has faulty samples. Also, per faulty sample,
    whether some normal sample shares its time: those that none does (normal batches shut
    down earlier) have no counterpart and are left out of the AUC."""
    normal_key = np.round(normal_time / TIME_GRID_H).astype(np.int64)
    faulty_key = np.round(faulty_time / TIME_GRID_H).astype(np.int64)
    weights = _count_at(faulty_key, normal_key) / _count_at(normal_key, normal_key)
    return weights, _count_at(normal_key, faulty_key) > 0


def _count_at(keys: np.ndarray, at: np.ndarray) -> np.ndarray:
    """How many entries of `keys` equal each entry of `at`."""
    ordered = np.sort(keys)
    return np.searchsorted(ordered, at, side="right") - np.searchsorted(ordered, at, side="left")


def run_lengths(alarm: np.ndarray, batch: np.ndarray) -> np.ndarray:
    """Per sample: how many consecutive samples of its batch, ending with it, are in alarm.
    Samples of a batch are contiguous, in time order."""
    n = alarm.size
    if n == 0:
        return np.zeros(0, np.int64)
    index = np.arange(n)
    breaks = np.where(alarm, -1, index)
    starts = np.flatnonzero(np.r_[True, batch[1:] != batch[:-1]])
    breaks[starts] = np.maximum(breaks[starts], starts - 1)
    return index - np.maximum.accumulate(breaks)


def persistence_length(alarm: np.ndarray, batch: np.ndarray,
                       share: float = PERSISTENT_FALSE_ALARM_SHARE) -> int:
    """The shortest run length L for which at most ⌊share·n⌋ of the n batches (the validation
    normal batches' alarms) hold a run of L consecutive alarms."""
    longest = pd.Series(run_lengths(alarm, batch)).groupby(batch).max().to_numpy()
    if longest.size == 0:
        raise ValueError("no normal validation batches to set the persistence on")
    allowed = int(math.floor(share * longest.size + 1e-9))
    return int(np.sort(longest)[::-1][allowed]) + 1


def persistent_delays(alarm, roles, time, batch, length: int) -> pd.Series:
    """Per batch with a fault window: hours from the window's first sample to the L-th of its
    first L consecutive alarms inside the window, NaN when the window holds none."""
    faulty = roles == 1
    runs = run_lengths(alarm & faulty, batch)
    onset = pd.Series(time[faulty]).groupby(batch[faulty]).min()
    hit = runs >= length
    found = pd.Series(time[hit]).groupby(batch[hit]).min()
    return found.reindex(onset.index) - onset


def time_to_detection(delays: np.ndarray) -> dict:
    """The censored time-to-detection curve of a kind's batches (NaN: missed)."""
    n = delays.size
    known = np.where(np.isnan(delays), np.inf, delays)
    median = float(np.median(known)) if n else math.inf
    return {
        "hours": list(TTD_HOURS),
        "share_detected": [float(np.count_nonzero(known <= t) / n) if n else None
                           for t in TTD_HOURS],
        "median_h": median if math.isfinite(median) else None,
    }


def _batch_false_alarms(view: _SetView, length: int) -> np.ndarray:
    """Per normal batch of the set: 1.0 when it holds a run of `length` alarms anywhere."""
    normal = view.normal_batch_samples()
    runs = run_lengths(view.alarm[normal], view.batch[normal])
    if runs.size == 0:
        return np.zeros(0)
    longest = pd.Series(runs).groupby(view.batch[normal]).max()
    return (longest.to_numpy() >= length).astype(float)


def bootstrap_interval(hits: np.ndarray, counts: np.ndarray) -> list | None:
    """The 95 % percentile interval of sum(hits)/sum(counts) over bootstrap resamples of the
    batches (one entry per batch). The resamples come from PCG64 raw words seeded with
    (BOOTSTRAP_SEED, number of batches), so they are the same on every machine and numpy
    version; resamples whose counts sum to 0 are left out."""
    m = hits.size
    if m == 0 or counts.sum() == 0:
        return None
    bits = np.random.PCG64(np.random.SeedSequence([BOOTSTRAP_SEED, m]))
    words = bits.random_raw(BOOTSTRAP_DRAWS * m).astype(np.uint64)
    picks = np.minimum(((words >> np.uint64(11)).astype(np.float64) * 2.0**-53 * m)
                       .astype(np.int64), m - 1).reshape(BOOTSTRAP_DRAWS, m)
    totals = hits[picks].sum(axis=1)
    sizes = counts[picks].sum(axis=1)
    rates = totals[sizes > 0] / sizes[sizes > 0]
    tail = (1.0 - CONFIDENCE) / 2.0
    low, high = np.quantile(rates, [tail, 1.0 - tail])
    return [float(low), float(high)]


def kind_balance(actual: np.ndarray, guess: np.ndarray) -> dict:
    """Balanced accuracy and macro-F1 over the fault kinds present among faulty samples
    (`actual` their true ids, `guess` the diagnoses; either one id per sample or sets of two
    as `_diagnosis` takes them): per kind k, with TP the samples whose truth and diagnosis
    both hold k, FN those whose truth holds k and diagnosis not, FP the reverse, recall =
    TP/(TP+FN) and F1 = 2·TP / (2·TP + FP + FN)."""
    actual, guess = _pairs(actual), _pairs(guess)
    kinds = sorted(set(actual.ravel().tolist()) - {0})
    if not kinds:
        return {"balanced_accuracy": None, "macro_f1": None}
    recalls, f1s = [], []
    for kind in kinds:
        truth_has, guess_has = (actual == kind).any(axis=1), (guess == kind).any(axis=1)
        true_positive = np.count_nonzero(truth_has & guess_has)
        false_negative = np.count_nonzero(truth_has) - true_positive
        false_positive = np.count_nonzero(guess_has & ~truth_has)
        recalls.append(true_positive / (true_positive + false_negative))
        f1s.append(2 * true_positive / (2 * true_positive + false_positive + false_negative))
    return {"balanced_accuracy": float(np.mean(recalls)), "macro_f1": float(np.mean(f1s))}


def tie_warning(normal_scores: np.ndarray, threshold: float,
                rate: float = TARGET_FALSE_ALARM_RATE) -> str | None:
    """A warning when scores tied at the threshold keep the validation false-alarm rate below
    the target (no threshold between them reaches it), else None."""
    n = normal_scores.size
    allowed = int(math.floor(rate * n + 1e-9))
    reached = int(np.count_nonzero(normal_scores > threshold))
    if reached >= allowed:
        return None
    tied = int(np.count_nonzero(normal_scores == threshold))
    return (f"{tied} of the {n} validation normal scores tie at the threshold {threshold:g}: "
            f"the false-alarm rate there is {reached / n:.4f}, one step lower it would be "
            f"{(reached + tied) / n:.4f}, so the target {rate:g} cannot be reached; a score "
            "that ranks samples (not 0/1 alarms) avoids this")


# ------------------------------------------------------------------------------- scoring
def score(folder, submission, name: str = "the submission", rules: int | None = None,
          key=None) -> dict:
    """Scores a submission (a path or a DataFrame) against the benchmark in `folder` under
    scoring rules `rules` (None: RULES). For a sealed benchmark `key` is its key (a path or
    the key's dict): the test splits' labels come from it."""
    rules = RULES if rules is None else rules
    if rules not in RULES_KNOWN:
        raise ValueError(f"rules must be one of {', '.join(map(str, RULES_KNOWN))}, not {rules!r}")
    if isinstance(submission, pd.DataFrame):
        table = check_columns(submission.copy(), name)
    else:
        name = str(submission)
        table = read_submission(submission)
    has_diagnosis = "diagnosis" in table.columns
    if key is not None and not isinstance(key, dict):
        from kelvora import _seal

        key = _seal.read_key(key)
    splits = scored_sets(folder, key) if rules >= 2 else SCORED_SETS
    if rules == 1 and has_diagnosis and table["diagnosis2"].any():
        row = int(np.flatnonzero(table["diagnosis2"].to_numpy())[0])
        raise SubmissionError(f"{name} row {row + 2}: rules 1 take one fault id per sample; "
                              "score a diagnosis of several faults under rules 2")
    truths = _truths(folder, key, splits)
    aligned = {split: align(table, truths[split][0], split, name) for split in splits}

    validation, batches = truths["validation"]
    normal_batches = set(batches.loc[batches["fault_id"] == 0, "index"])
    in_normal = validation["batch"].isin(normal_batches).to_numpy()
    normal_scores = aligned["validation"]["score"].to_numpy(dtype=float)[in_normal]
    threshold = threshold_at(normal_scores)
    result = {
        "rules": rules,
        "recipe": recipe_of(folder),
        "threshold": threshold,
        "target_false_alarm_rate": TARGET_FALSE_ALARM_RATE,
        "validation_false_alarm_rate": float((normal_scores > threshold).mean()),
    }
    warning = tie_warning(normal_scores, threshold)
    persistence = None
    if rules >= 2:
        result["false_alarm_rate_reached"] = {}
        persistence = persistence_length(normal_scores > threshold,
                                         validation["batch"].to_numpy()[in_normal])
        result["persistence"] = persistence
        result["warnings"] = [warning] if warning else []
    result["sets"] = {}
    for split in (s for s in splits if s != "validation"):
        truth, batches = truths[split]
        view = _SetView.of(truth, batches, aligned[split], threshold)
        normal = view.roles == 0
        normal_far = float(view.alarm[normal].mean()) if normal.any() else None
        entry = {
            "normal_batches": int((batches["fault_id"] == 0).sum()),
            "false_alarm_rate": normal_far,
        }
        if rules >= 2:
            entry["false_alarm_rate_ci"] = bootstrap_interval(
                *_per_batch(view.alarm, normal, view.batch))
            flagged = _batch_false_alarms(view, persistence)
            entry["batch_false_alarm_rate"] = float(flagged.mean()) if flagged.size else None
            entry["batch_false_alarm_rate_ci"] = bootstrap_interval(flagged,
                                                                    np.ones(flagged.size))
            result["false_alarm_rate_reached"][split] = {
                "rate": normal_far, "ci": entry["false_alarm_rate_ci"]}
        entry["kinds"] = {}
        for kind_id, kind, group in _kind_groups(batches):
            every = set(group["index"])
            detectable = set(group.loc[group["detectable"], "index"])
            metrics = _kind_metrics(view, every, normal_far, rules, persistence)
            metrics["id"] = int(kind_id)
            metrics["detectable_batches"] = len(detectable)
            metrics["detectable"] = _kind_metrics(view, detectable, normal_far, rules,
                                                  persistence)
            entry["kinds"][kind] = metrics
        if has_diagnosis:
            rows = aligned[split]
            predicted = rows[["diagnosis", "diagnosis2"]].to_numpy()
            actual = truth[["fault", "fault2"]].to_numpy() if "fault2" in truth \
                else truth["fault"].to_numpy()
            entry["diagnosis"] = _diagnosis(_as_pairs(predicted) if rules >= 2 else
                                            predicted[:, 0], _as_pairs(actual), view.roles,
                                            rules)
        result["sets"][split] = entry
    if warning:
        warnings.warn(warning, ScoringWarning, stacklevel=2)
    return result


def _truths(folder, key, splits) -> dict:
    """Every scored split's truth: from the packs, or for the splits a key holds from it."""
    from kelvora import _seal

    return {split: _seal.sealed_truth(folder, split, key)
            if key is not None and split in key["splits"] else read_truth(folder, split)
            for split in splits}


def scored_sets(folder, key=None) -> tuple:
    """The sets a submission covers: validation, test and test-novel, and test-multi where
    the benchmark has it (recipe 3)."""
    multi = os.path.exists(os.path.join(os.fspath(folder), f"{MULTI_SET}.h5"))
    return SCORED_SETS + ((MULTI_SET,) if multi else ())


def _kind_groups(batches: pd.DataFrame):
    """Per fault id of a split, in id order: its kind's name and the batches with a fault of
    that kind, first or second."""
    from kelvora import _core

    names = {int(k["id"]): k["kind"] for k in _core.fault_catalogue}
    ids = sorted((set(batches["fault_id"]) | set(batches["fault2_id"])) - {0})
    for kind_id in ids:
        group = batches[(batches["fault_id"] == kind_id) | (batches["fault2_id"] == kind_id)]
        yield kind_id, names[int(kind_id)], group


def _as_pairs(ids: np.ndarray) -> np.ndarray:
    """Ids per sample as sets of two, the smaller first (0 for none), a single id as (id, 0)."""
    pairs = _pairs(ids)
    low, high = np.minimum(pairs[:, 0], pairs[:, 1]), np.maximum(pairs[:, 0], pairs[:, 1])
    return np.column_stack([np.where(low == 0, high, low), np.where(low == 0, 0, high)])


def recipe_of(folder) -> int | None:
    """The benchmark's recipe version as its validation pack records it (None: not recorded)."""
    import h5py

    path = os.path.join(os.fspath(folder), "validation.h5")
    try:
        with h5py.File(path, "r") as pack:
            value = pack.attrs.get("recipe_version")
    except OSError:
        return None
    return None if value is None else int(value)


# ----------------------------------------------------------------------------- printing
def table_text(result: dict) -> str:
    """The scores as a plain table, one row per set and fault kind."""
    if result.get("rules", 1) >= 2:
        return _table_text_2(result)
    header = (f"{'set':<11}{'kind':<21}{'batches':>8}{'detect':>8}{'FAR':>7}{'mean h':>8}"
              f"{'median h':>9}{'missed':>7}{'AUC':>7}{'det.only':>9}")
    lines = [f"threshold {result['threshold']:.6g} (validation false alarms "
             f"{result['validation_false_alarm_rate']:.4f})", header]
    for split, entry in result["sets"].items():
        lines.append(f"{split:<11}{'normal':<21}{entry['normal_batches']:>8}{'':>8}"
                     f"{_number(entry['false_alarm_rate'], 3):>7}")
        for kind, m in entry["kinds"].items():
            detectable = m["detectable"]["detection_rate"] if m["detectable"] else None
            lines.append(
                f"{split:<11}{kind:<21}{m['batches']:>8}{_number(m['detection_rate'], 3):>8}"
                f"{_number(m['false_alarm_rate'], 3):>7}{_number(m['mean_delay_h'], 1):>8}"
                f"{_number(m['median_delay_h'], 1):>9}{m['missed']:>7}{_number(m['auc'], 3):>7}"
                f"{_number(detectable, 3):>9}")
        if "diagnosis" in entry:
            lines.append(f"{split:<11}diagnosis accuracy {_number(entry['diagnosis']['accuracy'], 3)}")
    return "\n".join(lines)


def _table_text_2(result: dict) -> str:
    """Rules 2: sample and batch detection rates with their intervals, the persistent
    detection's median delay, the time-matched AUC; per set the false-alarm rates reached."""
    header = (f"{'set':<11}{'kind':<21}{'batches':>8}{'detect [95 %]':>25}"
              f"{'batches found [95 %]':>23}{'median TTD h':>13}{'AUC':>7}")
    lines = [f"rules {result['rules']}, recipe {result['recipe']}: threshold "
             f"{result['threshold']:.6g} (validation false alarms "
             f"{result['validation_false_alarm_rate']:.4f}, target "
             f"{result['target_false_alarm_rate']:g}); persistence {result['persistence']} "
             "samples", header]
    for split, entry in result["sets"].items():
        lines.append(
            f"{split:<11}{'normal':<21}{entry['normal_batches']:>8}"
            f"{'FAR ' + _rate(entry['false_alarm_rate'], entry['false_alarm_rate_ci']):>25}"
            f"{_rate(entry['batch_false_alarm_rate'], entry['batch_false_alarm_rate_ci']):>23}")
        for kind, m in entry["kinds"].items():
            lines.append(
                f"{split:<11}{kind:<21}{m['batches']:>8}"
                f"{_rate(m['detection_rate'], m['detection_rate_ci']):>25}"
                f"{_rate(m['batch_detection_rate'], m['batch_detection_rate_ci']):>23}"
                f"{_number(m['ttd']['median_h'], 1):>13}{_number(m['auc'], 3):>7}")
        if "diagnosis" in entry:
            d = entry["diagnosis"]
            lines.append(f"{split:<11}diagnosis: accuracy {_number(d['accuracy'], 3)}, balanced "
                         f"accuracy {_number(d['balanced_accuracy'], 3)}, macro-F1 "
                         f"{_number(d['macro_f1'], 3)}")
    return "\n".join(lines)


def _rate(value, interval) -> str:
    if value is None:
        return "–"
    if interval is None:
        return f"{value:.3f}"
    return f"{value:.3f} [{interval[0]:.2f}, {interval[1]:.2f}]"


def _number(value, digits: int) -> str:
    return "–" if value is None else f"{value:.{digits}f}"


def main(request: dict) -> int:
    try:
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always", ScoringWarning)
            result = score(request["folder"], request["submission"], rules=request.get("rules"),
                           key=request.get("key"))
    except SubmissionError as error:
        print(f"kelvora benchmark score: {error}", file=sys.stderr)
        return 2
    for warning in caught:
        print(f"kelvora benchmark score: warning: {warning.message}", file=sys.stderr)
    print(table_text(result))
    output = request.get("output")
    if output:
        from kelvora.benchmark import _write_text, _write_whole

        _write_whole(output, lambda path: _write_text(path, json.dumps(result, indent=2) + "\n"))
    return 0
