"""Statistical process monitoring of fermentation batches.

The classical baseline for batch processes: every monitored variable is normalised by its
mean and standard deviation at the same time point across a set of normal training batches
(batch-wise normalisation of the trajectories), the normalised observations are modelled by
principal component analysis, and each new observation is scored by two statistics:

* Hotelling's T² inside the model plane, with the F-distribution limit for a new
  observation;
* the squared prediction error (SPE, Q) off the plane, with the Jackson–Mudholkar or the
  Box (scaled chi-square) limit, by default computed at every time point of the batch.

Both limits allow for the normalisation itself being estimated from a finite number of
training batches (see ``_new_batch_spread``).

A sample is in alarm when either statistic exceeds its limit, optionally only after
``persistence`` consecutive exceedances. :func:`evaluate` turns any table of alarms (from
this monitor or from another method) into detection and false-alarm figures per fault id.

Tables are the package's batch tables: one row per sample, a ``batch`` column (optional
for a single batch), ``time`` in hours, the measured columns and the ``fault`` label
(0 when no fault is active). This module needs only numpy, pandas, scipy, scikit-learn
and matplotlib; it never loads the simulator.
"""

from __future__ import annotations

import functools
import inspect
import numbers
import os
import warnings
from dataclasses import dataclass

import numpy as np
import pandas as pd
from scipy import stats
from sklearn.base import BaseEstimator
from sklearn.decomposition import PCA
from sklearn.utils.validation import check_is_fitted

from kelvora import _core

__all__ = ["PCAMonitor", "MultiwayPCAMonitor", "lagged", "evaluate", "apply_persistence",
           "SPE_LIMITS"]

# Columns that describe a sample rather than measure the process; never monitored.
LABEL_COLUMNS = ("batch", "time", "fault", "fault2")
# Noise-free copies of assayed columns end with this suffix; a plant never sees them.
TRUTH_SUFFIX = _core.TRUE_SUFFIX
# The two classical approximations of the SPE distribution.
SPE_LIMITS = ("jackson-mudholkar", "box")
# The smallest training set: fewer batches give no usable spread at a time point.
_MIN_TRAINING_BATCHES = 5
# Spreads are pooled over this many time points on each side: few enough to follow the
# changes of a batch's spread from phase to phase.
_SPREAD_HALF_WIDTH = 2
# The per-time SPE limit pools over neighbouring time points until the window
# holds about this many residual vectors per monitored variable (the covariance it
# estimates has p² entries), and over at least this many points on each side.
_POOL_RESIDUALS_PER_VARIABLE = 10
_MIN_POOL_HALF_WIDTH = 2
# decision_function = score_samples - offset_: a statistic at its limit scores -1, so the
# decision is negative exactly where T² or SPE exceeds its limit.
_ALARM_OFFSET = -1.0
# Columns of the table that PCAMonitor.score returns.
SCORE_COLUMNS = ("batch", "time", "t2", "spe", "t2_limit", "spe_limit", "alarm", "fault")
# Columns of the table that evaluate returns.
EVALUATION_COLUMNS = (
    "fault",
    "batches",
    "detection_rate",
    "false_alarm_rate",
    "mean_delay_h",
    "median_delay_h",
    "missed_batches",
)


def _keyword_parameters(init):
    """Lets ``__init__`` take its keyword-only parameters by position for now, with a
    FutureWarning naming them: the monitor's parameters were positional before they became
    keyword-only, as every estimator's of scikit-learn are."""
    names = [
        p.name for p in inspect.signature(init).parameters.values()
        if p.kind is inspect.Parameter.KEYWORD_ONLY
    ]

    @functools.wraps(init)
    def wrapper(self, *args, **kwargs):
        if args:
            if len(args) > len(names):
                raise TypeError(
                    f"{type(self).__name__}() takes at most {len(names)} parameters, "
                    f"{len(args)} given by position"
                )
            given = dict(zip(names, args))
            doubled = sorted(set(given) & set(kwargs))
            if doubled:
                raise TypeError(f"{type(self).__name__}() got {doubled[0]!r} twice")
            warnings.warn(
                f"pass {', '.join(f'{n}={a!r}' for n, a in given.items())} to "
                f"{type(self).__name__} by name: its parameters are keyword-only, and "
                "passing them by position will raise a TypeError in a later version",
                FutureWarning,
                stacklevel=2,
            )
            kwargs.update(given)
        init(self, **kwargs)

    return wrapper


def _is_real(value) -> bool:
    return isinstance(value, numbers.Real) and not isinstance(value, (bool, np.bool_))


def _is_whole(value) -> bool:
    return isinstance(value, numbers.Integral) and not isinstance(value, (bool, np.bool_))


class PCAMonitor(BaseEstimator):
    """PCA monitor with batch-wise normalisation, Hotelling's T² and SPE.

    An estimator as scikit-learn's are: keyword-only parameters kept as given (so
    ``get_params``, ``set_params`` and ``sklearn.base.clone`` work), checked in :meth:`fit`;
    fitted attributes end with an underscore; using it before fit raises scikit-learn's
    ``NotFittedError`` (a ``ValueError``). :meth:`score` gives the table of statistics,
    limits and alarms; :meth:`score_samples` (higher is more normal, as for scikit-learn's
    outlier detectors), :meth:`decision_function` and :meth:`predict` give one value per
    sample.

    ``alpha`` is the false-alarm level of each limit (0 < alpha < 1). The number of
    principal components is ``n_components`` when given, otherwise the smallest number
    whose explained variance reaches ``variance``; at least one variable always stays out
    of the model so that the SPE has a residual space. ``columns`` lists the monitored
    columns (default: every numeric column except ``batch``, ``time``, ``fault`` and the
    ``*_true`` columns). ``spe_limit`` is ``"jackson-mudholkar"`` or ``"box"``. With
    ``spe_per_time`` (the default) the SPE limit follows the batch: it is computed at
    every time point from the residuals of the training batches around it, because the
    correlation of a batch's variables changes from phase to phase (lag, growth,
    production) and one limit for all of them alarms too often in some phases and too
    rarely in others; otherwise one limit comes from the model's residual eigenvalues.
    ``persistence`` is the number of consecutive exceedances that raise an alarm.
    """

    @_keyword_parameters
    def __init__(
        self,
        *,
        alpha: float = 0.01,
        variance: float = 0.9,
        n_components: int | None = None,
        columns: list[str] | None = None,
        spe_limit: str = "jackson-mudholkar",
        persistence: int = 1,
        spe_per_time: bool = True,
    ):
        # Stored exactly as given and checked in fit, so that get_params, set_params and
        # clone see the caller's own values.
        self.alpha = alpha
        self.variance = variance
        self.n_components = n_components
        self.columns = columns
        self.spe_limit = spe_limit
        self.persistence = persistence
        self.spe_per_time = spe_per_time

    def _check_parameters(self) -> None:
        if not _is_real(self.alpha) or not 0.0 < self.alpha < 1.0:
            raise ValueError(f"alpha must lie strictly between 0 and 1, not {self.alpha!r}")
        if not _is_real(self.variance) or not 0.0 < self.variance <= 1.0:
            raise ValueError(f"variance must lie in (0, 1], not {self.variance!r}")
        if self.n_components is not None and (
            not _is_whole(self.n_components) or self.n_components < 1
        ):
            raise ValueError(
                f"n_components must be a positive integer, not {self.n_components!r}"
            )
        if isinstance(self.columns, str):
            raise ValueError(f"columns must be a list of column names, not {self.columns!r}")
        if self.spe_limit not in SPE_LIMITS:
            raise ValueError(
                f"spe_limit must be one of {', '.join(SPE_LIMITS)}, not {self.spe_limit!r}"
            )
        _check_persistence(self.persistence)
        if not isinstance(self.spe_per_time, (bool, np.bool_)):
            raise ValueError(f"spe_per_time must be True or False, not {self.spe_per_time!r}")

    # ----------------------------------------------------------------------------- fit
    def fit(self, train: pd.DataFrame, y=None) -> "PCAMonitor":
        """Learns the normal trajectories and the PCA model from normal batches.

        ``train`` is a stacked table of at least five batches, all on one sampling grid and
        free of faults; ``y`` is ignored (the training batches are normal by definition).
        Checks the parameters, then returns the monitor itself. Sets ``columns_`` (the
        monitored columns), ``times_`` (the time grid), ``n_components_``,
        ``eigenvalues_`` (all eigenvalues of the normalised covariance),
        ``explained_variance_ratio_``, ``t2_limit_``, ``spe_limit_`` (the model's limit),
        ``spe_limits_`` (the limit at each time of ``times_``) and ``offset_``. Columns
        constant in every training batch are left out of the default columns. A fit that
        raises leaves the monitor unfitted, never half of one fit and half of another.
        """
        self._forget_fit()
        self._check_parameters()
        table = _sorted_batches(train, "train")
        _refuse_faulty_training(table)
        batches = table["batch"].nunique()
        if batches < _MIN_TRAINING_BATCHES:
            raise ValueError(
                f"train holds {batches} batches; the spread at each time point needs at least "
                f"{_MIN_TRAINING_BATCHES}"
            )
        columns = self._monitored_columns(table)
        values = _hold_assays(table, columns)
        self.times_ = np.unique(table["time"].to_numpy(dtype=float))
        slot = _time_slots(self.times_, table, "train")
        self._pool_half_width = _pool_half_width(len(columns), batches)
        self._learn_trajectories(values, slot, columns)
        # Columns that never vary in the normal batches carry no information for PCA.
        varying = [c for c, s in zip(columns, self._spread.T) if np.any(s > 0)]
        if self.columns is not None and len(varying) < len(columns):
            still = sorted(set(columns) - set(varying))
            raise ValueError(f"monitored columns constant in every training batch: {still}")
        if len(varying) < 2:
            raise ValueError("fewer than two monitored columns vary across the training batches")
        keep = [columns.index(c) for c in varying]
        self.columns_ = list(varying)
        self._centre, self._spread = self._centre[:, keep], self._spread[:, keep]
        self._fill_zero_spread()
        # Spread of a new batch's normalised values against the training batches' (both
        # statistics and so their limits grow by it). A batch that runs high stays high, so
        # neighbouring time points add smoothness, not independent batches: the spread has
        # the I-1 degrees of freedom of the training batches.
        self._widening = _new_batch_spread(batches, batches - 1)
        z = self._normalise(values[:, keep], slot)
        self._fit_pca(z)
        if self.spe_per_time:
            limits = self._spe_limits_per_time(z, slot)
        else:
            limits = np.full(len(self.times_), self.spe_limit_)
        self.offset_ = _ALARM_OFFSET
        # Set last: its presence is what makes the monitor fitted.
        self.spe_limits_ = limits
        return self

    def _forget_fit(self) -> None:
        """Drops every attribute an earlier fit set (public ones end with "_")."""
        for name in [n for n in vars(self) if n not in self.get_params(deep=False)]:
            delattr(self, name)

    def __sklearn_is_fitted__(self) -> bool:
        return hasattr(self, "spe_limits_")

    def _monitored_columns(self, table: pd.DataFrame) -> list[str]:
        if self.columns is not None:
            missing = [c for c in self.columns if c not in table.columns]
            if missing:
                raise ValueError(f"columns not in train: {missing}")
            labels = [c for c in self.columns if c in LABEL_COLUMNS]
            if labels:
                raise ValueError(f"label columns cannot be monitored: {labels}")
            return list(self.columns)
        return [
            c
            for c in table.columns
            if c not in LABEL_COLUMNS
            and not str(c).endswith(TRUTH_SUFFIX)
            and pd.api.types.is_numeric_dtype(table[c])
            and table[c].notna().any()
        ]

    def _learn_trajectories(self, values: np.ndarray, slot: np.ndarray, columns) -> None:
        """Mean of every column at every time point, and its standard deviation pooled over
        the time points t-w … t+w.

        The deviations are taken from each time point's own mean, so pooling never mixes
        the trajectory's shape into the spread; it smooths the spread, which changes slowly
        along a batch, and gives one where all batches agree at a single time point (a
        shared initial state).
        """
        times = len(self.times_)
        counts = np.bincount(slot, minlength=times)
        if np.any(counts < 2):
            lonely = self.times_[counts < 2][0]
            raise ValueError(
                f"time {lonely:g} h occurs in fewer than two training batches; "
                "the training batches must share one sampling grid"
            )
        frame = pd.DataFrame(values, columns=columns)
        grouped = frame.groupby(slot)
        self._centre = grouped.mean().reindex(range(times)).to_numpy()
        present = grouped.count().reindex(range(times)).to_numpy(dtype=float)
        squares = np.nan_to_num((values - self._centre[slot]) ** 2)
        sums = np.stack(
            [np.bincount(slot, squares[:, j], times) for j in range(len(columns))], axis=1
        )
        freedom = _window_sum(np.maximum(present - 1.0, 0.0), _SPREAD_HALF_WIDTH)
        pooled = _window_sum(sums, _SPREAD_HALF_WIDTH)
        self._spread = np.sqrt(np.divide(pooled, freedom, out=np.zeros_like(pooled),
                                         where=freedom > 0))

    def _fill_zero_spread(self) -> None:
        """Gives time points where all training batches agree the column's typical spread.

        Where every normal batch has exactly the same value (a shared initial state, a
        held set point) the spread is zero and any difference would score as infinite;
        the median spread of the column over its other time points stands in.
        """
        for j in range(self._spread.shape[1]):
            column = self._spread[:, j]
            positive = column[column > 0]
            column[column <= 0] = np.median(positive)

    def _normalise(self, values: np.ndarray, slot: np.ndarray) -> np.ndarray:
        """Batch-wise normalisation; values without a reference (no assay yet) become 0."""
        z = (values - self._centre[slot]) / self._spread[slot]
        return np.nan_to_num(z, nan=0.0, posinf=0.0, neginf=0.0)

    def _fit_pca(self, z: np.ndarray) -> None:
        observations, variables = z.shape
        pca = PCA(svd_solver="full").fit(z)
        eigenvalues = pca.explained_variance_
        k = self._choose_components(pca.explained_variance_ratio_, variables)
        self.n_components_ = k
        self.eigenvalues_ = eigenvalues
        self.explained_variance_ratio_ = pca.explained_variance_ratio_[:k]
        self._mean = pca.mean_
        self._loadings = pca.components_[:k].T
        self.t2_limit_ = _t2_limit(self.alpha, k, observations) * self._widening
        model_limit = float(self._spe_limit(_residual_moments(eigenvalues[k:])))
        self.spe_limit_ = model_limit * self._widening

    def _spe_limit(self, theta):
        if self.spe_limit == "box":
            return _spe_limit_box(self.alpha, *theta)
        return _spe_limit_jackson_mudholkar(self.alpha, *theta)

    def _spe_limits_per_time(self, z: np.ndarray, slot: np.ndarray) -> np.ndarray:
        """The SPE limit at every time point from the covariance of the training residuals.

        The SPE of a sample is rᵀr with r ~ N(0, Σ(t)), a weighted chi-square sum whose
        weights are the eigenvalues of Σ(t); the limit needs θi = trace(Σ(t)^i). Σ(t) is
        pooled over a few neighbouring time points so that it rests on enough residuals,
        and widened for a new batch as the other limits are (see _new_batch_spread).
        """
        centred = z - self._mean
        residual = centred - (centred @ self._loadings) @ self._loadings.T
        p, times = residual.shape[1], len(self.times_)
        products = np.empty((times, p, p))
        for j in range(p):
            for k in range(j, p):
                pair = residual[:, j] * residual[:, k]
                products[:, j, k] = products[:, k, j] = np.bincount(slot, pair, times)
        counts = np.bincount(slot, minlength=times).astype(float)
        pooled = _window_sum(counts, self._pool_half_width)[:, None, None]
        covariance = _window_sum(products, self._pool_half_width) / pooled * self._widening
        eigenvalues = np.clip(np.linalg.eigvalsh(covariance), 0.0, None)
        theta = tuple(np.sum(eigenvalues**i, axis=1) for i in (1, 2, 3))
        return np.asarray(self._spe_limit(theta), dtype=float)
    def _choose_components(self, ratio: np.ndarray, variables: int) -> int:
        most = variables - 1
        if self.n_components is not None:
            if self.n_components > most:
                raise ValueError(
                    f"n_components {self.n_components} leaves no residual space for the SPE: "
                    f"at most {most} with {variables} monitored columns"
                )
            return int(self.n_components)
        reached = np.flatnonzero(np.cumsum(ratio) >= self.variance - 1e-12)
        k = int(reached[0]) + 1 if reached.size else len(ratio)
        return max(1, min(k, most))

    # --------------------------------------------------------------------------- score
    def score(self, test: pd.DataFrame) -> pd.DataFrame:
        """Scores every sample of ``test``; returns one row per input row, in input order.

        Columns: ``batch``, ``time``, ``t2``, ``spe``, ``t2_limit``, ``spe_limit``,
        ``alarm`` (bool, with the persistence rule within each batch) and ``fault`` (the
        label of the test table, 0 when it has none). Offline assays hold their last value
        until the next one; a value with nothing to hold scores as the normal mean.
        """
        self._require_fitted()
        table = _sorted_batches(test, "test")
        missing = [c for c in self.columns_ if c not in table.columns]
        if missing:
            raise ValueError(f"test lacks monitored columns: {missing}")
        slot = _time_slots(self.times_, table, "test")
        z = self._normalise(_hold_assays(table, self.columns_), slot)
        centred = z - self._mean
        scores = centred @ self._loadings
        t2 = np.sum(scores**2 / self.eigenvalues_[: self.n_components_], axis=1)
        residual = centred - scores @ self._loadings.T
        spe = np.sum(residual**2, axis=1)
        spe_limit = self.spe_limits_[slot]
        exceed = (t2 > self.t2_limit_) | (spe > spe_limit)
        batch = table["batch"].to_numpy()
        fault = table["fault"].to_numpy() if "fault" in table else np.zeros(len(table))
        result = pd.DataFrame(
            {
                "batch": batch,
                "time": table["time"].to_numpy(dtype=float),
                "t2": t2,
                "spe": spe,
                "t2_limit": np.full(len(table), self.t2_limit_),
                "spe_limit": spe_limit,
                "alarm": apply_persistence(exceed, batch, self.persistence),
                "fault": np.nan_to_num(np.asarray(fault, dtype=float)).astype(np.int64),
            },
            index=table.index,
        )
        return result.sort_index().reset_index(drop=True)

    def _require_fitted(self) -> None:
        check_is_fitted(self)

    def score_samples(self, test: pd.DataFrame) -> np.ndarray:
        """How normal each sample of ``test`` is, in input row order: higher is more normal.

        The score is -max(T²/T²_limit, SPE/SPE_limit(t)), each statistic divided by its
        limit at the sample's time: 0 for a sample exactly on the normal trajectory, -1
        where the nearer statistic reaches its limit, below -1 where a limit is exceeded.
        Monotone in both statistics, so ranking samples by it ranks them as T² and SPE do
        together. The persistence rule does not enter it; see :meth:`score`.
        """
        scores = self.score(test)
        ratio = np.maximum(scores["t2"] / scores["t2_limit"], scores["spe"] / scores["spe_limit"])
        return -ratio.to_numpy(dtype=float)

    def decision_function(self, test: pd.DataFrame) -> np.ndarray:
        """``score_samples`` shifted by ``offset_`` (-1): negative where T² or SPE exceeds its
        limit, before the persistence rule."""
        return self.score_samples(test) - self.offset_

    def predict(self, test: pd.DataFrame) -> np.ndarray:
        """-1 for a sample in alarm (with the persistence rule), 1 for a normal one, in input
        row order: the ``alarm`` column of :meth:`score` as outlier detectors label samples."""
        return np.where(self.score(test)["alarm"].to_numpy(), -1, 1)

    # ---------------------------------------------------------------------------- plot
    def plot(self, scores: pd.DataFrame, batch, path: str | os.PathLike | None = None) -> str:
        """Draws the T² and SPE charts of one batch to a PNG file and returns its path.

        ``scores`` is a table from :meth:`score`. Both statistics are drawn on a log scale
        with their limits; samples in alarm are marked and the samples labelled faulty are
        shaded. ``path`` defaults to ``monitor-batch-<batch>.png`` in the working folder.
        No display is needed.
        """
        rows = scores[scores["batch"] == batch].sort_values("time")
        if rows.empty:
            raise ValueError(f"batch {_batch_text(batch)} is not in the scores table")
        if path is None:
            path = f"monitor-batch-{_batch_text(batch)}.png"
        _draw_charts(rows, f"Batch {_batch_text(batch)}", os.fspath(path))
        return os.fspath(path)


# --------------------------------------------------------------------------------- limits
class MultiwayPCAMonitor(BaseEstimator):
    """Multiway PCA with batch-wise unfolding and time-varying limits, the classical online
    monitor of batch processes.

    Each normal training batch (K samples of J monitored columns, offline assays held) is
    normalised at every (time, column) by the training batches' mean and standard deviation
    and unfolded into one row of K·J values; PCA on those rows (``variance`` of it explained,
    at most one component fewer than batches) models whole-batch trajectories. Online, at
    sample k the batch's unknown future is taken to follow the mean (zero deviation), so its
    scores are the projection of the samples so far; T² is their Hotelling statistic and SPE
    the squared residual of sample k alone. Both limits vary with time: at each sample they
    are the scaled chi-square (Box) quantile at 1 - ``alpha`` matched to the mean and
    variance of the training batches' own statistics there, pooled over ±``half_width``
    samples. ``score`` gives the larger of T²/limit and SPE/limit as ``statistic`` (above 1
    is an alarm at level ``alpha``); ``score_samples`` its negative, higher is more normal as
    for scikit-learn's outlier detectors (PCAMonitor's, too).
    """

    def __init__(self, *, alpha: float = 0.01, variance: float = 0.9, half_width: int = 5,
                 columns: list[str] | None = None):
        self.alpha = alpha
        self.variance = variance
        self.half_width = half_width
        self.columns = columns

    def fit(self, train: pd.DataFrame, y=None) -> "MultiwayPCAMonitor":
        if not (0.0 < self.alpha < 1.0):
            raise ValueError(f"alpha must lie strictly between 0 and 1, not {self.alpha!r}")
        if not (0.0 < self.variance <= 1.0):
            raise ValueError(f"variance must lie in (0, 1], not {self.variance!r}")
        table = _sorted_batches(train, "train")
        _refuse_faulty_training(table)
        self.columns_ = self.columns or [
            c for c in table.columns
            if c not in LABEL_COLUMNS and not str(c).endswith(TRUTH_SUFFIX)
            and pd.api.types.is_numeric_dtype(table[c]) and table[c].notna().any()]
        self.times_ = np.unique(table["time"].to_numpy(dtype=float))
        cube, present = self._cube(table)  # batches x K x J; NaN: no value (yet)
        cube = cube[present.all(axis=1)]  # batches that ran to the end
        if cube.shape[0] < _MIN_TRAINING_BATCHES:
            raise ValueError(f"train holds {cube.shape[0]} whole batches; multiway PCA needs at "
                             f"least {_MIN_TRAINING_BATCHES}")
        with warnings.catch_warnings():  # a (time, column) no batch has a value for yet
            warnings.simplefilter("ignore", RuntimeWarning)
            self._mean = np.nan_to_num(np.nanmean(cube, axis=0))
            spread = np.nan_to_num(np.nanstd(cube, axis=0, ddof=1))
        self._spread = np.where(spread > 0, spread, 1.0)
        z = np.nan_to_num((cube - self._mean) / self._spread)  # nothing to hold: the mean
        unfolded = z.reshape(z.shape[0], -1)
        pca = PCA(svd_solver="full").fit(unfolded)
        ratio = np.cumsum(pca.explained_variance_ratio_)
        components = int(np.searchsorted(ratio, self.variance) + 1)
        self.n_components_ = max(1, min(components, z.shape[0] - 1))
        self._loadings = pca.components_[: self.n_components_].reshape(
            self.n_components_, z.shape[1], z.shape[2])
        self._eigenvalues = pca.explained_variance_[: self.n_components_]
        t2, spe = self._online(z)
        self.t2_limits_ = self._limits(t2)
        self.spe_limits_ = self._limits(spe)
        return self

    def __sklearn_is_fitted__(self) -> bool:
        return hasattr(self, "spe_limits_")  # set last by fit

    def _cube(self, table: pd.DataFrame) -> np.ndarray:
        values = _hold_assays(table, self.columns_)
        slot = _time_slots(self.times_, table, "table")
        batches, where = np.unique(table["batch"].to_numpy(), return_inverse=True)
        cube = np.full((len(batches), len(self.times_), len(self.columns_)), np.nan)
        cube[where, slot] = values
        present = np.zeros(cube.shape[:2], dtype=bool)
        present[where, slot] = True
        return cube, present

    def _online(self, z: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
        """T² and SPE of every batch of `z` (batches x K x J, normalised) at every sample."""
        contributions = np.einsum("ikj,rkj->ikr", np.nan_to_num(z), self._loadings)
        scores = np.cumsum(contributions, axis=1)  # future deviations taken as zero
        t2 = np.sum(scores**2 / self._eigenvalues, axis=2)
        fitted = np.einsum("ikr,rkj->ikj", scores, self._loadings)
        spe = np.sum((np.nan_to_num(z) - fitted) ** 2, axis=2)
        return t2, spe

    def _limits(self, statistic: np.ndarray) -> np.ndarray:
        """Box's scaled chi-square quantile at every sample from the training batches' values
        around it: g·χ²_h with g = v / 2m and h = 2m² / v."""
        w = self.half_width
        k = statistic.shape[1]
        limits = np.empty(k)
        for i in range(k):
            pooled = statistic[:, max(0, i - w): i + w + 1].ravel()
            m, v = pooled.mean(), pooled.var(ddof=1)
            if m <= 0 or v <= 0:
                limits[i] = max(m, np.finfo(float).tiny)
                continue
            limits[i] = v / (2 * m) * stats.chi2.ppf(1 - self.alpha, 2 * m * m / v)
        return limits

    def score(self, test: pd.DataFrame) -> pd.DataFrame:
        """One row per input row (input order): batch, time, t2, spe, t2_limit, spe_limit,
        statistic (the larger ratio to its limit) and alarm."""
        check_is_fitted(self)
        table = _sorted_batches(test, "test")
        cube, _ = self._cube(table)
        z = (cube - self._mean) / self._spread
        t2, spe = self._online(z)
        batches, where = np.unique(table["batch"].to_numpy(), return_inverse=True)
        slot = _time_slots(self.times_, table, "test")
        result = pd.DataFrame({
            "batch": table["batch"].to_numpy(),
            "time": table["time"].to_numpy(dtype=float),
            "t2": t2[where, slot],
            "spe": spe[where, slot],
            "t2_limit": self.t2_limits_[slot],
            "spe_limit": self.spe_limits_[slot],
        }, index=table.index)
        result["statistic"] = np.maximum(result["t2"] / result["t2_limit"],
                                         result["spe"] / result["spe_limit"])
        result["alarm"] = result["statistic"] > 1
        return result.sort_index().reset_index(drop=True)

    def score_samples(self, test: pd.DataFrame) -> np.ndarray:
        """-statistic of every sample, in input row order: higher is more normal, below -1
        an alarm."""
        return -self.score(test)["statistic"].to_numpy()


def lagged(table: pd.DataFrame, columns: list[str], lags: int) -> tuple[pd.DataFrame, list[str]]:
    """The table with each column's values 1 … `lags` samples earlier in the same batch
    (the first sample's value before a batch starts): the variables of dynamic PCA."""
    table = _sorted_batches(table, "table")
    held = pd.DataFrame(_hold_assays(table, columns), columns=columns, index=table.index)
    extra = {}
    names = list(columns)
    grouped = held.groupby(table["batch"], sort=False)
    for lag in range(1, lags + 1):
        shifted = grouped.shift(lag)
        first = grouped.transform("first")
        for c in columns:
            name = f"{c}_lag{lag}"
            extra[name] = shifted[c].fillna(first[c])
            names.append(name)
    return pd.concat([table.assign(**{c: held[c] for c in columns}),
                      pd.DataFrame(extra, index=table.index)], axis=1), names


def _t2_limit(alpha: float, k: int, n: int) -> float:
    """Upper limit of Hotelling's T² for a new observation of a k-component model fitted
    on n observations: k(n-1)(n+1) / (n(n-k)) · F(1-alpha; k, n-k)."""
    factor = k * (n - 1) * (n + 1) / (n * (n - k))
    return float(factor * stats.f.ppf(1.0 - alpha, k, n - k))


def _pool_half_width(variables: int, batches: int) -> int:
    """Half-width w of the windows of time points t-w … t+w that residual covariances are
    pooled over: wide enough for about ten residual vectors per variable."""
    wanted = _POOL_RESIDUALS_PER_VARIABLE * variables / batches  # time points per window
    return max(_MIN_POOL_HALF_WIDTH, int(np.ceil((wanted - 1) / 2)))


def _new_batch_spread(batches: int, freedom: int) -> float:
    """How much more a new batch's normalised values spread than the training batches'.

    Values are normalised with a mean from the I training batches and a standard deviation
    with ν degrees of freedom. A training batch's normalised values have mean square about
    (I-1)/I; a new batch's (1+1/I)·ν/(ν-2): the error of the mean adds 1/I, and dividing
    by an estimated deviation scales by E[σ²/s²] = ν/(ν-2). T², SPE and their limits grow
    by the ratio. Without it the limits alarm too often on normal batches when the
    training set is small; with hundreds of batches it is 1 within a few percent.
    """
    return (batches + 1.0) / (batches - 1.0) * freedom / (freedom - 2.0)


def _residual_moments(residual: np.ndarray) -> tuple[float, float, float]:
    """θ1, θ2, θ3: sums of the residual eigenvalues and of their squares and cubes."""
    return tuple(float(np.sum(residual**i)) for i in (1, 2, 3))


def _spe_limit_jackson_mudholkar(alpha: float, theta1, theta2, theta3):
    """Jackson–Mudholkar limit of the SPE from θi = Σ λ^i over the residual eigenvalues λ:
    h0 = 1 - 2θ1θ3/(3θ2²),
    Q = θ1 [c·sqrt(2θ2h0²)/θ1 + 1 + θ2h0(h0-1)/θ1²]^(1/h0),
    c the standard normal 1-alpha quantile. Element-wise on arrays; 0 where θ1 or θ2 is 0
    (no residual space)."""
    theta1, theta2, theta3 = np.broadcast_arrays(*map(np.asarray, (theta1, theta2, theta3)))
    live = (theta1 > 0) & (theta2 > 0)
    t1, t2, t3 = (np.where(live, t, 1.0) for t in (theta1, theta2, theta3))
    h0 = 1.0 - 2.0 * t1 * t3 / (3.0 * t2**2)
    c = stats.norm.ppf(1.0 - alpha)
    base = c * np.sqrt(2.0 * t2 * h0**2) / t1 + 1.0 + t2 * h0 * (h0 - 1.0) / t1**2
    limit = np.where(live, t1 * base ** (1.0 / h0), 0.0)
    return limit if limit.ndim else float(limit)


def _spe_limit_box(alpha: float, theta1, theta2, theta3=None):
    """Box's scaled chi-square limit: g·χ²(1-alpha; h) with g = θ2/θ1, h = θ1²/θ2.
    Element-wise on arrays; 0 where θ1 or θ2 is 0."""
    theta1, theta2 = np.broadcast_arrays(np.asarray(theta1), np.asarray(theta2))
    live = (theta1 > 0) & (theta2 > 0)
    t1, t2 = np.where(live, theta1, 1.0), np.where(live, theta2, 1.0)
    limit = np.where(live, (t2 / t1) * stats.chi2.ppf(1.0 - alpha, t1**2 / t2), 0.0)
    return limit if limit.ndim else float(limit)


def _window_sum(values: np.ndarray, half_width: int) -> np.ndarray:
    """Sum over the time points t-w … t+w (cut at the ends) along the first axis."""
    padded = np.concatenate([np.zeros((1,) + values.shape[1:]), np.cumsum(values, axis=0)])
    n = values.shape[0]
    upper = np.minimum(np.arange(n) + half_width + 1, n)
    lower = np.maximum(np.arange(n) - half_width, 0)
    return padded[upper] - padded[lower]


# --------------------------------------------------------------------------------- tables
def _sorted_batches(table: pd.DataFrame, name: str) -> pd.DataFrame:
    """Checks a batch table and returns it ordered by batch and time (index kept)."""
    if not isinstance(table, pd.DataFrame):
        raise ValueError(f"{name} must be a pandas DataFrame, not {type(table).__name__}")
    if "time" not in table.columns:
        raise ValueError(f"{name} has no 'time' column")
    if table.empty:
        raise ValueError(f"{name} has no rows")
    table = table.reset_index(drop=True)
    if "batch" not in table.columns:
        table = table.assign(batch=0)
    if table["time"].isna().any():
        row = int(np.flatnonzero(table["time"].isna())[0])
        raise ValueError(f"{name} row {row} has no time")
    table = table.sort_values(["batch", "time"], kind="stable")
    duplicated = table.duplicated(["batch", "time"])
    if duplicated.any():
        at = np.flatnonzero(duplicated.to_numpy())[0]
        raise ValueError(
            f"{name} has two rows for batch {_batch_text(table['batch'].iloc[at])} "
            f"at time {table['time'].iloc[at]:g} h"
        )
    return table


def _batch_text(batch) -> str:
    """A batch id as people write it: 3, not 3.0 (packed tables store ids as floats)."""
    if isinstance(batch, (float, np.floating)) and float(batch).is_integer():
        return str(int(batch))
    return str(batch)


def _refuse_faulty_training(table: pd.DataFrame) -> None:
    if "fault" not in table.columns:
        return
    faulty = table["fault"].fillna(0) != 0
    if faulty.any():
        batches = [_batch_text(b) for b in sorted(table.loc[faulty, "batch"].unique())]
        raise ValueError(
            f"train must hold normal batches only; faulty samples in batches {', '.join(batches)}"
        )


def _hold_assays(table: pd.DataFrame, columns: list[str]) -> np.ndarray:
    """Values of the monitored columns, each offline assay held until the next one.

    A plant knows a lab value from the moment it arrives until the next sample replaces
    it, so within a batch the last value is carried forward; the same rule applies to
    training and test data, so the normal trajectories describe held values too.
    """
    held = table.groupby("batch", sort=False)[columns].ffill()
    return held.to_numpy(dtype=float)


def _time_slots(times: np.ndarray, table: pd.DataFrame, name: str) -> np.ndarray:
    """Index of each row's time in the training grid; refuses times off the grid."""
    t = table["time"].to_numpy(dtype=float)
    right = np.clip(np.searchsorted(times, t), 0, len(times) - 1)
    left = np.clip(right - 1, 0, len(times) - 1)
    slot = np.where(np.abs(times[left] - t) <= np.abs(times[right] - t), left, right)
    spacing = np.min(np.diff(times)) if len(times) > 1 else 1.0
    # Times computed on one grid agree to rounding; a tenth of the step tells them apart.
    off = np.abs(times[slot] - t) > 0.1 * spacing
    if np.any(off):
        at = int(np.flatnonzero(off)[0])
        raise ValueError(
            f"{name} batch {_batch_text(table['batch'].iloc[at])} has time {t[at]:g} h, "
            "which is not a sampling "
            f"time of the training batches ({times[0]:g} to {times[-1]:g} h)"
        )
    return slot


# ---------------------------------------------------------------------------- persistence
def _check_persistence(persistence) -> None:
    whole = isinstance(persistence, (int, np.integer)) and not isinstance(persistence, bool)
    if not whole or persistence < 1:
        raise ValueError(f"persistence must be a positive integer, not {persistence!r}")


def apply_persistence(exceed, batch, persistence: int) -> np.ndarray:
    """Alarm where the last ``persistence`` samples of the same batch all exceeded.

    ``exceed`` and ``batch`` are aligned arrays with the rows of each batch consecutive and
    in time order. With persistence 1 the alarm is the exceedance itself.
    """
    _check_persistence(persistence)
    exceed = np.asarray(exceed, dtype=bool)
    batch = np.asarray(batch)
    if persistence == 1 or exceed.size == 0:
        return exceed.copy()
    index = np.arange(exceed.size)
    starts = np.ones(exceed.size, dtype=bool)
    starts[1:] = batch[1:] != batch[:-1]
    # The run of exceedances ending at i began after the last quiet sample or batch start.
    last_quiet = np.maximum.accumulate(np.where(~exceed, index, -1))
    last_start = np.maximum.accumulate(np.where(starts, index - 1, -1))
    run = index - np.maximum(last_quiet, last_start)
    return exceed & (run >= persistence)


# ------------------------------------------------------------------------------ evaluation
@dataclass
class _Window:
    """One contiguous stretch of samples carrying one fault id in one batch."""

    batch: object
    fault: int
    first: int  # row positions in the sorted table, inclusive
    last: int


def evaluate(scores: pd.DataFrame, alarm=None, persistence: int = 1) -> pd.DataFrame:
    """Detection and false-alarm figures per fault id, from any table of alarms.

    ``scores`` needs ``batch``, ``time``, ``fault`` and, unless ``alarm`` is given as an
    array aligned with its rows, an ``alarm`` column. ``persistence`` > 1 applies the
    persistence rule to raw alarms first (leave it at 1 for tables from
    :meth:`PCAMonitor.score`, which has applied its own).

    One row per fault id, 0 first for the normal batches (batches without any faulty
    sample):

    * ``batches``: batches holding the fault (for 0, the normal batches);
    * ``detection_rate``: share of the samples labelled with the fault that are in alarm;
    * ``false_alarm_rate``: share of fault-free samples in alarm, counted on the normal
      batches (row 0) or on the samples of the fault's batches before their first fault;
    * ``mean_delay_h``, ``median_delay_h``: hours from the first sample of each fault
      window to the first alarm inside that window, over the detected windows;
    * ``missed_batches``: batches with the fault where no window saw an alarm.
    """
    table = _evaluation_table(scores, alarm, persistence)
    labels = table["fault"].to_numpy()
    alarms = table["alarm"].to_numpy()
    times = table["time"].to_numpy()
    batches = table["batch"].to_numpy()
    windows = _fault_windows(batches, labels)
    faulty_batches = {w.batch for w in windows}
    rows = [_normal_row(table, faulty_batches)]
    before_first_fault = _before_first_fault(batches, labels)
    for fault in sorted({w.fault for w in windows}):
        mine = [w for w in windows if w.fault == fault]
        own = np.isin(batches, list({w.batch for w in mine}))
        delays, detected = [], set()
        for w in mine:
            hits = np.flatnonzero(alarms[w.first : w.last + 1])
            if hits.size:
                delays.append(times[w.first + hits[0]] - times[w.first])
                detected.add(w.batch)
        clean = own & before_first_fault
        rows.append(
            {
                "fault": fault,
                "batches": len({w.batch for w in mine}),
                "detection_rate": float(np.mean(alarms[labels == fault])),
                "false_alarm_rate": float(np.mean(alarms[clean])) if clean.any() else np.nan,
                "mean_delay_h": float(np.mean(delays)) if delays else np.nan,
                "median_delay_h": float(np.median(delays)) if delays else np.nan,
                "missed_batches": len({w.batch for w in mine} - detected),
            }
        )
    result = pd.DataFrame(rows, columns=list(EVALUATION_COLUMNS))
    result["batches"] = result["batches"].astype("int64")
    result["missed_batches"] = result["missed_batches"].astype("Int64")
    return result


def _evaluation_table(scores: pd.DataFrame, alarm, persistence: int) -> pd.DataFrame:
    if not isinstance(scores, pd.DataFrame):
        raise ValueError(f"scores must be a pandas DataFrame, not {type(scores).__name__}")
    needed = ["batch", "time", "fault"] + ([] if alarm is not None else ["alarm"])
    missing = [c for c in needed if c not in scores.columns]
    if missing:
        raise ValueError(f"scores lacks columns: {missing}")
    table = scores[["batch", "time", "fault"]].reset_index(drop=True)
    raw = scores["alarm"] if alarm is None else alarm
    raw = pd.Series(np.asarray(raw)).reset_index(drop=True)
    if len(raw) != len(table):
        raise ValueError(f"alarm has {len(raw)} values for {len(table)} rows")
    if raw.isna().any():
        raise ValueError(f"alarm is missing at row {int(np.flatnonzero(raw.isna())[0])}")
    if not raw.isin([0, 1, True, False]).all():
        bad = raw[~raw.isin([0, 1, True, False])].iloc[0]
        raise ValueError(f"alarm values must be true/false (or 1/0), not {bad!r}")
    if table["fault"].isna().any():
        row = int(np.flatnonzero(table["fault"].isna())[0])
        raise ValueError(f"fault label missing at row {row}")
    table["alarm"] = raw.astype(bool).to_numpy()
    table["fault"] = table["fault"].astype(np.int64)
    table = table.sort_values(["batch", "time"], kind="stable").reset_index(drop=True)
    table["alarm"] = apply_persistence(table["alarm"], table["batch"], persistence)
    return table


def _fault_windows(batches: np.ndarray, labels: np.ndarray) -> list[_Window]:
    """Contiguous runs of one nonzero label within one batch."""
    windows = []
    n = len(labels)
    boundary = np.ones(n, dtype=bool)
    boundary[1:] = (labels[1:] != labels[:-1]) | (batches[1:] != batches[:-1])
    starts = np.flatnonzero(boundary)
    ends = np.append(starts[1:] - 1, n - 1)
    for first, last in zip(starts, ends):
        if labels[first] != 0:
            windows.append(_Window(batches[first], int(labels[first]), int(first), int(last)))
    return windows


def _before_first_fault(batches: np.ndarray, labels: np.ndarray) -> np.ndarray:
    """True for samples that come before any faulty sample of their batch."""
    frame = pd.DataFrame({"batch": batches, "faulty": labels != 0})
    seen = frame.groupby("batch", sort=False)["faulty"].cummax().to_numpy()
    return ~seen


def _normal_row(table: pd.DataFrame, faulty_batches: set) -> dict:
    normal = ~table["batch"].isin(list(faulty_batches))
    count = int(table.loc[normal, "batch"].nunique())
    return {
        "fault": 0,
        "batches": count,
        "detection_rate": np.nan,
        "false_alarm_rate": float(table.loc[normal, "alarm"].mean()) if count else np.nan,
        "mean_delay_h": np.nan,
        "median_delay_h": np.nan,
        "missed_batches": pd.NA,
    }


# --------------------------------------------------------------------------------- charts
def _draw_charts(rows: pd.DataFrame, title: str, path: str) -> None:
    """T² and SPE against time: limits dashed, the samples in alarm marked on the chart of
    the statistic that is above its limit, fault windows shaded."""
    # The figure is drawn on an Agg canvas of its own: no display, no global backend.
    from matplotlib.backends.backend_agg import FigureCanvasAgg
    from matplotlib.figure import Figure

    figure = Figure(figsize=(8.0, 5.5), dpi=100)
    FigureCanvasAgg(figure)
    top, bottom = figure.subplots(2, 1, sharex=True)
    time = rows["time"].to_numpy(dtype=float)
    alarm = rows["alarm"].to_numpy(dtype=bool)
    windows = _fault_windows(rows["batch"].to_numpy(), rows["fault"].to_numpy(dtype=np.int64))
    for axes, stat, label in ((top, "t2", "Hotelling T²"), (bottom, "spe", "SPE (Q)")):
        value = rows[stat].to_numpy(dtype=float)
        limit = rows[f"{stat}_limit"].to_numpy(dtype=float)
        for number, w in enumerate(windows):
            # A label covers its sample's interval, which begins at the previous sample.
            axes.axvspan(
                time[max(w.first - 1, 0)],
                time[w.last],
                color="tab:orange",
                alpha=0.25,
                lw=0,
                label=f"fault {w.fault}" if number == 0 else None,
            )
        axes.plot(time, value, color="tab:blue", lw=0.8, label=label)
        axes.plot(time, limit, color="black", ls="--", lw=1.0, label="limit")
        marked = alarm & (value > limit)
        axes.plot(time[marked], value[marked], ls="none", marker=".", ms=3, color="tab:red",
                  label="alarm")
        if np.all(value > 0) and np.all(limit > 0):
            axes.set_yscale("log")
            # Start-up samples can lie decades below everything else; they tell nothing.
            axes.set_ylim(bottom=max(value.min(), 1e-3 * np.median(limit)))
        axes.set_ylabel(label)
        axes.grid(True, which="major", alpha=0.3)
        axes.legend(loc="lower left", bbox_to_anchor=(0.0, 1.0), ncol=4, frameon=False,
                    fontsize="small", borderaxespad=0.2)
    bottom.set_xlabel("time (h)")
    figure.suptitle(title)
    figure.tight_layout()
    # No software tag: the same scores give the same bytes whatever the library version.
    figure.savefig(path, format="png", metadata={"Software": None})
