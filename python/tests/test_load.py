"""kelvora.load reads the three forms the `kelvora` program writes, every number exactly.

The files here are made by hand from the documented layouts; test_campaign.py reads files the
program itself wrote.
"""

import json
import math

import h5py
import numpy as np
import pandas as pd
import pytest

import kelvora
from conftest import assert_same_bits

COLUMNS = list(kelvora.BATCH_COLUMNS)

# Values whose text is easy to get wrong: the 2^-52 every result carries, a subnormal, the
# extremes, a negative zero, the non-finite ones, and decimals that are not exact doubles.
AWKWARD = [
    2.220446049250313e-16,
    0.1 + 2.220446049250313e-16,
    5e-324,
    1.7976931348623157e308,
    -0.0,
    math.inf,
    -math.inf,
    math.nan,
    1 / 3,
    298.15000000000003,
]


def sample_batch(rows, offset=0.0):
    """A batch-shaped table whose values run through AWKWARD and a few ordinary numbers."""
    values = np.array(
        [[AWKWARD[(r + c) % len(AWKWARD)] + (offset if c else 0) for c in range(len(COLUMNS))]
         for r in range(rows)]
    )
    values[:, 0] = np.arange(rows) * 0.2 + 2.220446049250313e-16  # time
    return values


def write_batch_file(path, values):
    """Writes a batch file as the program does: a header row, tabs, shortest round-trip text."""
    lines = ["\t".join(COLUMNS)]
    lines += ["\t".join(_text(v) for v in row) for row in values]
    path.write_text("\n".join(lines) + "\n")


def _text(value):
    return {math.inf: "inf", -math.inf: "-inf"}.get(value, "nan" if math.isnan(value) else repr(value))


def write_campaign(folder, batches, count, failed=()):
    """A campaign folder: campaign.json, a batch file and sidecar per batch, a sidecar for each
    failed batch, and a temporary file of a batch still being written."""
    folder.mkdir()
    (folder / "campaign.json").write_text(json.dumps({"seed": 7, "batches": count}))
    for k, values in batches.items():
        write_batch_file(folder / f"batch-{k:06d}.tsv", values)
        (folder / f"batch-{k:06d}.json").write_text(json.dumps({"index": k, "status": "ok"}))
    for k in failed:
        (folder / f"batch-{k:06d}.json").write_text(
            json.dumps({"index": k, "status": "failed", "reason": "step size too small"})
        )
    (folder / f"batch-{count:06d}.tsv.tmp").write_text("time\tfault\n1\t")


def stacked(batches):
    return np.vstack([np.column_stack([np.full(len(v), k), v]) for k, v in sorted(batches.items())])


def test_batch_file_reads_back_every_double(tmp_path):
    values = sample_batch(12)
    write_batch_file(tmp_path / "batch.tsv", values)

    table = kelvora.load(tmp_path / "batch.tsv")

    assert list(table.columns) == COLUMNS
    assert (table.dtypes == np.float64).all()
    assert_same_bits(table.to_numpy(), values)


def test_campaign_folder_stacks_batches_in_index_order(tmp_path):
    batches = {k: sample_batch(rows, offset=k) for k, rows in [(2, 4), (0, 5), (1, 2)]}
    write_campaign(tmp_path / "run", batches, count=3)

    table = kelvora.load(tmp_path / "run")

    assert list(table.columns) == ["batch"] + COLUMNS
    assert table["batch"].dtype == np.int64
    assert table["batch"].tolist() == [0] * 5 + [1] * 2 + [2] * 4
    assert_same_bits(table.to_numpy(dtype=np.float64), stacked(batches))
    assert table.attrs["campaign"]["seed"] == 7


def test_campaign_folder_names_failed_and_missing_batches(tmp_path):
    batches = {0: sample_batch(3), 3: sample_batch(3)}
    write_campaign(tmp_path / "run", batches, count=6, failed=[1])

    with pytest.warns(RuntimeWarning) as warned:
        table = kelvora.load(tmp_path / "run")

    messages = " | ".join(str(w.message) for w in warned)
    assert "1 (step size too small)" in messages
    assert "2, 4-5" in messages
    assert table.attrs["failed"] == {1: "step size too small"}
    assert table.attrs["missing"] == [2, 4, 5]
    assert sorted(set(table["batch"])) == [0, 3]


def write_pack(path, batches, columns=None, count=None, failed=()):
    """A pack in the program's layout: /samples with its column names, /batches with each
    batch's status, the campaign's seed, count and configuration on the root."""
    count = len(batches) + len(failed) if count is None else count
    records = np.array(
        [(k, 100 + k, _status(k, batches, failed), b"step size too small" if k in failed else b"")
         for k in range(count)],
        dtype=[("index", "<u8"), ("seed", "<u8"), ("status", h5py.string_dtype()),
               ("reason", h5py.string_dtype())])
    with h5py.File(path, "w") as pack:
        samples = pack.create_dataset("samples", data=stacked(batches))
        samples.attrs["columns"] = columns or ["batch"] + COLUMNS
        pack.create_dataset("batches", data=records)
        pack.attrs["campaign_seed"] = 7
        pack.attrs["batch_count"] = count
        pack.attrs["configuration"] = json.dumps({"batch": {"time": 60.0}})


def _status(k, batches, failed):
    return "ok" if k in batches else "failed" if k in failed else "missing"


def test_pack_equals_the_folder_it_was_made_from(tmp_path):
    batches = {k: sample_batch(4 + k, offset=k) for k in range(3)}
    write_campaign(tmp_path / "run", batches, count=3)
    write_pack(tmp_path / "run.h5", batches)

    packed = kelvora.load(tmp_path / "run.h5")
    folder = kelvora.load(tmp_path / "run")

    pd.testing.assert_frame_equal(packed, folder, check_exact=True)
    assert packed.attrs["campaign"]["seed"] == 7
    assert packed.attrs["campaign"]["configuration"] == {"batch": {"time": 60.0}}


def test_pack_names_failed_and_missing_batches_as_the_folder_does(tmp_path):
    batches = {0: sample_batch(3), 3: sample_batch(3)}
    write_campaign(tmp_path / "run", batches, count=6, failed=[1])
    write_pack(tmp_path / "run.h5", batches, count=6, failed=[1])

    with pytest.warns(RuntimeWarning) as from_pack:
        packed = kelvora.load(tmp_path / "run.h5")
    with pytest.warns(RuntimeWarning) as from_folder:
        folder = kelvora.load(tmp_path / "run")

    for table in (packed, folder):
        assert table.attrs["failed"] == {1: "step size too small"}
        assert table.attrs["missing"] == [2, 4, 5]
    assert [w.filename for w in from_pack] == [__file__] * 2
    assert [w.filename for w in from_folder] == [__file__] * 2
    pd.testing.assert_frame_equal(packed, folder, check_exact=True)


def not_a_batch_file(path):
    path.write_text("x\ty\n1\t2\n")


def batch_file_with_text(path):
    path.write_text("time\tfault\n0.2\tbad\n")


def empty_folder(path):
    path.mkdir()


def pack_without_samples(path):
    with h5py.File(path, "w") as pack:
        pack.create_dataset("other", data=np.zeros((2, 2)))


def pack_with_wrong_columns(path):
    write_pack(path, {0: sample_batch(2)}, columns=["batch", "time"])


@pytest.mark.parametrize(
    "make, error, words",
    [
        (None, FileNotFoundError, "no batch file"),
        (not_a_batch_file, ValueError, "does not start with 'time'"),
        (batch_file_with_text, ValueError, "is not a batch file"),
        (empty_folder, ValueError, "holds no campaign"),
        (pack_without_samples, ValueError, "/samples"),
        (pack_with_wrong_columns, ValueError, "'columns' attribute"),
    ],
)
def test_unreadable_input_is_refused_with_its_name(tmp_path, make, error, words):
    path = tmp_path / "input"
    if make:
        make(path)
    with pytest.raises(error, match=words) as raised:
        kelvora.load(path)
    assert str(path) in str(raised.value)


def test_a_pack_with_only_samples_loads_with_its_attributes(tmp_path):
    """Other tools write packs with /samples alone and attributes of their own."""
    batches = {0: sample_batch(3), 5: sample_batch(2)}
    with h5py.File(tmp_path / "plain.h5", "w") as pack:
        samples = pack.create_dataset("samples", data=stacked(batches))
        samples.attrs["columns"] = np.array(["batch"] + COLUMNS, dtype=h5py.string_dtype())
        pack.attrs["configuration"] = "scale = small"
        pack.attrs["recipe"] = 3

    table = kelvora.load(tmp_path / "plain.h5")

    assert table["batch"].tolist() == [0, 0, 0, 5, 5]
    assert_same_bits(table.to_numpy(dtype=np.float64), stacked(batches))
    assert table.attrs["campaign"] == {"configuration": "scale = small", "recipe": 3}
    assert table.attrs["failed"] == {} and table.attrs["missing"] == []
