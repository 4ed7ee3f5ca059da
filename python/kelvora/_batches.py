"""Batches from Python: the default configuration, one batch, and campaigns of many batches.

Every batch runs in the C++ core with the interpreter's lock released, so batches on several
threads (or Dask workers with several threads) run in parallel. Batch K of a campaign with seed
S is `simulate(config, S, K)`, bit for bit, however the campaign is spread.
"""

import concurrent.futures
import operator
import os
import tomllib
import warnings
from collections.abc import Mapping

import numpy as np
import pandas as pd

from kelvora import _core

_MAX_SEED = 2**64 - 1  # seeds are unsigned 64-bit numbers, as on the command line


def defaults():
    """The complete default configuration as a dict (what `kelvora defaults` prints)."""
    return tomllib.loads(_core.defaults_toml())


def configuration(config=None):
    """The checked configuration of a batch from None (the defaults), a dict in the shape of
    `defaults()` (missing keys keep their defaults) or the path of a TOML file.

    A configuration the batch cannot use raises ValueError naming the key, as the program does.
    """
    if config is None:
        return _core.Config.defaults()
    if isinstance(config, _core.Config):
        return config
    if isinstance(config, Mapping):
        return _core.Config.from_dict(_plain(config))
    if isinstance(config, (str, os.PathLike)):
        path = os.fspath(config)
        with open(path, encoding="utf-8") as stream:
            return _core.Config.from_toml(stream.read(), path)
    raise TypeError(
        f"config must be None, a dict or the path of a TOML file, not {type(config).__name__}"
    )


def _plain(value):
    """`value` with mappings as dicts, tuples as lists and numpy scalars as Python numbers, the
    types the configuration reader takes."""
    if isinstance(value, Mapping):
        return {key: _plain(item) for key, item in value.items()}
    if isinstance(value, (list, tuple)):
        return [_plain(item) for item in value]
    if isinstance(value, np.generic):
        return value.item()
    return value


def simulate(config=None, seed=None, batch=0):
    """One batch as the table of its batch file: `time` ... `hot_water_flow`, `fault` (the
    catalogue id of the fault active in each sample, 0 for none), then `<name>_true` columns
    when the configuration's output keeps the truth; float64, NaN between assay results.

    With `seed` S the batch is batch `batch` of a campaign with seed S (`kelvora run --seed S
    --batch K`); without one it draws from the console program's generator state (`kelvora
    run`). A batch whose integration fails raises RuntimeError with the solver's reason.

    `attrs["status"]` is "ok", or "shutdown" when an interlock ended the batch: the table then
    ends with the sample of the trip, and `attrs["shutdown"]` holds the interlock, the value,
    the time (h) and the reason (None otherwise).
    """
    settings = configuration(config)
    seed, batch = seed_and_batch(seed, batch)
    values, shutdown = _core.simulate_batch(settings, seed, batch)
    frame = _batch_frame(values, settings.columns)
    frame.attrs["status"] = "ok" if shutdown is None else "shutdown"
    frame.attrs["shutdown"] = shutdown
    return frame


def seed_and_batch(seed, batch):
    """The checked (seed, batch) of one batch: a batch index other than 0 needs a campaign
    seed, as `kelvora run --batch` needs `--seed`."""
    seed = _whole_number("seed", seed, 0, _MAX_SEED, optional=True)
    batch = _whole_number("batch", batch, 0, _MAX_SEED)
    if seed is None and batch != 0:
        raise ValueError(f"batch: batch {batch} of a campaign needs the campaign's seed; "
                         "without a seed the batch draws from the console generator")
    return seed, batch


def campaign(config=None, batches=1, seed=0, jobs=None, client=None, progress=True, output=None,
             resume=False):
    """Batches 0 .. batches-1 of a campaign with seed `seed`, stacked in index order under a
    leading int64 `batch` column.

    `jobs` threads run the batches locally (default: one per core this process may use); with
    `client`, a `dask.distributed.Client`, they are mapped over its cluster instead (the
    package must be importable on its workers), a bounded number in flight, each table
    gathered as soon as it is done. A progress bar shows while they run
    (`progress=False` hides it). A batch that fails is left out, named in a RuntimeWarning and
    listed in `attrs["failed"]` with its reason; the others go on. A batch an interlock shut
    down keeps its rows up to the trip and is named in `attrs["shutdown"]` (index: the
    interlock's message). `attrs["campaign"]` holds
    the seed, the batch count and the effective configuration.

    With `output`, a folder, the batches are written there instead, exactly as `kelvora
    campaign -o output` writes them (batch files, sidecars, campaign.json), and nothing but
    counts comes back: a dict of folder, batches, seed, written, skipped (already whole),
    shutdown, failed and damaged (index: reason). On a cluster the folder must be one path
    every worker can write (a shared file system); the workers write the files, and a worker
    lost part way costs only the batches it was running. `resume=True` is `--resume`: the
    batches already whole are kept, damaged ones run again; without it a folder that holds
    batches is refused (ValueError), as is a folder of another campaign.
    """
    settings = configuration(config)
    batches = _whole_number("batches", batches, 0, _MAX_SEED)
    seed = _whole_number("seed", seed, 0, _MAX_SEED)
    if client is not None and jobs is not None:
        raise ValueError("jobs: a campaign on a Dask client runs on the cluster's workers; give "
                         "jobs or client, not both")
    jobs = _whole_number("jobs", len(os.sched_getaffinity(0)) if jobs is None else jobs, 1, None)
    if client is not None:
        _require_client(client)
    if resume and output is None:
        raise ValueError("resume: only a campaign written to a folder (output=...) resumes")
    if output is not None:
        from kelvora import _cluster

        return _cluster.campaign_into_folder(settings, os.fspath(output), batches, seed, jobs,
                                             client, resume, progress)

    with _progress_bar(batches, progress) as bar:
        if client is None:
            outcomes = _run_on_threads(settings, seed, batches, jobs, bar)
        else:
            outcomes = _run_on_cluster(client, settings.toml(), seed, batches, bar)
    frame = _campaign_frame(outcomes, batches, settings.columns)
    frame.attrs["campaign"] = {
        "batches": batches,
        "seed": seed,
        "configuration": tomllib.loads(settings.toml()),
    }
    return frame


def _run_on_threads(settings, seed, batches, jobs, bar):
    outcomes = {}
    stop = _core.StopRequest()
    with concurrent.futures.ThreadPoolExecutor(max_workers=jobs) as pool:
        pending = {pool.submit(_run_batch, settings, seed, k, stop): k for k in range(batches)}
        try:
            for done in concurrent.futures.as_completed(pending):
                outcomes[pending[done]] = done.result()
                bar.update()
        except BaseException:
            # An interrupt stops the campaign promptly: running batches are abandoned after
            # their current interval, and batches not yet started never start.
            stop.set()
            pool.shutdown(wait=False, cancel_futures=True)
            raise
    return outcomes


def _require_client(client):
    """Refuses a `client` that is not a Dask distributed client, before any work."""
    from distributed import Client

    if not isinstance(client, Client):
        raise TypeError(f"client must be a dask.distributed.Client, not {_short_repr(client)}")


def _short_repr(value, length=60):
    text = repr(value)
    return text if len(text) <= length else text[: length - 3] + "..."


def _run_on_cluster(client, settings_text, seed, batches, bar):
    """The outcome of every batch, with a bounded number of batches submitted at a time:
    each table is gathered and its future released as soon as the batch is done, so the
    workers hold only the batches in flight and a lost worker costs only those."""
    from distributed import as_completed

    in_flight = _IN_FLIGHT_PER_THREAD * max(1, sum(client.nthreads().values()))
    where = {}
    done = as_completed()

    def submit(k):
        future = client.submit(_run_batch_on_worker, settings_text, seed, k, pure=False)
        where[future.key] = k
        done.add(future)

    next_batch = min(in_flight, batches)
    for k in range(next_batch):
        submit(k)
    outcomes = {}
    try:
        for future in done:
            outcomes[where.pop(future.key)] = future.result()
            future.release()
            bar.update()
            if next_batch < batches:
                submit(next_batch)
                next_batch += 1
    finally:
        client.cancel(list(done.futures))
    return outcomes


# Batches submitted per worker thread at a time: enough that no thread waits for its next
# batch to arrive, few enough that the workers never hold more than a few tables each.
_IN_FLIGHT_PER_THREAD = 2


def _run_batch(settings, seed, k, stop=None):
    """The batch's table and its shutdown (None, or the interlock's dict), or the reason it
    failed."""
    try:
        return _core.simulate_batch(settings, seed, k, stop)
    except _core.BatchFailed as failure:
        return str(failure)


def _run_batch_on_worker(settings_text, seed, k):
    # The configuration travels as its effective TOML text; the worker checks it again.
    return _run_batch(_core.Config.from_toml(settings_text, "<campaign configuration>"), seed, k)


def _batch_frame(values, columns):
    return pd.DataFrame(values, columns=list(columns), copy=False)


def _campaign_frame(outcomes, batches, columns):
    ok = [k for k in range(batches) if not isinstance(outcomes[k], str)]
    failed = {k: outcomes[k] for k in range(batches) if isinstance(outcomes[k], str)}
    tables = [outcomes[k][0] for k in ok]
    shutdown = {k: outcomes[k][1]["message"] for k in ok if outcomes[k][1] is not None}
    values = np.concatenate(tables) if tables else np.empty((0, len(columns)))
    frame = pd.DataFrame(values, columns=list(columns))
    frame.insert(0, "batch", np.repeat(np.array(ok, dtype=np.int64), [len(t) for t in tables]))
    frame.attrs["failed"] = failed
    frame.attrs["shutdown"] = shutdown
    if failed:
        named = ", ".join(f"{k} ({reason})" for k, reason in failed.items())
        warnings.warn(f"failed batches left out: {named}", RuntimeWarning, stacklevel=3)
    return frame


def _progress_bar(total, shown):
    from tqdm.auto import tqdm

    return tqdm(total=total, disable=not shown, unit="batch", desc="kelvora campaign")


def _whole_number(name, value, low, high, optional=False):
    """`value` as an int in [low, high] (no upper bound when high is None); None passes when
    optional. A bool, a fraction or a value out of range raises naming the argument."""
    if value is None and optional:
        return None
    if isinstance(value, bool):
        raise TypeError(f"{name} must be a whole number, not a bool")
    try:
        number = operator.index(value)
    except TypeError:
        raise TypeError(f"{name} must be a whole number, not {_short_repr(value)}") from None
    if number < low or (high is not None and number > high):
        upper = "" if high is None else f" and at most {high}"
        raise ValueError(f"{name} must be at least {low}{upper}, not {number}")
    return number
