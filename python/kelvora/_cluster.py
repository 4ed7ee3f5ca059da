"""A campaign written into a folder, here or spread over a Dask cluster: the files `kelvora
campaign` writes, byte for byte, with its refusals and its resume.

On a cluster, one task on a worker checks the folder first, as the program does before any
batch (another campaign's folder and batches there without `resume` are refused; with
`resume` the batches are read back and the damaged ones removed) and writes campaign.json.
Then the campaign runs as shards (`--shard I/N`), each a task that runs its batches one at a
time on its worker thread through the program's own runner, skipping every batch whose
sidecar is there: a shard that a lost worker left part done is run again by Dask and picks
up where it stopped. Tasks return counts, never tables. A last task removes the temporary
files a lost worker left.
"""

import warnings

from kelvora import _core

# Shards per worker thread: the shards of one campaign take about the same time, so with
# several per thread the threads run out of work within a fraction of one shard of each
# other, and a lost worker's shards are short to run again.
_SHARDS_PER_THREAD = 8


def campaign_into_folder(settings, folder, batches, seed, jobs, client, resume, progress):
    from kelvora._batches import _progress_bar

    if client is None:
        with _progress_bar(batches, progress) as bar:
            def advance(done, total):
                bar.total = total
                bar.update(done - bar.n)

            counts = _core.run_campaign(settings, folder, batches, seed, jobs=jobs,
                                        resume=resume, progress=advance)
        totals = _Totals()
        totals.add(counts)
        return totals.summary(folder, batches, seed)
    text = settings.toml()
    threads = max(1, sum(client.nthreads().values()))
    prepared = client.submit(_prepare_on_worker, text, folder, batches, seed,
                             max(client.nthreads().values(), default=1), resume,
                             pure=False).result()
    totals = _Totals()
    totals.damaged = dict(prepared["damaged"])
    with _progress_bar(batches, progress) as bar:
        bar.update(prepared["whole"])
        _run_shards(client, text, folder, batches, seed, threads, totals, bar,
                    already=prepared["whole"])
    client.submit(_tidy_on_worker, folder, pure=False).result()
    return totals.summary(folder, batches, seed)


def _run_shards(client, text, folder, batches, seed, threads, totals, bar, already):
    from distributed import as_completed

    shards = max(1, min(batches, threads * _SHARDS_PER_THREAD))
    futures = client.map(_shard_on_worker, [text] * shards, [folder] * shards,
                         [batches] * shards, [seed] * shards, range(1, shards + 1),
                         [shards] * shards, pure=False)
    shown = already
    try:
        for future in as_completed(futures):
            counts = future.result()
            future.release()
            totals.add(counts)
            # Batches already whole count once: in the bar's start, not again as a shard skips them.
            done = totals.written + totals.skipped
            bar.update(max(0, done - shown))
            shown = max(shown, done)
    finally:
        client.cancel(futures)


class _Totals:
    """The counts of the shards, summed as they come."""

    def __init__(self):
        self.written = self.skipped = self.shutdown = 0
        self.failed = {}
        self.damaged = {}

    def add(self, counts):
        self.written += counts["written"]
        self.skipped += counts["skipped"]
        self.shutdown += counts["shutdown"]
        self.failed.update(counts["failed"])
        self.damaged.update(counts["damaged"])

    def summary(self, folder, batches, seed):
        if self.failed:
            named = ", ".join(f"{k} ({reason})" for k, reason in sorted(self.failed.items()))
            warnings.warn(f"failed batches: {named}", RuntimeWarning, stacklevel=3)
        return {
            "folder": folder,
            "batches": batches,
            "seed": seed,
            "written": self.written,
            "skipped": self.skipped,
            "shutdown": self.shutdown,
            "failed": dict(sorted(self.failed.items())),
            "damaged": dict(sorted(self.damaged.items())),
        }


def _settings(text):
    # The configuration travels as its effective TOML text; the worker checks it again.
    return _core.Config.from_toml(text, "<campaign configuration>")


def _prepare_on_worker(text, folder, batches, seed, jobs, resume):
    return _core.prepare_campaign(_settings(text), folder, batches, seed, jobs=jobs, resume=resume)


def _shard_on_worker(text, folder, batches, seed, shard_index, shard_count):
    return _core.run_campaign(_settings(text), folder, batches, seed, jobs=1,
                              shard_index=shard_index, shard_count=shard_count, resume=True,
                              prepared=True)


def _tidy_on_worker(folder):
    _core.tidy_campaign_folder(folder)
