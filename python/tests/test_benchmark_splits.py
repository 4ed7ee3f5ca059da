"""Recipe 2 on the real simulator: four splits from separate seeds, every batch's facts in
its pack, detectability against the normal twin, the manifest, the same files for the same
seed, and the baselines through the scorer.

The batches are shortened to 60 h (onsets and durations scaled with them) and the scale is
tiny, to keep the sanitized build quick; the plan and the files are built as at any scale.
"""

import json
import os
import pathlib
import re
import shutil

import h5py
import numpy as np
import pytest

from kelvora import _core, _recipe2, baselines, benchmark, scoring
from kelvora._batches import configuration

SEED = 4
HOURS = 60.0
TINY = _recipe2.Scale("tiny", {"train": 6, "validation": 6, "test": 2, "test-novel": 1},
                      {"train": 0, "validation": 0, "test": 1, "test-novel": 1})
ONE_KIND = _recipe2.Scale("one", {"train": 1, "validation": 1, "test": 1, "test-novel": 1,
                                  "test-multi": 1},
                          {"train": 0, "validation": 0, "test": 0, "test-novel": 0,
                           "test-multi": 0})


def short_batches(patch):
    patch.setattr(benchmark, "CONFIG_2", {**benchmark.BASE_CONFIG, "batch": {"time": HOURS}})
    patch.setattr(_recipe2, "BATCH_HOURS", HOURS)
    patch.setattr(_recipe2, "ONSET", (10.0, 45.0))
    patch.setattr(_recipe2, "NOVEL_ONSETS", ((2.0, 10.0), (45.0, 50.0)))
    patch.setattr(_recipe2, "DURATION", (3.0, 15.0))
    patch.setattr(_recipe2, "NOVEL_DURATION", (1.0, 3.0))


@pytest.fixture(scope="module")
def built(tmp_path_factory):
    folder = tmp_path_factory.mktemp("recipe2") / "bench"
    with pytest.MonkeyPatch.context() as patch:
        short_batches(patch)
        manifest = benchmark.build(folder, seed=SEED, recipe=TINY, jobs=4, version=2)
        yield folder, manifest


def records(path):
    with h5py.File(path, "r") as pack:
        return pack["batches"][...], dict(pack.attrs)


def test_the_splits_are_disjoint_and_from_separate_seeds(built):
    folder, manifest = built
    seeds, campaign_seeds = [], set()
    for split in _recipe2.SPLITS:
        batches, attributes = records(folder / f"{split}.h5")
        assert attributes["set"] == split and attributes["recipe_version"] == 2
        campaign_seeds.add(int(attributes["campaign_seed"]))
        assert int(attributes["campaign_seed"]) == _recipe2.split_seed(SEED, split)
        expected = TINY.normal[split] + TINY.per_kind[split] * len(_recipe2.KINDS)
        assert batches["index"].tolist() == list(range(expected))
        for record in batches:
            assert record["seed"] == _core.batch_seed(int(attributes["campaign_seed"]),
                                                      int(record["index"]))
        seeds += batches["seed"].tolist()
    assert len(campaign_seeds) == 4
    assert len(set(seeds)) == len(seeds)


def test_every_kind_is_in_test_and_novel_targets_in_test_novel(built):
    _, manifest = built
    for split in ("test", "test-novel"):
        kinds = sorted(f["kind"] for f in manifest["faults"][split])
        assert kinds == sorted(k.kind for k in _recipe2.KINDS)
    for fault in manifest["faults"]["test-novel"]:
        kind = next(k for k in _recipe2.KINDS if k.kind == fault["kind"])
        if kind.novel_targets:
            assert fault["target"] in {t.name for t in kind.novel_targets}
        if kind.kind in _recipe2.STUCK_KINDS:
            assert not _recipe2.ONSET[0] <= fault["start"] <= _recipe2.ONSET[1]


def test_a_faulty_batch_is_its_run_and_its_detectability_is_against_its_twin(built):
    folder, manifest = built
    batches, attributes = records(folder / "test.h5")
    with h5py.File(folder / "test.h5", "r") as pack:
        samples = pack["samples"][...]
        columns = [c.decode() if isinstance(c, bytes) else c for c in pack["samples"].attrs["columns"]]
    faulty = next(r for r in batches if r["fault_id"] != 0 and r["status"] == b"ok")
    fault = json.loads(faulty["faults"])[0]
    setting = {k: fault[k] for k in ("kind", "target", "start")}
    if fault["end"] < HOURS:
        setting["end"] = fault["end"]
    if fault["magnitude"] is not None:
        setting["magnitude"] = fault["magnitude"]
    config = configuration({**benchmark.BASE_CONFIG, "batch": {"time": HOURS}, "faults": [setting]})
    normal = configuration({**benchmark.BASE_CONFIG, "batch": {"time": HOURS}})
    seed = int(attributes["campaign_seed"])
    run = _core.run_batch(config, seed, int(faulty["index"]))
    twin = _core.run_batch(normal, seed, int(faulty["index"]))
    rows = samples[samples[:, 0] == faulty["index"]][:, 1:]
    np.testing.assert_array_equal(rows, run["table"])
    assert faulty["detectability"] == _recipe2.detectability(run["table"], twin["table"],
                                                             columns[1:])
    assert bool(faulty["detectable"]) == (faulty["detectability"] >= _recipe2.DETECTABLE_AT)


@pytest.mark.parametrize("magnitude, detectable", [(0.0, False), (1.0, True)])
def test_a_zero_magnitude_fault_is_not_detectable(magnitude, detectable):
    base = {**benchmark.BASE_CONFIG, "batch": {"time": HOURS}}
    bias = {"kind": "sensor-bias", "target": "co2", "start": 20.0, "magnitude": magnitude}
    columns = configuration(base).columns
    run = _core.run_batch(configuration({**base, "faults": [bias]}), 1, 3)
    twin = _core.run_batch(configuration(base), 1, 3)
    score = _recipe2.detectability(run["table"], twin["table"], columns)
    assert (score >= _recipe2.DETECTABLE_AT) is detectable
    if magnitude == 0:
        assert score == 0.0


def test_the_manifest_lists_every_file_and_verify_accepts_the_folder(built):
    folder, manifest = built
    written = json.loads((folder / "manifest.json").read_text())
    assert written["recipe_version"] == 2 and written["seed"] == SEED
    assert written["scale"] == "tiny" and written["program_version"] == _core.__version__
    assert sorted(written["files"]) == sorted(f"{s}.h5" for s in _recipe2.SPLITS)
    assert written["files"]["test.h5"]["size"] == os.path.getsize(folder / "test.h5")
    assert len(written["faults"]["test"]) == len(_recipe2.KINDS)
    assert benchmark.verify(folder) == []


def test_the_same_seed_gives_the_same_files(tmp_path, monkeypatch):
    short_batches(monkeypatch)
    for name, jobs in (("one", 1), ("two", 3)):
        benchmark.build(tmp_path / name, seed=SEED, recipe=ONE_KIND, jobs=jobs)
    one, two = tmp_path / "one", tmp_path / "two"
    assert sorted(os.listdir(one)) == sorted(os.listdir(two))
    for name in os.listdir(one):
        assert (one / name).read_bytes() == (two / name).read_bytes(), name


def test_every_baseline_scores_through_the_scorer(built):
    folder, _ = built
    for method in baselines.METHODS:
        submission = baselines.submission(method, folder, jobs=2)
        result = scoring.score(folder, submission, name=method)
        assert result["validation_false_alarm_rate"] <= 0.01
        assert set(result["sets"]["test"]["kinds"]) == {k.kind for k in _recipe2.KINDS}
        assert ("diagnosis" in result["sets"]["test"]) == (method == "forest")


def readme_example():
    """The Python block of the README's benchmark section."""
    readme = pathlib.Path(__file__).resolve().parents[2] / "README.md"
    section = readme.read_text().split("## Fault-detection benchmark", 1)[1]
    return re.search(r"```python\n(.*?)```", section, re.S).group(1)


def test_the_readme_example_writes_a_submission_the_scorer_takes(built, tmp_path, monkeypatch):
    folder, _ = built
    shutil.copytree(folder, tmp_path / "bench")
    monkeypatch.chdir(tmp_path)
    exec(compile(readme_example(), "README.md", "exec"), {})
    result = scoring.score(tmp_path / "bench", tmp_path / "co2-chart.csv")
    assert result["validation_false_alarm_rate"] <= 0.01
    assert "sensor-bias" in result["sets"]["test"]["kinds"]
