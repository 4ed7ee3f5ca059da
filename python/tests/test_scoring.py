"""The scorer and the manifest on hand-made benchmark folders, written through the program's
pack writer: thresholds, rates, delays and the confusion matrix computed by hand; random
scores detect at the false-alarm rate; malformed submissions are refused; verify finds one
changed byte."""

import json
import os

import numpy as np
import pandas as pd
import pytest

from kelvora import _core, benchmark, scoring

STEP_H = 0.5
BIAS = 3  # the catalogue id of sensor-bias


def fault_json(first_label_row, last_label_row):
    return json.dumps([{"kind": "sensor-bias", "id": BIAS, "target": "co2",
                        "start": (first_label_row + 1) * STEP_H, "end": (last_label_row + 1) * STEP_H,
                        "magnitude": 0.5}])


def write_split(folder, split, batches):
    """`batches`: (index, labels, detectable) per batch; times 0.5, 1.0, ... h."""
    writer = _core.PackWriter(str(folder / f"{split}.h5"), ["time", "fault"], ["h", "label"],
                              "test", 0, "{}", {"set": split, "benchmark_seed": 0},
                              detectability=True)
    for index, labels, detectable in batches:
        labels = np.asarray(labels, dtype=float)
        time = STEP_H * np.arange(1, labels.size + 1)
        faulty = np.flatnonzero(labels)
        faults = fault_json(faulty[0], faulty[-1]) if faulty.size else "[]"
        writer.add(index, index + 100, "ok", "", np.column_stack([time, labels]), faults, "{}",
                   5.0 if faulty.size else None, detectable)
    writer.finish()


def rows(split, index, scores, diagnosis=None):
    table = pd.DataFrame({"set": split, "batch": index,
                          "time": STEP_H * np.arange(1, len(scores) + 1), "score": scores})
    if diagnosis is not None:
        table["diagnosis"] = diagnosis
    return table


@pytest.fixture
def hand_made(tmp_path):
    """Validation: a normal batch scored 1 … 100 and a faulty one. Test: a normal batch, a
    detectable bias whose window (samples 3-6) ends inside the batch, and a bias from sample
    2 on that is not detectable. Test-novel: one normal batch."""
    folder = tmp_path / "bench"
    folder.mkdir()
    write_split(folder, "validation", [(0, [0] * 100, False), (1, [0] * 5 + [BIAS] * 5, True)])
    write_split(folder, "test", [(0, [0] * 10, False),
                                 (1, [0, 0, 0, BIAS, BIAS, BIAS, BIAS, 0, 0, 0], True),
                                 (2, [0, 0] + [BIAS] * 8, False)])
    write_split(folder, "test-novel", [(0, [0] * 5, False)])
    high = 150.0
    submission = pd.concat([
        rows("validation", 0, np.arange(1.0, 101.0), [0] * 100),
        rows("validation", 1, [0.0] * 10, [0] * 10),
        rows("test", 0, [0.0] * 9 + [high], [0] * 9 + [5]),
        # a false alarm before the onset, alarms at samples 5 and 6, one after the window
        rows("test", 1, [0, 0, high, 0, 0, high, high, high, 0, 0], [0, 0, 0, 3, 3, 0, 3, 5, 0, 0]),
        rows("test", 2, [0.0] * 10, [0] * 10),
        rows("test-novel", 0, [0.0] * 5, [0] * 5),
    ], ignore_index=True)
    return folder, submission


def test_hand_made_submission_gives_hand_computed_scores(hand_made):
    folder, submission = hand_made
    result = scoring.score(folder, submission)
    # 100 normal validation scores 1 … 100: one may exceed, so the threshold is the 99th.
    assert result["threshold"] == 99.0
    assert result["validation_false_alarm_rate"] == 0.01
    test = result["sets"]["test"]
    # Normal samples: batch 0 (10), batch 1 before onset (3), batch 2 before onset (2);
    # in alarm: batch 0's last, batch 1's third.
    assert test["false_alarm_rate"] == pytest.approx(2 / 15)
    bias = test["kinds"]["sensor-bias"]
    assert bias["id"] == BIAS and bias["batches"] == 2 and bias["detectable_batches"] == 1
    assert bias["detection_rate"] == pytest.approx(2 / 12)  # 2 of 4 + 0 of 8 window samples
    assert bias["mean_delay_h"] == bias["median_delay_h"] == 1.0  # sample 3 to sample 5
    assert bias["missed"] == 1
    assert bias["detectable"]["detection_rate"] == 0.5 and bias["detectable"]["missed"] == 0
    diagnosis = test["diagnosis"]
    # 27 counted samples (the one after batch 1's window is not): 14 normal and 3 faulty right.
    assert diagnosis["accuracy"] == pytest.approx(17 / 27)
    assert diagnosis["labels"] == [0, 3, 5]
    assert diagnosis["confusion"] == [[14, 0, 1], [9, 3, 0], [0, 0, 0]]
    assert result["sets"]["test-novel"]["kinds"] == {}
    assert "sensor-bias" in scoring.table_text(result)


@pytest.mark.parametrize(
    "normal, faulty, auc",
    [
        (np.arange(10.0), [11.0], 1.0),  # every fault above every normal sample
        (np.arange(10.0), [-1.0], 0.0),  # below: found only past 100 % false alarms
        (np.arange(10.0), [9.5, 0.5], 0.5),  # half found before the first false alarm
        (np.arange(20.0), [18.5], 0.5),  # found between 5 % and 10 % false alarms
    ],
)
def test_partial_auc_by_hand(normal, faulty, auc):
    assert scoring.partial_auc(np.asarray(normal), np.asarray(faulty)) == pytest.approx(auc)


def test_random_scores_detect_at_the_false_alarm_rate(tmp_path):
    folder = chance_folder(tmp_path)
    random = np.random.default_rng(1)
    submission = pd.concat(
        [rows("validation", k, random.random(100)) for k in range(50)]
        + [rows("test", k, random.random(100)) for k in range(100)]
        + [rows("test-novel", 0, random.random(100))], ignore_index=True)
    test = scoring.score(folder, submission)["sets"]["test"]
    bias = test["kinds"]["sensor-bias"]
    # 7500 normal and 2500 faulty samples: a standard error of 0.0011 and 0.002.
    assert abs(test["false_alarm_rate"] - 0.01) < 0.006
    assert abs(bias["detection_rate"] - 0.01) < 0.01
    assert bias["auc"] == pytest.approx(0.05, abs=0.03)


@pytest.mark.parametrize(
    "change, message",
    [
        (lambda s: s.drop(columns="score"), "lacks the column(s) score"),
        (lambda s: s.assign(extra=1), "unknown column(s) extra"),
        (lambda s: s.assign(set=s["set"].replace("test-novel", "novel")), "not 'novel'"),
        (lambda s: s.assign(score=s["score"].where(s.index != 3, np.nan)), "row 5: score"),
        (lambda s: s.assign(batch=s["batch"].where(s.index != 3, 0.5)), "not a whole number"),
        (lambda s: s[~((s["set"] == "test") & (s["batch"] == 2))], "no rows for test batch 2"),
        (lambda s: s[s.index != 120], "test batch 1 has 9 rows, the batch has 10 samples"),
        (lambda s: pd.concat([s, rows("test", 7, [0.0], [0])]), "test has no batch 7"),
        (lambda s: s.assign(time=s["time"].where(s.index != 0, 0.7)), "row at time"),
    ],
)
def test_malformed_submissions_are_refused(hand_made, change, message):
    folder, submission = hand_made
    with pytest.raises(scoring.SubmissionError, match=message.replace("(", r"\(").replace(")", r"\)")):
        scoring.score(folder, change(submission.copy()))


def test_the_score_command_writes_json(hand_made, tmp_path, capsys):
    folder, submission = hand_made
    submission.to_csv(tmp_path / "mine.csv", index=False)
    status = benchmark.main({"command": "score", "folder": str(folder),
                             "submission": str(tmp_path / "mine.csv"),
                             "output": str(tmp_path / "score.json")})
    assert status == 0
    written = json.loads((tmp_path / "score.json").read_text())
    assert written["sets"]["test"]["kinds"]["sensor-bias"]["missed"] == 1
    assert "threshold 99" in capsys.readouterr().out
    (tmp_path / "bad.csv").write_text("set,batch,time\n")
    assert benchmark.main({"command": "score", "folder": str(folder),
                           "submission": str(tmp_path / "bad.csv")}) == 2
    assert "lacks the column(s) score" in capsys.readouterr().err


def test_verify_finds_one_changed_byte(hand_made):
    folder, _ = hand_made
    names = sorted(n for n in os.listdir(folder) if n.endswith(".h5"))
    benchmark._write_manifest(str(folder / "manifest.json"), str(folder), {"seed": 0}, names)
    assert benchmark.verify(folder) == []
    data = bytearray((folder / "test.h5").read_bytes())
    data[len(data) // 2] ^= 0x01
    (folder / "test.h5").write_bytes(bytes(data))
    problems = benchmark.verify(folder)
    assert len(problems) == 1 and problems[0].startswith("test.h5: SHA-256")
    (folder / "validation.h5").unlink()
    assert "validation.h5: missing" in benchmark.verify(folder)
    assert benchmark.main({"command": "verify", "folder": str(folder)}) == 1


# ----------------------------------------------------------------------------- rules 2
def test_rules_2_adds_to_the_hand_made_scores(hand_made):
    """The same submission under both rules: today's keys keep their numbers (the AUC aside,
    which rules 2 time-match), and the diagnosis gains balanced accuracy and macro-F1."""
    folder, submission = hand_made
    first = scoring.score(folder, submission, rules=1)
    second = scoring.score(folder, submission)
    assert (first["rules"], second["rules"]) == (1, 2)
    for key in ("threshold", "validation_false_alarm_rate"):
        assert first[key] == second[key]
    old, new = first["sets"]["test"], second["sets"]["test"]
    assert old["false_alarm_rate"] == new["false_alarm_rate"]
    for key in ("detection_rate", "mean_delay_h", "missed", "batches"):
        assert old["kinds"]["sensor-bias"][key] == new["kinds"]["sensor-bias"][key]
    # Faulty samples: 12 of sensor-bias, 3 diagnosed right, none of another kind called bias.
    assert new["diagnosis"]["balanced_accuracy"] == pytest.approx(3 / 12)
    assert new["diagnosis"]["macro_f1"] == pytest.approx(2 * 3 / (2 * 3 + 0 + 9))
    assert "balanced_accuracy" not in old["diagnosis"]
    assert second["false_alarm_rate_reached"]["test"]["rate"] == new["false_alarm_rate"]


@pytest.mark.parametrize(
    "actual, guess, balanced, macro",
    [
        ([1, 1, 2, 2], [1, 2, 2, 0], 0.5, (2 / 3 + 2 / 4) / 2),
        ([1, 1, 2, 2], [0, 0, 0, 0], 0.0, 0.0),  # "normal" everywhere
        ([1, 1, 2, 2], [1, 1, 2, 2], 1.0, 1.0),
        ([4, 4, 4, 7], [4, 7, 7, 7], (1 / 3 + 1) / 2, (2 / 4 + 2 / 4) / 2),
    ],
)
def test_balanced_accuracy_and_macro_f1_by_hand(actual, guess, balanced, macro):
    result = scoring.kind_balance(np.asarray(actual), np.asarray(guess))
    assert result["balanced_accuracy"] == pytest.approx(balanced)
    assert result["macro_f1"] == pytest.approx(macro)


def test_time_matched_auc_by_hand(tmp_path):
    """Negatives are the normal batches' samples at the faulty samples' times, each weighing
    (faulty samples there) / (normal samples there); the faulty batch's own early samples
    and normal samples at other times do not count, however high they score."""
    folder = tmp_path / "bench"
    folder.mkdir()
    write_split(folder, "validation", [(0, [0] * 100, False)])
    write_split(folder, "test", [(0, [0] * 4, False), (1, [0] * 4, False),
                                 (2, [0, 0, BIAS, BIAS], True)])
    write_split(folder, "test-novel", [(0, [0] * 4, False)])
    submission = pd.concat([
        rows("validation", 0, np.arange(1.0, 101.0)),
        rows("test", 0, [100.0, 100.0, 3.0, 2.0]),
        rows("test", 1, [100.0, 100.0, 0.0, 0.0]),
        rows("test", 2, [100.0, 100.0, 5.0, 1.0]),
        rows("test-novel", 0, [0.0] * 4)], ignore_index=True)
    time = STEP_H * np.arange(1, 5)
    weights, covered = scoring.time_matched_weights(np.r_[time, time], time[2:])
    assert weights.tolist() == [0, 0, 0.5, 0.5, 0, 0, 0.5, 0.5] and covered.all()
    # A faulty sample later than every normal one has no counterpart.
    _, covered = scoring.time_matched_weights(time[:3], time[2:])
    assert covered.tolist() == [True, False]
    # Ranked: 5 (faulty), 3 and 2 (normal, weight 0.5 of 2 each), 1 (faulty), 0 and 0: the
    # detection rate is 0.5 until the false-alarm rate reaches 0.5, then 1.
    normal = np.array([100.0, 100.0, 3.0, 2.0, 100.0, 100.0, 0.0, 0.0])
    assert scoring.partial_auc(normal, np.array([5.0, 1.0]), 1.0, weights) == pytest.approx(
        0.5 * 0.5 + 0.5 * 1.0)
    second = scoring.score(folder, submission)["sets"]["test"]["kinds"]["sensor-bias"]
    assert second["auc"] == pytest.approx(0.5)  # flat at 0.5 up to 0.1 false alarms
    first = scoring.score(folder, submission, rules=1)["sets"]["test"]["kinds"]["sensor-bias"]
    assert first["auc"] == 0.0  # rules 1: the early samples scored 100 are negatives


def test_weighted_auc_agrees_with_scikit_learn():
    """With the false-alarm limit at 1 the area is the ROC AUC; scikit-learn's, with sample
    weights and ties, is an independent computation of it."""
    from sklearn.metrics import roc_auc_score

    draw = np.random.default_rng(3)
    normal = draw.integers(0, 20, 300).astype(float)  # ties within and across classes
    faulty = draw.integers(5, 25, 120).astype(float)
    weights = draw.random(300) * (draw.random(300) > 0.2)
    ours = scoring.partial_auc(normal, faulty, 1.0, weights)
    theirs = roc_auc_score(np.r_[np.zeros(300), np.ones(120)], np.r_[normal, faulty],
                           sample_weight=np.r_[weights, np.ones(120)])
    assert ours == pytest.approx(theirs, abs=1e-12)


def persistence_folder(tmp_path):
    """Validation: 20 normal batches of 50 samples; three hold runs of 5, 3 and 2 samples
    scored 10, the rest score 0: 10 of 1000 samples, so the threshold is 0 and those 10 are
    the alarms; at most ⌊0.05·20⌋ = 1 batch may hold a run of L, so L = 3 + 1 = 4.
    Test (onset at sample 10, window to the end): batch 0 alarms 12-14 (3) then 20-23 (4):
    found at sample 23, 6.5 h after the onset; batch 1 alarms 8-11, a run that starts
    before the onset and holds 2 samples inside the window: missed; batch 2 alarms over its
    whole window: found at sample 13, 1.5 h. Normal batch 3 holds a run of 4 (a false
    alarm), normal batch 4 a run of 3 (none)."""
    folder = tmp_path / "bench"
    folder.mkdir()
    write_split(folder, "validation", [(k, [0] * 50, False) for k in range(20)])
    faulty = [0] * 10 + [BIAS] * 40
    write_split(folder, "test", [(0, faulty, True), (1, faulty, True), (2, faulty, True),
                                 (3, [0] * 50, False), (4, [0] * 50, False)])
    write_split(folder, "test-novel", [(0, [0] * 50, False)])

    def runs(*spans):
        scores = np.zeros(50)
        for first, last in spans:
            scores[first:last + 1] = 10.0
        return scores

    validation = [runs((0, 4)), runs((10, 12)), runs((30, 31))] + [runs()] * 17
    test = [runs((12, 14), (20, 23)), runs((8, 11)), runs((10, 49)), runs((5, 8)),
            runs((40, 42))]
    submission = pd.concat(
        [rows("validation", k, s) for k, s in enumerate(validation)]
        + [rows("test", k, s) for k, s in enumerate(test)]
        + [rows("test-novel", 0, np.zeros(50))], ignore_index=True)
    return folder, submission


def test_persistence_and_censored_time_to_detection_by_hand(tmp_path):
    folder, submission = persistence_folder(tmp_path)
    result = scoring.score(folder, submission)
    assert result["threshold"] == 0.0 and result["persistence"] == 4
    test = result["sets"]["test"]
    assert test["batch_false_alarm_rate"] == 0.5
    bias = test["kinds"]["sensor-bias"]
    assert bias["batch_detection_rate"] == pytest.approx(2 / 3)
    ttd = bias["ttd"]
    expected = {0.5: 0, 1.0: 0, 2.0: 1 / 3, 5.0: 1 / 3, 10.0: 2 / 3, 200.0: 2 / 3}
    for hours, share in expected.items():
        assert ttd["share_detected"][ttd["hours"].index(hours)] == pytest.approx(share)
    assert ttd["median_h"] == 6.5  # of 1.5, 6.5 and a miss
    # Rules 1's delays: the first single alarm in the window, over the batches with one.
    assert bias["mean_delay_h"] == pytest.approx((1.0 + 0.0 + 0.0) / 3)


def test_run_lengths_restart_at_each_batch():
    alarm = np.array([1, 1, 0, 1, 1, 1, 1, 0], bool)
    batch = np.array([0, 0, 0, 0, 1, 1, 2, 2])
    assert scoring.run_lengths(alarm, batch).tolist() == [1, 2, 0, 1, 1, 2, 1, 0]


def test_bootstrap_intervals():
    same = scoring.bootstrap_interval(np.full(30, 2.0), np.full(30, 10.0))
    assert same == [0.2, 0.2]  # every batch at 0.2: nothing to resample
    hits = np.r_[np.ones(20), np.zeros(20)]
    interval = scoring.bootstrap_interval(hits, np.ones(40))
    assert interval == scoring.bootstrap_interval(hits, np.ones(40))  # a fixed stream
    # A binomial share of 0.5 over 40 batches: a 95 % interval about ±1.96·√(0.25/40).
    assert interval[0] == pytest.approx(0.5 - 0.155, abs=0.04)
    assert interval[1] == pytest.approx(0.5 + 0.155, abs=0.04)
    assert scoring.bootstrap_interval(np.zeros(0), np.zeros(0)) is None


def chance_folder(tmp_path):
    """Validation: 50 normal batches; test: 50 normal and 50 faulty from sample 50 on."""
    folder = tmp_path / "bench"
    folder.mkdir()
    labels = [0] * 50 + [BIAS] * 50
    write_split(folder, "validation", [(k, [0] * 100, False) for k in range(50)])
    write_split(folder, "test", [(k, [0] * 100, False) for k in range(50)]
                + [(k, labels, True) for k in range(50, 100)])
    write_split(folder, "test-novel", [(0, [0] * 100, False)])
    return folder


def submission_of(score_of, diagnosis_of=None):
    """One row per sample of chance_folder, scored by score_of(split, batch, time)."""
    parts = []
    for split, count in (("validation", 50), ("test", 100), ("test-novel", 1)):
        for k in range(count):
            time = STEP_H * np.arange(1, 101)
            part = rows(split, k, score_of(split, k, time))
            if diagnosis_of is not None:
                part["diagnosis"] = diagnosis_of(split, k, time)
            parts.append(part)
    return pd.concat(parts, ignore_index=True)


def test_time_only_and_random_scores_sit_at_chance_and_an_oracle_at_one(tmp_path):
    folder = chance_folder(tmp_path)
    time_only = submission_of(lambda split, k, time: time)
    kind = scoring.score(folder, time_only)["sets"]["test"]["kinds"]["sensor-bias"]
    assert kind["auc"] == pytest.approx(0.05)  # the diagonal: chance
    # Rules 1 count the 2500 pre-onset samples, all earlier than the faults, among the 7500
    # negatives: at time t the detection rate climbs 1/50 per step while the false-alarm rate
    # climbs 50/7500, three times slower, so the clock scores 3 × 0.05.
    assert scoring.score(folder, time_only, rules=1)["sets"]["test"]["kinds"]["sensor-bias"][
        "auc"] == pytest.approx(0.15)
    draw = np.random.default_rng(5)
    random = submission_of(lambda split, k, time: draw.random(time.size))
    result = scoring.score(folder, random)
    kind = result["sets"]["test"]["kinds"]["sensor-bias"]
    assert kind["auc"] == pytest.approx(0.05, abs=0.03)
    # A persistent alarm is as rare in faulty windows as in normal batches.
    assert kind["batch_detection_rate"] <= 0.2
    assert abs(kind["batch_detection_rate"] - result["sets"]["test"]["batch_false_alarm_rate"]) < 0.2

    def truth(split, k, time):
        return ((split == "test") & (k >= 50) & (time > 25.0)).astype(float)

    oracle = submission_of(truth, lambda split, k, time: (truth(split, k, time) * BIAS).astype(int))
    with pytest.warns(scoring.ScoringWarning):  # every validation score is 0: all tie
        result = scoring.score(folder, oracle)
    test = result["sets"]["test"]
    kind = test["kinds"]["sensor-bias"]
    assert (kind["auc"], kind["batch_detection_rate"], kind["detection_rate"]) == (1.0, 1.0, 1.0)
    assert kind["ttd"]["median_h"] == 0.0 and test["batch_false_alarm_rate"] == 0.0
    assert (test["diagnosis"]["balanced_accuracy"], test["diagnosis"]["macro_f1"]) == (1.0, 1.0)


def test_ties_at_the_threshold_are_reported(tmp_path):
    """A method that submits 0/1 alarms: the threshold lands on 1 and no sample can be in
    alarm; the target is out of reach, and the scorer says so."""
    folder = chance_folder(tmp_path)
    alarms = submission_of(lambda split, k, time: (time > 45.0).astype(float))
    with pytest.warns(scoring.ScoringWarning, match="cannot be reached"):
        result = scoring.score(folder, alarms)
    assert result["threshold"] == 1.0 and result["validation_false_alarm_rate"] == 0.0
    assert "tie at the threshold 1" in result["warnings"][0]


@pytest.mark.parametrize("bad", [99, -1, 2**40])
def test_diagnosis_ids_outside_the_catalogue_are_refused(hand_made, bad):
    folder, submission = hand_made
    submission.loc[7, "diagnosis"] = bad
    for rules in (1, 2):
        with pytest.raises(scoring.SubmissionError, match=f"row 9: diagnosis {bad} is not a fault id"):
            scoring.score(folder, submission, rules=rules)


# --------------------------------------------------------------------- two faults at once
AERATION = 11  # the catalogue id of aeration-loss


def write_multi(folder, batches):
    """test-multi.h5 with the label columns `fault` and `fault2`: (index, fault, fault2) per
    batch; a batch with both labels lists a bias and an aeration loss."""
    writer = _core.PackWriter(str(folder / "test-multi.h5"), ["time", "fault", "fault2"],
                              ["h", "label", "label"], "test", 0, "{}", {"set": "test-multi"},
                              detectability=True)
    for index, first, second in batches:
        first, second = np.asarray(first, float), np.asarray(second, float)
        time = STEP_H * np.arange(1, first.size + 1)
        faults = []
        if first.any():
            faults = [{"kind": "sensor-bias", "id": BIAS, "target": "co2", "start": 1.0,
                       "end": None, "magnitude": 0.5}]
        if second.any():
            faults.append({"kind": "aeration-loss", "id": AERATION, "target": "aeration",
                           "start": 1.5, "end": None, "magnitude": 0.2})
        writer.add(index, index + 200, "ok", "", np.column_stack([time, first, second]),
                   json.dumps(faults), "{}", 5.0 if faults else None, bool(faults))
    writer.finish()


@pytest.fixture
def multi(hand_made):
    """The hand-made folder plus test-multi: a normal batch and a bias from sample 2 joined
    by an aeration loss from sample 3, diagnosed 0, 3, 3+11, 11."""
    folder, submission = hand_made
    write_multi(folder, [(0, [0] * 4, [0] * 4), (1, [0, BIAS, BIAS, BIAS], [0, 0, AERATION, AERATION])])
    submission = pd.concat([submission.astype({"diagnosis": object}),
                            rows("test-multi", 0, [0.0] * 4, ["0"] * 4),
                            rows("test-multi", 1, [0.0, 0.0, 200.0, 200.0], ["0", "3", "3+11", "11"])],
                           ignore_index=True)
    return folder, submission


def test_a_multi_fault_confusion_by_hand(multi):
    folder, submission = multi
    result = scoring.score(folder, submission)
    entry = result["sets"]["test-multi"]
    diagnosis = entry["diagnosis"]
    # Counted: 4 normal samples of batch 0 and batch 1's 4; only the last is wrong ({11}
    # where {3, 11} act).
    assert diagnosis["accuracy"] == pytest.approx(7 / 8)
    assert diagnosis["labels"] == [0, 3, "3+11", 11]
    assert diagnosis["confusion"] == [[5, 0, 0, 0], [0, 1, 0, 0], [0, 0, 1, 1], [0, 0, 0, 0]]
    # Bias: in 3 faulty samples, diagnosed in 2 (TP 2, FN 1, FP 0); aeration loss: in 2,
    # diagnosed in both (TP 2).
    assert diagnosis["balanced_accuracy"] == pytest.approx((2 / 3 + 1) / 2)
    assert diagnosis["macro_f1"] == pytest.approx((4 / 5 + 1) / 2)
    # Each kind counts the batches where it acts, first or second.
    assert set(entry["kinds"]) == {"sensor-bias", "aeration-loss"}
    assert entry["kinds"]["aeration-loss"]["batches"] == 1
    assert entry["kinds"]["sensor-bias"]["detection_rate"] == pytest.approx(2 / 3)
    # The other sets keep their single-id labels.
    assert result["sets"]["test"]["diagnosis"]["labels"] == [0, 3, 5]


@pytest.mark.parametrize("diagnosis, message", [
    ("3+11+5", "names more than 2 faults"),
    ("3+99", "diagnosis 99 is not a fault id"),
    ("3+", "not a finite number"),
])
def test_diagnoses_of_several_faults_are_checked(multi, diagnosis, message):
    folder, submission = multi
    submission.loc[len(submission) - 1, "diagnosis"] = diagnosis
    with pytest.raises(scoring.SubmissionError, match=message.replace("+", r"\+")):
        scoring.score(folder, submission)


def test_rules_1_take_one_fault_id_per_sample(multi):
    folder, submission = multi
    with pytest.raises(scoring.SubmissionError, match="rules 1 take one fault id"):
        scoring.score(folder, submission, rules=1)
    single = submission[submission["set"] != "test-multi"]
    assert "test-multi" not in scoring.score(folder, single, rules=1)["sets"]
    with pytest.raises(scoring.SubmissionError, match="no rows for test-multi"):
        scoring.score(folder, single)
