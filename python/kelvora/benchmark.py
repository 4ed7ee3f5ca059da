"""The fault-detection benchmark: its data sets from one seed and a versioned recipe, their
manifest and its check, and the scorer of submissions.

    kelvora benchmark --scale small|standard|large -o DIR [--seed S] [--test-seed T]
                      [--recipe 1|2|3] [--jobs J]
    kelvora benchmark verify DIR
    kelvora benchmark score DIR SUBMISSION [-o score.json] [--rules 1|2] [--key KEY]
    kelvora benchmark baseline DIR --method pca|dpca|mpca|forest -o SUBMISSION
    kelvora benchmark seal DIR -o PUBLIC [-k KEY]

The program parses the options (cli/benchmark_command.cpp) and runs `main` here with them.

Recipe 3 (the default) writes five packs from separate seeds (train.h5, validation.h5,
test.h5, test-novel.h5 planned as recipe 2 plans them, and test-multi.h5, whose faulty
batches carry two overlapping faults; kelvora/_recipe2.py has the plan), every pack with the
label columns `fault` and `fault2` and each shutdown's reason, and manifest.json: recipe
version, seeds, scale, program version, the fault tables and every file's size and SHA-256.
Recipe 2 writes the first four packs as it always did. Batches stream into the packs, so a
build's memory does not grow with its scale. `--test-seed T` plans and seeds the test
splits from T; train and validation keep their bytes. `seal` (kelvora/_seal.py) writes the
benchmark without the test splits' answers and a key that holds them.

Recipe 1 (`--recipe 1`) is the first published recipe, kept so its results can be
regenerated: a training set of normal batches and a test set of normal batches plus, for
every fault kind, batches with that fault at a random start and magnitude; it writes
train.h5, test.h5, benchmark.json, baseline.csv (the PCA baseline's table) and chart-*.png.
Its batches are simulated with the campaign seed S and their own index: the training set
holds indices 0 … n-1, the test set the indices after it (normal batches first, then the
faulty ones kind by kind). The fault starts and magnitudes come from PCG64 seeded through
numpy's SeedSequence with (S, 1), read as raw 64-bit words (top 53 bits / 2^53), so the
draws do not depend on the numpy version.

The same seed, test seed, scale and recipe give the same files, byte for byte.
"""

from __future__ import annotations

import concurrent.futures
import copy
import hashlib
import json
import os
import signal
import sys
import time
from collections import deque
from dataclasses import asdict, dataclass, field

import numpy as np
import pandas as pd

from kelvora import _recipe2
from kelvora.monitor import PCAMonitor, evaluate

# The recipe a build uses unless told otherwise; a new version whenever a recipe would change
# what a seed produces.
RECIPE_VERSION = 3
RECIPES_KNOWN = (1, 2, 3)

# Files a benchmark folder holds besides recipe 1's charts.
DATA_FILES = ("train.h5", "test.h5", "validation.h5", "test-novel.h5", "test-multi.h5",
              "benchmark.json", "baseline.csv", "manifest.json")
MANIFEST = "manifest.json"
# The splits whose plan and seeds come from the test seed (--test-seed), and that a sealed
# benchmark ships without labels.
TEST_SPLITS = ("test", "test-novel", "test-multi")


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
    draws = UniformStream(seed, 1)  # recipe 1's fault stream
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


# Recipe 1's fault stream is the recipe-2 stream seeded with (S, 1).
UniformStream = _recipe2.UniformStream


# --------------------------------------------------------------------------- simulation
# Recipe 1 was made before the plant had capacities and interlocks: its batches run under the
# console program's laws, so its published numbers regenerate.
RECIPE_1_PLANT = {"capacities": False, "interlocks": False}


def batch_config(recipe: Recipe, batch: PlannedBatch) -> dict:
    """The configuration of one batch: the recipe's under recipe 1's plant, plus the batch's
    fault if any."""
    config = copy.deepcopy(recipe.config)
    config["plant"] = {**RECIPE_1_PLANT, **config.get("plant", {})}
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
def write_pack(path: str, table: pd.DataFrame, attributes: dict, *, seed: int = 0,
               configuration: dict | None = None, faults: dict | None = None) -> None:
    """Writes a table of stacked batches (`batch`, then the batch columns) as a pack through
    the program's pack writer (campaign/pack.h): /samples, and /batches with each batch's
    seed (batch `b` of a campaign with seed `seed`), status and `faults` (batch -> list of
    the batch's faults); `attributes` become further root attributes. The file carries no
    time stamps, so the same table gives the same bytes; `kelvora.load` reads it."""
    from kelvora import _core

    columns = [c for c in table.columns if c != "batch"]
    writer = _core.PackWriter(
        path, columns, [_core.column_units.get(c, "") for c in columns], _program_version(),
        seed, json.dumps(configuration or {}), attributes, overwrite=True)
    values = table[columns].to_numpy(dtype=np.float64)
    batches = table["batch"].to_numpy()
    starts = np.flatnonzero(np.r_[True, batches[1:] != batches[:-1]]) if len(batches) else []
    ends = list(starts[1:]) + [len(batches)]
    for first, last in zip(starts, ends):
        index = int(batches[first])
        writer.add(index, int(_core.batch_seed(seed, index)), "ok", "", values[first:last],
                   json.dumps((faults or {}).get(index, [])))
    writer.finish()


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
    recipe=None,
    simulate=None,
    progress: bool = False,
    test_seed: int | None = None,
    version: int | None = None,
):
    """Builds the benchmark into `out_dir`. Refuses a folder that already holds benchmark
    files.

    `recipe` is the recipe version (None: RECIPE_VERSION), or a recipe-1 `Recipe` (a smaller
    one for tests), or a `_recipe2.Scale` in place of the scale's own (then `version`, 2 or 3,
    None: RECIPE_VERSION, says which recipe). Recipe 1 returns its baseline table, recipes 2
    and 3 the manifest. `simulate` replaces kelvora.simulate (recipe 1). `test_seed` (recipes
    2 and 3) plans and seeds the test splits from it instead of `seed`; the other splits do
    not change.
    """
    if recipe is None:
        recipe = RECIPE_VERSION
    if isinstance(recipe, Recipe) or recipe == 1:
        if test_seed is not None:
            raise ValueError(_NO_TEST_SEED_IN_RECIPE_1)
        return _build_recipe1(out_dir, seed, scale, jobs,
                              recipe if isinstance(recipe, Recipe) else None, simulate, progress)
    if isinstance(recipe, _recipe2.Scale) or recipe in (2, 3):
        chosen = recipe if isinstance(recipe, _recipe2.Scale) else _scale2(scale)
        number = recipe if recipe in (2, 3) else (version or RECIPE_VERSION)
        return _build_recipe2(out_dir, seed, chosen, jobs, progress, number, test_seed)
    raise ValueError(f"recipe must be one of {', '.join(map(str, RECIPES_KNOWN))}, not {recipe!r}")


_NO_TEST_SEED_IN_RECIPE_1 = ("--test-seed needs recipe 2 or 3: recipe 1 draws its test set "
                             "with its training set")


def _build_recipe1(out_dir, seed, scale, jobs, recipe, simulate, progress) -> pd.DataFrame:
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
    attributes = {"recipe_version": 1, "seed": seed, "scale": recipe.name}
    pack = dict(seed=seed, configuration=batch_config(recipe, PlannedBatch(0, "train")),
                faults=_planned_faults(batches))
    writers = {
        "train.h5": lambda path: write_pack(path, train, {**attributes, "set": "train"}, **pack),
        "test.h5": lambda path: write_pack(path, test, {**attributes, "set": "test"}, **pack),
        "benchmark.json": lambda path: _write_text(path, json.dumps(description, indent=2) + "\n"),
        "baseline.csv": lambda path: _write_text(path, baseline.to_csv(index=False)),
    }
    for name, batch in _chart_batches(test, fault_table).items():
        writers[f"chart-{name}.png"] = lambda path, b=batch: monitor.plot(scores, b, path)
    manifest = {"recipe_version": 1, "seed": seed, "scale": recipe.name,
                "program_version": _program_version(), "faults": fault_table}
    writers[MANIFEST] = lambda path: _write_manifest(path, out_dir, manifest, list(writers)[:-1])
    _write_all(out_dir, writers)
    return baseline


def _planned_faults(batches) -> dict:
    """Batch index -> its faults as a batch's JSON lists them (recipe 1: at most one)."""
    from kelvora import _core

    ids = {k["kind"]: k["id"] for k in _core.fault_catalogue}
    faults = {}
    for batch in batches:
        if batch.fault is not None:
            entry = {"kind": batch.fault["kind"], "id": ids.get(batch.fault["kind"], 0),
                     "target": batch.fault["target"], "start": batch.fault["start"],
                     "end": None, "magnitude": batch.fault.get("magnitude")}
            faults[batch.index] = [entry]
    return faults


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
        "recipe_version": 1,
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
    from kelvora._batches import _MAX_SEED, _whole_number

    return _whole_number("seed", seed, 0, _MAX_SEED)


def _check_jobs(jobs) -> int:
    from kelvora._batches import _whole_number

    return (os.cpu_count() or 1) if jobs is None else _whole_number("jobs", jobs, 1, None)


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


# ------------------------------------------------------------------------------ recipe 2
def _scale2(scale: str) -> "_recipe2.Scale":
    if scale not in _recipe2.SCALES:
        raise ValueError(f"scale must be one of {', '.join(_recipe2.SCALES)}, not {scale!r}")
    return _recipe2.SCALES[scale]


# The recipe-2 configuration of every batch: recipe 1's variation and measurements over the
# default 400 h batch.
CONFIG_2: dict = BASE_CONFIG


def _build_recipe2(out_dir, seed, scale, jobs, progress, recipe: int = 2,
                   test_seed: int | None = None) -> dict:
    """Simulates the splits of recipe 2 or 3 into their packs, then writes the manifest.
    The test splits come from `test_seed` when given."""
    from kelvora import _core
    from kelvora._batches import configuration

    seed = _check_seed(seed)
    if test_seed is not None:
        test_seed = _check_seed(test_seed)
    jobs = _check_jobs(jobs)
    out_dir = os.fspath(out_dir)
    _prepare_folder(out_dir)
    normal = configuration(CONFIG_2)
    columns = list(normal.columns)
    if recipe >= 3:
        columns.insert(columns.index("fault") + 1, _core.SECOND_FAULT_COLUMN)
    faults = {}
    names = []
    splits = _recipe2.splits_of(recipe)
    try:
        for split in splits:
            name = f"{split}.h5"
            own_seed = _seed_of(split, seed, test_seed)
            batches = _recipe2.plan_split(own_seed, scale, split)
            split_seed = _recipe2.split_seed(own_seed, split)
            path = os.path.join(out_dir, name)
            writer = _core.PackWriter(
                path, columns, [_core.column_units.get(c, "") for c in columns],
                _program_version(), split_seed, json.dumps(CONFIG_2),
                _pack_attributes(split, scale, recipe, seed, test_seed), detectability=True)
            try:
                faults[split] = _stream_split(writer, batches, split_seed, normal, columns, jobs,
                                              progress and sys.stderr.isatty(), split, recipe)
                writer.finish()
            except BaseException:
                writer.abandon()
                raise
            names.append(name)
        manifest = {
            "recipe_version": recipe,
            "seed": seed,
            **({"test_seed": test_seed} if test_seed is not None else {}),
            "scale": scale.name,
            "program_version": _program_version(),
            "splits": {
                split: {"file": f"{split}.h5",
                        "campaign_seed": _recipe2.split_seed(_seed_of(split, seed, test_seed),
                                                             split),
                        **_split_counts(scale, split)}
                for split in splits
            },
            "configuration": CONFIG_2,
            "recipe": _recipe2.describe(recipe),
            "faults": faults,
        }
        _write_whole(os.path.join(out_dir, MANIFEST),
                     lambda path: _write_manifest(path, out_dir, manifest, names))
    except BaseException:
        for name in names:
            os.remove(os.path.join(out_dir, name))
        raise
    return manifest


def _split_counts(scale, split: str) -> dict:
    if split == "test-multi":
        normal, per_kind = _recipe2.multi_counts(scale)
        return {"batches": normal + per_kind * len(_recipe2.KINDS), "normal": normal,
                "faulty_per_first_kind": per_kind}
    return {"batches": scale.normal[split] + scale.per_kind[split] * len(_recipe2.KINDS),
            "normal": scale.normal[split], "faulty_per_kind": scale.per_kind[split]}


def _seed_of(split: str, seed: int, test_seed: int | None) -> int:
    """The benchmark seed a split is planned and seeded from."""
    return test_seed if test_seed is not None and split in TEST_SPLITS else seed


def _pack_attributes(split, scale, recipe, seed, test_seed) -> dict:
    """The root attributes of a split's pack: what `verify` checks against the manifest.
    Recipe 2's packs keep their first attributes, so its seeds give the same bytes."""
    attributes = {"set": split, "scale": scale.name, "recipe_version": recipe,
                  "benchmark_seed": seed}
    if test_seed is not None and split in TEST_SPLITS:
        attributes["test_seed"] = test_seed
    return attributes


def _stream_split(writer, batches, split_seed, normal, columns, jobs, progress, split,
                  recipe: int = 2) -> list:
    """Runs the split's batches on `jobs` threads and adds them to the pack in index order,
    holding at most a few batches per thread in memory. Returns the fault table."""
    from kelvora import _core
    from kelvora._batches import configuration

    def run(batch):
        config = normal
        if batch.fault is not None:
            config = configuration({**CONFIG_2, "faults": batch.faults})
        facts = _core.run_batch(config, split_seed, batch.index)
        facts["table"] = _with_columns(facts["table"], list(config.columns), columns)
        facts["detectability"] = None
        if batch.fault is not None:
            twin = _core.run_batch(normal, split_seed, batch.index)
            twin_table = _with_columns(twin["table"], list(normal.columns), columns)
            if facts["table"] is not None and twin_table is not None:
                facts["detectability"] = _recipe2.detectability(facts["table"], twin_table,
                                                                 columns)
        return facts

    table = []
    ahead = max(2, 4 * jobs)
    bar = None
    if progress:
        from tqdm import tqdm

        bar = tqdm(total=len(batches), unit="batch", desc=split, file=sys.stderr)
    with concurrent.futures.ThreadPoolExecutor(max_workers=jobs) as pool:
        waiting = deque()
        pending = iter(batches)
        try:
            for batch in pending:
                waiting.append((batch, pool.submit(run, batch)))
                if len(waiting) >= ahead:
                    table.extend(_add_done(writer, recipe, *waiting.popleft()))
                    if bar:
                        bar.update()
            while waiting:
                table.extend(_add_done(writer, recipe, *waiting.popleft()))
                if bar:
                    bar.update()
        except BaseException:
            for _, future in waiting:
                future.cancel()
            raise
        finally:
            if bar:
                bar.close()
    return table


def _with_columns(table, have: list, want: list):
    """A batch table with columns `have` laid out as `want`: recipe 3 gives every pack the
    second label `fault2`, 0 in batches whose faults never overlap."""
    if table is None or have == want:
        return table
    laid_out = np.zeros((table.shape[0], len(want)))
    for c, name in enumerate(want):
        if name in have:
            laid_out[:, c] = table[:, have.index(name)]
    return laid_out


def _add_done(writer, recipe, batch, future) -> list:
    facts = future.result()
    score = facts["detectability"]
    detectable = score is not None and score >= _recipe2.DETECTABLE_AT
    reason = facts["reason"]
    if recipe == 2 and facts["status"] == "shutdown":
        reason = ""  # recipe 2 was published without the interlock's message
    writer.add(batch.index, facts["seed"], facts["status"], reason, facts["table"],
               facts["faults"], facts["variation"], score, detectable)
    if batch.fault is None:
        return []
    recorded = json.loads(facts["faults"]) or batch.faults
    second = {"second": recorded[1]} if len(recorded) > 1 else {}
    return [{"batch": batch.index, "status": facts["status"], **recorded[0], **second,
             "detectability": score, "detectable": detectable}]


# ------------------------------------------------------------------------------ manifest
def _file_facts(path: str) -> dict:
    digest = hashlib.sha256()
    with open(path, "rb") as stream:
        for block in iter(lambda: stream.read(1 << 20), b""):
            digest.update(block)
    return {"size": os.path.getsize(path), "sha256": digest.hexdigest()}


def _write_manifest(path: str, out_dir: str, manifest: dict, names) -> None:
    files = {name: _file_facts(os.path.join(out_dir, name)) for name in sorted(names)}
    _write_text(path, json.dumps({**manifest, "files": files}, indent=2) + "\n")


def verify(out_dir) -> list[str]:
    """Recomputes the size and SHA-256 of every file the manifest lists and checks each pack's
    recipe version, seeds, scale and set against the manifest; returns one line per
    difference (a missing, changed or unlisted file, an entry that is not a plain file of the
    folder, a pack whose attributes disagree), empty when the folder is as built."""
    out_dir = os.fspath(out_dir)
    path = os.path.join(out_dir, MANIFEST)
    try:
        with open(path, encoding="utf-8") as stream:
            manifest = json.load(stream)
    except FileNotFoundError:
        return [f"{path}: no manifest"]
    except (json.JSONDecodeError, UnicodeDecodeError) as error:
        return [f"{path}: not valid JSON ({error})"]
    listed = manifest.get("files") if isinstance(manifest, dict) else None
    if not isinstance(listed, dict):
        return [f"{path}: lists no files"]
    problems = []
    for name, expected in sorted(listed.items()):
        file = os.path.join(out_dir, name)
        if not _inside(out_dir, name):
            problems.append(f"{name!r}: not a file name inside the folder; not read")
            continue
        if not os.path.isfile(file):
            problems.append(f"{name}: missing")
            continue
        expected = expected if isinstance(expected, dict) else {}
        actual = _file_facts(file)
        if actual["size"] != expected.get("size"):
            problems.append(f"{name}: {actual['size']} bytes, the manifest says {expected.get('size')}")
        elif actual["sha256"] != expected.get("sha256"):
            problems.append(f"{name}: SHA-256 {actual['sha256']}, the manifest says "
                            f"{expected.get('sha256')}")
        elif name.endswith(".h5"):
            problems += _attribute_problems(file, name, manifest)
    for name in sorted(os.listdir(out_dir)):
        if name not in listed and name != MANIFEST:
            problems.append(f"{name}: not in the manifest")
    return problems


def _inside(folder: str, name: str) -> bool:
    """Whether a manifest entry names a file of the folder itself: a plain name (no folder
    part, not '.' or '..') that is no link leading elsewhere."""
    if not isinstance(name, str) or name in ("", ".", "..") or os.path.basename(name) != name:
        return False
    if "\0" in name or "/" in name or "\\" in name:
        return False
    target = os.path.realpath(os.path.join(folder, name))
    return os.path.dirname(target) == os.path.realpath(folder)


def _attribute_problems(path: str, name: str, manifest: dict) -> list[str]:
    """The pack's recipe version, scale, set and seeds against the manifest's."""
    import h5py

    recipe = manifest.get("recipe_version")
    expected = {"recipe_version": recipe, "scale": manifest.get("scale"),
                "set": name[: -len(".h5")]}
    # Recipe 1 stores the seed as `seed`, later recipes as `benchmark_seed`.
    expected["seed" if recipe == 1 else "benchmark_seed"] = manifest.get("seed")
    if manifest.get("test_seed") is not None and expected["set"] in TEST_SPLITS:
        expected["test_seed"] = manifest["test_seed"]
    try:
        with h5py.File(path, "r") as pack:
            stored = {key: pack.attrs.get(key) for key in expected}
    except OSError as error:
        return [f"{name}: not a readable pack ({error})"]
    problems = []
    for key, value in expected.items():
        if value is None:
            continue
        have = stored[key]
        if have is None:
            problems.append(f"{name}: stores no {key}; the manifest says {value}")
        elif _plain(have) != value:
            problems.append(f"{name}: {key} {_plain(have)}, the manifest says {value}")
    return problems


def _plain(value):
    """An HDF5 attribute as the manifest spells it: text or a whole number."""
    if isinstance(value, bytes):
        return value.decode("utf-8", "replace")
    if isinstance(value, np.generic):
        return value.item()
    return value


# ------------------------------------------------------------------------ command line
class _Stopped(Exception):
    """SIGINT or SIGTERM arrived while the benchmark was being built."""

    def __init__(self, signal_number: int):
        super().__init__(f"stopped by {signal.Signals(signal_number).name}; nothing written")
        self.signal_number = signal_number


def _stop(signal_number, frame):
    raise _Stopped(signal_number)


def main(request: dict) -> int:
    """Runs one command the program parsed (cli/benchmark_command.cpp): `request` holds
    `command` (build, verify, score or baseline) and its options. Exit status: 0 success,
    2 a usage error (nothing written), 1 a failure (nothing written), 128 + the signal's
    number when stopped by SIGINT or SIGTERM."""
    command = request.get("command", "build")
    try:
        if command == "verify":
            return _verify_command(request["folder"])
        if command == "score":
            from kelvora import scoring

            return scoring.main(request)
        if command == "baseline":
            from kelvora import baselines

            return baselines.main(request)
        if command == "seal":
            return _seal_command(request)
        return _build_command(request)
    except (ValueError, OSError) as error:
        print(f"kelvora benchmark: {error}", file=sys.stderr)
        return 2 if isinstance(error, ValueError) else 1


def _verify_command(folder: str) -> int:
    problems = verify(folder)
    for problem in problems:
        print(f"kelvora benchmark verify: {problem}", file=sys.stderr)
    if problems:
        return 1
    print(f"kelvora benchmark verify: {folder} is as its manifest lists it", file=sys.stderr)
    return 0


def _seal_command(request: dict) -> int:
    from kelvora import _seal

    key = _seal.seal(request["folder"], request["output"], request.get("key"))
    splits = ", ".join(key["splits"])
    print(f"kelvora benchmark seal: {request['output']} holds the benchmark without the answers "
          f"of {splits}; keep the key ({request.get('key') or 'key.json beside it'}) apart",
          file=sys.stderr)
    return 0


def _build_command(request: dict) -> int:
    output = request["output"]  # the program requires it (cli/benchmark_command.cpp)
    seed = request.get("seed", 0)
    recipe = request.get("recipe", RECIPE_VERSION)
    scale = request.get("scale", "small")
    jobs = request.get("jobs")
    test_seed = request.get("test_seed")
    if recipe == 1 and test_seed is not None:
        raise ValueError(_NO_TEST_SEED_IN_RECIPE_1)
    if recipe == 1 and scale not in RECIPES:
        raise ValueError(f"recipe 1 has the scales {', '.join(RECIPES)}, not {scale!r}")
    existed = os.path.isdir(output)
    _prepare_folder(output)
    began = time.monotonic()
    before = {number: signal.signal(number, _stop) for number in (signal.SIGINT, signal.SIGTERM)}
    try:
        result = build(output, seed, scale, jobs=jobs, recipe=recipe, progress=sys.stderr.isatty(),
                       test_seed=test_seed)
    except (ValueError, RuntimeError, OSError, _Stopped) as error:
        if not existed and os.path.isdir(output) and not os.listdir(output):
            os.rmdir(output)  # a failed build leaves no trace of itself
        print(f"kelvora benchmark: {error}", file=sys.stderr)
        return 128 + error.signal_number if isinstance(error, _Stopped) else 1
    finally:
        for number, handler in before.items():
            signal.signal(number, handler)
    seconds = time.monotonic() - began
    if isinstance(result, pd.DataFrame):
        print(result.to_string(index=False))
    else:
        _print_split_summary(result)
    tests = f", test seed {test_seed}" if test_seed is not None else ""
    print(f"kelvora benchmark: {scale} benchmark of recipe {recipe}, seed {seed}{tests}, in "
          f"{output} ({seconds:.1f} s)", file=sys.stderr)
    return 0


def _print_split_summary(manifest: dict) -> None:
    """Per split: batches, faulty ones, detectable ones, and batches that did not run to the
    end (their status)."""
    print(f"{'set':<12}{'batches':>9}{'faulty':>9}{'detectable':>12}{'not ok':>9}")
    for split, facts in manifest["splits"].items():
        faults = manifest["faults"][split]
        detectable = sum(1 for f in faults if f["detectable"])
        not_ok = sum(1 for f in faults if f["status"] != "ok")
        print(f"{split:<12}{facts['batches']:>9}{len(faults):>9}{detectable:>12}{not_ok:>9}")


if __name__ == "__main__":
    sys.exit(main(json.loads(sys.argv[1]) if len(sys.argv) > 1 else {}))
