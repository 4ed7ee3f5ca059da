"""Writing outputs whole: the package's one way of putting a result file on the disk.

    write_outputs([("fit.json", text), ("fit.toml", snippet)], overwrite=False)

Each file is written to a fresh temporary name in its own folder (".<name>.<12 hex
digits>.part", the name the command-line program's writers use), flushed to the disk and then
renamed to its name, so a reader (or a run interrupted at any moment) finds either no file,
the file as it was, or the complete new one. An existing file is replaced only with
`overwrite=True`, and never one that another process creates meanwhile. A device or a FIFO
(/dev/null, a named pipe a reader waits on) is written in place, never renamed over and
without `overwrite`. A symbolic link to a file is followed: its target is replaced and the
link stays. No temporary file is left behind on any failure; every failure is a
`WriteError` (an OSError) whose message is one line naming the file and the reason.

When several files are written together, every one is checked before any is written, and all
are written and flushed before the first is renamed: a refusal or a failed write leaves none of
them.
"""

import errno
import os
import secrets
import stat

# Hex digits of the temporary name's random part: 48 bits, as the C++ writers use.
_RANDOM_HEX = 12


class WriteError(OSError):
    """An output could not be written; the message names it and the system's reason."""

    def __init__(self, path, reason, code=None):
        super().__init__(code, reason, os.fspath(path))
        self.message = f"cannot write '{os.fspath(path)}': {reason}"

    def __str__(self):
        return self.message


class OutputExists(WriteError, FileExistsError):
    """The output exists and replacing it was not asked for."""

    def __init__(self, path, hint):
        super().__init__(path, f"it exists; {hint} to replace it", errno.EEXIST)


def write_outputs(outputs, *, overwrite=False, hint="pass overwrite=True"):
    """Writes every (path, text or bytes) of `outputs` under the rules above. `hint` says how
    the caller asks for replacing (the command line's "--overwrite")."""
    outputs = [(os.fspath(path), _bytes(data)) for path, data in outputs]
    names = [os.path.realpath(path) for path, _ in outputs]
    for k, name in enumerate(names):
        if name in names[:k]:
            raise WriteError(outputs[k][0], "two outputs of this run would take this name")
    places = [_place(path, overwrite, hint) for path, _ in outputs]
    # A link to a file is followed: its target is replaced and the link stays.
    outputs = [(os.path.realpath(path) if not in_place and os.path.islink(path) else path, data)
               for (path, data), in_place in zip(outputs, places)]
    written = []
    try:
        for (path, data), in_place in zip(outputs, places):
            if not in_place:
                written.append((_write_temporary(path, data), path))
        for temporary, path in written:
            _publish(temporary, path, overwrite, hint)
        for (path, data), in_place in zip(outputs, places):
            if in_place:
                _write_in_place(path, data)
    finally:
        for temporary, _ in written:
            _remove_quietly(temporary)


def write_output(path, data, *, overwrite=False, hint="pass overwrite=True"):
    """write_outputs of one file."""
    write_outputs([(path, data)], overwrite=overwrite, hint=hint)


def _bytes(data):
    return data.encode("utf-8") if isinstance(data, str) else bytes(data)


def _place(path, overwrite, hint):
    """True for a device or FIFO (written in place), False for a regular file or a new name
    (written whole); refuses anything else."""
    if path == "" or path.endswith(os.sep):
        raise WriteError(path, "a file name is needed, not a folder")
    try:
        status = os.stat(path)
    except FileNotFoundError:
        folder = os.path.dirname(path) or "."
        if not os.path.isdir(folder):
            raise WriteError(path, f"no folder '{folder}'", errno.ENOENT) from None
        return False
    except OSError as error:
        raise WriteError(path, error.strerror, error.errno) from None
    if stat.S_ISDIR(status.st_mode):
        raise WriteError(path, "it is a folder", errno.EISDIR)
    if stat.S_ISCHR(status.st_mode) or stat.S_ISBLK(status.st_mode) or stat.S_ISFIFO(
            status.st_mode):
        return True
    if not stat.S_ISREG(status.st_mode):
        raise WriteError(path, "it is neither a file, a device nor a FIFO")
    if not overwrite:
        raise OutputExists(path, hint)
    return False


def _write_temporary(path, data):
    """A fresh temporary file beside `path` holding `data`, flushed to the disk."""
    folder = os.path.dirname(path) or "."
    flags = os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC
    while True:
        temporary = os.path.join(
            folder, f".{os.path.basename(path)}.{secrets.token_hex(_RANDOM_HEX // 2)}.part")
        try:
            descriptor = os.open(temporary, flags, 0o666)
            break
        except FileExistsError:
            continue
        except OSError as error:
            raise WriteError(path, error.strerror, error.errno) from None
    try:
        _write_all(descriptor, data)
        os.fsync(descriptor)
    except OSError as error:
        os.close(descriptor)
        _remove_quietly(temporary)
        raise WriteError(path, error.strerror, error.errno) from None
    try:
        os.close(descriptor)
    except OSError as error:
        _remove_quietly(temporary)
        raise WriteError(path, error.strerror, error.errno) from None
    return temporary


def _publish(temporary, path, overwrite, hint):
    """Gives the temporary file its name; without `overwrite`, never replaces a file that
    appeared meanwhile (a hard link never replaces; the temporary name is then dropped)."""
    try:
        if overwrite:
            os.replace(temporary, path)
        else:
            try:
                os.link(temporary, path)
            except FileExistsError:
                raise OutputExists(path, hint) from None
            except OSError as error:
                if error.errno not in (errno.EPERM, errno.ENOTSUP, errno.EOPNOTSUPP):
                    raise
                # A file system without hard links: the check and the rename are two steps.
                if os.path.lexists(path):
                    raise OutputExists(path, hint) from None
                os.rename(temporary, path)
    except WriteError:
        raise
    except OSError as error:
        raise WriteError(path, error.strerror, error.errno) from None


def _write_in_place(path, data):
    try:
        descriptor = os.open(path, os.O_WRONLY | os.O_CLOEXEC)
    except OSError as error:
        raise WriteError(path, error.strerror, error.errno) from None
    try:
        _write_all(descriptor, data)
    except OSError as error:
        raise WriteError(path, error.strerror, error.errno) from None
    finally:
        try:
            os.close(descriptor)
        except OSError:
            pass


def _write_all(descriptor, data):
    view = memoryview(data)
    while view:
        view = view[os.write(descriptor, view):]


def _remove_quietly(path):
    try:
        os.unlink(path)
    except FileNotFoundError:
        pass
