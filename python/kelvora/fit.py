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
that Jacobian. Standard errors come from the Jacobian at the estimate, J'J scaled by the
residual variance (the reduced chi-square), and the intervals from Student's t.

Run as a program (`python3 -m kelvora.fit DATA... --parameters mux,kx`, what `kelvora fit`
starts) it prints the table and writes the result as JSON and a `[kinetics]` snippet.
"""

import argparse
import json
import math
import os
import stat
import sys
import types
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
# Components of a weak direction smaller than this fraction of its largest are left out of
# its description.
DIRECTION_SHARE = 0.1

CONFIDENCE = 0.95


class FitResult:
    """The outcome of `fit`.

    table            DataFrame: parameter, batch (None for the shared parameters), estimate,
                     std_error, ci_low, ci_high (95 %), start
    estimates        {name: value} of the shared parameters
    correlation      DataFrame, the correlation matrix of the estimates
    covariance       numpy array, in the units of the estimates
    residuals        DataFrame: batch, column, time, observed, predicted, residual
                     (observed - predicted) and weighted (residual / standard deviation)
    column_summary   DataFrame per measured column: samples, rms residual, rms weighted
    optimizer        dict: status, message, evaluations, cost, optimality, seconds
    identifiability  dict: singular_values (of the scaled sensitivity matrix, largest first),
                     condition, findings (sentences), identifiable (bool)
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
            "table": _records(self.table),
            "correlation": {
                "labels": list(self.correlation.columns),
                "matrix": _finite_lists(self.correlation.to_numpy()),
            },
            "columns": _records(self.column_summary),
            "optimizer": self.optimizer,
            "identifiability": self.identifiability,
            "kinetics": dict(self.estimates),
        })

    def plot(self, path=None, batches=None):
        """Data, fit and weighted residuals of every measured column, one row of panels per
        column; `batches` limits the batches drawn. Returns the matplotlib figure, saved to
        `path` when given."""
        import matplotlib

        if path is not None:
            matplotlib.use("Agg", force=False)
        import matplotlib.pyplot as plt

        frame = self.residuals
        if batches is not None:
            frame = frame[frame["batch"].isin(list(batches))]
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
        columns=None, start=None, tolerance=1e-8, jobs=None, max_evaluations=None):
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

    Offline assays are compared with the model where each sample was taken, not where its
    result arrived (the delay of the configuration's [measurements.assays]); NaN samples are
    skipped. Raises ValueError naming the batch and the column for unusable data.
    """
    import time as clock

    parameters = _names("parameters", parameters)
    initial = _names("initial", initial)
    _check_names(parameters, initial)
    held = _gather(batches, config)
    sd = _standard_deviations(held, weights, columns)
    observations = [_observations(b, sd) for b in held]
    problem = _Problem(held, observations, parameters, initial, start, bounds, tolerance,
                       jobs)
    problem.check_sizes()
    problem.check_effects()

    from scipy.optimize import least_squares

    began = clock.perf_counter()
    outcome = least_squares(problem.residuals, problem.x0, jac=problem.jacobian,
                            bounds=problem.scaled_bounds(), method="trf", x_scale=1.0,
                            max_nfev=max_evaluations)
    seconds = clock.perf_counter() - began
    return problem.result(outcome, seconds)


# --- gathering the batches -------------------------------------------------------------------

class _Held:
    """One batch: its name, table, configuration and the core's copy of its columns."""

    def __init__(self, name, frame, settings):
        self.name = name
        self.frame = frame.reset_index(drop=True)
        self.settings = settings
        self.core = _core.FitBatch(name, settings, {
            column: self.frame[column].to_numpy(dtype=np.float64)
            for column in _core.replay_columns if column in self.frame.columns})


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
        settings = _settings_of(item, config)
        if "batch" in item.columns:
            for index, part in item.groupby("batch", sort=True):
                name = f"batch {int(index)}" + (f" of {label}" if label else "")
                held.append(_Held(name, part, settings))
        else:
            held.append(_Held(label or "batch", item, settings))
    if not held:
        raise ValueError("batches: no batch to fit")
    names = [b.name for b in held]
    if len(set(names)) != len(names):
        for b, position in zip(held, range(len(held))):
            b.name = f"{b.name} (#{position})"
    return held


def _settings_of(frame, config):
    from kelvora._batches import configuration

    if config is not None:
        return configuration(config)
    described = frame.attrs.get("campaign", {}).get("configuration")
    if isinstance(described, Mapping) and described:
        return configuration(described)
    return configuration(None)


# --- what is measured ------------------------------------------------------------------------

def _standard_deviations(held, weights, columns):
    """{batch name: {column: sd}} of the fitted columns."""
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
        chosen = columns if columns is not None else [c for c in _core.state_columns
                                                      if c in known]
        sd = {}
        for column in chosen:
            if column not in known:
                raise ValueError(f"{b.name}, column {column}: no standard deviation is known for "
                                 "it; give one in weights={column: sd}")
            if column not in b.frame.columns:
                raise ValueError(f"{b.name}, column {column}: missing from the batch's table")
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


# --- the least-squares problem ---------------------------------------------------------------

class _Problem:
    def __init__(self, held, observations, parameters, initial, start, bounds, tolerance, jobs):
        self.held = held
        self.observations = observations
        self.parameters = parameters
        self.initial = initial
        self.tolerance = tolerance
        self.jobs = 0 if jobs is None else int(jobs)
        start = dict(start or {})
        kinetics = _configured_kinetics(held[0].settings)
        self.start_parameters = [float(start.get(p, kinetics[p])) for p in parameters]
        self.start_initial = [[float(start.get(k, _configured_initial(b.settings, k)))
                               for k in initial] for b in held]
        # Unknowns are scaled by their starting size, so every one is of order 1.
        values = self.start_parameters + [v for row in self.start_initial for v in row]
        self.scale = np.array([abs(v) if v != 0 else 1.0 for v in values])
        self.x0 = np.array(values) / self.scale
        self.labels = parameters + [f"{k} ({b.name})" for b in held for k in initial]
        self.bounds = self._bounds(bounds or {})
        self._cache_x = None
        self._cache = None
        self.evaluations = 0

    # The unknowns in their own units.
    def values(self, x):
        return np.asarray(x) * self.scale

    def _bounds(self, given):
        domains = {entry[0]: entry[3] for entry in _core.model_parameters}
        unknown = set(given) - set(self.parameters) - set(self.initial)
        if unknown:
            raise ValueError(f"bounds: {', '.join(sorted(unknown))} is not fitted")
        low, high = [], []
        names = self.parameters + [k for _ in self.held for k in self.initial]
        for name in names:
            if name in given:
                lo, hi = given[name]
            elif domains.get(name, "").endswith("above 0") or domains.get(name, "").endswith(
                    "at least 0"):
                lo, hi = 0.0, math.inf
            else:
                lo, hi = -math.inf, math.inf
            low.append(float(lo))
            high.append(float(hi))
        low, high = np.array(low), np.array(high)
        values = self.values(self.x0)
        outside = (values < low) | (values > high)
        if np.any(outside):
            k = int(np.flatnonzero(outside)[0])
            raise ValueError(f"bounds: the starting value {values[k]} of {self.labels[k]} lies "
                             f"outside [{low[k]}, {high[k]}]")
        return low, high

    def scaled_bounds(self):
        low, high = self.bounds
        low, high = low / self.scale, high / self.scale
        # trf starts strictly inside; a start on a bound is nudged in.
        inside = 1e-10 * np.maximum(1, np.abs(self.x0))
        self.x0 = np.clip(self.x0, np.where(np.isfinite(low), low + inside, low),
                          np.where(np.isfinite(high), high - inside, high))
        return low, high

    def _points(self, x):
        values = self.values(x)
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

    def _evaluate(self, x):
        x = np.asarray(x, dtype=np.float64)
        if self._cache_x is not None and np.array_equal(x, self._cache_x):
            return self._cache
        predictions = _core.fit_predict([b.core for b in self.held], self._points(x),
                                        self.jobs)
        self.evaluations += 1
        n_par, n_init = len(self.parameters), len(self.initial)
        residual_parts, jacobian_parts = [], []
        for i, (observed, (values, sensitivities, _)) in enumerate(
                zip(self.observations, predictions)):
            for o in observed:
                predicted = values[o.model_rows, o.index]
                residual_parts.append((predicted - o.values) / o.sd)
                slopes = sensitivities[o.model_rows, o.index, :] / o.sd
                block = np.zeros((len(o.values), len(self.x0)))
                block[:, :n_par] = slopes[:, :n_par]
                start = n_par + i * n_init
                block[:, start:start + n_init] = slopes[:, n_par:]
                jacobian_parts.append(block)
        residuals = np.concatenate(residual_parts)
        jacobian = np.vstack(jacobian_parts) * self.scale  # by the scaled unknowns
        self._cache_x, self._cache = x.copy(), (residuals, jacobian, predictions)
        return self._cache

    def residuals(self, x):
        return self._evaluate(x)[0]

    def jacobian(self, x):
        return self._evaluate(x)[1]

    def check_sizes(self):
        samples = sum(len(o.values) for observed in self.observations for o in observed)
        if samples <= len(self.x0):
            per_column = "; ".join(
                f"{b.name}: " + ", ".join(f"{o.column} {len(o.values)}" for o in observed)
                for b, observed in zip(self.held, self.observations))
            raise ValueError(f"too few samples: {samples} measured values for {len(self.x0)} "
                             f"unknowns ({per_column}); a fit needs more values than unknowns")

    def check_effects(self):
        jacobian = self.jacobian(self.x0)
        norms = np.linalg.norm(jacobian, axis=0)
        largest = norms.max() if norms.size else 0
        used = sorted({o.column for observed in self.observations for o in observed})
        for k, norm in enumerate(norms):
            if not norm > NO_EFFECT * largest:
                raise ValueError(f"{self.labels[k]}: no measured column depends on it (columns "
                                 f"fitted: {', '.join(used)}); it cannot be estimated from "
                                 "these data")

    def result(self, outcome, seconds):
        from scipy import stats

        residuals, jacobian, predictions = self._evaluate(outcome.x)
        estimates = self.values(outcome.x)
        n, p = len(residuals), len(estimates)
        dof = max(n - p, 1)
        variance = float(residuals @ residuals) / dof
        # Covariance from the SVD of J (by the scaled unknowns); directions the data do not
        # determine are left out of the inverse, their variance reported as infinite below.
        _, singular, vt = np.linalg.svd(jacobian, full_matrices=False)
        kept = singular > UNIDENTIFIABLE * singular[0]
        inverse = (vt[kept].T / singular[kept] ** 2) @ vt[kept]
        covariance = variance * inverse * np.outer(self.scale, self.scale)
        std_error = np.sqrt(np.clip(np.diag(covariance), 0, None))
        if not np.all(kept):
            weak = np.abs(vt[~kept]).max(axis=0) > DIRECTION_SHARE
            std_error = np.where(weak, np.inf, std_error)
        quantile = stats.t.ppf(0.5 + CONFIDENCE / 2, dof)
        with np.errstate(invalid="ignore"):
            correlation = covariance / np.outer(std_error, std_error)
        table = pd.DataFrame({
            "parameter": self.parameters + [k for _ in self.held for k in self.initial],
            "batch": [None] * len(self.parameters) + [b.name for b in self.held
                                                      for _ in self.initial],
            "estimate": estimates,
            "std_error": std_error,
            "ci_low": estimates - quantile * std_error,
            "ci_high": estimates + quantile * std_error,
            "start": np.concatenate([np.asarray(self.start_parameters, dtype=float),
                                     np.ravel(np.asarray(self.start_initial, dtype=float))]),
        })
        residual_frame = self._residual_frame(predictions)
        return FitResult(
            table=table,
            estimates=dict(zip(self.parameters, estimates[:len(self.parameters)].tolist())),
            correlation=pd.DataFrame(correlation, index=self.labels, columns=self.labels),
            covariance=covariance,
            residuals=residual_frame,
            column_summary=_column_summary(residual_frame),
            optimizer={
                "status": int(outcome.status),
                "message": str(outcome.message),
                "evaluations": int(outcome.nfev),
                "jacobian_evaluations": int(outcome.njev or 0),
                "replays": int(self.evaluations),
                "cost": float(outcome.cost),
                "optimality": float(outcome.optimality),
                "samples": int(n),
                "unknowns": int(p),
                "residual_variance": variance,
                "seconds": seconds,
            },
            # By relative changes of the estimates themselves (x is the estimate over its start).
            identifiability=identifiability(jacobian * np.abs(outcome.x), self.labels),
            curves={b.name: _curve(b, values) for b, (values, _, _) in zip(self.held,
                                                                             predictions)},
        )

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


def _curve(b, values):
    frame = pd.DataFrame(values, columns=list(_core.state_columns))
    frame.insert(0, "time", b.frame["time"].to_numpy()[:len(frame)])
    return frame


def _column_summary(residuals):
    grouped = residuals.groupby("column", sort=False)
    return pd.DataFrame({
        "column": list(grouped.groups),
        "samples": grouped.size().to_numpy(),
        "rms_residual": grouped["residual"].apply(lambda r: float(np.sqrt(np.mean(r ** 2))))
        .to_numpy(),
        "rms_weighted": grouped["weighted"].apply(lambda r: float(np.sqrt(np.mean(r ** 2))))
        .to_numpy(),
    })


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

def identifiability(jacobian, labels):
    """What the weighted sensitivity matrix `jacobian` (columns by unknowns scaled by their
    size, so a column is the effect of a relative change) can separate: its singular values
    and, for each direction whose singular value is small against the largest, the unknowns
    that move together along it, in words."""
    _, singular, vt = np.linalg.svd(jacobian, full_matrices=False)
    findings = []
    identifiable = True
    for value, direction in zip(singular, vt):
        ratio = value / singular[0] if singular[0] > 0 else 0.0
        if ratio >= POORLY_IDENTIFIED:
            continue
        direction = direction / np.abs(direction).max()
        members = [(labels[k], direction[k]) for k in range(len(labels))
                   if abs(direction[k]) >= DIRECTION_SHARE]
        severity = "cannot be separated" if ratio < UNIDENTIFIABLE else "are poorly separated"
        identifiable = identifiable and ratio >= UNIDENTIFIABLE
        findings.append(_describe(members, severity, ratio))
    if not findings:
        findings.append("Every unknown is determined by the data (smallest singular value "
                        f"{_ratio_text(singular[-1] / singular[0])} of the largest).")
    return {
        "singular_values": [float(v) for v in singular],
        "condition": float(singular[0] / singular[-1]) if singular[-1] > 0 else math.inf,
        "identifiable": bool(identifiable),
        "findings": findings,
    }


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


# --- text and JSON ---------------------------------------------------------------------------

def _toml_number(value):
    text = repr(float(value))
    return text if any(c in text for c in ".en") else text + ".0"


def _finite_lists(matrix):
    return [[float(v) if np.isfinite(v) else None for v in row] for row in matrix]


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
        weights = {}
        for item in arguments.sd:
            column, _, value = item.partition("=")
            try:
                weights[column.strip()] = float(value)
            except ValueError:
                raise ValueError(f"--sd {item}: expected COLUMN=SD with a number") from None
        result = fit(arguments.data, parameters=arguments.parameters,
                     initial=arguments.initial, weights=weights, config=arguments.config,
                     columns=arguments.columns)
    except (ValueError, TypeError, OSError) as error:
        # Bad data, names or files: nothing is written (the program's usage-error status).
        print(f"kelvora fit: {_one_line(error)}", file=sys.stderr)
        return 2
    print(format_table(result))
    print()
    for finding in result.identifiability["findings"]:
        print(finding)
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
