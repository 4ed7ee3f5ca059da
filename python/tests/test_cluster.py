"""kelvora.campaign(..., output=DIR) writes the program's campaign folder: on threads here, and
on a Dask cluster of worker processes, also when a worker is killed part way; with the
program's refusals and its resume."""

import concurrent.futures
import json
import os
import signal
import time

import pytest

import kelvora
from conftest import SHORT_BATCH, SHORT_SETS

distributed = pytest.importorskip("distributed")

BATCHES = 40
SEED = 5
# How long the killed-worker test waits for the campaign's first batch before it kills a
# worker anyway: generous, as the sanitized build runs slowly on a loaded machine.
FIRST_BATCH_WAIT_S = 120


def snapshot(folder):
    """Every file of a folder with its bytes; in a sidecar, all but the wall time, the one
    thing two runs of a batch do not share."""
    files = {}
    for name in sorted(os.listdir(folder)):
        with open(os.path.join(folder, name), "rb") as f:
            content = f.read()
        if name.startswith("batch-") and name.endswith(".json"):
            facts = json.loads(content)
            del facts["wall_time_s"]
            content = json.dumps(facts, sort_keys=True)
        files[name] = content
    return files


@pytest.fixture(scope="module")
def program_folder(tmp_path_factory, run_program):
    folder = tmp_path_factory.mktemp("program") / "campaign"
    run_program("campaign", *SHORT_SETS, "-o", folder, "--batches", BATCHES, "--seed", SEED,
                "--jobs", 2)
    return snapshot(folder)


@pytest.fixture(scope="module")
def client():
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                  host="127.0.0.1", dashboard_address=None) as cluster, \
            distributed.Client(cluster) as client:
        yield client


def whole_batches(folder):
    if not os.path.isdir(folder):
        return 0
    return sum(n.startswith("batch-") and n.endswith(".json") for n in os.listdir(folder))


def run(folder, **where):
    return kelvora.campaign(SHORT_BATCH, batches=BATCHES, seed=SEED, output=folder,
                            progress=False, **where)


def test_a_folder_on_threads_is_the_programs(program_folder, tmp_path):
    summary = run(tmp_path / "c", jobs=2)
    assert (summary["written"], summary["skipped"], summary["failed"]) == (BATCHES, 0, {})
    assert snapshot(tmp_path / "c") == program_folder


def test_a_folder_on_a_cluster_is_the_programs(program_folder, client, tmp_path):
    summary = run(tmp_path / "c", client=client)
    assert (summary["written"], summary["skipped"], summary["failed"]) == (BATCHES, 0, {})
    assert snapshot(tmp_path / "c") == program_folder


def test_a_cluster_resumes_what_the_program_began(program_folder, client, tmp_path, run_program):
    folder = tmp_path / "c"
    run_program("campaign", *SHORT_SETS, "-o", folder, "--batches", BATCHES, "--seed", SEED,
                "--shard", "1/2")
    os.remove(folder / "batch-000000.tsv")  # a damaged batch: resume runs it again
    summary = run(folder, client=client, resume=True)
    assert summary["damaged"].keys() == {0}
    assert summary["skipped"] == BATCHES // 2 - 1
    assert summary["written"] == BATCHES // 2 + 1
    assert snapshot(folder) == program_folder


@pytest.mark.parametrize("prepare, message", [
    ("same campaign, no resume", "add --resume"),
    ("another seed", "holds another campaign"),
])
def test_a_cluster_refuses_what_the_program_refuses(client, tmp_path, run_program, prepare,
                                                    message):
    folder = tmp_path / "c"
    seed = SEED if prepare.startswith("same") else SEED + 1
    run_program("campaign", *SHORT_SETS, "-o", folder, "--batches", BATCHES, "--seed", seed,
                "--shard", "1/8")
    before = snapshot(folder)
    with pytest.raises(ValueError, match=message):
        run(folder, client=client)
    assert snapshot(folder) == before


def test_a_worker_killed_part_way_costs_nothing_of_the_folder(program_folder, client, tmp_path):
    folder = tmp_path / "c"
    pids = client.run(os.getpid)
    with concurrent.futures.ThreadPoolExecutor(1) as pool:
        campaign = pool.submit(run, folder, client=client)
        # Killed once the first batch is whole, so that the worker holds a shard part done.
        deadline = time.monotonic() + FIRST_BATCH_WAIT_S
        while not campaign.done() and time.monotonic() < deadline and not whole_batches(folder):
            time.sleep(0.01)
        os.kill(next(iter(pids.values())), signal.SIGKILL)
        summary = campaign.result()
    assert summary["written"] + summary["skipped"] == BATCHES
    assert snapshot(folder) == program_folder  # no temporary the killed worker left


def test_resume_needs_a_folder():
    with pytest.raises(ValueError, match="resume: only a campaign written to a folder"):
        kelvora.campaign(SHORT_BATCH, batches=1, resume=True)


@pytest.mark.parametrize("source, lines", [
    ("from distributed import LocalCluster\ncluster = LocalCluster()\n", [2]),
    ("import distributed\nwith distributed.LocalCluster(n_workers=2) as c:\n    pass\n", [2]),
    ("from distributed import Client\nclient = Client()\n", [2]),
    ("if __name__ == '__main__':\n    LocalCluster()\nelse:\n    LocalCluster()\n", [4]),
    # Safe: under the main guard, in a function, threads only, or a cluster elsewhere.
    ("if __name__ == \"__main__\":\n    with LocalCluster() as c, Client(c) as client:\n"
     "        pass\n", []),
    ("def main():\n    LocalCluster()\n", []),
    ("cluster = LocalCluster(processes=False)\n", []),
    ("client = Client('tcp://scheduler:8786')\n", []),
])
def test_clusters_started_at_import_are_found(source, lines):
    import ast

    from kelvora import _main_guard

    assert _main_guard.unguarded_cluster_starts(ast.parse(source)) == lines


def test_a_script_that_starts_a_cluster_at_import_fails_at_once(tmp_path):
    import subprocess
    import sys

    script = tmp_path / "unguarded.py"
    script.write_text("import kelvora\nfrom distributed import LocalCluster\n"
                      "cluster = LocalCluster(n_workers=1)\n")
    done = subprocess.run([sys.executable, str(script)], capture_output=True, text=True,
                          timeout=120)
    assert done.returncode == 1
    assert f"{script}, line 3: a local Dask cluster is started" in done.stderr
    assert 'if __name__ == "__main__":' in done.stderr
