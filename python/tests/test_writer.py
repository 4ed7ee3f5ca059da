"""kelvora._writer: outputs appear whole, devices and FIFOs are written in place, nothing
existing is replaced without overwrite, and no temporary file is ever left behind."""

import errno
import os
import stat
import threading

import pytest

from kelvora._writer import OutputExists, WriteError, write_output, write_outputs


def leftovers(folder):
    return sorted(name for name in os.listdir(folder) if name.endswith(".part"))


def device(folder, name, minor):
    """A character device node like /dev/null (minor 3) or /dev/full (minor 7) made in
    `folder`; the test is skipped where making or opening one is not permitted."""
    path = os.path.join(folder, name)
    try:
        os.mknod(path, stat.S_IFCHR | 0o666, os.makedev(1, minor))
        os.close(os.open(path, os.O_WRONLY))
    except PermissionError as error:
        pytest.skip(f"device nodes cannot be made or opened here: {error}")
    return path


def test_a_new_file_appears_whole_and_an_existing_one_needs_overwrite(tmp_path):
    target = tmp_path / "fit.json"
    write_output(target, "first\n")
    assert target.read_text() == "first\n"
    with pytest.raises(OutputExists) as refused:
        write_output(target, "second\n")
    assert isinstance(refused.value, FileExistsError)
    assert "fit.json" in str(refused.value) and "overwrite=True" in str(refused.value)
    assert target.read_text() == "first\n"
    write_output(target, "second\n", overwrite=True)
    assert target.read_text() == "second\n"
    assert leftovers(tmp_path) == []


def test_a_refused_output_leaves_its_companions_unwritten(tmp_path):
    (tmp_path / "b.toml").write_text("old")
    with pytest.raises(OutputExists):
        write_outputs([(tmp_path / "a.json", "{}"), (tmp_path / "b.toml", "new")])
    assert sorted(os.listdir(tmp_path)) == ["b.toml"]
    assert (tmp_path / "b.toml").read_text() == "old"


def test_a_fifo_is_written_in_place(tmp_path):
    fifo = tmp_path / "pipe"
    os.mkfifo(fifo)
    received = []
    reader = threading.Thread(target=lambda: received.append(fifo.read_bytes()))
    reader.start()
    write_output(fifo, "through the pipe\n")  # no overwrite needed for a FIFO
    reader.join(timeout=60)
    assert received == [b"through the pipe\n"]
    assert stat.S_ISFIFO(os.stat(fifo).st_mode)
    assert leftovers(tmp_path) == []


def test_a_device_is_written_in_place(tmp_path):
    null = device(tmp_path, "null", 3)
    write_output(null, "discarded\n")
    assert stat.S_ISCHR(os.stat(null).st_mode)
    assert leftovers(tmp_path) == []


def test_a_failed_write_is_one_line_and_leaves_nothing(tmp_path):
    full = device(tmp_path, "full", 7)
    with pytest.raises(WriteError) as failed:
        write_outputs([(tmp_path / "a.json", "{}"), (full, "x" * 100)])
    assert failed.value.errno == errno.ENOSPC
    assert "full" in str(failed.value) and "\n" not in str(failed.value)
    assert stat.S_ISCHR(os.stat(full).st_mode)
    assert leftovers(tmp_path) == []


BAD_TARGETS = [
    # (case, target relative to the temporary folder, words of the message)
    ("a folder", "folder", ["folder", "it is a folder"]),
    ("a missing folder", "nowhere/fit.json", ["no folder", "nowhere"]),
    ("a name ending in a separator", "folder/", ["a file name is needed"]),
]


@pytest.mark.parametrize("case, target, words", BAD_TARGETS, ids=[c[0] for c in BAD_TARGETS])
def test_unwritable_targets_are_refused_in_one_line(tmp_path, case, target, words):
    (tmp_path / "folder").mkdir()
    with pytest.raises(WriteError) as refused:
        write_output(f"{tmp_path}/{target}", "{}", overwrite=True)
    for word in words:
        assert word in str(refused.value), (case, str(refused.value))
    assert "\n" not in str(refused.value)
    assert leftovers(tmp_path) == [] and leftovers(tmp_path / "folder") == []


def test_a_read_only_folder_is_refused_and_left_clean(tmp_path):
    folder = tmp_path / "locked"
    folder.mkdir()
    folder.chmod(0o555)
    try:
        if os.access(folder, os.W_OK):
            pytest.skip("this user may write into a read-only folder (root)")
        with pytest.raises(WriteError) as refused:
            write_output(folder / "fit.json", "{}")
        assert "fit.json" in str(refused.value)
        assert os.listdir(folder) == []
    finally:
        folder.chmod(0o755)


def test_two_outputs_of_one_name_are_refused(tmp_path):
    with pytest.raises(WriteError, match="two outputs"):
        write_outputs([(tmp_path / "same.toml", "a"), (tmp_path / "same.toml", "b")])
    assert os.listdir(tmp_path) == []


def test_a_link_to_a_file_is_followed_and_stays_a_link(tmp_path):
    (tmp_path / "real.json").write_text("old")
    (tmp_path / "link.json").symlink_to("real.json")
    with pytest.raises(OutputExists):
        write_output(tmp_path / "link.json", "new")
    write_output(tmp_path / "link.json", "new", overwrite=True)
    assert (tmp_path / "link.json").is_symlink()
    assert (tmp_path / "real.json").read_text() == "new"
    assert leftovers(tmp_path) == []
