"""Recipe 3's data and the sealed benchmark on the real simulator: fresh test seeds that keep
train and validation byte for byte, the interlock's message in /batches, verify against
tampering, and seal + key scoring as the unsealed folder scores.

Batches are shortened to 60 h as in test_benchmark_splits.py, at a tiny scale.
"""

import json
import os
import shutil

import h5py
import numpy as np
import pytest

from kelvora import _core, _recipe2, _seal, baselines, benchmark, scoring
from test_benchmark_splits import TINY, records, short_batches

SEED, TEST_SEED, OTHER_TEST_SEED = 4, 91, 92
# TINY with test-multi: one normal batch and one batch per first kind.
TINY3 = _recipe2.Scale("tiny", {**TINY.normal, "test-multi": 1}, {**TINY.per_kind, "test-multi": 1})


@pytest.fixture(scope="module")
def pair(tmp_path_factory):
    """The same benchmark built with two test seeds."""
    root = tmp_path_factory.mktemp("recipe3")
    with pytest.MonkeyPatch.context() as patch:
        short_batches(patch)
        for test_seed in (TEST_SEED, OTHER_TEST_SEED):
            benchmark.build(root / f"t{test_seed}", seed=SEED, recipe=TINY3, jobs=4,
                            test_seed=test_seed)
    return root / f"t{TEST_SEED}", root / f"t{OTHER_TEST_SEED}"


def test_a_test_seed_changes_the_test_sets_only(pair):
    one, two = pair
    for split in ("train", "validation"):
        assert (one / f"{split}.h5").read_bytes() == (two / f"{split}.h5").read_bytes(), split
    for split in benchmark.TEST_SPLITS:
        assert (one / f"{split}.h5").read_bytes() != (two / f"{split}.h5").read_bytes(), split
        batches, attributes = records(one / f"{split}.h5")
        assert attributes["test_seed"] == TEST_SEED and attributes["benchmark_seed"] == SEED
        assert attributes["campaign_seed"] == _recipe2.split_seed(TEST_SEED, split)
    manifest = json.loads((one / "manifest.json").read_text())
    assert (manifest["seed"], manifest["test_seed"], manifest["recipe_version"]) == (SEED, TEST_SEED, 3)
    assert benchmark.verify(one) == []


def test_recipe_2_stays_reachable(tmp_path, monkeypatch):
    """Recipe 2 still writes its packs with its own attributes (its bytes are compared with
    the published builds' digests outside the tests: a build takes minutes)."""
    short_batches(monkeypatch)
    one = _recipe2.Scale("one", {s: 1 for s in _recipe2.SPLITS}, {s: 0 for s in _recipe2.SPLITS})
    benchmark.build(tmp_path / "two", seed=SEED, recipe=one, version=2, jobs=2)
    _, attributes = records(tmp_path / "two" / "train.h5")
    assert attributes["recipe_version"] == 2 and "test_seed" not in attributes


class FakeWriter:
    def add(self, *arguments):
        self.reason = arguments[3]


@pytest.mark.parametrize("recipe, reason", [(2, ""), (3, "the broth overheated")])
def test_a_shutdown_keeps_its_reason_from_recipe_3_on(recipe, reason):
    from concurrent.futures import Future

    done = Future()
    done.set_result({"detectability": None, "seed": 1, "status": "shutdown",
                     "reason": "the broth overheated", "table": None, "faults": "[]",
                     "variation": "{}"})
    writer = FakeWriter()
    benchmark._add_done(writer, recipe, _recipe2.PlannedBatch(0, "test"), done)
    assert writer.reason == reason


def test_run_batch_gives_the_interlocks_message():
    config = {**benchmark.BASE_CONFIG, "batch": {"time": 60.0},
              "inputs": {"temperature_setpoint": 312.0}, "initial": {"temperature": 306.0}}
    from kelvora._batches import configuration

    facts = _core.run_batch(configuration(config), 7, 0)
    assert facts["status"] == "shutdown"
    assert "temperature" in facts["reason"]


# ------------------------------------------------------------------------------- verify
def tamper_extra(folder):
    (folder / "notes.txt").write_text("x")
    return "notes.txt: not in the manifest"


def tamper_entry(name):
    def change(folder):
        manifest = json.loads((folder / "manifest.json").read_text())
        manifest["files"][name] = manifest["files"]["test.h5"]
        (folder / "manifest.json").write_text(json.dumps(manifest))
        return "not a file name inside the folder"
    return change


def tamper_link(folder):
    outside = folder.parent / "outside.h5"
    shutil.copy(folder / "test.h5", outside)
    (folder / "test.h5").unlink()
    os.symlink(outside, folder / "test.h5")
    return "'test.h5': not a file name inside the folder"


def tamper_manifest(key, value, message):
    def change(folder):
        manifest = json.loads((folder / "manifest.json").read_text())
        manifest[key] = value
        (folder / "manifest.json").write_text(json.dumps(manifest))
        return message
    return change


@pytest.mark.parametrize("tamper", [
    tamper_extra,
    tamper_entry("../t92/test.h5"),
    tamper_entry("/etc/hostname"),
    tamper_link,
    tamper_manifest("seed", SEED + 1, f"train.h5: benchmark_seed {SEED}, the manifest says {SEED + 1}"),
    tamper_manifest("test_seed", 5, f"test.h5: test_seed {TEST_SEED}, the manifest says 5"),
    tamper_manifest("scale", "small", "validation.h5: scale tiny, the manifest says small"),
    tamper_manifest("recipe_version", 2, "test.h5: recipe_version 3, the manifest says 2"),
], ids=["extra file", "entry outside", "absolute entry", "link outside", "seed", "test seed",
        "scale", "recipe"])
def test_verify_refuses_each_tampering(pair, tmp_path, tamper):
    folder = tmp_path / "bench"
    shutil.copytree(pair[0], folder)
    expected = tamper(folder)
    problems = benchmark.verify(folder)
    assert any(expected in p for p in problems), problems


# --------------------------------------------------------------------------------- seal
@pytest.fixture(scope="module")
def sealed(pair, tmp_path_factory):
    root = tmp_path_factory.mktemp("sealed")
    key = _seal.seal(pair[0], root / "public", root / "key.json")
    return pair[0], root / "public", root / "key.json", key


def test_a_sealed_folder_holds_no_answers(sealed):
    _, public, key_path, key = sealed
    assert benchmark.verify(public) == []
    manifest = json.loads((public / "manifest.json").read_text())
    assert manifest["sealed"] and "test_seed" not in manifest
    assert set(manifest["faults"]) == {"train", "validation"}
    for split in benchmark.TEST_SPLITS:
        assert "campaign_seed" not in manifest["splits"][split]
        with h5py.File(public / f"{split}.h5", "r") as pack:
            columns = [c.decode() if isinstance(c, bytes) else c
                       for c in pack["samples"].attrs["columns"]]
            batches = pack["batches"][...]
            assert int(pack.attrs["campaign_seed"]) == 0 and "test_seed" not in pack.attrs
        assert not {"fault", "fault2"} & set(columns)
        assert not any(c.endswith(_core.TRUE_SUFFIX) for c in columns)
        assert (batches["seed"] == 0).all() and (batches["fault_id"] == 0).all()
        assert all(f == b"[]" for f in batches["faults"])
    assert set(key["splits"]) == set(benchmark.TEST_SPLITS) and key["test_seed"] == TEST_SEED
    assert TEST_SEED not in json.loads(json.dumps(manifest)).values()


@pytest.mark.filterwarnings("ignore:.*tie at the threshold")  # the tiny forest is sure
def test_sealed_scores_with_the_key_equal_the_unsealed_scores(sealed):
    folder, public, key_path, _ = sealed
    submission = baselines.submission("forest", folder, jobs=2)
    for rules in (1, 2):
        open_scores = scoring.score(folder, submission, rules=rules)
        sealed_scores = scoring.score(public, submission, rules=rules, key=key_path)
        assert sealed_scores == open_scores
    with pytest.raises(ValueError, match="sealed"):
        scoring.score(public, submission)


def test_the_baselines_run_on_a_sealed_folder(sealed):
    folder, public, key_path, _ = sealed
    assert baselines.submission("pca", public).equals(baselines.submission("pca", folder))


def test_seal_refuses_what_it_cannot_seal(pair, sealed, tmp_path):
    folder, public, key_path, _ = sealed
    with pytest.raises(ValueError, match="another test.h5"):
        other = tmp_path / "other"
        _seal.seal(pair[1], other, tmp_path / "other-key.json")
        submission = baselines.submission("pca", folder)
        scoring.score(other, submission, key=key_path)
    with pytest.raises(ValueError, match="exists"):
        _seal.seal(folder, tmp_path / "again", key_path)
    with pytest.raises(ValueError, match="sealed already"):
        _seal.seal(public, tmp_path / "twice", tmp_path / "twice.json")
    manifest = json.loads((folder / "manifest.json").read_text())
    no_test_seed = tmp_path / "plain"
    shutil.copytree(folder, no_test_seed)
    del manifest["test_seed"]
    for split in benchmark.TEST_SPLITS:  # packs that carry no test seed either
        with h5py.File(no_test_seed / f"{split}.h5", "a") as pack:
            del pack.attrs["test_seed"]
    benchmark._write_manifest(str(no_test_seed / "manifest.json"), str(no_test_seed),
                              {k: v for k, v in manifest.items() if k != "files"},
                              list(manifest["files"]))
    with pytest.raises(ValueError, match="--test-seed"):
        _seal.seal(no_test_seed, tmp_path / "p", tmp_path / "k.json")
    assert not (tmp_path / "p").exists() or not os.listdir(tmp_path / "p")


def test_key_runs_round_trip():
    labels = np.array([0, 0, 3, 3, 3, 0, 5])
    pairs = _seal.runs(labels)
    assert pairs == [[0, 2], [3, 3], [0, 1], [5, 1]]
    np.testing.assert_array_equal(_seal.expand(pairs, 7, "b"), labels)
    with pytest.raises(ValueError, match="6 samples"):
        _seal.expand(pairs, 6, "b")


@pytest.mark.parametrize("method", ["dpca", "forest"])
def test_baselines_read_in_chunks_give_the_same_submission(pair, monkeypatch, method):
    """Chunks split splits between batches: lags, the forest's hold-forward and change over
    the last hour and its strided training samples do not see the chunk boundaries."""
    folder = pair[0]
    whole = baselines.submission(method, folder, jobs=1)
    monkeypatch.setattr(baselines, "BATCHES_PER_CHUNK", 2)
    chunked = baselines.submission(method, folder, jobs=1)
    assert len(whole) == sum(len(c) for s in scoring.scored_sets(folder)
                             for c in baselines.split_chunks(folder, s))
    np.testing.assert_array_equal(chunked["score"].to_numpy(), whole["score"].to_numpy())
    assert chunked.drop(columns="score").equals(whole.drop(columns="score"))


def independent_partial_auc(labels, scores, weights, limit):
    """Area under scikit-learn's ROC curve (with sample weights) up to `limit` false alarms,
    over `limit`."""
    from sklearn.metrics import roc_curve

    fpr, tpr, _ = roc_curve(labels, scores, sample_weight=weights, drop_intermediate=False)
    inside = fpr <= limit
    area = np.trapz(tpr[inside], fpr[inside])
    beyond = np.flatnonzero(~inside)
    if beyond.size:
        j = beyond[0]
        reached = tpr[j - 1] + (tpr[j] - tpr[j - 1]) * (limit - fpr[j - 1]) / (fpr[j] - fpr[j - 1])
        area += (limit - fpr[j - 1]) * (tpr[j - 1] + reached) / 2
    return area / limit


def test_published_aucs_agree_with_an_independent_computation(pair):
    """Each kind's time-matched AUC of a real baseline's score on test, against weights
    counted with pandas and scikit-learn's weighted ROC curve."""
    import kelvora

    folder = pair[0]
    submission = baselines.submission("pca", folder)
    result = scoring.score(folder, submission)
    truth = kelvora.load(folder / "test.h5")[["batch", "time", "fault"]]
    given = submission[submission["set"] == "test"].sort_values(["batch", "time"])
    truth = truth.sort_values(["batch", "time"]).assign(score=given["score"].to_numpy())
    truth["key"] = truth["time"].round(6)
    batches, _ = records(folder / "test.h5")
    normal = truth[truth["batch"].isin(batches["index"][batches["fault_id"] == 0])]
    checked = 0
    for kind, metrics in result["sets"]["test"]["kinds"].items():
        kind_batches = batches["index"][batches["fault_id"] == metrics["id"]]
        faulty = truth[truth["batch"].isin(kind_batches) & (truth["fault"] != 0)]
        faulty = faulty[faulty["key"].isin(normal["key"])]  # samples with a normal counterpart
        at_time = faulty.groupby("key").size()
        normal_at_time = normal.groupby("key").size()
        weights = (normal["key"].map(at_time).fillna(0) / normal["key"].map(normal_at_time))
        labels = np.r_[np.zeros(len(normal)), np.ones(len(faulty))]
        scores = np.r_[normal["score"].to_numpy(), faulty["score"].to_numpy()]
        expected = independent_partial_auc(labels, scores, np.r_[weights.to_numpy(),
                                                                 np.ones(len(faulty))], 0.1)
        assert metrics["auc"] == pytest.approx(expected, abs=1e-9), kind
        checked += 1
    assert checked == len(_recipe2.KINDS)
