"""Calibration: the model's parameters estimated from a plant's batches.

    result = kelvora.fit(batches, parameters=["mux", "kx"], initial=["biomass"])
    result.table            estimate, standard error and 95 % interval of every unknown
    result.identifiability  what the data can and cannot separate
    result.plot()           data, fit and residuals

Each batch is replayed open loop from its recorded inputs and flows, so the fit depends on the
model alone, not on the controllers or their noise; the C++ core integrates it together with
its exact forward sensitivities (the variational equations, by the batch's own Rosenbrock
method), all batches in parallel with the interpreter's lock released. scipy's
`least_squares` (trust region reflective, with bounds) minimises the weighted residuals with
that Jacobian, positive parameters by their logarithm; a trial point that cannot be replayed
is a rejected step. Standard errors come from the Jacobian at the estimate, J'J scaled by the
residual variance (the reduced chi-square), and the intervals from Student's t (on the
logarithm of a positive parameter) or, with ci="profile", from the profile likelihood. One
singular value decomposition of the scaled Jacobian gives both the report of what the data
cannot separate and the table's infinite errors, so the two never disagree; a chi-square test
per column says where the residuals exceed the stated noise.

Run as a program (`python3 -m kelvora.fit DATA... --parameters mux,kx`, what `kelvora fit`
starts) it prints the start values, the table and the findings, the warnings on standard
error, and writes the result as JSON and a `[kinetics]` snippet under the package's writer
rules (kelvora._writer).
"""

import argparse
import json
import math
import os
import re
import stat
import sys
import types
import warnings
from collections.abc import Mapping

import numpy as np
import pandas as pd

from kelvora import _core
from kelvora._writer import OutputExists, WriteError, write_outputs

# A direction of the scaled sensitivity matrix whose singular value is below this fraction of
# the largest is not determined by the data: the sensitivities are exact to about 1e-8 of
# their size, so an exact dependence (a product of two parameters, say) shows near 1e-8 and a
# real, if weak, effect well above 1e-6.
UNIDENTIFIABLE = 1e-6
# Below this fraction the direction is determined, but poorly (a standard error about a
# thousand times that of the best-determined combination, or more).
POORLY_IDENTIFIED = 1e-3
# A parameter whose scaled sensitivity column is this small against the largest is taken as
# not acting on any measured column.
NO_EFFECT = 1e-12
# An unknown takes part in a weak direction when its component is at least this fraction of
# the direction's largest: a relative change a thousandth of the main one's (an activation
# energy moves about that little against its rate constant, being divided by R T). The
# components of directions the data do fix are far smaller (the sensitivities are exact to
# about 1e-8).
TAKES_PART = 1e-3
# An unknown whose standard error is more than this fraction of its estimate is reported as
# poorly determined, whatever the singular values: its 95 % interval spans more than a
# factor of about 7.
POORLY_RELATIVE = 0.5
# For correlations, an undetermined direction's singular value is taken as this fraction of
# the largest: far below any determined one, so it dominates its members' correlations.
CORRELATION_FLOOR = 1e-12

CONFIDENCE = 0.95
# A column's residuals are larger than its stated noise allows when the chi-square test
# rejects at this level.
LACK_OF_FIT_LEVEL = 0.01
# The kinds of interval `fit(ci=...)` gives.
INTERVAL_KINDS = ("linear", "profile")


class FitResult:
    """The outcome of `fit`.

    converged        False when the optimiser stopped before it converged (its evaluation
                     limit): the estimates are then not those of the best fit
    warnings         sentences on what not to trust: no convergence, estimates on a bound,
                     undetermined unknowns, lack of fit (also issued as FitWarning)
    table            DataFrame: parameter, batch (None for the shared parameters), estimate,
                     std_error, ci_low, ci_high (95 %), interval (how the interval was made:
                     "linear"; "log-linear", linear in the logarithm of a positive
                     parameter; "clipped", cut at a bound and so not valid in the linear
                     sense; "undetermined", the bounds themselves; "profile"), at_bound (the
                     estimate sits on a bound), start; with ci="profile" also linear_low and
                     linear_high, the linear interval beside the profile one
    estimates        {name: value} of the shared parameters
    correlation      DataFrame, the correlation matrix of the estimates (pairs along a
                     direction the data do not determine show about +-1)
    covariance       numpy array, in the units of the estimates (inf and NaN for undetermined
                     unknowns)
    residuals        DataFrame: batch, column, time, observed, predicted, residual
                     (observed - predicted) and weighted (residual / standard deviation)
    column_summary   DataFrame per measured column: samples, rms residual, rms weighted,
                     variance_ratio (weighted residuals' variance against the stated noise's),
                     p_value and lack_of_fit (the chi-square test rejects at 1 %)
    optimizer        dict: status, message, converged, evaluations, failed_replays (trial
                     points rejected because they could not be replayed), cost, optimality,
                     residual_variance, seconds
    identifiability  dict: singular_values (of the scaled sensitivity matrix, largest first),
                     condition, findings (sentences), identifiable (bool)
    batches          the batches' labels, as the table and `plot` name them
    start_source     {name: where its start value came from: "given", or the [kinetics] or
                     [initial] of the configuration given, of the campaign's own, or of the
                     defaults}
    """

    def __init__(self, **fields):
        self.__dict__.update(fields)

    def __repr__(self):
        return "<kelvora FitResult\n" + self.table.to_string(index=False) + "\n>"

    def kinetics_toml(self):
        """The shared parameters' estimates as a `[kinetics]` table for a configuration file."""
        lines = ["[kinetics]"]
        for name, value in self.estimates.items():
            lines.append(f"{name} = {_toml_number(value)}")
        return "\n".join(lines) + "\n"

    def to_json(self):
        """The result as a JSON-ready dict of plain Python values (strict JSON: a value that
        is not finite, such as the standard error of an undetermined parameter, is None)."""
        return _plain({
            "converged": self.converged,
            "warnings": list(self.warnings),
            "table": _records(self.table),
            "correlation": {
                "labels": list(self.correlation.columns),
                "matrix": _finite_lists(self.correlation.to_numpy()),
            },
            "covariance": {
                "labels": list(self.correlation.columns),
                "matrix": _finite_lists(self.covariance),
            },
            "columns": _records(self.column_summary),
            "optimizer": self.optimizer,
            "identifiability": self.identifiability,
            "kinetics": dict(self.estimates),
            "start_from": dict(self.start_source),
        })

    def _batch_labels(self, batches):
        """The labels of `batches`: labels as the table gives them, or batch indices (3 for
        "batch 3"); anything else is refused naming the valid labels."""
        if isinstance(batches, (str, int, np.integer)):
            batches = [batches]
        labels = []
        for item in batches:
            if isinstance(item, (int, np.integer)) and not isinstance(item, bool):
                matching = [b for b in self.batches
                            if b == f"batch {item}" or b.startswith(f"batch {item} of ")]
            else:
                matching = [item] if item in self.batches else []
            if not matching:
                raise ValueError(f"batches: no batch {item!r} in this fit; its batches are "
                                 f"{_listed(self.batches)} (a label, or the index of "
                                 "\"batch N\")")
            labels += matching
        return labels

    def plot(self, path=None, batches=None):
        """Data, fit and weighted residuals of every measured column, one row of panels per
        column; `batches` limits the batches drawn (labels of `batches`, or batch indices:
        3 for "batch 3"). Returns the matplotlib figure, saved to `path` when given."""
        import matplotlib

        if path is not None:
            matplotlib.use("Agg", force=False)
        import matplotlib.pyplot as plt

        frame = self.residuals
        if batches is not None:
            frame = frame[frame["batch"].isin(self._batch_labels(batches))]
        columns = list(dict.fromkeys(frame["column"]))
        figure, axes = plt.subplots(len(columns), 2, figsize=(11, 2.8 * len(columns)),
                                    squeeze=False, gridspec_kw={"width_ratios": [3, 1.4]})
        for row, column in enumerate(columns):
            data_axis, residual_axis = axes[row]
            for k, (batch, part) in enumerate(frame[frame["column"] == column].groupby(
                    "batch", sort=False)):
                colour = f"C{k % 10}"
                curve = self.curves[batch]
                data_axis.plot(curve["time"], curve[column], color=colour, linewidth=1.2,
                               label=f"{batch} fit")
                data_axis.plot(part["time"], part["observed"], ".", color=colour, markersize=3,
                               alpha=0.6)
                residual_axis.plot(part["time"], part["weighted"], ".", color=colour,
                                   markersize=2)
            data_axis.set_ylabel(f"{column} ({_core.state_units[column]})")
            residual_axis.axhline(0, color="black", linewidth=0.8)
            residual_axis.set_ylabel("residual / sd")
            if row == 0:
                data_axis.set_title("data (dots) and fit (lines)")
                data_axis.legend(fontsize=8, loc="best")
                residual_axis.set_title("weighted residuals")
        for axis in axes[-1]:
            axis.set_xlabel("time (h)")
        figure.tight_layout()
        if path is not None:
            figure.savefig(path, dpi=110)
        return figure


def fit(batches, parameters=(), initial=(), weights=None, bounds=None, config=None, *,
        columns=None, start=None, tolerance=1e-8, jobs=None, max_evaluations=None,
        ci="linear", progress=None, measurements=None):
    """Weighted least-squares estimates of model parameters from one or many batches.

    batches     a batch table (a DataFrame from `load`, `simulate` or `campaign`; a stacked
                table is split on its `batch` column), the path of a batch file, campaign
                folder or pack, or a list of these
    parameters  names of model parameters shared by all batches (`kelvora defaults` lists
                them under [kinetics])
    initial     initial states estimated for every batch separately: substrate, biomass,
                penicillin, volume, co2, ph, temperature
    weights     {column: standard deviation} of measured columns, in the column's unit;
                the configuration's measurement settings give the others (the console noise
                on dissolved oxygen and co2, extra online noise, assays). Columns without a
                standard deviation are not fitted.
    bounds      {name: (low, high)}, for parameters and initial states (default: the
                parameter's domain, e.g. at least 0)
    config      the batches' configuration (a dict, a TOML path or None); by default the one a
                loaded campaign carries in attrs["campaign"], else the defaults. It gives the
                sampling grid, the initial states, the starting parameter values
                ([kinetics]) and the assays' sampling and delay.
    columns     the measured columns to fit (default: every one with a standard deviation)
    start       {name: value}: starting values instead of the configured ones
    max_evaluations  the most replays of the batches the optimiser may ask for (default:
                scipy's, 100 per unknown); a fit that stops there is not converged
    ci          "linear" (from the sensitivities at the estimate) or "profile" (profile
                likelihood for the shared parameters: each held in turn and every other
                unknown fitted again, on `jobs` threads; slower, right where the model is
                far from linear)
    progress    a callable given (evaluations, cost, seconds) after every evaluation, or True
                for a line on standard error when it is a terminal
    measurements  a plant's measurements taken at their own times: a long table (a
                DataFrame, or the path of a CSV file with a header) of `time` (h), `column`
                (a state column: biomass, penicillin, ...) and `value` (NaN skipped), with a
                `batch` column (labels or batch indices) when there are several batches. The
                model is compared with each value at its time; `batches` then give the inputs
                as they were applied (time, aeration, ..., hot_water_flow; row k's inputs
                from its time to the next row's, at any increasing times) and their measured
                columns are not used. The measured columns need standard deviations
                (`weights`) unless the configuration states them.

    Positive parameters are fitted by their logarithm, so a step changes them by a factor
    rather than an amount and no parameter jumps by decades; a trial point whose replay
    fails is a rejected step (the optimiser shrinks its trust region), never the end of the
    fit. The result says whether the fit converged (`converged`) and what to mistrust
    (`warnings`, also issued as FitWarning): a stop at the evaluation limit, estimates on a
    bound, unknowns the data do not determine, columns whose residuals are larger than their
    stated noise (a chi-square test at the 1 % level).

    Offline assays are compared with the model where each sample was taken, not where its
    result arrived (the delay of the configuration's [measurements.assays]); NaN samples are
    skipped. Raises ValueError naming the batch and the column for unusable data.
    """
    import time as clock

    if ci not in INTERVAL_KINDS:
        raise ValueError(f"ci: {ci!r} is not a kind of interval; those are "
                         f"{', '.join(INTERVAL_KINDS)}")
    if max_evaluations is not None and not (isinstance(max_evaluations, (int, np.integer))
                                            and max_evaluations >= 1):
        raise ValueError(f"max_evaluations: {max_evaluations!r} must be a whole number of at "
                         "least 1")
    parameters = _names("parameters", parameters)
    initial = _names("initial", initial)
    _check_names(parameters, initial)
    held = _gather(batches, config)
    plant = None if measurements is None else _plant_measurements(measurements, held)
    sd = _standard_deviations(held, weights, columns, plant)
    observations = [_observations(b, sd) if plant is None else
                    _sampled_observations(b, plant[b.name], sd) for b in held]
    problem = _Problem(held, observations, parameters, initial, start, bounds, tolerance,
                       jobs, _progress_reporter(progress))
    problem.check_sizes()
    problem.check_start()
    starting = getattr(problem.progress, "starting", None)
    if starting is not None:
        starting(problem.start_text())

    began = clock.perf_counter()
    try:
        outcome = problem.solve(problem.x0, max_evaluations)
    finally:
        problem.close_progress()
    seconds = clock.perf_counter() - began
    result = problem.result(outcome, seconds)
    if ci == "profile":
        _add_profile_intervals(problem, outcome, result)
    result.warnings = _warnings_of(result, problem)
    for message in result.warnings:
        warnings.warn(message, FitWarning, stacklevel=3)
    return result


class FitWarning(UserWarning):
    """What a fit's result should not be trusted for (also in `FitResult.warnings`)."""


# --- gathering the batches -------------------------------------------------------------------

class _Held:
    """One batch: its name, table, configuration and the core's copy of its columns."""

    def __init__(self, name, frame, settings, source):
        self.name = name
        self.frame = frame.reset_index(drop=True)
        self.settings = settings
        self.source = source  # where the configuration came from, in words
        self.sample_times = None  # the times of a plant's own measurements, when given
        self.core = self._core()

    def _core(self):
        return _core.FitBatch(self.name, self.settings, {
            column: self.frame[column].to_numpy(dtype=np.float64)
            for column in _core.replay_columns if column in self.frame.columns},
            [] if self.sample_times is None else self.sample_times.tolist())

    def sample_at(self, times):
        """Has the replay give the model at `times` (ascending, h), the table's rows being
        the inputs as applied."""
        self.sample_times = np.asarray(times, dtype=np.float64)
        self.core = self._core()


def _names(what, names):
    if isinstance(names, str):
        names = [part.strip() for part in names.split(",") if part.strip()]
    names = list(names)
    if len(set(names)) != len(names):
        raise ValueError(f"{what}: a name is given twice in {names}")
    return names


def _check_names(parameters, initial):
    known = [entry[0] for entry in _core.model_parameters]
    for name in parameters:
        if name not in known:
            raise ValueError(f"parameters: the model has no parameter {name!r}; its parameters "
                             f"are {', '.join(known)}")
    for key in initial:
        if key not in _core.fittable_initial:
            raise ValueError(f"initial: {key!r} is not an initial state a fit can estimate; "
                             f"those are {', '.join(_core.fittable_initial)}")
    if not parameters and not initial:
        raise ValueError("parameters: name at least one parameter or initial state to fit")


def _gather(batches, config):
    if isinstance(batches, (pd.DataFrame, str, os.PathLike)):
        batches = [batches]
    held = []
    for position, item in enumerate(batches):
        label = f"batches[{position}]" if len(batches) > 1 else None
        if isinstance(item, (str, os.PathLike)):
            from kelvora import load
            label = os.fspath(item)
            item = load(item)
        if not isinstance(item, pd.DataFrame):
            raise TypeError("batches: each batch must be a DataFrame or the path of a batch "
                            f"file, campaign folder or pack, not {type(item).__name__}")
        settings, source = _settings_of(item, config)
        if "batch" in item.columns:
            for index, part in item.groupby("batch", sort=True):
                name = f"batch {int(index)}" + (f" of {label}" if label else "")
                held.append(_Held(name, part, settings, source))
        else:
            held.append(_Held(label or "batch", item, settings, source))
    if not held:
        raise ValueError("batches: no batch to fit")
    names = [b.name for b in held]
    if len(set(names)) != len(names):
        for b, position in zip(held, range(len(held))):
            b.name = f"{b.name} (#{position})"
    return held


def _settings_of(frame, config):
    """The batches' configuration and where it came from, in words."""
    from kelvora._batches import configuration

    if config is not None:
        return configuration(config), "the configuration given"
    described = frame.attrs.get("campaign", {}).get("configuration")
    if isinstance(described, Mapping) and described:
        return configuration(described), "the campaign's own configuration"
    return configuration(None), "the defaults"


# --- what is measured ------------------------------------------------------------------------

def _standard_deviations(held, weights, columns, plant=None):
    """{batch name: {column: sd}} of the fitted columns; with a plant's measurements, of the
    columns measured there."""
    weights = dict(weights or {})
    for column, value in weights.items():
        if column not in _core.state_columns:
            raise ValueError(f"weights: {column!r} is not a measured state column; those are "
                             f"{', '.join(_core.state_columns)}")
        if not (isinstance(value, (int, float)) and math.isfinite(value) and value > 0):
            raise ValueError(f"weights: the standard deviation of {column} must be a finite "
                             f"number above 0, not {value!r}")
    if columns is not None:
        columns = _names("columns", columns)
        for column in columns:
            if column not in _core.state_columns:
                raise ValueError(f"columns: {column!r} is not a measured state column; those "
                                 f"are {', '.join(_core.state_columns)}")
    result = {}
    for b in held:
        known = {**_core.measurement_sd(b.settings), **weights}
        measured = b.frame.columns if plant is None else set(plant[b.name]["column"])
        if columns is not None:
            chosen = columns
        elif plant is None:
            chosen = [c for c in _core.state_columns if c in known]
        else:
            chosen = [c for c in _core.state_columns if c in measured]
        sd = {}
        for column in chosen:
            if column not in known:
                raise ValueError(f"{b.name}, column {column}: no standard deviation is known for "
                                 "it; give one in weights={column: sd}")
            if column not in measured:
                where = "the batch's table" if plant is None else "the measurements"
                raise ValueError(f"{b.name}, column {column}: missing from {where}")
            sd[column] = known[column]
        if not sd:
            raise ValueError(f"{b.name}: no measured column has a standard deviation (noise is "
                             "off in its configuration); give them in weights={column: sd}")
        result[b.name] = sd
    return result


class _Observed:
    """One column of one batch: where its values are and what they are compared with."""

    def __init__(self, column, index, model_rows, values, sd, times):
        self.column = column
        self.index = index          # position among the state columns
        self.model_rows = model_rows
        self.values = values
        self.sd = sd
        self.times = times


def _observations(b, sd):
    time = b.frame["time"].to_numpy(dtype=np.float64)
    if not np.all(np.isfinite(time)):
        row = int(np.flatnonzero(~np.isfinite(time))[0])
        raise ValueError(f"{b.name}, column time: row {row} holds {time[row]}; every row needs "
                         "a finite time")
    assays = _core.assay_sample_rows(b.settings, time)
    observed = []
    for column, deviation in sd[b.name].items():
        values = b.frame[column].to_numpy(dtype=np.float64)
        if np.any(np.isinf(values)):
            row = int(np.flatnonzero(np.isinf(values))[0])
            raise ValueError(f"{b.name}, column {column}: row {row} holds {values[row]}; a "
                             "measured value must be finite (NaN marks a missing sample)")
        rows = np.flatnonzero(np.isfinite(values))
        model_rows = rows.copy()
        if column in assays:
            taken = assays[column][rows]
            model_rows = np.where(taken >= 0, taken, rows)
        observed.append(_Observed(column, _core.state_columns.index(column), model_rows,
                                  values[rows], deviation, time[model_rows]))
    return observed


def _sampled_observations(b, frame, sd):
    """The observations of a plant's measurements at their own times; also sets the times
    the batch's replay gives the model at."""
    times = np.unique(frame["time"].to_numpy(dtype=np.float64))
    b.sample_at(times)
    observed = []
    for column, deviation in sd[b.name].items():
        part = frame[frame["column"] == column]
        values = part["value"].to_numpy(dtype=np.float64)
        kept = np.isfinite(values)
        at = part["time"].to_numpy(dtype=np.float64)[kept]
        observed.append(_Observed(column, _core.state_columns.index(column),
                                  np.searchsorted(times, at), values[kept], deviation, at))
    return observed


# The columns of a plant's long table of measurements; `batch` is needed only with several
# batches.
MEASUREMENT_COLUMNS = ("time", "column", "value")


def _plant_measurements(measurements, held):
    """{batch name: DataFrame of time, column, value} from a long table or a CSV file of one,
    refused naming the row and the column for anything unusable."""
    where = "measurements"
    if isinstance(measurements, (str, os.PathLike)):
        where = os.fspath(measurements)
        try:
            measurements = pd.read_csv(where)
        except (OSError, ValueError, UnicodeDecodeError) as error:
            raise ValueError(f"{where}: not a readable CSV table of measurements: "
                             f"{_one_line(error)}") from None
    if not isinstance(measurements, pd.DataFrame):
        raise TypeError("measurements: a DataFrame or the path of a CSV file, not "
                        f"{type(measurements).__name__}")
    missing = [c for c in MEASUREMENT_COLUMNS if c not in measurements.columns]
    if missing:
        raise ValueError(f"{where}: no column {', '.join(missing)}; a table of measurements has "
                         "time, column and value (and batch, for several batches)")
    table = measurements.reset_index(drop=True)
    time = pd.to_numeric(table["time"], errors="coerce").to_numpy(dtype=np.float64)
    value = pd.to_numeric(table["value"], errors="coerce").to_numpy(dtype=np.float64)
    for row in range(len(table)):
        if not math.isfinite(time[row]):
            raise ValueError(f"{where}, row {row}: the time {table['time'][row]!r} is not a "
                             "finite number")
        if table["column"][row] not in _core.state_columns:
            raise ValueError(f"{where}, row {row}: {table['column'][row]!r} is not a measured "
                             f"state column; those are {', '.join(_core.state_columns)}")
        if math.isinf(value[row]) or (math.isnan(value[row]) and not pd.isna(
                table["value"][row])):
            raise ValueError(f"{where}, row {row}: the value {table['value'][row]!r} is not a "
                             "finite number (leave it empty or NaN for a missing sample)")
    clean = pd.DataFrame({"time": time, "column": table["column"].astype(str), "value": value})
    return {b.name: part for b, part in zip(held, _split_by_batch(table, clean, held, where))}


def _split_by_batch(table, clean, held, where):
    labels = [b.name for b in held]
    if "batch" not in table.columns:
        if len(held) > 1:
            raise ValueError(f"{where}: several batches are fitted ({_listed(labels)}); give the "
                             "measurements a batch column")
        return [clean]
    owner = []
    for row, item in enumerate(table["batch"]):
        number = item if isinstance(item, (int, np.integer)) else None
        if isinstance(item, (float, np.floating)) and float(item).is_integer():
            number = int(item)
        matching = [b for b in labels if b == item or (number is not None and (
            b == f"batch {number}" or b.startswith(f"batch {number} of ")))]
        if len(matching) != 1:
            raise ValueError(f"{where}, row {row}: no single batch {item!r} among those fitted: "
                             f"{_listed(labels)}")
        owner.append(matching[0])
    owner = np.array(owner, dtype=object)
    parts = []
    for label in labels:
        part = clean[owner == label]
        if part.empty:
            raise ValueError(f"{where}: no measurement of {label}")
        parts.append(part)
    return parts


# --- the least-squares problem ---------------------------------------------------------------

class _Problem:
    """The weighted least-squares problem in the optimiser's unknowns `x`: for a parameter
    fitted by its logarithm x = log(value / start), for any other x = value / scale."""

    def __init__(self, held, observations, parameters, initial, start, bounds, tolerance, jobs,
                 progress=None):
        self.held = held
        self.observations = observations
        self.parameters = parameters
        self.initial = initial
        self.tolerance = tolerance
        self.jobs = 0 if jobs is None else int(jobs)
        self.progress = progress
        start = dict(start or {})
        unknown = set(start) - set(parameters) - set(initial)
        if unknown:
            raise ValueError(f"start: {', '.join(sorted(unknown))} is not fitted (fitted: "
                             f"{', '.join(parameters + initial)})")
        kinetics = _configured_kinetics(held[0].settings)
        self.start_parameters = [float(start.get(p, kinetics[p])) for p in parameters]
        self.start_initial = [[float(start.get(k, _configured_initial(b.settings, k)))
                               for k in initial] for b in held]
        configured = held[0].source
        self.start_source = {p: "given" if p in start else f"[kinetics] of {configured}"
                             for p in parameters}
        self.start_source.update({k: "given" if k in start else f"[initial] of {configured}"
                                  for k in initial})
        values = np.array(self.start_parameters + [v for row in self.start_initial for v in row])
        self.names = self.parameters + [k for _ in self.held for k in self.initial]
        self.labels = parameters + [f"{k} ({b.name})" for b in held for k in initial]
        for k, v in enumerate(values):
            if not math.isfinite(v):
                raise ValueError(f"start: {self.labels[k]} = {v} must be finite")
        self.start_values = values
        self.low, self.high = self._bounds(bounds or {}, values)
        # Positive parameters with a positive start move by factors: their logarithm is fitted.
        self.logarithmic = np.array(
            [k < len(parameters) and values[k] > 0 and self.low[k] >= 0
             for k in range(len(values))])
        self.scale = np.where(values != 0, np.abs(values), 1.0)
        self.x0 = np.zeros(len(values))
        self.x0[~self.logarithmic] = values[~self.logarithmic] / self.scale[~self.logarithmic]
        self.samples = sum(len(o.values) for observed in observations for o in observed)
        self._cache_x = None
        self._cache = None
        self.evaluations = 0
        self.failed_replays = 0
        self.best_cost = math.inf
        self.began = None

    def start_text(self):
        """The start values and where each came from, in one line."""
        shown = [f"{label} {value:.6g} ({self.start_source[name]})" for label, name, value in
                 zip(self.labels, self.names, self.start_values)]
        if len(shown) > 12:
            shown = shown[:12] + [f"... ({len(shown) - 12} more in the table's start column)"]
        return "starting from " + ", ".join(shown)

    # --- the unknowns in their own units and the optimiser's ---------------------------------

    def values(self, x):
        x = np.asarray(x, dtype=np.float64)
        with np.errstate(over="ignore"):
            return np.where(self.logarithmic, self.start_values * np.exp(x), x * self.scale)

    def to_x(self, values):
        values = np.asarray(values, dtype=np.float64)
        with np.errstate(divide="ignore", invalid="ignore"):
            logs = np.log(values / np.where(self.logarithmic, self.start_values, 1.0))
        return np.where(self.logarithmic, logs, values / self.scale)

    def slopes(self, x):
        """d value / d x of every unknown at x."""
        return np.where(self.logarithmic, self.values(x), self.scale)

    def _bounds(self, given, values):
        domains = {entry[0]: entry[3] for entry in _core.model_parameters}
        unknown = set(given) - set(self.parameters) - set(self.initial)
        if unknown:
            raise ValueError(f"bounds: {', '.join(sorted(unknown))} is not fitted (fitted: "
                             f"{', '.join(self.parameters + self.initial)})")
        low, high = [], []
        for name in self.names:
            if name in given:
                lo, hi = _bound_pair(name, given[name])
            elif domains.get(name, "").endswith(("above 0", "at least 0")):
                lo, hi = 0.0, math.inf
            else:
                lo, hi = -math.inf, math.inf
            low.append(lo)
            high.append(hi)
        low, high = np.array(low), np.array(high)
        outside = (values < low) | (values > high)
        if np.any(outside):
            k = int(np.flatnonzero(outside)[0])
            raise ValueError(f"bounds: the starting value {values[k]} of {self.labels[k]} lies "
                             f"outside [{low[k]}, {high[k]}]; give a start inside them")
        return low, high

    def x_bounds(self):
        """The bounds in x, with the start nudged strictly inside them (trf starts inside)."""
        low, high = self.to_x(self.low), self.to_x(self.high)
        low = np.where(np.isnan(low), -np.inf, low)
        high = np.where(np.isnan(high), np.inf, high)
        inside = 1e-10 * np.maximum(1, np.abs(self.x0))
        self.x0 = np.clip(self.x0, np.where(np.isfinite(low), low + inside, low),
                          np.where(np.isfinite(high), high - inside, high))
        return low, high

    # --- replays -------------------------------------------------------------------------------

    def _points(self, values):
        n = len(self.parameters)
        shared = dict(zip(self.parameters, values[:n].tolist()))
        points = []
        for i, _ in enumerate(self.held):
            own = values[n + i * len(self.initial): n + (i + 1) * len(self.initial)]
            points.append({
                "parameters": shared,
                "initial": dict(zip(self.initial, own.tolist())),
                "sensitivity_parameters": self.parameters,
                "sensitivity_initial": self.initial,
                "tolerance": self.tolerance,
            })
        return points

    def _evaluate(self, x, jobs=None):
        """(weighted residuals, their Jacobian by x, predictions) at x; residuals of +inf when
        the replay fails there (a point the optimiser rejects)."""
        x = np.asarray(x, dtype=np.float64)
        if self._cache_x is not None and np.array_equal(x, self._cache_x):
            return self._cache
        values = self.values(x)
        try:
            predictions = _core.fit_predict([b.core for b in self.held], self._points(values),
                                            self.jobs if jobs is None else jobs)
        except _core.FitReplayError:
            self.failed_replays += 1
            return (np.full(self.samples, np.inf), np.zeros((self.samples, len(x))), None)
        self.evaluations += 1
        residuals, jacobian = self._assemble(predictions)
        jacobian = jacobian * self.slopes(x)
        self._cache_x, self._cache = x.copy(), (residuals, jacobian, predictions)
        self._report(residuals)
        return self._cache

    def _assemble(self, predictions):
        """Weighted residuals and their Jacobian by the unknowns in their own units."""
        n_par, n_init = len(self.parameters), len(self.initial)
        residual_parts, jacobian_parts = [], []
        for i, (observed, (values, sensitivities, _)) in enumerate(
                zip(self.observations, predictions)):
            for o in observed:
                predicted = values[o.model_rows, o.index]
                residual_parts.append((predicted - o.values) / o.sd)
                slopes = sensitivities[o.model_rows, o.index, :] / o.sd
                block = np.zeros((len(o.values), len(self.start_values)))
                block[:, :n_par] = slopes[:, :n_par]
                start = n_par + i * n_init
                block[:, start:start + n_init] = slopes[:, n_par:]
                jacobian_parts.append(block)
        return np.concatenate(residual_parts), np.vstack(jacobian_parts)

    def _report(self, residuals):
        if self.progress is None:
            return
        import time as clock

        if self.began is None:
            self.began = clock.perf_counter()
        self.best_cost = min(self.best_cost, 0.5 * float(residuals @ residuals))
        self.progress(self.evaluations, self.best_cost, clock.perf_counter() - self.began)

    def close_progress(self):
        close = getattr(self.progress, "close", None)
        if close is not None:
            close()

    def residuals(self, x):
        return self._evaluate(x)[0]

    def jacobian(self, x):
        return self._evaluate(x)[1]

    def solve(self, x0, max_evaluations, fixed=None):
        """scipy's trust region reflective least squares from x0; `fixed` {k: x_k} holds
        unknowns at given values (a profile), the others are fitted."""
        from scipy.optimize import least_squares

        low, high = self.x_bounds()
        if not fixed:
            return least_squares(self.residuals, x0, jac=self.jacobian, bounds=(low, high),
                                 method="trf", x_scale=1.0, max_nfev=max_evaluations)
        free = np.array([k not in fixed for k in range(len(x0))])

        def full(z):
            x = np.array(x0, dtype=np.float64)
            x[free] = z
            for k, value in fixed.items():
                x[k] = value
            return x

        outcome = least_squares(lambda z: self.residuals(full(z)),
                                np.clip(np.asarray(x0)[free], low[free], high[free]),
                                jac=lambda z: self.jacobian(full(z))[:, free],
                                bounds=(low[free], high[free]), method="trf", x_scale=1.0,
                                max_nfev=max_evaluations)
        outcome.x = full(outcome.x)
        return outcome

    # --- checks before the fit ------------------------------------------------------------------

    def check_sizes(self):
        if self.samples <= len(self.x0):
            per_column = "; ".join(
                f"{b.name}: " + ", ".join(f"{o.column} {len(o.values)}" for o in observed)
                for b, observed in zip(self.held, self.observations))
            raise ValueError(f"too few samples: {self.samples} measured values for "
                             f"{len(self.x0)} unknowns ({per_column}); a fit needs more values "
                             "than unknowns")

    def check_start(self):
        """The start must replay: there is no step to reject yet."""
        self.x_bounds()
        try:
            predictions = _core.fit_predict([b.core for b in self.held],
                                            self._points(self.values(self.x0)), self.jobs)
        except _core.FitReplayError as error:
            starts = ", ".join(f"{label} {value:.6g}" for label, value in
                               zip(self.labels, self.values(self.x0)))
            raise ValueError(f"{error} (at the start values {starts}); start nearer the data "
                             "(start={name: value}, or --start NAME=VALUE)") from None
        del predictions

    # --- the result -----------------------------------------------------------------------------

    def result(self, outcome, seconds):
        residuals, jacobian, predictions = self._evaluate(outcome.x)
        estimates = self.values(outcome.x)
        n, p = len(residuals), len(estimates)
        dof = max(n - p, 1)
        variance = float(residuals @ residuals) / dof
        at_bound = np.asarray(outcome.active_mask) != 0
        # The Jacobian by the unknowns in their own units, then by relative changes of each
        # (of its start where it sits on a bound or at 0, where a relative change of the
        # estimate means nothing).
        by_value = jacobian / self.slopes(outcome.x)
        relative = np.where(at_bound | (estimates == 0), self.scale, np.abs(estimates))
        assessed = _assess(by_value * relative, relative, variance, self.labels,
                           self._fitted_columns())
        std_error = assessed.std_error
        quantile = float(_t_quantile(dof))
        table = self._table(estimates, std_error, quantile, at_bound, assessed.undetermined)
        residual_frame = self._residual_frame(predictions)
        summary = _column_summary(residual_frame, p, n)
        converged = bool(outcome.status > 0)
        result = FitResult(
            table=table,
            estimates=dict(zip(self.parameters, estimates[:len(self.parameters)].tolist())),
            correlation=pd.DataFrame(assessed.correlation, index=self.labels,
                                     columns=self.labels),
            covariance=assessed.covariance,
            residuals=residual_frame,
            column_summary=summary,
            converged=converged,
            warnings=[],
            optimizer={
                "status": int(outcome.status),
                "message": str(outcome.message),
                "converged": converged,
                "evaluations": int(outcome.nfev),
                "jacobian_evaluations": int(outcome.njev or 0),
                "replays": int(self.evaluations),
                "failed_replays": int(self.failed_replays),
                "cost": float(outcome.cost),
                "optimality": float(outcome.optimality),
                "samples": int(n),
                "unknowns": int(p),
                "degrees_of_freedom": int(dof),
                "residual_variance": variance,
                "t_quantile": quantile,
                "seconds": seconds,
            },
            identifiability=assessed.report,
            curves={b.name: _curve(b, values) for b, (values, _, _) in zip(self.held,
                                                                             predictions)},
            batches=[b.name for b in self.held],
            start_source=dict(self.start_source),
        )
        return result

    def _fitted_columns(self):
        return sorted({o.column for observed in self.observations for o in observed})

    def _table(self, estimates, std_error, quantile, at_bound, undetermined):
        """The table of estimates with their 95 % intervals: linear in the unknown the
        optimiser fits (the logarithm of a positive parameter: an interval of factors), cut
        at the bounds; an undetermined unknown's interval is its bounds."""
        relative_error = np.where(self.logarithmic, std_error / np.abs(estimates), np.nan)
        with np.errstate(over="ignore", invalid="ignore"):
            low = np.where(self.logarithmic, estimates * np.exp(-quantile * relative_error),
                           estimates - quantile * std_error)
            high = np.where(self.logarithmic, estimates * np.exp(quantile * relative_error),
                            estimates + quantile * std_error)
        low = np.where(undetermined, -np.inf, low)
        high = np.where(undetermined, np.inf, high)
        clipped = (low < self.low) | (high > self.high)
        kind = np.where(self.logarithmic, "log-linear", "linear").astype(object)
        kind[clipped | at_bound] = "clipped"
        kind[undetermined] = "undetermined"
        return pd.DataFrame({
            "parameter": self.names,
            "batch": [None] * len(self.parameters) + [b.name for b in self.held
                                                      for _ in self.initial],
            "estimate": estimates,
            "std_error": std_error,
            "ci_low": np.maximum(low, self.low),
            "ci_high": np.minimum(high, self.high),
            "interval": kind,
            "at_bound": at_bound,
            "start": self.start_values,
        })

    def _residual_frame(self, predictions):
        parts = []
        for b, observed, (values, _, _) in zip(self.held, self.observations, predictions):
            for o in observed:
                predicted = values[o.model_rows, o.index]
                parts.append(pd.DataFrame({
                    "batch": b.name, "column": o.column, "time": o.times,
                    "observed": o.values, "predicted": predicted,
                    "residual": o.values - predicted,
                    "weighted": (o.values - predicted) / o.sd,
                }))
        return pd.concat(parts, ignore_index=True)


def _bound_pair(name, pair):
    """(low, high) of one unknown; None for no bound on that side."""
    try:
        lo, hi = pair
        lo = -math.inf if lo is None else float(lo)
        hi = math.inf if hi is None else float(hi)
    except (TypeError, ValueError):
        raise ValueError(f"bounds: {name} needs (low, high), not {pair!r}") from None
    if math.isnan(lo) or math.isnan(hi) or not lo < hi:
        raise ValueError(f"bounds: {name} = ({lo}, {hi}) needs low < high")
    return lo, hi


def _t_quantile(dof):
    from scipy import stats

    return stats.t.ppf(0.5 + CONFIDENCE / 2, dof)


def _curve(b, values):
    frame = pd.DataFrame(values, columns=list(_core.state_columns))
    times = b.frame["time"].to_numpy() if b.sample_times is None else b.sample_times
    frame.insert(0, "time", times[:len(frame)])
    return frame


def _column_summary(residuals, unknowns, samples):
    """Per measured column: samples, rms residual and rms weighted residual, and the test of
    lack of fit: the weighted residuals' sum of squares against a chi-square of the column's
    samples less its share of the unknowns (the stated noise is the standard deviation)."""
    from scipy import stats

    rows = []
    for column, part in residuals.groupby("column", sort=False):
        weighted = part["weighted"].to_numpy()
        chi_square = float(weighted @ weighted)
        dof = max(len(weighted) * (1 - unknowns / samples), 1.0)
        p_value = float(stats.chi2.sf(chi_square, dof))
        rows.append({
            "column": column,
            "samples": len(weighted),
            "rms_residual": float(np.sqrt(np.mean(part["residual"].to_numpy() ** 2))),
            "rms_weighted": float(np.sqrt(np.mean(weighted ** 2))),
            "variance_ratio": chi_square / dof,
            "p_value": p_value,
            "lack_of_fit": p_value < LACK_OF_FIT_LEVEL,
        })
    return pd.DataFrame(rows)


def _warnings_of(result, problem):
    """What the result should not be trusted for, one sentence each."""
    found = []
    if not result.converged:
        found.append(
            f"not converged: the optimiser stopped after {result.optimizer['evaluations']} "
            f"evaluations ({result.optimizer['message'].rstrip('.')}); the estimates and "
            "intervals are not those of the best fit: raise max_evaluations "
            "(--max-evaluations) or start nearer")
    table = result.table
    for _, row in table[table["at_bound"]].iterrows():
        label = row["parameter"] + (f" ({row['batch']})" if row["batch"] else "")
        interval = f"[{row['ci_low']:.6g}, {row['ci_high']:.6g}]"
        if row["interval"] == "profile":
            found.append(f"{label}: the estimate {row['estimate']:.6g} lies on a bound; its "
                         f"profile interval {interval} ends there")
        else:
            found.append(f"{label}: the estimate {row['estimate']:.6g} lies on a bound; its "
                         f"interval {interval} is cut there and is not valid in the linear "
                         "sense (ci='profile' gives one that is)")
    undetermined = [label for label, error in zip(problem.labels, table["std_error"])
                    if np.isinf(error)]
    if undetermined:
        found.append(f"{', '.join(undetermined)}: not determined by these data (see the "
                     "identifiability findings); their intervals are unbounded")
    summary = result.column_summary
    lacking = summary[summary["lack_of_fit"]]
    if len(lacking):
        ratios = ", ".join(f"{r:.3g} ({c})" for c, r in zip(lacking["column"],
                                                           lacking["variance_ratio"]))
        found.append(
            f"lack of fit in {', '.join(lacking['column'])}: the weighted residuals' variance "
            f"is {ratios} times what the stated noise allows (chi-square test at the "
            f"{LACK_OF_FIT_LEVEL * 100:g} % level); the model with these fixed parameters, or "
            "the standard deviations, do not describe these data, and the intervals "
            "understate the uncertainty")
    return found


def _configured_kinetics(settings):
    described = json.loads(json.dumps(_settings_dict(settings)))
    kinetics = described.get("kinetics", {})
    return {entry[0]: float(kinetics.get(entry[0], entry[1])) for entry in _core.model_parameters}


def _configured_initial(settings, key):
    return float(_settings_dict(settings)["initial"][key])


def _settings_dict(settings):
    import tomllib

    return tomllib.loads(settings.toml())


# --- identifiability -------------------------------------------------------------------------

class _Assessment(types.SimpleNamespace):
    """What the sensitivities at the estimate say: std_error and covariance (in the unknowns'
    units), correlation, undetermined (bool per unknown) and the report."""


def _assess(scaled, relative, variance, labels, columns):
    """One singular value decomposition of the weighted sensitivity matrix `scaled` (columns
    by unknowns, each scaled by `relative`, its size: a column is the effect of a relative
    change) gives the report and the table alike, so they never disagree.

    A direction whose singular value is below UNIDENTIFIABLE of the largest is not determined
    at all: every unknown taking part in it (a component of at least TAKES_PART of the
    direction's largest) gets an infinite standard error. A direction below POORLY_IDENTIFIED
    is determined, poorly: it stays in the covariance, and its members' errors are as wide as
    it makes them. Correlations include the undetermined directions among their members, so
    a pair that only moves together shows as correlated by about +-1."""
    _, singular, vt = np.linalg.svd(scaled, full_matrices=False)
    largest = singular[0] if singular.size and singular[0] > 0 else 1.0
    ratios = singular / largest
    kept = ratios >= UNIDENTIFIABLE
    shares = np.abs(vt) / np.maximum(np.abs(vt).max(axis=1, keepdims=True), 1e-300)
    members = shares >= TAKES_PART
    undetermined = np.any(members[~kept], axis=0)

    inverse = (vt[kept].T / singular[kept] ** 2) @ vt[kept]
    covariance = variance * inverse * np.outer(relative, relative)
    std_error = np.sqrt(np.clip(np.diag(covariance), 0, None))
    std_error = np.where(undetermined, np.inf, std_error)
    covariance[undetermined, :] = np.nan
    covariance[:, undetermined] = np.nan
    covariance[undetermined, undetermined] = np.inf

    # For the correlations only, the undetermined directions count among their members with
    # a singular value floored far below any determined one.
    floor = np.maximum(singular, CORRELATION_FLOOR * largest)
    weak = np.where(members & ~kept[:, None], vt, 0.0)
    spread = ((vt[kept].T / floor[kept] ** 2) @ vt[kept]
              + (weak[~kept].T / floor[~kept] ** 2) @ weak[~kept])
    scale = np.sqrt(np.clip(np.diag(spread), 1e-300, None))
    correlation = np.clip(spread / np.outer(scale, scale), -1, 1)

    relative_error = np.where(undetermined, np.inf, std_error / np.abs(relative))
    report = _report(singular, ratios, vt, members, labels, scaled, columns)
    _report_poorly_determined(report, relative_error, undetermined, correlation, labels)
    return _Assessment(std_error=std_error, covariance=covariance, correlation=correlation,
                       undetermined=undetermined, report=report)


def _report(singular, ratios, vt, members, labels, scaled, columns):
    findings = []
    identifiable = True
    norms = np.linalg.norm(scaled, axis=0)
    inert = norms <= NO_EFFECT * max(norms.max(), 1e-300)
    for k in np.flatnonzero(inert):
        findings.append(f"{labels[k]} cannot be determined from these data: no fitted column "
                        f"({', '.join(columns)}) depends on it.")
        identifiable = False
    for ratio, direction, member in zip(ratios, vt, members):
        if ratio >= POORLY_IDENTIFIED or np.any(inert & member):
            continue
        direction = direction / direction[np.argmax(np.abs(direction))]
        named = [(labels[k], direction[k]) for k in np.flatnonzero(member)]
        severity = "cannot be separated" if ratio < UNIDENTIFIABLE else "are poorly separated"
        identifiable = identifiable and ratio >= UNIDENTIFIABLE
        findings.append(_describe(named, severity, ratio))
    if not findings:
        findings.append("Every unknown is determined by the data (smallest singular value "
                        f"{_ratio_text(ratios[-1])} of the largest).")
    return {
        "singular_values": [float(v) for v in singular],
        "condition": float(singular[0] / singular[-1]) if singular[-1] > 0 else math.inf,
        "identifiable": bool(identifiable),
        "findings": findings,
    }


def _report_poorly_determined(report, relative_error, undetermined, correlation, labels):
    """Adds a finding for the unknowns the data fix only loosely (relative standard error
    above POORLY_RELATIVE) that no weak direction has named yet."""
    named = " ".join(report["findings"])
    loose = [k for k in np.flatnonzero(~undetermined & (relative_error > POORLY_RELATIVE))
             if not re.search(rf"(?<![\w(]){re.escape(labels[k])}(?![\w)])", named)]
    if not loose:
        return
    errors = ", ".join((f"{labels[k]} " if len(loose) > 1 else "")
                       + f"{100 * relative_error[k]:.0f} %" for k in loose)
    text = (f"{_and(labels[k] for k in loose)} {'is' if len(loose) == 1 else 'are'} poorly "
            f"determined: standard error {errors} of the estimate"
            + ("s" if len(loose) > 1 else ""))
    pairs = [(a, b) for i, a in enumerate(loose) for b in loose[i + 1:]]
    if pairs:
        text += "; correlation " + ", ".join(f"{labels[a]}\u2013{labels[b]} "
                                             f"{correlation[a, b]:+.4f}" for a, b in pairs)
    text += "."
    if report["findings"][0].startswith("Every unknown is determined"):
        report["findings"] = []
    report["findings"].append(text)


def _and(names):
    names = list(names)
    return names[0] if len(names) == 1 else f"{', '.join(names[:-1])} and {names[-1]}"


def identifiability(jacobian, labels):
    """What the weighted sensitivity matrix `jacobian` (columns by unknowns scaled by their
    size, so a column is the effect of a relative change) can separate: its singular values
    and, for each direction whose singular value is small against the largest, the unknowns
    that move together along it, in words."""
    jacobian = np.asarray(jacobian, dtype=np.float64)
    return _assess(jacobian, np.ones(jacobian.shape[1]), 1.0, list(labels), []).report


def _describe(members, severity, ratio):
    """A weak direction in words. Moving the unknowns along it (relative changes, with these
    weights) leaves the fit nearly unchanged, so only the combinations across it are fixed."""
    names = [name for name, _ in members]
    if len(members) == 1:
        verb = "cannot be determined" if ratio < UNIDENTIFIABLE else "is poorly determined"
        return (f"{names[0]} {verb} from these data (singular value {_ratio_text(ratio)} of "
                "the largest).")
    direction = " ".join(f"{'+' if w > 0 else '-'} {abs(w):.2g} {name}" for name, w in members)
    text = (f"{', '.join(names[:-1])} and {names[-1]} {severity}: changing them together by "
            f"{direction.lstrip('+ ')} (relative changes) leaves the fit "
            f"{'unchanged' if ratio < UNIDENTIFIABLE else 'nearly unchanged'} "
            f"(singular value {_ratio_text(ratio)} of the largest)")
    if len(members) == 2:
        (first, a), (second, b) = members
        if abs(abs(a) - abs(b)) < 0.05 * max(abs(a), abs(b)):
            # Opposite relative changes keep a product; equal ones keep a ratio.
            if a * b < 0:
                text += f"; only their product {first}\u00b7{second} is determined"
            else:
                text += f"; only their ratio {first}/{second} is determined"
    return text + "."


def _ratio_text(ratio):
    return f"{ratio:.1e}"


# --- progress ----------------------------------------------------------------------------------

def _progress_reporter(progress):
    if progress is None or progress is False:
        return None
    if progress is True:
        return _ProgressLine(sys.stderr) if sys.stderr.isatty() else None
    if callable(progress):
        return progress
    raise TypeError(f"progress: a callable or True/False, not {type(progress).__name__}")


class _ProgressLine:
    """One line on a terminal, redrawn in place after every evaluation and erased at the end."""

    def __init__(self, stream):
        self.stream = stream
        self.width = 0

    def __call__(self, evaluations, cost, seconds):
        text = f"kelvora fit: evaluation {evaluations}, best cost {cost:.6g}, {seconds:.1f} s"
        self.stream.write("\r" + text.ljust(self.width))
        self.stream.flush()
        self.width = max(self.width, len(text))

    def close(self):
        if self.width:
            self.stream.write("\r" + " " * self.width + "\r")
            self.stream.flush()


# --- profile-likelihood intervals ------------------------------------------------------------

# The most restricted fits a profile takes on its way out (the step doubles each time) and
# to pin its end down, and the evaluations each restricted fit may use.
PROFILE_STEPS = 10
PROFILE_REFINEMENTS = 8
PROFILE_EVALUATIONS = 60
# A profile of a logarithm that has not risen after changing the parameter by this factor
# is taken as unbounded on that side: six decades.
PROFILE_LOG_REACH = math.log(1e6)


def _add_profile_intervals(problem, outcome, result):
    """Replaces the shared parameters' intervals by profile-likelihood intervals (the linear
    ones stay beside them, and the initial states keep theirs): each parameter in turn, held
    at values further and further from its estimate while every other unknown is fitted
    again, until the cost has risen by t^2 s^2 / 2 (the linear interval's level, which gives
    the same interval for a linear model). Both ends of every parameter run at once on
    `jobs` threads; each replays its batches with the interpreter's lock released."""
    import concurrent.futures
    import copy

    jobs = problem.jobs or os.cpu_count() or 1
    variance = result.optimizer["residual_variance"]
    rise = 0.5 * variance * result.optimizer["t_quantile"] ** 2
    table = result.table
    steps = table["std_error"].to_numpy() / problem.slopes(outcome.x)
    shared = len(problem.parameters)
    tasks = [(k, side) for k in range(shared) for side in (-1, 1)]

    def end(task):
        worker = copy.copy(problem)
        worker._cache_x, worker._cache, worker.progress = None, None, None
        worker.jobs = max(1, jobs // len(tasks))
        k, side = task
        return _profile_end(worker, outcome, k, side, steps[k], rise)

    with concurrent.futures.ThreadPoolExecutor(min(jobs, len(tasks))) as pool:
        ends = list(pool.map(end, tasks))
    low = np.maximum(ends[0::2], problem.low[:shared])
    high = np.minimum(ends[1::2], problem.high[:shared])
    position = table.columns.get_loc("ci_high") + 1
    table.insert(position, "linear_high", table["ci_high"])
    table.insert(position, "linear_low", table["ci_low"])
    table.loc[:shared - 1, "ci_low"] = low
    table.loc[:shared - 1, "ci_high"] = high
    table.loc[:shared - 1, "interval"] = "profile"
    result.optimizer["profile_rise"] = rise


def _profile_end(worker, outcome, k, side, step, rise):
    """Where the profile of unknown k crosses the best cost + `rise` on one side, in the
    unknown's units (the bound or an infinity when it does not rise enough)."""
    best = float(outcome.cost)
    low, high = worker.x_bounds()
    limit = low[k] if side < 0 else high[k]
    logarithmic = bool(worker.logarithmic[k])
    reach = PROFILE_LOG_REACH if logarithmic else math.inf
    step = float(step) if np.isfinite(step) and step > 0 else 0.5
    step = min(step, 1.0)

    def excess(t, x_from):
        """The profile's rise above the best cost less `rise`, and the fitted point."""
        target = outcome.x[k] + side * t
        x = np.array(x_from, dtype=np.float64)
        x[k] = target
        cost, x = _restricted_cost(worker, x, k)
        return cost - best - rise, x

    inside_t, inside_x, inside_g = 0.0, outcome.x, -rise
    t = step
    for _ in range(PROFILE_STEPS):
        at_limit = outcome.x[k] + side * t
        if np.isfinite(limit) and side * (at_limit - limit) >= 0:
            t = abs(limit - outcome.x[k])
            g, x = excess(t, inside_x)
            if g <= 0:
                return float(worker.values(_with(outcome.x, k, limit))[k])
            break
        if t > reach:
            return side * math.inf
        g, x = excess(t, inside_x)
        if g > 0:
            break
        inside_t, inside_x, inside_g = t, x, g
        t *= 2
    else:
        return side * math.inf
    outside_t, outside_g = t, g
    for _ in range(PROFILE_REFINEMENTS):
        if np.isfinite(outside_g):
            share = -inside_g / (outside_g - inside_g)
            share = min(max(share, 0.1), 0.9)
        else:
            share = 0.5
        middle = inside_t + share * (outside_t - inside_t)
        g, x = excess(middle, inside_x)
        if g > 0:
            outside_t, outside_g = middle, g
        else:
            inside_t, inside_x, inside_g = middle, x, g
        if outside_t - inside_t < 1e-4 * max(1.0, inside_t):
            break
    crossing = inside_t + (outside_t - inside_t) * (
        -inside_g / (outside_g - inside_g) if np.isfinite(outside_g) else 0.5)
    return float(worker.values(_with(outcome.x, k, outcome.x[k] + side * crossing))[k])


def _with(x, k, value):
    x = np.array(x, dtype=np.float64)
    x[k] = value
    return x


def _restricted_cost(worker, x, k):
    """The best cost with unknown k held at x[k] and the others fitted from x; infinite
    where no point near can be replayed."""
    if len(x) == 1:
        residuals = worker.residuals(x)
        return 0.5 * float(residuals @ residuals), x
    try:
        fitted = worker.solve(x, PROFILE_EVALUATIONS, fixed={k: x[k]})
    except ValueError:  # the held value cannot be replayed from here
        return math.inf, x
    return float(fitted.cost), fitted.x


# --- text and JSON ---------------------------------------------------------------------------

def _toml_number(value):
    text = repr(float(value))
    return text if any(c in text for c in ".en") else text + ".0"


def _finite_lists(matrix):
    return [[float(v) if np.isfinite(v) else None for v in row] for row in matrix]


def _listed(labels, shown=8):
    labels = [repr(label) for label in labels]
    if len(labels) > shown:
        labels = labels[:shown] + [f"... ({len(labels) - shown} more)"]
    return ", ".join(labels)


def _plain(value):
    """`value` with NumPy scalars and arrays as Python numbers and lists, and every number that
    is not finite as None, so that json.dumps(..., allow_nan=False) takes it."""
    if isinstance(value, Mapping):
        return {str(k): _plain(v) for k, v in value.items()}
    if isinstance(value, (list, tuple, np.ndarray)):
        return [_plain(v) for v in value]
    if isinstance(value, np.generic):
        value = value.item()
    if isinstance(value, float) and not math.isfinite(value):
        return None
    return value


def _records(frame):
    records = []
    for row in frame.to_dict(orient="records"):
        records.append({k: (None if isinstance(v, float) and not math.isfinite(v) else
                            v.item() if isinstance(v, np.generic) else v)
                        for k, v in row.items()})
    return records


def format_table(result):
    """The table as the program prints it."""
    frame = result.table.copy()
    frame["batch"] = frame["batch"].fillna("")
    return frame.to_string(index=False, float_format=lambda v: f"{v:.6g}")


# --- the program -----------------------------------------------------------------------------

def main(argv=None):
    parser = argparse.ArgumentParser(
        prog="kelvora fit",
        description="Fit model parameters to batches: prints the table of estimates with "
                    "standard errors and 95 %% intervals, and writes the result as JSON and "
                    "the estimates as a [kinetics] snippet for a configuration file.")
    parser.add_argument("data", nargs="+", metavar="DATA",
                        help="batch files, campaign folders or packs (.h5)")
    parser.add_argument("--parameters", default="", metavar="P1,P2,...",
                        help="model parameters shared by all batches (see `kelvora defaults`, "
                             "[kinetics])")
    parser.add_argument("--initial", default="", metavar="S1,S2,...",
                        help="initial states fitted per batch: "
                             + ", ".join(_core.fittable_initial))
    parser.add_argument("--config", metavar="C",
                        help="the batches' configuration (default: the one a campaign carries, "
                             "else the defaults)")
    parser.add_argument("--columns", metavar="C1,C2,...",
                        help="measured columns to fit (default: every one with a known "
                             "standard deviation)")
    parser.add_argument("--sd", action="append", default=[], metavar="COLUMN=SD",
                        help="standard deviation of a measured column (repeatable)")
    parser.add_argument("--measurements", metavar="CSV",
                        help="a plant's measurements at their own times: a CSV table of time, "
                             "column, value (and batch, for several batches); DATA then give "
                             "the inputs as they were applied")
    parser.add_argument("--start", action="append", default=[], metavar="NAME=VALUE,...",
                        help="starting values (repeatable); the others start from the "
                             "configuration's [kinetics] and [initial]: the campaign's own, "
                             "which may hold the very values being estimated, the one given "
                             "with --config, else the model's defaults. The start values are "
                             "printed before the fit")
    parser.add_argument("--bounds", action="append", default=[], metavar="NAME=LOW:HIGH,...",
                        help="bounds of fitted unknowns (repeatable); an empty side is "
                             "unbounded (default: the parameter's domain, e.g. at least 0)")
    parser.add_argument("--max-evaluations", type=int, metavar="N",
                        help="the most replays the optimiser may ask for; a fit that stops "
                             "there says it has not converged")
    parser.add_argument("--jobs", type=int, metavar="N",
                        help="threads replaying the batches (default: one per core)")
    parser.add_argument("--ci", choices=INTERVAL_KINDS, default="linear",
                        help="the kind of 95 %% interval: linear (from the sensitivities at the "
                             "estimate) or profile (profile likelihood; slower)")
    parser.add_argument("-o", "--output", metavar="FILE",
                        help="write the result as JSON here (default fit.json)")
    parser.add_argument("--kinetics", metavar="FILE",
                        help="write the estimates as a [kinetics] table here (default: the "
                             "output's name ending .toml; none beside a device or FIFO)")
    parser.add_argument("--overwrite", action="store_true",
                        help="replace existing output files")
    arguments = parser.parse_args(argv)
    try:
        output, snippet = _output_names(arguments.output, arguments.kinetics)
        _check_outputs([output, snippet], arguments.overwrite)
        weights = {name: value for name, value in _assignments("--sd", arguments.sd, float)}
        start = dict(_assignments("--start", arguments.start, float))
        bounds = dict(_assignments("--bounds", arguments.bounds, _bound_text))
        if arguments.max_evaluations is not None and arguments.max_evaluations < 1:
            raise ValueError(f"--max-evaluations {arguments.max_evaluations}: must be at least 1")
        if arguments.jobs is not None and arguments.jobs < 1:
            raise ValueError(f"--jobs {arguments.jobs}: must be at least 1")
        with warnings.catch_warnings():
            # The warnings are printed below, once, as the program's own lines.
            warnings.simplefilter("ignore", FitWarning)
            result = fit(arguments.data, parameters=arguments.parameters,
                         initial=arguments.initial, weights=weights, config=arguments.config,
                         columns=arguments.columns, start=start or None,
                         bounds=bounds or None, max_evaluations=arguments.max_evaluations,
                         jobs=arguments.jobs, ci=arguments.ci,
                         measurements=arguments.measurements,
                         progress=_CommandProgress(sys.stdout, sys.stderr))
    except (ValueError, TypeError, OSError) as error:
        # Bad data, names or files: nothing is written (the program's usage-error status).
        print(f"kelvora fit: {_one_line(error)}", file=sys.stderr)
        return 2
    except KeyboardInterrupt:
        print("kelvora fit: interrupted; nothing written", file=sys.stderr)
        return INTERRUPTED
    print(format_table(result))
    print()
    for finding in result.identifiability["findings"]:
        print(finding)
    for warning in result.warnings:
        print(f"kelvora fit: warning: {warning}", file=sys.stderr)
    outputs = [(output, json.dumps(result.to_json(), indent=2, allow_nan=False) + "\n")]
    if snippet is not None:
        outputs.append((snippet, result.kinetics_toml()))
    try:
        write_outputs(outputs, overwrite=arguments.overwrite, hint="give --overwrite")
    except OSError as error:
        print(f"kelvora fit: {_one_line(error)}", file=sys.stderr)
        return 1
    print(f"\nwrote {' and '.join(path for path, _ in outputs)}")
    return 0


# The exit status of a program stopped by an interrupt (128 + SIGINT), as shells report it.
INTERRUPTED = 130


def _assignments(option, items, convert):
    """[(name, convert(value))] of "NAME=VALUE,NAME=VALUE" items, refused naming the bad one."""
    pairs = []
    for item in items:
        for part in item.split(","):
            name, equals, value = part.partition("=")
            try:
                if not equals or not name.strip():
                    raise ValueError
                pairs.append((name.strip(), convert(value.strip())))
            except ValueError as error:
                detail = f": {error}" if str(error) and convert is not float else ""
                raise ValueError(f"{option} {part!r}: expected NAME=VALUE"
                                 f"{' with a number' if convert is float else ''}"
                                 f"{detail}") from None
    names = [name for name, _ in pairs]
    for name in names:
        if names.count(name) > 1:
            raise ValueError(f"{option}: {name} is given twice")
    return pairs


def _bound_text(text):
    """(low, high) of "LOW:HIGH", an empty side unbounded."""
    low, colon, high = text.partition(":")
    if not colon:
        raise ValueError("the bounds are LOW:HIGH, either side may be empty")
    return (float(low) if low.strip() else None, float(high) if high.strip() else None)


class _CommandProgress:
    """The program's view of a fit: the start values on standard output, then a progress
    line on standard error when it is a terminal."""

    def __init__(self, out, err):
        self.out = out
        self.line = _ProgressLine(err) if err.isatty() else None

    def starting(self, text):
        print(text[0].upper() + text[1:] + ".", file=self.out, flush=True)

    def __call__(self, evaluations, cost, seconds):
        if self.line is not None:
            self.line(evaluations, cost, seconds)

    def close(self):
        if self.line is not None:
            self.line.close()


def _output_names(output, kinetics):
    """The JSON result's name and the [kinetics] table's (None: not written)."""
    output = output or "fit.json"
    if kinetics is None:
        if _is_device_or_fifo(output):
            return output, None
        kinetics = os.path.splitext(output)[0] + ".toml"
    if os.path.realpath(kinetics) == os.path.realpath(output):
        raise ValueError(f"-o {output}: the [kinetics] table would take the same name; give "
                         "the JSON result a name ending .json, or the table another with "
                         "--kinetics")
    return output, kinetics


def _is_device_or_fifo(path):
    try:
        mode = os.stat(path).st_mode
    except OSError:
        return False
    return stat.S_ISCHR(mode) or stat.S_ISBLK(mode) or stat.S_ISFIFO(mode)


def _check_outputs(paths, overwrite):
    """Refuses, before the fit runs, outputs it could not write (an existing file without
    --overwrite, a folder, a missing folder)."""
    for path in paths:
        if path is None:
            continue
        if os.path.isdir(path):
            raise WriteError(path, "it is a folder")
        folder = os.path.dirname(path) or "."
        if not os.path.isdir(folder):
            raise WriteError(path, f"no folder '{folder}'")
        if os.path.isfile(path) and not overwrite:
            raise OutputExists(path, "give --overwrite")


def _one_line(error):
    return " ".join(str(error).split()) or type(error).__name__


class _CallableModule(types.ModuleType):
    """The module is also the function: `kelvora.fit(...)` calls `fit`."""

    def __call__(self, *args, **kwargs):
        return fit(*args, **kwargs)


sys.modules[__name__].__class__ = _CallableModule

if __name__ == "__main__":
    sys.exit(main())
