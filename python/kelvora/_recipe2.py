"""Recipe 2 of the benchmark: four splits from separate seeds, several targets per fault
kind, spread onsets, magnitudes from near the detection limit to large, faults that end
inside the batch, a novel test set, and the detectability of every fault against its twin.

The plan of a split is a pure function of (benchmark seed, split, scale); its batches run
with the split's own campaign seed, so batch K of split `test` is
`kelvora run --seed <split seed> --batch K` with the batch's fault, and without it its
normal twin.
"""

from __future__ import annotations

import math
from dataclasses import dataclass

import numpy as np

from kelvora import _core

RECIPE = 2

# The splits, in the order their seeds are derived: the seed of split i is
# batch_seed(S, i) for the benchmark seed S (SplitMix64, campaign/seeds.h).
SPLITS = ("train", "validation", "test", "test-novel")
# Recipe 3 adds a split of batches with two faults at once; its seed is the fifth.
SPLITS_3 = SPLITS + ("test-multi",)

BATCH_HOURS = 400.0
# Onsets (h) of the faults of train, validation and test, uniform; test-novel draws the
# stuck kinds' onsets outside this range.
ONSET = (50.0, 350.0)
NOVEL_ONSETS = ((10.0, 50.0), (350.0, 385.0))
# A share of the faults ends inside the batch after a duration uniform in DURATION (h);
# the rest last to the end of the batch. Stuck kinds in test-novel last NOVEL_DURATION.
ENDING_SHARE = 0.3
DURATION = (20.0, 100.0)
NOVEL_DURATION = (5.0, 20.0)
# Novel magnitudes lie below the low end (down to a third of it) or above the high end (up to
# NOVEL_ABOVE times it), each side half of the time; a fraction stays below NOVEL_FRACTION_CAP.
NOVEL_BELOW = 1.0 / 3.0
NOVEL_ABOVE = 1.5
NOVEL_FRACTION_CAP = 0.95

# Detectability: the largest, over the measured columns, root-mean-square departure of a
# faulty batch from its normal twin over the fault's window, in units of the column's
# measurement noise. A batch is `detectable` at DETECTABLE_AT or more: at least one column
# moves by one noise standard deviation, on average over the window.
DETECTABLE_AT = 1.0


@dataclass(frozen=True)
class Target:
    """One target of a fault kind and the range of its magnitude's size (None: the kind takes
    no magnitude); `signs` are the directions drawn evenly; `fraction`: a lost fraction."""

    name: str
    size: tuple[float, float] | None = None
    signs: tuple[int, ...] = (1,)
    fraction: bool = False


@dataclass(frozen=True)
class KindRecipe:
    """A fault kind: the targets of train, validation and test, and those held out for
    test-novel (empty: the same targets, with novel magnitudes or onsets)."""

    kind: str
    targets: tuple[Target, ...]
    novel_targets: tuple[Target, ...] = ()
    novel: str = "magnitudes outside the training range"


def _both(name, low, high):
    return Target(name, (low, high), (-1, 1))


def _up(name, low, high):
    return Target(name, (low, high), (1,))


def _lost(name, low, high):
    return Target(name, (low, high), (1,), fraction=True)


# Magnitudes in the catalogue's unit of each kind (`kelvora faults`), sizes drawn
# log-uniformly between the bounds so small and large faults are equally common.
KINDS = (
    KindRecipe("input-step", (
        _both("aeration", 1.0, 10.0), _both("agitator_power", 1.0, 10.0),
        _both("feed_rate", 2.0, 30.0), _both("feed_temperature", 0.05, 0.5),
        _both("temperature_setpoint", 0.02, 0.3), _both("ph_setpoint", 0.3, 3.0))),
    KindRecipe("input-ramp", (
        _both("aeration", 0.3, 3.0), _both("agitator_power", 1.0, 10.0),
        _both("feed_rate", 0.003, 0.03), _both("feed_temperature", 0.3, 3.0),
        _both("temperature_setpoint", 0.2, 2.0), _both("ph_setpoint", 0.03, 0.3))),
    KindRecipe("sensor-bias", (
        _both("co2", 0.05, 0.5), _both("temperature", 0.01, 0.2), _both("ph", 0.002, 0.05),
        _both("dissolved_oxygen", 0.2, 3.0), _both("biomass", 0.05, 1.0)),
        novel_targets=(_both("volume", 0.5, 5.0), _both("penicillin", 0.01, 0.2)),
        novel="targets held out: volume, penicillin"),
    KindRecipe("sensor-drift", (
        _both("co2", 0.001, 0.01), _both("temperature", 0.0005, 0.01),
        _both("ph", 0.0001, 0.002), _both("dissolved_oxygen", 0.01, 0.1),
        _both("biomass", 0.002, 0.03)),
        novel_targets=(_both("volume", 0.01, 0.1), _both("penicillin", 0.0003, 0.003)),
        novel="targets held out: volume, penicillin"),
    KindRecipe("sensor-stuck", (
        Target("co2"), Target("temperature"), Target("ph"), Target("dissolved_oxygen"),
        Target("biomass")),
        novel_targets=(Target("volume"), Target("penicillin")),
        novel="targets held out (volume, penicillin); onsets before 50 h or after 350 h, "
              "durations of 5 to 20 h"),
    KindRecipe("sensor-noise", (
        _up("co2", 0.02, 0.3), _up("temperature", 0.005, 0.1), _up("ph", 0.001, 0.02),
        _up("dissolved_oxygen", 0.1, 2.0), _up("biomass", 0.02, 0.5)),
        novel_targets=(_up("volume", 0.2, 3.0), _up("penicillin", 0.005, 0.05)),
        novel="targets held out: volume, penicillin"),
    KindRecipe("feed-pump-stuck", (Target("feed_rate"),),
               novel="onsets before 50 h or after 350 h, durations of 5 to 20 h"),
    KindRecipe("feed-pump-loss", (_lost("feed_rate", 0.03, 0.5),)),
    KindRecipe("cooling-valve-stuck", (Target("cold_water_flow"),),
               novel="onsets before 50 h or after 350 h, durations of 5 to 20 h"),
    KindRecipe("cooling-valve-loss", (_lost("cold_water_flow", 0.1, 0.8),)),
    KindRecipe("aeration-loss", (_lost("aeration", 0.03, 0.4),)),
    KindRecipe("agitation-loss", (_lost("agitator_power", 0.03, 0.4),)),
    KindRecipe("kinetic-step", (
        _both("mux", 3.0, 30.0), _both("mup", 3.0, 30.0), _both("kx", 5.0, 50.0),
        _both("kp", 5.0, 50.0)),
        novel_targets=(_both("ki", 5.0, 50.0), _both("mc", 5.0, 50.0)),
        novel="targets held out: ki, mc"),
)
STUCK_KINDS = ("sensor-stuck", "feed-pump-stuck", "cooling-valve-stuck")


@dataclass(frozen=True)
class Scale:
    """Batches per split: normal ones and faulty ones per kind."""

    name: str
    normal: dict
    per_kind: dict


SCALES = {
    # Minutes on a laptop.
    "small": Scale("small", {"train": 40, "validation": 20, "test": 40, "test-novel": 10},
                   {"train": 5, "validation": 3, "test": 20, "test-novel": 10}),
    "standard": Scale("standard",
                      {"train": 200, "validation": 100, "test": 200, "test-novel": 50},
                      {"train": 50, "validation": 20, "test": 200, "test-novel": 50}),
    # The size the field knows: 500 runs per fault kind in train and in test.
    "large": Scale("large", {"train": 500, "validation": 200, "test": 500, "test-novel": 100},
                   {"train": 500, "validation": 50, "test": 500, "test-novel": 100}),
}


# Recipe 3's test-multi split per scale: normal batches, and batches per kind of their first
# fault (each with a second fault of another kind on another target, overlapping it).
MULTI = {"small": (20, 4), "standard": (100, 40), "large": (200, 100)}
# The second fault starts inside the first's window, at most SECOND_WITHIN h after its onset
# and at least SECOND_BEFORE_END h before its end, so the two share samples.
SECOND_WITHIN = 50.0
SECOND_BEFORE_END = 1.0


@dataclass(frozen=True)
class PlannedBatch:
    """Batch `index` of a split and its fault (None when normal; a list of two in
    test-multi)."""

    index: int
    split: str
    fault: dict | list | None = None

    @property
    def faults(self) -> list:
        """The batch's faults as a configuration's `faults` lists them."""
        if self.fault is None:
            return []
        return list(self.fault) if isinstance(self.fault, list) else [self.fault]


class UniformStream:
    """Uniform numbers in [0, 1) from PCG64 raw words (53 top bits times 2^-53), seeded
    through numpy's SeedSequence with (seed, version, *more).

    NumPy keeps its bit generators' streams fixed across versions, but not the
    transformations of Generator methods; reading raw words keeps the draws fixed."""

    def __init__(self, seed: int, version: int, *more: int):
        words = [int(seed), int(version)] + [int(w) for w in more]
        self._bits = np.random.PCG64(np.random.SeedSequence(words))

    def uniform(self) -> float:
        return (int(self._bits.random_raw()) >> 11) * 2.0**-53

    def between(self, low: float, high: float) -> float:
        return low + (high - low) * self.uniform()

    def log_between(self, low: float, high: float) -> float:
        return math.exp(self.between(math.log(low), math.log(high)))

    def choice(self, items):
        return items[min(int(self.uniform() * len(items)), len(items) - 1)]

    def permutation(self, n: int) -> list[int]:
        """Fisher–Yates with this stream's draws."""
        order = list(range(n))
        for i in range(n - 1, 0, -1):
            j = min(int(self.uniform() * (i + 1)), i)
            order[i], order[j] = order[j], order[i]
        return order


def splits_of(recipe: int) -> tuple[str, ...]:
    """The splits a recipe writes, in the order of their seeds."""
    return SPLITS if recipe == 2 else SPLITS_3


def split_seed(seed: int, split: str) -> int:
    return int(_core.batch_seed(seed, SPLITS_3.index(split)))


def multi_counts(scale: Scale) -> tuple[int, int]:
    """Normal batches and batches per first kind of test-multi at `scale`."""
    if "test-multi" in scale.normal:
        return scale.normal["test-multi"], scale.per_kind["test-multi"]
    return MULTI[scale.name]


def plan_split(seed: int, scale: Scale, split: str, kinds=KINDS) -> list[PlannedBatch]:
    """The batches of one split in index order: normal and faulty ones shuffled together, so
    an index says nothing of its batch's fault."""
    if split == "test-multi":
        return plan_multi(seed, scale, kinds)
    draws = UniformStream(seed, RECIPE, SPLITS_3.index(split))
    faults = [None] * scale.normal[split]
    for kind in kinds:
        faults += [_draw_fault(kind, split, draws) for _ in range(scale.per_kind[split])]
    order = draws.permutation(len(faults))
    return [PlannedBatch(k, split, faults[order[k]]) for k in range(len(faults))]


def plan_multi(seed: int, scale: Scale, kinds=KINDS) -> list[PlannedBatch]:
    """Recipe 3's test-multi: normal batches, and for every kind batches whose fault of that
    kind (drawn as in test) overlaps a second fault of another kind on another target."""
    draws = UniformStream(seed, RECIPE, SPLITS_3.index("test-multi"))
    normal, per_kind = multi_counts(scale)
    faults = [None] * normal
    for kind in kinds:
        for _ in range(per_kind):
            first = _draw_fault(kind, "test", draws)
            faults.append([first, _draw_second(kind, first, draws, kinds)])
    order = draws.permutation(len(faults))
    return [PlannedBatch(k, "test-multi", faults[order[k]]) for k in range(len(faults))]


def _draw_second(first_kind: KindRecipe, first: dict, draws: UniformStream, kinds) -> dict:
    """A fault of another kind on another target, starting inside `first`'s window."""
    others = [k for k in kinds if k.kind != first_kind.kind
              and any(t.name != first["target"] for t in k.targets)]
    kind = draws.choice(others)
    target = draws.choice([t for t in kind.targets if t.name != first["target"]])
    first_end = first.get("end", BATCH_HOURS)
    start = draws.between(first["start"], min(first["start"] + SECOND_WITHIN,
                                              first_end - SECOND_BEFORE_END))
    fault = {"kind": kind.kind, "target": target.name, "start": start}
    if draws.uniform() < ENDING_SHARE:
        end = start + draws.between(*DURATION)
        if end < BATCH_HOURS:
            fault["end"] = end
    if target.size is not None:
        fault["magnitude"] = _draw_magnitude(target, False, draws)
    return fault


def _draw_fault(kind: KindRecipe, split: str, draws: UniformStream) -> dict:
    novel = split == "test-novel"
    targets = kind.novel_targets if novel and kind.novel_targets else kind.targets
    target = draws.choice(targets)
    stuck_novel = novel and kind.kind in STUCK_KINDS
    if stuck_novel:
        start = draws.between(*draws.choice(NOVEL_ONSETS))
        end = start + draws.between(*NOVEL_DURATION)
    else:
        start = draws.between(*ONSET)
        ends = draws.uniform() < ENDING_SHARE
        duration = draws.between(*DURATION)
        end = start + duration if ends else None
    fault = {"kind": kind.kind, "target": target.name, "start": start}
    if end is not None and end < BATCH_HOURS:
        fault["end"] = end
    if target.size is not None:
        novel_size = novel and not kind.novel_targets
        fault["magnitude"] = _draw_magnitude(target, novel_size, draws)
    return fault


def _draw_magnitude(target: Target, novel: bool, draws: UniformStream) -> float:
    low, high = target.size
    if novel:
        if draws.uniform() < 0.5:
            low, high = low * NOVEL_BELOW, low
        else:
            low, high = high, high * NOVEL_ABOVE
            if target.fraction:
                high = min(high, NOVEL_FRACTION_CAP)
    size = draws.log_between(low, high)
    return draws.choice(target.signs) * size


# ------------------------------------------------------------------------ detectability
def noise_scale(values: np.ndarray) -> float:
    """A column's measurement noise estimated from a normal batch: the standard deviation of
    the differences of consecutive readings over √2 (white noise of standard deviation σ
    gives differences of standard deviation σ√2; a smooth trajectory adds little). Offline
    assays (NaN between results) use the readings they have."""
    readings = values[~np.isnan(values)]
    if readings.size < 3:
        return math.nan
    sigma = float(np.std(np.diff(readings))) / math.sqrt(2.0)
    # A column that never moves (a flow the loops never open): any change of it shows.
    return max(sigma, 1e-9 * max(float(np.max(np.abs(readings))), 1e-300))


def detectability(faulty: np.ndarray, twin: np.ndarray, columns) -> float:
    """How far a faulty batch's measured columns depart from its normal twin's over the fault
    window (the samples its `fault` column labels), in units of each column's noise: the
    largest root-mean-square departure over the columns. 0 when the fault changes nothing."""
    columns = list(columns)
    label = columns.index("fault")
    rows = min(len(faulty), len(twin))
    window = np.flatnonzero(faulty[:rows, label] != 0)
    if window.size == 0:
        return 0.0
    largest = 0.0
    for c, name in enumerate(columns):
        if name in ("time", "fault", "fault2") or name.endswith(_core.TRUE_SUFFIX):
            continue
        sigma = noise_scale(twin[:rows, c])
        departure = faulty[window, c] - twin[window, c]
        both = ~np.isnan(departure)
        if not both.any() or not math.isfinite(sigma):
            continue
        rms = math.sqrt(float(np.mean((departure[both] / sigma) ** 2)))
        largest = max(largest, rms)
    return largest


def describe(recipe: int = RECIPE) -> dict:
    """The recipe as the manifest records it (recipe 3 adds test-multi's plan)."""
    described = _describe()
    if recipe >= 3:
        described["multi"] = {
            "scales": {name: {"normal": n, "per_first_kind": k} for name, (n, k) in MULTI.items()},
            "second_fault": "another kind on another target, starting inside the first's "
                            f"window at most {SECOND_WITHIN} h after its onset and "
                            f"{SECOND_BEFORE_END} h before its end",
            "labels": "fault: the first active fault's id; fault2: the second's, 0 when one "
                      "acts or none"}
    return described


def _describe() -> dict:
    return {
        "batch_hours": BATCH_HOURS,
        "onset_h": list(ONSET),
        "ending_share": ENDING_SHARE,
        "duration_h": list(DURATION),
        "novel_onsets_h": [list(r) for r in NOVEL_ONSETS],
        "novel_duration_h": list(NOVEL_DURATION),
        "novel_magnitudes": {"below": NOVEL_BELOW, "above": NOVEL_ABOVE,
                             "fraction_cap": NOVEL_FRACTION_CAP},
        "detectable_at": DETECTABLE_AT,
        "kinds": [
            {
                "kind": k.kind,
                "targets": [_target_json(t) for t in k.targets],
                "novel_targets": [_target_json(t) for t in k.novel_targets],
                "novel": k.novel,
            }
            for k in KINDS
        ],
        "scales": {name: {"normal": s.normal, "per_kind": s.per_kind} for name, s in SCALES.items()},
    }


def _target_json(target: Target) -> dict:
    return {"target": target.name, "size": list(target.size) if target.size else None,
            "signs": list(target.signs)}
