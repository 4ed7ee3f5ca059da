"""A sealed benchmark: the public folder without the test sets' answers, and the key that
holds them.

    kelvora benchmark seal DIR -o PUBLIC [-k KEY]
    kelvora benchmark score PUBLIC SUBMISSION --key KEY

PUBLIC receives train.h5 and validation.h5 as they are (byte for byte) and each test split
rewritten without what would give its answers away: the `fault` and `fault2` label columns,
every `*_true` column (a sensor fault is the difference between a reading and its true
value), each batch's faults, variation, detectability and seed, and the split's campaign
seed (with it and a batch's index anyone could rerun the batch's normal twin). Samples,
times, statuses and the interlocks' messages stay: they are what a monitor sees. The
manifest is rewritten for PUBLIC without the test seed and the test splits' fault tables.

The key holds, per test split, every batch's status, fault id and kind, detectability, its
faults as recorded and its labels as runs ([value, count] pairs in sample order), plus the
SHA-256 of the sealed pack it belongs to; `score --key` reads the labels from it and refuses
a key made for another folder.

A benchmark whose test splits come from its own seed cannot be sealed: train.h5 carries that
seed, and the seed replans every test batch. Build it with `--test-seed T` and keep T secret.
"""

from __future__ import annotations

import json
import os

import numpy as np
import pandas as pd

KEY_VERSION = 1
# Columns a sealed test pack leaves out besides the `*_true` ones.
LABEL_COLUMNS = ("fault", "fault2")


def seal(folder, public, key_path=None) -> dict:
    """Writes the sealed benchmark of `folder` into `public` (a new folder) and its key to
    `key_path` (default: key.json beside `public`); returns the key."""
    from kelvora import benchmark

    folder, public = os.fspath(folder), os.fspath(public)
    key_path = os.fspath(key_path) if key_path else os.path.join(
        os.path.dirname(os.path.abspath(public)), "key.json")
    manifest = _checked_manifest(folder)
    if os.path.exists(key_path):
        raise ValueError(f"'{key_path}' exists; choose another key file with -k")
    existed = os.path.isdir(public)
    if existed and os.listdir(public):
        raise ValueError(f"'{public}' is not empty; seal into a new folder")
    benchmark._prepare_folder(public)
    tests = [s for s in manifest["splits"] if s in benchmark.TEST_SPLITS]
    written = []
    try:
        key = {"key_version": KEY_VERSION, "recipe_version": manifest["recipe_version"],
               "seed": manifest["seed"], "test_seed": manifest["test_seed"],
               "scale": manifest["scale"], "splits": {}}
        for split in manifest["splits"]:
            name = f"{split}.h5"
            target = os.path.join(public, name)
            if split in tests:
                benchmark._write_whole(target, lambda path, s=split: _write_sealed(
                    os.path.join(folder, f"{s}.h5"), path))
                key["splits"][split] = _split_key(os.path.join(folder, name), target)
            else:
                benchmark._write_whole(target, lambda path, n=name: _copy(os.path.join(folder, n),
                                                                         path))
            written.append(target)
        public_manifest = _public_manifest(manifest, tests)
        benchmark._write_whole(os.path.join(public, benchmark.MANIFEST),
                               lambda path: benchmark._write_manifest(
                                   path, public, public_manifest, [os.path.basename(w)
                                                                   for w in written]))
        written.append(os.path.join(public, benchmark.MANIFEST))
        benchmark._write_whole(key_path, lambda path: benchmark._write_text(
            path, json.dumps(key, indent=1) + "\n"))
    except BaseException:
        for path in written:
            os.remove(path)
        if not existed:
            os.rmdir(public)  # a failed seal leaves no trace of itself
        raise
    return key


def _checked_manifest(folder: str) -> dict:
    from kelvora import benchmark

    problems = benchmark.verify(folder)
    if problems:
        raise ValueError(f"'{folder}' does not verify ({problems[0]}); seal only a benchmark "
                         "as built")
    with open(os.path.join(folder, benchmark.MANIFEST), encoding="utf-8") as stream:
        manifest = json.load(stream)
    if manifest.get("sealed"):
        raise ValueError(f"'{folder}' is sealed already")
    if manifest.get("recipe_version") == 1:
        raise ValueError("recipe 1 has no validation set to set thresholds on; seal a recipe 2 "
                         "or 3 benchmark")
    if manifest.get("test_seed") is None or manifest["test_seed"] == manifest["seed"]:
        raise ValueError(
            f"the test sets of '{folder}' come from its seed {manifest['seed']}, which train.h5 "
            "and validation.h5 carry: anyone could replan them. Build with --test-seed T (kept "
            "secret) to seal")
    return manifest


def _copy(source: str, target: str) -> None:
    with open(source, "rb") as reading, open(target, "wb") as writing:
        for block in iter(lambda: reading.read(1 << 20), b""):
            writing.write(block)


def _public_manifest(manifest: dict, tests) -> dict:
    public = {k: v for k, v in manifest.items() if k not in ("files", "test_seed", "faults")}
    public["sealed"] = True
    public["splits"] = {
        split: ({k: v for k, v in facts.items() if k != "campaign_seed"} if split in tests
                else facts)
        for split, facts in manifest["splits"].items()}
    public["faults"] = {s: f for s, f in manifest["faults"].items() if s not in tests}
    return public


def _write_sealed(source: str, target: str) -> None:
    """The pack at `source` without labels, true values and fault records, batch by batch."""
    import h5py

    from kelvora import _core, benchmark

    with h5py.File(source, "r") as pack:
        samples = pack["samples"]
        names = [_text(n) for n in samples.attrs["columns"]]
        units = [_text(u) for u in samples.attrs["units"]] if "units" in samples.attrs else \
            [""] * len(names)
        kept = [i for i, n in enumerate(names)
                if i > 0 and n not in LABEL_COLUMNS and not n.endswith(_core.TRUE_SUFFIX)]
        attributes = {key: benchmark._plain(pack.attrs[key])
                      for key in ("set", "scale", "recipe_version", "benchmark_seed")
                      if key in pack.attrs}
        attributes["sealed"] = 1
        configuration = _text(pack.attrs.get("configuration", "{}"))
        writer = _core.PackWriter(target, [names[i] for i in kept], [units[i] for i in kept],
                                  benchmark._program_version(), 0, configuration, attributes,
                                  overwrite=True)
        try:
            for record in pack["batches"][...]:
                first, rows = int(record["first_row"]), int(record["rows"])
                values = samples[first:first + rows][:, kept] if rows else None
                writer.add(int(record["index"]), 0, _text(record["status"]),
                           _text(record["reason"]), values)
            writer.finish()
        except BaseException:
            writer.abandon()
            raise


def _split_key(source: str, sealed: str) -> dict:
    """A test split's answers: per batch its facts and its labels as runs."""
    import h5py

    from kelvora import benchmark

    batches = []
    with h5py.File(source, "r") as pack:
        samples = pack["samples"]
        names = [_text(n) for n in samples.attrs["columns"]]
        labels = [names.index(c) for c in LABEL_COLUMNS if c in names]
        for record in pack["batches"][...]:
            first, rows = int(record["first_row"]), int(record["rows"])
            values = samples[first:first + rows][:, labels] if rows else np.zeros((0, len(labels)))
            index = int(record["index"])
            batches.append({
                "index": index,
                "status": _text(record["status"]),
                "fault_id": int(record["fault_id"]),
                "fault_kind": _text(record["fault_kind"]),
                "detectable": bool(record["detectable"]),
                "faults": json.loads(_text(record["faults"])),
                "labels": {LABEL_COLUMNS[j]: runs(values[:, j]) for j in range(len(labels))},
            })
    return {"sha256": benchmark._file_facts(sealed)["sha256"], "batches": batches}


def runs(values: np.ndarray) -> list:
    """[value, count] pairs of consecutive equal values (labels are whole numbers)."""
    if values.size == 0:
        return []
    change = np.flatnonzero(np.r_[True, values[1:] != values[:-1]])
    counts = np.diff(np.r_[change, values.size])
    return [[int(values[c]), int(n)] for c, n in zip(change, counts)]


def expand(pairs: list, rows: int, where: str) -> np.ndarray:
    """The labels of `runs` back, checked against the batch's row count."""
    values = np.repeat([int(v) for v, _ in pairs], [int(n) for _, n in pairs]).astype(np.int64)
    if values.size != rows:
        raise ValueError(f"{where}: the key holds {values.size} labels for {rows} samples")
    return values


def read_key(path) -> dict:
    try:
        with open(path, encoding="utf-8") as stream:
            key = json.load(stream)
    except FileNotFoundError:
        raise ValueError(f"no key at '{path}'") from None
    except (json.JSONDecodeError, UnicodeDecodeError) as error:
        raise ValueError(f"'{path}' is not a key file ({error})") from None
    if not isinstance(key, dict) or key.get("key_version") != KEY_VERSION or not isinstance(
            key.get("splits"), dict):
        raise ValueError(f"'{path}' is not a key file of version {KEY_VERSION}")
    return key


def sealed_truth(folder, split: str, key: dict) -> tuple[pd.DataFrame, pd.DataFrame]:
    """A sealed split's samples (batch, time, fault[, fault2]) and batches, from its public
    pack and the key."""
    import h5py

    from kelvora import benchmark, scoring

    path = os.path.join(os.fspath(folder), f"{split}.h5")
    answers = key["splits"].get(split)
    if answers is None:
        raise ValueError(f"the key holds no answers for {split}")
    if not os.path.exists(path):
        raise ValueError(f"'{folder}' has no {split}.h5")
    if benchmark._file_facts(path)["sha256"] != answers.get("sha256"):
        raise ValueError(f"the key was made for another {split}.h5 than '{path}'")
    with h5py.File(path, "r") as pack:
        samples = pack["samples"]
        names = [_text(n) for n in samples.attrs["columns"]]
        values = samples[:, [names.index("batch"), names.index("time")]] if len(samples) \
            else np.zeros((0, 2))
    truth = pd.DataFrame({"batch": values[:, 0].astype(np.int64), "time": values[:, 1]})
    rows = truth.groupby("batch", sort=False).size()
    listed = [int(b["index"]) for b in answers["batches"] if int(rows.get(b["index"], 0))]
    if listed != list(rows.index):
        raise ValueError(f"the key's {split} batches are not those of '{path}'")
    columns = [c for c in LABEL_COLUMNS if any(c in b["labels"] for b in answers["batches"])]
    for column in columns:
        parts = [expand(b["labels"].get(column, [[0, int(rows.get(b["index"], 0))]]),
                        int(rows.get(b["index"], 0)), f"{split} batch {b['index']}")
                 for b in answers["batches"]]
        truth[column] = np.concatenate(parts) if parts else np.zeros(0, np.int64)
    batches = pd.DataFrame({
        "index": [int(b["index"]) for b in answers["batches"]],
        "status": [b["status"] for b in answers["batches"]],
        "fault_id": [int(b["fault_id"]) for b in answers["batches"]],
        "fault_kind": [b["fault_kind"] for b in answers["batches"]],
        "detectable": [bool(b["detectable"]) for b in answers["batches"]],
        "fault2_id": [scoring.second_fault_id(b["faults"]) for b in answers["batches"]],
    })
    return truth, batches


def _text(value) -> str:
    return value.decode("utf-8") if isinstance(value, bytes) else str(value)
