"""kelvora.fit: recovery of known parameters, identifiability, bad data, and `kelvora fit`."""

import json
import os
import tomllib
import warnings

import numpy as np
import pandas as pd
import pytest

import kelvora
from kelvora import fit as calibration

# Short batches keep the fits quick; the sampling is coarser than the default for the same
# reason.
BATCH = {"time": 70.0, "sampling": 0.5}
# The truth the data are simulated with, away from the defaults the fits start from.
TRUE = {"mux": 0.1, "kx": 0.13, "mup": 0.0055}
ASSAYS = {
    "assays": {
        "biomass": {"interval": 4.0, "delay": 1.0, "sd": 0.05},
        "penicillin": {"interval": 4.0, "delay": 2.0, "sd": 0.005},
    },
}
ONLINE = {"sd": {"biomass": 0.05}}


def configuration(measurements=None, fitted=tuple(TRUE)):
    """The fit's configuration (default kinetics) and the data's: the true values of the
    fitted parameters, every other one as the fit assumes it."""
    fit_config = {"batch": BATCH}
    if measurements is not None:
        fit_config["measurements"] = measurements
    return fit_config, {**fit_config, "kinetics": {name: TRUE[name] for name in fitted}}


def batches(config, seeds):
    frames = [kelvora.simulate(config, seed=7, batch=k).assign(batch=k) for k in seeds]
    return pd.concat(frames, ignore_index=True)


RECOVERY = [
    # (case, measurements, batch indices, parameters, columns)
    ("one batch, online", ONLINE, [0], ["mux", "kx"], None),
    ("many batches, online", ONLINE, [0, 1], ["mux", "kx", "mup"], None),
    ("assays only", ASSAYS, [0, 1], ["mux", "mup"], ["biomass", "penicillin"]),
    ("online only, the console's noise", None, [0], ["mux", "kx"], None),
]


@pytest.mark.parametrize("case, measurements, seeds, parameters, columns", RECOVERY,
                         ids=[case[0] for case in RECOVERY])
def test_recovers_the_parameters_the_data_were_made_with(case, measurements, seeds,
                                                         parameters, columns):
    fit_config, true_config = configuration(measurements, parameters)
    result = kelvora.fit(batches(true_config, seeds), parameters=parameters, config=fit_config,
                         columns=columns)
    table = result.table.set_index("parameter")
    for name in parameters:
        estimate, error = table.loc[name, "estimate"], table.loc[name, "std_error"]
        assert np.isfinite(error) and error > 0, case
        # Within four standard errors of the truth, and the start was further away.
        assert abs(estimate - TRUE[name]) < 4 * error, (case, name, estimate, error)
        assert table.loc[name, "ci_low"] < estimate < table.loc[name, "ci_high"]
    assert result.optimizer["status"] > 0 and result.converged
    assert result.identifiability["identifiable"]
    assert result.warnings == [] and not result.table["at_bound"].any()
    assert 0.5 < result.optimizer["residual_variance"] < 2  # the weights are the noise's sd


def test_assays_are_compared_where_their_sample_was_taken():
    fit_config, true_config = configuration(ASSAYS, ["mux"])
    result = kelvora.fit(batches(true_config, [0]), parameters=["mux"], config=fit_config)
    biomass = result.residuals[result.residuals["column"] == "biomass"]
    # Results arrive an hour after sampling: the residual's time is the sampling time, on the
    # 4 h grid, not the arrival time.
    assert np.allclose(biomass["time"] % 4.0, 0, atol=1e-9)
    assert len(biomass) >= 10


def test_initial_states_are_fitted_per_batch():
    fit_config, true_config = configuration(ONLINE, ["mux"])
    true_config = {**true_config, "initial": {"biomass": 0.12}}
    result = kelvora.fit(batches(true_config, [0, 1]), parameters=["mux"],
                         initial=["biomass"], config=fit_config)
    rows = result.table[result.table["parameter"] == "biomass"]
    assert list(rows["batch"]) == ["batch 0", "batch 1"]
    for _, row in rows.iterrows():
        assert abs(row["estimate"] - 0.12) < 4 * row["std_error"]


@pytest.fixture(scope="module")
def online_batch():
    fit_config, true_config = configuration(ONLINE, ["mux", "kx"])
    return fit_config, kelvora.simulate(true_config, seed=7)


def spoiled(frame, column, row, value):
    frame = frame.copy()
    frame.loc[row, column] = value
    return frame


BAD_DATA = [
    ("missing input", lambda f: f.drop(columns="acid_flow"), {}, ["batch", "acid_flow",
                                                                   "missing"]),
    ("NaN input", lambda f: spoiled(f, "feed_rate", 3, np.nan), {}, ["feed_rate", "row 3"]),
    ("infinite measurement", lambda f: spoiled(f, "biomass", 5, np.inf), {},
     ["biomass", "row 5", "finite"]),
    ("too few samples", lambda f: f.head(2), {"parameters": ["mux", "kx"], "columns": ["co2"]},
     ["too few samples", "co2 2"]),
    ("unknown parameter", lambda f: f, {"parameters": ["mu"]}, ["no parameter 'mu'"]),
    ("unfittable initial state", lambda f: f, {"initial": ["dissolved_oxygen"]},
     ["dissolved_oxygen"]),
    ("column without a standard deviation", lambda f: f, {"columns": ["substrate"]},
     ["substrate", "weights"]),
]


@pytest.mark.parametrize("case, change, arguments, words", BAD_DATA,
                         ids=[case[0] for case in BAD_DATA])
def test_bad_data_is_refused_naming_batch_and_column(online_batch, case, change, arguments,
                                                     words):
    fit_config, frame = online_batch
    arguments = {"parameters": ["mux"], **arguments}
    with pytest.raises(ValueError) as refused:
        kelvora.fit(change(frame), config=fit_config, **arguments)
    for word in words:
        assert word in str(refused.value), (case, str(refused.value))


@pytest.fixture(scope="module")
def model_batch():
    """A batch made with the model's own parameters, which a fit holds where it does not
    estimate them: any lack of fit is then the fit's."""
    fit_config = {"batch": BATCH, "measurements": ONLINE}
    return fit_config, kelvora.simulate(fit_config, seed=7)


MADE_WITH = {name: value for name, value, *_ in kelvora._core.model_parameters}

IDENTIFIABILITY = [
    # (case, keywords of the fit, words of one finding, the unknowns the report names as not
    #  or poorly determined, of which undetermined (None: either), on a bound, identifiable
    #  (None: either), a pair shown as correlated)
    ("an exact product", {"parameters": ["mux", "kdg"]},
     ["mux and kdg cannot be separated", "only their product mux\u00b7kdg"], {"mux", "kdg"},
     {"mux", "kdg"}, set(), False, ("mux", "kdg")),
    ("a parameter with no effect", {"parameters": ["mux", "k"], "columns": ["co2", "biomass"]},
     ["k cannot be determined", "no fitted column (biomass, co2) depends on it"], {"k"}, {"k"},
     set(), False, None),
    # The Arrhenius pair: with the temperature held near its set point, only kdd exp(-Ed/RT)
    # acts, and Ed moves by about a hundredth of kdd's relative change.
    ("a near-unidentifiable pair", {"parameters": ["Ed", "kdd"]},
     ["Ed and kdd", "separated"], {"Ed", "kdd"}, None, set(), None, ("Ed", "kdd")),
    ("a parameter at a bound", {"parameters": ["mux", "kx"], "bounds": {"kx": (0.16, 1.0)},
                                "start": {"kx": 0.2}},
     ["Every unknown is determined"], set(), set(), {"kx"}, True, None),
]
# A poorly determined unknown's 95 % interval spans at least this factor.
WIDE = 10


@pytest.mark.parametrize(
    "case, keywords, words, named, undetermined, on_bound, identifiable, pair",
    IDENTIFIABILITY, ids=[c[0] for c in IDENTIFIABILITY])
def test_report_and_table_say_the_same_of_what_the_data_determine(
        model_batch, case, keywords, words, named, undetermined, on_bound, identifiable,
        pair):
    fit_config, frame = model_batch
    with warnings.catch_warnings(record=True) as issued:
        warnings.simplefilter("always", calibration.FitWarning)
        result = kelvora.fit(frame, config=fit_config, **keywords)
    assert [str(w.message) for w in issued] == result.warnings
    table = result.table.set_index("parameter")
    report = result.identifiability
    assert any(all(w in finding for w in words) for finding in report["findings"]), (
        case, report["findings"])
    if identifiable is not None:
        assert report["identifiable"] is identifiable, case
    # The report names every unknown of a weak direction; the table gives exactly those it
    # says cannot be determined an unbounded interval, and the others it names wide ones.
    cannot = " ".join(f for f in report["findings"] if "cannot" in f)
    poorly = " ".join(f for f in report["findings"] if "poorly" in f)
    assert {n for n in table.index if n in cannot or n in poorly} == named, (case, report)
    for name, row in table.iterrows():
        assert np.isinf(row["std_error"]) == (name in cannot), (case, name, report)
        assert (row["interval"] == "undetermined") == (name in cannot), (case, name)
        if name in named and name not in cannot:
            assert row["ci_high"] >= WIDE * row["ci_low"], (case, name, row)
    if undetermined is not None:
        assert set(table.index[np.isinf(table["std_error"])]) == undetermined, case
    assert set(table.index[table["at_bound"]]) == on_bound, case
    for name in on_bound:
        assert table.loc[name, "interval"] == "clipped"
        assert any(w.startswith(f"{name}: the estimate") for w in result.warnings)
    undetermined_now = set(table.index[np.isinf(table["std_error"])])
    unbounded = [w for w in result.warnings if "not determined by these data" in w]
    assert len(unbounded) == bool(undetermined_now)
    assert all(name in unbounded[0] for name in undetermined_now)
    assert len(result.warnings) == bool(undetermined_now) + len(on_bound), result.warnings
    # Never an interval across a bound, and never one that misses the truth.
    bounds = {name: keywords.get("bounds", {}).get(name, (0.0, np.inf)) for name in table.index}
    for name, row in table.iterrows():
        assert bounds[name][0] <= row["ci_low"] <= row["estimate"] <= row["ci_high"] \
            <= bounds[name][1]
        if name not in on_bound:
            assert row["ci_low"] <= MADE_WITH[name] <= row["ci_high"], (case, name, row)
    if pair is not None:
        assert abs(result.correlation.loc[pair[0], pair[1]]) > 0.99, case
    json.dumps(result.to_json(), allow_nan=False)


def test_a_fit_stopped_at_its_evaluation_limit_is_not_converged(online_batch):
    fit_config, frame = online_batch
    with pytest.warns(calibration.FitWarning, match="not converged"):
        result = kelvora.fit(frame, parameters=["mux", "kx"], config=fit_config,
                             max_evaluations=2)
    assert result.converged is False and result.optimizer["evaluations"] == 2
    assert result.to_json()["converged"] is False
    assert any(w.startswith("not converged") for w in result.to_json()["warnings"])


def test_a_trial_point_that_cannot_be_replayed_is_a_rejected_step(online_batch, monkeypatch):
    fit_config, frame = online_batch
    replay = calibration._core.fit_predict
    refused = []

    def failing_far_out(batches, points, threads):
        # The first trial step of this fit takes kx from 0.15 to about 0.4.
        if points[0]["parameters"]["kx"] > 0.3:
            refused.append(points[0]["parameters"]["kx"])
            raise calibration._core.FitReplayError("batch: the replay failed: made to fail")
        return replay(batches, points, threads)

    monkeypatch.setattr(calibration._core, "fit_predict", failing_far_out)
    result = kelvora.fit(frame, parameters=["mux", "kx"], config=fit_config)
    assert refused and result.optimizer["failed_replays"] == len(refused)
    assert result.converged
    table = result.table.set_index("parameter")
    for name in ["mux", "kx"]:
        assert table.loc[name, "ci_low"] <= TRUE[name] <= table.loc[name, "ci_high"]


def test_a_start_that_cannot_be_replayed_is_refused_naming_it(online_batch, monkeypatch):
    fit_config, frame = online_batch

    def failing(batches, points, threads):
        raise calibration._core.FitReplayError("batch: the replay failed: made to fail")

    monkeypatch.setattr(calibration._core, "fit_predict", failing)
    with pytest.raises(ValueError, match="at the start values mux 0.092"):
        kelvora.fit(frame, parameters=["mux"], config=fit_config)


def test_columns_the_model_cannot_follow_are_named_in_a_lack_of_fit_warning(online_batch):
    fit_config, frame = online_batch
    # kx held at the model's 0.15 where the data were made with 0.13: the biomass and the
    # oxygen it takes cannot be followed within their noise.
    with pytest.warns(calibration.FitWarning, match="lack of fit in"):
        result = kelvora.fit(frame, parameters=["mup"], config=fit_config)
    summary = result.column_summary.set_index("column")
    assert summary.loc["biomass", "lack_of_fit"]
    assert summary.loc["biomass", "p_value"] < 0.01
    warning = next(w for w in result.warnings if w.startswith("lack of fit"))
    for column in summary.index[summary["lack_of_fit"]]:
        assert column in warning
    # The same data fitted for what made them pass the test.
    right = kelvora.fit(frame, parameters=["mux", "kx"], config=fit_config)
    assert not right.column_summary["lack_of_fit"].any()


def test_the_result_writes_json_a_kinetics_table_and_a_plot(online_batch, tmp_path):
    fit_config, frame = online_batch
    result = kelvora.fit(frame, parameters=["mux", "kx"], config=fit_config)
    kinetics = tomllib.loads(result.kinetics_toml())["kinetics"]
    assert kinetics == result.estimates
    # The snippet is a valid [kinetics] table of a configuration.
    kelvora.simulate({**fit_config, "kinetics": kinetics})
    document = json.loads(json.dumps(result.to_json()))
    assert [row["parameter"] for row in document["table"]] == ["mux", "kx"]
    assert document["correlation"]["labels"] == ["mux", "kx"]
    assert abs(result.correlation.loc["mux", "kx"]) <= 1
    figure = result.plot(tmp_path / "fit.png")
    assert (tmp_path / "fit.png").stat().st_size > 10_000
    assert len(figure.axes) == 2 * result.column_summary.shape[0]


def test_the_program_prints_the_table_and_writes_the_result(run_program, tmp_path):
    config = tmp_path / "plant.toml"
    config.write_text("[batch]\ntime = 70.0\nsampling = 0.5\n"
                      "[measurements.sd]\nbiomass = 0.05\n")
    data = tmp_path / "batch.tsv"
    run_program("run", config, "--seed", 1, "-o", data)
    done = run_program("fit", data, "--parameters", "mux,kx", "--config", config,
                       "-o", tmp_path / "fit.json", cwd=tmp_path)
    assert "mux" in done.stdout and "std_error" in done.stdout
    document = json.loads((tmp_path / "fit.json").read_text())
    estimates = {row["parameter"]: row["estimate"] for row in document["table"]}
    snippet = tomllib.loads((tmp_path / "fit.toml").read_text())
    assert snippet["kinetics"] == estimates


@pytest.fixture(scope="module")
def program_data(tmp_path_factory):
    """A batch file and its configuration for the command-line tests."""
    folder = tmp_path_factory.mktemp("program")
    config = folder / "plant.toml"
    config.write_text("[batch]\ntime = 70.0\nsampling = 0.5\n"
                      "[measurements.sd]\nbiomass = 0.05\n")
    data = folder / "batch.tsv"
    fit_config, true_config = configuration(ONLINE, ["mux", "kx"])
    kelvora.simulate(true_config, seed=1).to_csv(data, sep="\t", index=False)
    return config, data


def run_fit(kelvora_program, program_data, *args, cwd):
    import subprocess

    config, data = program_data
    return subprocess.run([str(kelvora_program), "fit", str(data), "--config", str(config),
                           *map(str, args)], cwd=cwd, stdin=subprocess.DEVNULL,
                          capture_output=True, text=True)


def test_the_program_writes_a_result_whose_report_has_a_finding(kelvora_program, program_data,
                                                                tmp_path):
    done = run_fit(kelvora_program, program_data, "--parameters", "mux,kdg", "-o",
                   tmp_path / "f.json", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    assert "only their product mux\u00b7kdg is determined" in done.stdout
    document = json.loads((tmp_path / "f.json").read_text())
    assert document["identifiability"]["identifiable"] is False
    assert set(tomllib.loads((tmp_path / "f.toml").read_text())["kinetics"]) == {"mux", "kdg"}


OUTPUT_REFUSALS = [
    # (case, arguments, words of the one-line error); nothing is written in any case
    ("the snippet would take the output's name", ["-o", "same.toml"], ["same.toml",
                                                                       "same name"]),
    ("an existing file", ["-o", "taken.json"], ["taken.json", "exists", "--overwrite"]),
    ("a folder", ["-o", "folder"], ["folder", "it is a folder"]),
    ("a missing folder", ["-o", "nowhere/f.json"], ["no folder"]),
]


@pytest.mark.parametrize("case, arguments, words", OUTPUT_REFUSALS,
                         ids=[c[0] for c in OUTPUT_REFUSALS])
def test_the_program_refuses_outputs_it_may_not_write(kelvora_program, program_data, tmp_path,
                                                      case, arguments, words):
    (tmp_path / "taken.json").write_text("kept")
    (tmp_path / "folder").mkdir()
    before = sorted(os.listdir(tmp_path))
    done = run_fit(kelvora_program, program_data, "--parameters", "mux", *arguments,
                   cwd=tmp_path)
    assert done.returncode == 2, (case, done.stderr)
    message = done.stderr.strip()
    assert message.startswith("kelvora fit: ") and "\n" not in message, (case, message)
    for word in words:
        assert word in message, (case, message)
    assert sorted(os.listdir(tmp_path)) == before
    assert (tmp_path / "taken.json").read_text() == "kept"


def test_the_program_replaces_with_overwrite_and_writes_a_fifo_in_place(kelvora_program,
                                                                        program_data,
                                                                        tmp_path):
    import threading

    (tmp_path / "f.json").write_text("old")
    done = run_fit(kelvora_program, program_data, "--parameters", "mux", "-o", "f.json",
                   "--overwrite", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    assert json.loads((tmp_path / "f.json").read_text())["kinetics"]["mux"] > 0
    fifo = tmp_path / "pipe"
    os.mkfifo(fifo)
    received = []
    reader = threading.Thread(target=lambda: received.append(fifo.read_text()))
    reader.start()
    done = run_fit(kelvora_program, program_data, "--parameters", "mux", "-o", fifo,
                   cwd=tmp_path)
    reader.join(timeout=120)
    assert done.returncode == 0, done.stderr
    assert json.loads(received[0])["kinetics"]["mux"] > 0
    assert os.path.exists(fifo) and not os.path.isfile(fifo)
    assert not [n for n in os.listdir(tmp_path) if n.endswith(".part") or n == "pipe.toml"]


@pytest.fixture(scope="module")
def model_program_data(tmp_path_factory, model_batch):
    """model_batch as a batch file and its configuration, for the command line."""
    folder = tmp_path_factory.mktemp("model")
    config = folder / "plant.toml"
    config.write_text(f"[batch]\ntime = {BATCH['time']}\nsampling = {BATCH['sampling']}\n"
                      "[measurements.sd]\nbiomass = 0.05\n")
    data = folder / "batch.tsv"
    model_batch[1].to_csv(data, sep="\t", index=False)
    return config, data


def program_arguments(keywords):
    """`kelvora fit` options for the keywords of kelvora.fit."""
    arguments = []
    for key, value in keywords.items():
        if key in ("parameters", "columns"):
            arguments += [f"--{key}", ",".join(value)]
        elif key == "bounds":
            arguments += ["--bounds", ",".join(f"{n}={lo}:{hi}" for n, (lo, hi) in value.items())]
        elif key == "start":
            arguments += ["--start", ",".join(f"{n}={v}" for n, v in value.items())]
    return arguments


@pytest.mark.parametrize("case, keywords, words, named, undetermined, on_bound, identifiable, "
                         "pair", IDENTIFIABILITY, ids=[c[0] for c in IDENTIFIABILITY])
def test_the_program_writes_json_and_toml_for_every_identifiability_case(
        kelvora_program, model_program_data, tmp_path, case, keywords, words, named,
        undetermined, on_bound, identifiable, pair):
    done = run_fit(kelvora_program, model_program_data, *program_arguments(keywords),
                   "-o", "f.json", cwd=tmp_path)
    assert done.returncode == 0, (case, done.stderr)
    assert done.stdout.startswith("Starting from ")
    assert " ".join(words[:1]) in done.stdout
    document = json.loads((tmp_path / "f.json").read_text())
    rows = {row["parameter"]: row for row in document["table"]}
    assert set(rows) == set(keywords["parameters"])
    for name, row in rows.items():
        assert (row["std_error"] is None) == (name in (undetermined or ())
                                              or row["interval"] == "undetermined"), case
        assert row["at_bound"] == (name in on_bound), case
    kinetics = tomllib.loads((tmp_path / "f.toml").read_text())["kinetics"]
    assert kinetics == {name: row["estimate"] for name, row in rows.items()}
    printed = [line for line in done.stderr.splitlines() if line]
    assert printed == [f"kelvora fit: warning: {w}" for w in document["warnings"]], case
    assert document["converged"] is True
    assert set(document["start_from"]) == set(keywords["parameters"])


def test_the_program_takes_a_start_an_evaluation_limit_jobs_and_profile_intervals(
        kelvora_program, model_program_data, tmp_path):
    done = run_fit(kelvora_program, model_program_data, "--parameters", "mux,kx", "--start",
                   "mux=0.08", "--start", "kx=0.2", "--max-evaluations", "2", "--jobs", "1",
                   "-o", "capped.json", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines()[0] == (
        "Starting from mux 0.08 (given), kx 0.2 (given).")
    capped = json.loads((tmp_path / "capped.json").read_text())
    assert capped["converged"] is False and capped["optimizer"]["evaluations"] == 2
    assert "kelvora fit: warning: not converged" in done.stderr
    done = run_fit(kelvora_program, model_program_data, "--parameters", "mux,kx", "--ci",
                   "profile", "-o", "profile.json", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    assert "[kinetics] of the configuration given" in done.stdout
    profile = json.loads((tmp_path / "profile.json").read_text())
    assert [row["interval"] for row in profile["table"]] == ["profile", "profile"]
    for row in profile["table"]:
        assert row["ci_low"] < row["estimate"] < row["ci_high"]


BAD_OPTIONS = [
    ("a start without a value", ["--start", "mux"], ["--start 'mux'", "NAME=VALUE"]),
    ("a start of a parameter not fitted", ["--start", "kx=0.1"], ["start: kx is not fitted"]),
    ("bounds without a colon", ["--bounds", "mux=0.1"], ["--bounds", "LOW:HIGH"]),
    ("bounds the wrong way round", ["--bounds", "mux=0.2:0.1"], ["low < high"]),
    ("no evaluations", ["--max-evaluations", "0"], ["--max-evaluations 0"]),
]


@pytest.mark.parametrize("case, arguments, words", BAD_OPTIONS, ids=[c[0] for c in BAD_OPTIONS])
def test_the_program_refuses_bad_options_in_one_line(kelvora_program, model_program_data,
                                                     tmp_path, case, arguments, words):
    done = run_fit(kelvora_program, model_program_data, "--parameters", "mux", *arguments,
                   cwd=tmp_path)
    assert done.returncode == 2, (case, done.stderr)
    message = done.stderr.strip()
    assert message.startswith("kelvora fit: ") and "\n" not in message
    for word in words:
        assert word in message, (case, message)
    assert os.listdir(tmp_path) == []


def test_the_program_draws_a_progress_line_only_on_a_terminal(kelvora_program,
                                                              model_program_data, tmp_path):
    import pty
    import subprocess

    config, data = model_program_data
    command = [str(kelvora_program), "fit", str(data), "--config", str(config), "--parameters",
               "mux,kx", "-o", "f.json"]
    main, terminal = pty.openpty()
    with subprocess.Popen(command, cwd=tmp_path, stdin=subprocess.DEVNULL,
                          stdout=subprocess.PIPE, stderr=terminal) as running:
        os.close(terminal)
        drawn = b""
        while True:
            try:
                chunk = os.read(main, 4096)
            except OSError:  # the terminal's other end has closed
                break
            if not chunk:
                break
            drawn += chunk
        output = running.stdout.read().decode()
    os.close(main)
    assert running.returncode == 0, drawn
    text = drawn.decode()
    assert "kelvora fit: evaluation 1, best cost" in text and "\r" in text
    assert text.endswith("\r") and text.rstrip("\r").split("\r")[-1].strip() == ""  # erased
    assert "evaluations" not in output
    # Piped, standard error sees nothing of it.
    piped = run_fit(kelvora_program, model_program_data, "--parameters", "mux,kx", "-o",
                    "g.json", cwd=tmp_path)
    assert piped.returncode == 0 and piped.stderr == ""


def test_a_plot_takes_batch_labels_or_indices_and_names_the_valid_ones(tmp_path):
    fit_config, true_config = configuration(ONLINE, ["mux"])
    result = kelvora.fit(batches(true_config, [0, 1, 2]), parameters=["mux"],
                         config=fit_config)
    import matplotlib.pyplot as plt

    by_index = result.plot(tmp_path / "a.png", batches=[0, 2])
    by_label = result.plot(tmp_path / "b.png", batches=["batch 0", "batch 2"])
    drawn = [len(figure.axes[0].lines) for figure in (by_index, by_label)]
    assert drawn[0] == drawn[1] == 2 * 2  # a fit line and data dots per batch
    plt.close("all")
    for wrong in ([5], ["batch 9"], [0, "mux"]):
        with pytest.raises(ValueError) as refused:
            result.plot(batches=wrong)
        assert "'batch 0', 'batch 1', 'batch 2'" in str(refused.value), wrong


def test_profile_intervals_end_where_the_refitted_cost_has_risen_by_the_threshold(model_batch):
    fit_config, frame = model_batch
    result = kelvora.fit(frame, parameters=["mux", "kx"], config=fit_config, ci="profile",
                         jobs=4)
    table = result.table.set_index("parameter")
    assert list(table["interval"]) == ["profile", "profile"]
    best, rise = result.optimizer["cost"], result.optimizer["profile_rise"]
    # The threshold is the linear interval's: t^2 s^2 / 2.
    assert rise == pytest.approx(0.5 * result.optimizer["residual_variance"]
                                 * result.optimizer["t_quantile"] ** 2)
    for held, other in (("mux", "kx"), ("kx", "mux")):
        assert table.loc[held, "ci_low"] < MADE_WITH[held] < table.loc[held, "ci_high"]
        for end in ("ci_low", "ci_high"):
            # The other parameter fitted again with this one held at the interval's end.
            again = kelvora.fit(frame, parameters=[other], start={other: table.loc[
                other, "estimate"]}, config={**fit_config, "kinetics": {
                    held: table.loc[held, end]}})
            assert again.optimizer["cost"] - best == pytest.approx(rise, rel=0.03), (held, end)
    # Nearly linear here: the linear intervals agree to a few per cent.
    linear = kelvora.fit(frame, parameters=["mux", "kx"], config=fit_config).table
    for k, name in enumerate(["mux", "kx"]):
        width = linear.loc[k, "ci_high"] - linear.loc[k, "ci_low"]
        assert table.loc[name, "ci_high"] - table.loc[name, "ci_low"] == pytest.approx(
            width, rel=0.1)
    # The threads change no number.
    serial = kelvora.fit(frame, parameters=["mux", "kx"], config=fit_config, ci="profile",
                         jobs=1).table
    assert np.array_equal(serial[["ci_low", "ci_high"]].to_numpy(),
                          result.table[["ci_low", "ci_high"]].to_numpy())


def test_a_profile_of_a_weak_parameter_is_asymmetric_and_holds_the_truth(model_batch):
    fit_config, frame = model_batch
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", calibration.FitWarning)
        result = kelvora.fit(frame, parameters=["mux", "k4"], config=fit_config, ci="profile")
    row = result.table.set_index("parameter").loc["k4"]
    assert row["ci_low"] < MADE_WITH["k4"] < row["ci_high"]
    # Far more room above the estimate than below: a factor, not an amount.
    assert row["ci_high"] - row["estimate"] > 2 * (row["estimate"] - row["ci_low"])


def long_table(frame, columns, batch=None):
    """A batch's measured columns as a plant's long table: time, column, value."""
    parts = [pd.DataFrame({"time": frame["time"], "column": column, "value": frame[column]})
             for column in columns]
    table = pd.concat(parts, ignore_index=True)
    return table if batch is None else table.assign(batch=batch)


def test_measurements_at_the_grid_times_give_the_ordinary_fit(model_batch):
    fit_config, frame = model_batch
    ordinary = kelvora.fit(frame, parameters=["mux", "kx"], config=fit_config)
    columns = list(ordinary.column_summary["column"])
    plant = kelvora.fit(frame[list(kelvora._core.replay_columns)], parameters=["mux", "kx"],
                        config=fit_config, measurements=long_table(frame, columns))
    # The same to far within the estimates' spread (the optimiser stops within its own
    # tolerance of the same minimum).
    difference = np.abs(plant.table["estimate"] - ordinary.table["estimate"])
    assert (difference < 0.01 * ordinary.table["std_error"]).all(), difference
    assert np.allclose(plant.table["std_error"], ordinary.table["std_error"], rtol=1e-3)


def test_a_plant_measured_at_its_own_times_with_inputs_at_their_own(tmp_path):
    fit_config = {"batch": BATCH, "measurements": {"noise": False}, "output": {"truth": True}}
    frame = kelvora.simulate({**fit_config, "kinetics": {"mux": TRUE["mux"],
                                                          "kx": TRUE["kx"]}}, seed=3)
    # Samples a quarter of an hour off the 0.5 h grid, every 1.5 h, from the noise-free
    # biomass (linear between the grid's values: far below the noise added), with noise.
    times = np.arange(0.25, BATCH["time"] - 1, 1.5)
    truth = np.interp(times, frame["time"], frame["biomass"])
    noise = np.random.default_rng(5).normal(0.0, 0.05, len(times))
    measured = pd.DataFrame({"time": times, "column": "biomass", "value": truth + noise})
    measured.loc[3, "value"] = np.nan  # a missing sample
    # The inputs as applied, with a row inserted in every interval (its inputs unchanged):
    # times off the grid that the replay must follow as they are.
    inputs = frame[list(kelvora._core.replay_columns)]
    inserted = inputs.assign(time=inputs["time"] + 0.2).iloc[:-1]
    inputs = pd.concat([inputs, inserted]).sort_values("time", kind="stable")
    path = tmp_path / "measured.csv"
    measured.to_csv(path, index=False)
    result = kelvora.fit(inputs, parameters=["mux", "kx"], config=fit_config,
                         weights={"biomass": 0.05}, measurements=path)
    table = result.table.set_index("parameter")
    for name in ["mux", "kx"]:
        assert table.loc[name, "ci_low"] <= TRUE[name] <= table.loc[name, "ci_high"], name
    residuals = result.residuals
    assert len(residuals) == len(times) - 1
    assert np.allclose(residuals["time"], np.delete(times, 3))
    assert 0.5 < result.optimizer["residual_variance"] < 2
    assert result.converged and not result.column_summary["lack_of_fit"].any()


BAD_MEASUREMENTS = [
    ("no value column", lambda t: t.drop(columns="value"), ["no column value"]),
    ("an unknown column", lambda t: t.assign(column="glucose"), ["row 0", "'glucose'"]),
    ("a time that is not a number", lambda t: t.assign(time="soon"), ["row 0", "'soon'"]),
    ("an infinite value", lambda t: t.assign(value=np.inf), ["row 0", "not a finite number"]),
    ("a time past the inputs", lambda t: t.assign(time=t["time"] + 1000),
     ["outside the inputs' times"]),
    ("a batch not fitted", lambda t: t.assign(batch=4), ["row 0", "no single batch 4"]),
]


@pytest.mark.parametrize("case, change, words", BAD_MEASUREMENTS,
                         ids=[c[0] for c in BAD_MEASUREMENTS])
def test_unusable_measurements_are_refused_naming_the_row(model_batch, case, change, words):
    fit_config, frame = model_batch
    table = change(long_table(frame, ["biomass"]))
    with pytest.raises(ValueError) as refused:
        kelvora.fit(frame, parameters=["mux"], config=fit_config, measurements=table)
    for word in words:
        assert word in str(refused.value), (case, str(refused.value))


def test_the_program_fits_a_plant_measured_at_its_own_times(kelvora_program,
                                                            model_program_data, tmp_path):
    config, data = model_program_data
    frame = kelvora.load(data)
    long_table(frame.iloc[1::3], ["biomass"]).to_csv(tmp_path / "lab.csv", index=False)
    done = run_fit(kelvora_program, model_program_data, "--parameters", "mux",
                   "--measurements", tmp_path / "lab.csv", "-o", "f.json", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    document = json.loads((tmp_path / "f.json").read_text())
    [summary] = document["columns"]
    assert summary["column"] == "biomass" and summary["samples"] == len(frame.iloc[1::3])


def test_the_readme_calibration_tutorial_runs_and_its_intervals_hold_the_truth(tmp_path,
                                                                              monkeypatch,
                                                                              capsys):
    import pathlib
    import re

    import matplotlib

    matplotlib.use("Agg")
    readme = (pathlib.Path(__file__).resolve().parents[2] / "README.md").read_text()
    section = readme[readme.index("## Calibration"):]
    section = section[:section.index("\n## ", 1)]
    [example] = re.findall(r"```python\n(.*?)```", section, flags=re.S)
    monkeypatch.chdir(tmp_path)
    namespace = {}
    with pytest.warns(calibration.FitWarning, match="lack of fit in"):
        exec(compile(example, "README.md", "exec"), namespace)
    printed = capsys.readouterr().out
    assert printed.startswith("lack of fit in ")
    result, truth = namespace["result"], namespace["truth"]
    table = result.table.set_index("parameter").loc[list(truth)]
    assert list(table["interval"]) == ["profile"] * 3
    for name, value in truth.items():
        assert table.loc[name, "ci_low"] <= value <= table.loc[name, "ci_high"], name
        assert table.loc[name, "linear_low"] <= value <= table.loc[name, "linear_high"], name
    assert result.warnings == [] and result.converged
    assert (tmp_path / "fit.png").stat().st_size > 10_000


def test_measurements_of_several_batches_are_matched_by_their_batch_column():
    fit_config, true_config = configuration(ONLINE, ["mux"])
    stacked = batches(true_config, [0, 1])
    table = pd.concat([long_table(part, ["biomass"], batch=k)
                       for k, part in stacked.groupby("batch")], ignore_index=True)
    inputs = stacked[["batch", *kelvora._core.replay_columns]]
    result = kelvora.fit(inputs, parameters=["mux"], config=fit_config, measurements=table)
    assert sorted(set(result.residuals["batch"])) == ["batch 0", "batch 1"]
    assert len(result.residuals) == table["value"].notna().sum()
    with pytest.raises(ValueError, match="give the measurements a batch column"):
        kelvora.fit(inputs, parameters=["mux"], config=fit_config,
                    measurements=table.drop(columns="batch"))
    with pytest.raises(ValueError, match="no measurement of batch 1"):
        kelvora.fit(inputs, parameters=["mux"], config=fit_config,
                    measurements=table[table["batch"] == 0])
