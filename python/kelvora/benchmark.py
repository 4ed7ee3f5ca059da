"""A reproducible fault-detection benchmark with the PCA baseline scored on it.

    kelvora benchmark -o DIR [--seed S] [--scale small|standard] [--jobs J]
    /usr/bin/python3 -m kelvora.benchmark -o DIR [--seed S] [--scale small|standard] [--jobs J]

From one seed and a versioned recipe it simulates a training set of normal batches and a
test set of normal batches plus, for every fault kind of the recipe, batches with that
fault at a random start and magnitude drawn from the recipe's ranges; all batches carry the
recipe's batch-to-batch variation and measurement settings. It writes into DIR:

    train.h5, test.h5     the samples, one row per sample: batch, then the batch-file columns
    benchmark.json        recipe version and settings, seed, scale, program version, the
                          batch indices of each set and the fault table of the test set
    baseline.csv          the PCA baseline's detection and false-alarm table (evaluate)
    chart-*.png           T² and SPE charts of one normal and one batch of each fault kind

Seeds. Every batch is simulated with the campaign seed S and its own batch index: the
training set holds indices 0 … n-1, the test set the indices after it (normal batches
first, then the faulty ones kind by kind), so the two sets never share a batch and each
faulty batch has a normal twin in `kelvora run --seed S --batch K` without its fault. The
fault starts and magnitudes come from a separate stream: PCG64 seeded through numpy's
SeedSequence with (S, recipe version), read as raw 64-bit words (top 53 bits / 2^53), so the
draws do not depend on the numpy version. The same seed, scale and recipe version give the
same files, byte for byte.
"""

from __future__ import annotations

import argparse
import concurrent.futures
import copy
import json
import os
import signal
import sys
import time
from dataclasses import asdict, dataclass, field

import numpy as np
import pandas as pd

from kelvora.monitor import PCAMonitor, evaluate

# Raised whenever the recipe below changes what a seed produces.
RECIPE_VERSION = 1

# Files a benchmark folder holds besides its charts.
DATA_FILES = ("train.h5", "test.h5", "benchmark.json", "baseline.csv")


@dataclass(frozen=True)
class FaultRecipe:
    """One fault kind of the test set: its target and the range its magnitude is drawn
    from, in the catalogue's unit for that kind and target (None for kinds that take no
    magnitude)."""

    kind: str
    target: str
    magnitude: tuple[float, float] | None
    unit: str


@dataclass(frozen=True)
class Recipe:
    """Everything that decides a benchmark's data besides the seed."""

    name: str
    train_batches: int
    normal_test_batches: int
    batches_per_fault: int
    # Fault start (h), drawn uniformly; the fault then lasts to the end of the batch, as a
    # plant fault does until someone finds it.
    start_h: tuple[float, float]
    faults: tuple[FaultRecipe, ...]
    # Configuration applied to every batch, in the shape of kelvora.defaults() (partial).
    config: dict = field(default_factory=dict)
    # The PCA baseline's settings.
    alpha: float = 0.01
    variance: float = 0.9


# Every kind of the fault catalogue, one target each, with magnitude ranges (in the
# catalogue's unit for the kind) that run from faults a monitor should find in most batches
# down to ones it will often miss.
FAULTS = (
    FaultRecipe("input-step", "ph_setpoint", (-3.0, -1.0), "% of the input's value"),
    FaultRecipe("input-ramp", "temperature_setpoint", (-2.0, -0.5), "0.01 K per h"),
    FaultRecipe("sensor-bias", "co2", (0.1, 0.4), "mmole/L"),
    FaultRecipe("sensor-drift", "temperature", (0.002, 0.01), "K per h"),
    FaultRecipe("sensor-stuck", "dissolved_oxygen", None, "none"),
    FaultRecipe("sensor-noise", "ph", (0.005, 0.02), "pH (standard deviation)"),
    FaultRecipe("feed-pump-stuck", "feed_rate", None, "none"),
    FaultRecipe("feed-pump-loss", "feed_rate", (0.1, 0.5), "fraction of the flow lost"),
    FaultRecipe("cooling-valve-stuck", "cold_water_flow", None, "none"),
    FaultRecipe("cooling-valve-loss", "cold_water_flow", (0.3, 0.8), "fraction lost"),
    FaultRecipe("aeration-loss", "aeration", (0.1, 0.4), "fraction lost"),
    FaultRecipe("agitation-loss", "agitator_power", (0.1, 0.4), "fraction lost"),
    FaultRecipe("kinetic-step", "mux", (-30.0, -10.0), "% of the parameter's value"),
)


def _relative_normal(sd: float) -> dict:
    """A normal offset with standard deviation `sd` times the configured value."""
    return {"normal": [0.0, sd], "relative": True}


# Normal batches differ the way real ones do: the inoculum, the medium, the fill and the
# utilities scatter from batch to batch, and so does the culture's own growth and
# production. Instruments add noise; biomass, penicillin and substrate come from the
# laboratory every four hours, one hour after sampling.
BASE_CONFIG: dict = {
    "variation": {
        "initial": {
            "substrate": _relative_normal(0.03),
            "biomass": {**_relative_normal(0.1), "clip": [0.05, 0.2]},
            "volume": _relative_normal(0.02),
            "temperature": {"normal": [0.0, 0.1]},
        },
        "inputs": {
            "aeration": _relative_normal(0.02),
            "agitator_power": _relative_normal(0.02),
            "feed_rate": _relative_normal(0.05),
            "feed_temperature": {"normal": [0.0, 0.3]},
        },
        "kinetics": {"mux": _relative_normal(0.03), "mup": _relative_normal(0.03)},
    },
    "measurements": {
        "sd": {"temperature": 0.01, "ph": 0.002, "cold_water_flow": 0.5},
        "assays": {
            "biomass": {"interval": 4.0, "delay": 1.0, "sd": 0.1},
            "penicillin": {"interval": 4.0, "delay": 1.0, "sd": 0.01},
            "substrate": {"interval": 4.0, "delay": 1.0, "sd": 0.005},
        },
    },
}

RECIPES = {
    # Minutes on a laptop: enough batches for a stable PCA model and a first table.
    "small": Recipe(
        name="small",
        train_batches=60,
        normal_test_batches=30,
        batches_per_fault=5,
        start_h=(100.0, 300.0),
        faults=FAULTS,
        config=BASE_CONFIG,
    ),
    # The published size: normal trajectories from hundreds of batches and rates per fault
    # kind worth comparing methods on.
    "standard": Recipe(
        name="standard",
        train_batches=200,
        normal_test_batches=100,
        batches_per_fault=30,
        start_h=(100.0, 300.0),
        faults=FAULTS,
        config=BASE_CONFIG,
    ),
}


# ------------------------------------------------------------------------------- the plan
@dataclass(frozen=True)
class PlannedBatch:
    """One batch of the benchmark: its index, its set and its fault (None when normal)."""

    index: int
    set: str
    fault: dict | None = None


def plan(recipe: Recipe, seed: int) -> list[PlannedBatch]:
    """The batches of a benchmark in index order, faults drawn from the recipe's ranges."""
    batches = [PlannedBatch(k, "train") for k in range(recipe.train_batches)]
    first_test = recipe.train_batches
    batches += [
        PlannedBatch(first_test + k, "test") for k in range(recipe.normal_test_batches)
    ]
    draws = UniformStream(seed, RECIPE_VERSION)
    index = first_test + recipe.normal_test_batches
    for fault in recipe.faults:
        for _ in range(recipe.batches_per_fault):
            entry = {
                "kind": fault.kind,
                "target": fault.target,
                "start": draws.between(*recipe.start_h),
            }
            if fault.magnitude is not None:
                entry["magnitude"] = draws.between(*fault.magnitude)
            batches.append(PlannedBatch(index, "test", entry))
            index += 1
    return batches


class UniformStream:
    """Uniform numbers in [0, 1) from PCG64 raw words: 53 top bits times 2^-53.

    NumPy keeps its bit generators' streams fixed across versions, but not the
    transformations of Generator methods; reading raw words keeps the draws fixed.
    """

    def __init__(self, seed: int, version: int):
        sequence = np.random.SeedSequence([int(seed), int(version)])
        self._bits = np.random.PCG64(sequence)

    def uniform(self) -> float:
        word = int(self._bits.random_raw())
        return (word >> 11) * 2.0**-53

    def between(self, low: float, high: float) -> float:
        return low + (high - low) * self.uniform()


# --------------------------------------------------------------------------- simulation
def batch_config(recipe: Recipe, batch: PlannedBatch) -> dict:
    """The configuration of one batch: the recipe's, plus the batch's fault if any."""
    config = copy.deepcopy(recipe.config)
    if batch.fault is not None:
        config["faults"] = [dict(batch.fault)]
    return config


def simulate_all(recipe, batches, seed, jobs, simulate, progress=False) -> list[pd.DataFrame]:
    """Runs every planned batch on a pool of threads; tables come back in plan order.

    The simulator releases the interpreter lock while a batch runs, so threads give real
    parallelism; the numbers of a batch depend only on its seed and index.
    """
    def run(batch):
        try:
            table = simulate(batch_config(recipe, batch), seed=seed, batch=batch.index)
        except Exception as error:
            raise RuntimeError(f"batch {batch.index} ({_named(batch)}) failed: {error}") from error
        table = table.copy()
        table.insert(0, "batch", np.int64(batch.index))
        return table

    with concurrent.futures.ThreadPoolExecutor(max_workers=jobs) as pool:
        futures = [pool.submit(run, b) for b in batches]
        waiting = concurrent.futures.as_completed(futures)
        if progress:
            from tqdm import tqdm

            waiting = tqdm(waiting, total=len(futures), unit="batch", file=sys.stderr)
        try:
            for done in waiting:
                done.result()
        except BaseException:
            # The first failure (or an interrupt) stops the build: batches not started yet
            # are dropped rather than run for nothing.
            for future in futures:
                future.cancel()
            raise
    return [f.result() for f in futures]


def _named(batch: PlannedBatch) -> str:
    if batch.fault is None:
        return f"normal, {batch.set} set"
    return f"{batch.fault['kind']} on {batch.fault['target']}, test set"


# ------------------------------------------------------------------------------- files
def write_pack(path: str, table: pd.DataFrame, attributes: dict) -> None:
    """Writes a table as a pack: dataset /samples (float64, columns `batch` then the rest,
    names in its `columns` attribute) and the given root attributes. The file carries no
    time stamps, so the same table gives the same bytes; `kelvora.load` reads it."""
    import h5py

    with h5py.File(path, "w", libver="earliest", track_order=False) as pack:
        values = table.to_numpy(dtype=np.float64)
        samples = pack.create_dataset("samples", data=values, track_times=False)
        samples.attrs["columns"] = np.array(list(table.columns), dtype=h5py.string_dtype())
        for key, value in attributes.items():
            pack.attrs[key] = value


def _write_text(path: str, text: str) -> None:
    with open(path, "w", encoding="utf-8", newline="\n") as stream:
        stream.write(text)


def _write_all(out_dir: str, writers: dict) -> None:
    """Writes every file of `writers` (name -> function writing to a given path) into
    `out_dir`, each whole under its name. If one fails, or the build is stopped, the files
    already written are removed again: a benchmark folder is complete or empty."""
    written = []
    try:
        for name, write in writers.items():
            path = os.path.join(out_dir, name)
            _write_whole(path, write)
            written.append(path)
    except BaseException:
        for path in written:
            os.remove(path)
        raise


def _write_whole(path: str, write) -> None:
    """Calls write(temporary) for a temporary file beside `path`, then renames it to
    `path`; on failure the temporary file is removed and `path` is left as it was.

    The temporary file is created like any new file (permissions from the umask), so the
    file that appears has the permissions the user expects."""
    folder = os.path.dirname(os.path.abspath(path))
    temporary = os.path.join(folder, f".{os.path.basename(path)}.{os.getpid()}.part")
    descriptor = os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o666)
    os.close(descriptor)
    try:
        write(temporary)
        with open(temporary, "rb+") as stream:
            os.fsync(stream.fileno())
        os.replace(temporary, path)
    except BaseException:
        if os.path.exists(temporary):
            os.remove(temporary)
        raise


# --------------------------------------------------------------------------------- build
def build(
    out_dir,
    seed: int = 0,
    scale: str = "small",
    jobs: int | None = None,
    recipe: Recipe | None = None,
    simulate=None,
    progress: bool = False,
) -> pd.DataFrame:
    """Builds the benchmark into `out_dir` and returns the baseline table.

    `recipe` replaces the recipe of `scale` (a smaller one for tests); `simulate` replaces
    kelvora.simulate. Refuses a folder that already holds benchmark files.
    """
    recipe = recipe if recipe is not None else _recipe(scale)
    seed = _check_seed(seed)
    jobs = _check_jobs(jobs)
    out_dir = os.fspath(out_dir)
    _prepare_folder(out_dir)
    if simulate is None:
        import kelvora

        simulate = kelvora.simulate
    batches = plan(recipe, seed)
    tables = simulate_all(recipe, batches, seed, jobs, simulate, progress)
    train = _stack([t for b, t in zip(batches, tables) if b.set == "train"])
    test = _stack([t for b, t in zip(batches, tables) if b.set == "test"])
    fault_table = _fault_table(batches, tables)
    monitor = PCAMonitor(alpha=recipe.alpha, variance=recipe.variance).fit(train)
    scores = monitor.score(test)
    baseline = baseline_table(scores, fault_table)

    description = _description(recipe, seed, batches, fault_table)
    attributes = {"recipe_version": RECIPE_VERSION, "seed": seed, "scale": recipe.name}
    writers = {
        "train.h5": lambda path: write_pack(path, train, {**attributes, "set": "train"}),
        "test.h5": lambda path: write_pack(path, test, {**attributes, "set": "test"}),
        "benchmark.json": lambda path: _write_text(path, json.dumps(description, indent=2) + "\n"),
        "baseline.csv": lambda path: _write_text(path, baseline.to_csv(index=False)),
    }
    for name, batch in _chart_batches(test, fault_table).items():
        writers[f"chart-{name}.png"] = lambda path, b=batch: monitor.plot(scores, b, path)
    _write_all(out_dir, writers)
    return baseline


def baseline_table(scores: pd.DataFrame, fault_table: list[dict]) -> pd.DataFrame:
    """The evaluate table of the baseline's scores, with each fault id's kind and target."""
    table = evaluate(scores)
    kinds = _kinds_by_id(fault_table)
    table.insert(1, "kind", [kinds.get(f, ("normal", ""))[0] for f in table["fault"]])
    table.insert(2, "target", [kinds.get(f, ("normal", ""))[1] for f in table["fault"]])
    return table


def _chart_batches(test: pd.DataFrame, fault_table: list[dict]) -> dict:
    """The first normal test batch and the first batch of each fault kind."""
    charts = {}
    faulty = {f["batch"] for f in fault_table}
    normal = [b for b in test["batch"].unique() if b not in faulty]
    if normal:
        charts["normal"] = normal[0]
    for fault in fault_table:
        charts.setdefault(fault["kind"], fault["batch"])
    return charts


def _stack(tables: list[pd.DataFrame]) -> pd.DataFrame:
    return pd.concat(tables, ignore_index=True) if tables else pd.DataFrame()


def _fault_table(batches, tables) -> list[dict]:
    """The faults of the test set with the label id each one carries in its batch."""
    rows = []
    for batch, table in zip(batches, tables):
        if batch.fault is None:
            continue
        labels = table["fault"].to_numpy()
        ids = sorted({int(v) for v in labels[labels != 0]})
        rows.append(
            {
                "batch": batch.index,
                **batch.fault,
                "magnitude": batch.fault.get("magnitude"),  # null for kinds without one
                "id": ids[0] if ids else None,
                "labelled_samples": int(np.count_nonzero(labels)),
            }
        )
    return rows


def _kinds_by_id(fault_table) -> dict:
    return {f["id"]: (f["kind"], f["target"]) for f in fault_table if f["id"] is not None}


def _description(recipe, seed, batches, fault_table) -> dict:
    return {
        "recipe_version": RECIPE_VERSION,
        "seed": seed,
        "scale": recipe.name,
        "program_version": _program_version(),
        "recipe": _recipe_description(recipe),
        "train_batches": [b.index for b in batches if b.set == "train"],
        "test_batches": [b.index for b in batches if b.set == "test"],
        "faults": fault_table,
    }


def _recipe_description(recipe: Recipe) -> dict:
    described = asdict(recipe)
    described["faults"] = [asdict(f) for f in recipe.faults]
    described["fault_duration"] = "to the end of the batch"
    return described


def _program_version() -> str:
    try:
        import kelvora

        return str(getattr(kelvora, "__version__"))
    except (ImportError, AttributeError):
        return "unknown"


# ------------------------------------------------------------------------------ checking
def _recipe(scale: str) -> Recipe:
    if scale not in RECIPES:
        raise ValueError(f"scale must be one of {', '.join(RECIPES)}, not {scale!r}")
    return RECIPES[scale]


def _check_seed(seed) -> int:
    if isinstance(seed, bool) or not isinstance(seed, (int, np.integer)) or not 0 <= seed < 2**64:
        raise ValueError(f"seed must be an integer from 0 to 2^64-1, not {seed!r}")
    return int(seed)


def _check_jobs(jobs) -> int:
    if jobs is None:
        return os.cpu_count() or 1
    if isinstance(jobs, bool) or not isinstance(jobs, (int, np.integer)) or jobs < 1:
        raise ValueError(f"jobs must be a positive integer, not {jobs!r}")
    return int(jobs)


def _prepare_folder(out_dir: str) -> None:
    """Creates the output folder; refuses one that already holds a benchmark's files."""
    if os.path.exists(out_dir) and not os.path.isdir(out_dir):
        raise ValueError(f"'{out_dir}' exists and is not a folder")
    if os.path.isdir(out_dir):
        present = [
            name
            for name in sorted(os.listdir(out_dir))
            if name in DATA_FILES or (name.startswith("chart-") and name.endswith(".png"))
        ]
        if present:
            raise ValueError(
                f"'{out_dir}' already holds benchmark files ({', '.join(present)}); "
                "choose a new folder or remove them"
            )
    os.makedirs(out_dir, exist_ok=True)


# ------------------------------------------------------------------------ command line
def _parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog="kelvora benchmark",
        description=(
            "Build the reproducible fault-detection benchmark: training and test batches "
            "from one seed and a versioned recipe (train.h5, test.h5, benchmark.json), the "
            "PCA baseline's detection table (baseline.csv) and its charts (chart-*.png)."
        ),
    )
    parser.add_argument("-o", "--output", required=True, metavar="DIR",
                        help="folder to write (created; must not hold benchmark files)")
    parser.add_argument("--seed", type=int, default=0, metavar="S",
                        help="campaign seed of every batch and of the fault draws (default 0)")
    parser.add_argument("--scale", choices=sorted(RECIPES), default="small",
                        help="small: minutes on a laptop; standard: the published size")
    parser.add_argument("--jobs", type=int, default=None, metavar="J",
                        help="batches simulated at once (default: all cores)")
    return parser


class _Stopped(Exception):
    """SIGINT or SIGTERM arrived while the benchmark was being built."""

    def __init__(self, signal_number: int):
        super().__init__(f"stopped by {signal.Signals(signal_number).name}; nothing written")
        self.signal_number = signal_number


def _stop(signal_number, frame):
    raise _Stopped(signal_number)


def main(argv=None) -> int:
    """Command-line entry: 0 on success, 2 for a usage error (nothing written), 1 when the
    build failed (nothing written), 128 + the signal's number when stopped by SIGINT or
    SIGTERM (nothing written)."""
    parser = _parser()
    args = parser.parse_args(argv)
    recipe = RECIPES[args.scale]
    existed = os.path.isdir(args.output)
    try:
        _check_seed(args.seed)
        _check_jobs(args.jobs)
        _prepare_folder(args.output)
    except ValueError as error:
        parser.error(str(error))
    began = time.monotonic()
    before = {number: signal.signal(number, _stop) for number in (signal.SIGINT, signal.SIGTERM)}
    try:
        baseline = build(args.output, args.seed, recipe=recipe, jobs=args.jobs,
                         progress=sys.stderr.isatty())
    except (ValueError, RuntimeError, OSError, _Stopped) as error:
        if not existed and not os.listdir(args.output):
            os.rmdir(args.output)  # a failed build leaves no trace of itself
        print(f"kelvora benchmark: {error}", file=sys.stderr)
        return 128 + error.signal_number if isinstance(error, _Stopped) else 1
    finally:
        for number, handler in before.items():
            signal.signal(number, handler)
    seconds = time.monotonic() - began
    print(baseline.to_string(index=False))
    print(f"kelvora benchmark: {args.scale} benchmark of seed {args.seed} in {args.output} "
          f"({seconds:.1f} s)", file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
