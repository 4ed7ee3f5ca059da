"""Runs the code blocks of the documentation, page by page, as a reader would.

Which blocks run (docs/contributing-docs.md says the same for writers):
- every fenced block whose language is `console` or `python` runs;
- a block written as ```` ```{code-block} console ```` (or python) with `:class: needs-X`
  does not run: `needs-cluster`, `needs-desktop`, `needs-terminal` (an interactive
  dialogue), `needs-setup` (installs or builds: CI does that itself);
- blocks of any other language (toml, text) are shown, not run.

Each page runs in a fresh temporary folder, its blocks in the order of the page, so a page's
later blocks see the files its earlier ones made. In a `console` block every line starting
with `$ ` is a command for bash (a heredoc continues to its terminator); the lines after it,
up to the next command, are its expected output (standard output and error together), line
by line, where `...` stands for any text. A command must exit 0. A `python` block runs on
its own in a new interpreter (the one running this test), so every block carries its own
imports, as a reader who pastes one would need.

The programs are taken from KELVORA_BIN (default: build/bin of the source tree), put first
on PATH; the Python package is the one this interpreter imports (PYTHONPATH or installed).
"""

from __future__ import annotations

import os
import re
import subprocess
import sys
from pathlib import Path

import pytest
from markdown_it import MarkdownIt

DOCS = Path(__file__).resolve().parent
RUN_LANGUAGES = {"console", "python"}
NOT_RUN = re.compile(r"\bneeds-[a-z]+\b")
HEREDOC = re.compile(r"<<-?\s*'?\"?(?P<word>[A-Za-z_]+)'?\"?")
# Longer than any example should take; a block that hangs fails instead of stalling CI.
COMMAND_TIMEOUT_S = 300


def pages() -> list[Path]:
    return sorted(p for p in DOCS.rglob("*.md") if "_build" not in p.parts)


def runnable_blocks(page: Path) -> list[tuple[str, str, int]]:
    """(language, body, line) of every block of the page that runs, in order."""
    blocks = []
    for token in MarkdownIt("commonmark").parse(page.read_text(encoding="utf-8")):
        if token.type != "fence":
            continue
        info = token.info.split()
        body = token.content
        if info[:1] == ["{code-block}"] and len(info) > 1:
            language = info[1]
            options = [line for line in body.splitlines() if line.startswith(":")]
            if any(NOT_RUN.search(line) for line in options if line.startswith(":class:")):
                continue
            body = "\n".join(line for line in body.splitlines() if not line.startswith(":"))
        else:
            language = info[0] if info else ""
        if language in RUN_LANGUAGES:
            blocks.append((language, body, token.map[0] + 1))
    return blocks


def console_commands(body: str) -> list[tuple[str, list[str]]]:
    """(command, expected output lines) of a console block."""
    commands: list[tuple[str, list[str]]] = []
    lines = body.splitlines()
    i = 0
    while i < len(lines):
        line = lines[i]
        i += 1
        if not line.startswith("$ "):
            if not commands:
                raise ValueError(f"console block text before its first command: {line!r}")
            commands[-1][1].append(line)
            continue
        command = [line[2:]]
        heredoc = HEREDOC.search(line)
        if heredoc:
            while i < len(lines):
                command.append(lines[i])
                i += 1
                if lines[i - 1] == heredoc["word"]:
                    break
        commands.append(("\n".join(command), []))
    return commands


def output_matches(expected: list[str], actual: list[str]) -> bool:
    if len(expected) != len(actual):
        return False
    for want, got in zip(expected, actual):
        pattern = ".*".join(re.escape(part) for part in want.split("..."))
        if not re.fullmatch(pattern, got):
            return False
    return True


def environment() -> dict[str, str]:
    env = dict(os.environ)
    bin_folder = os.environ.get("KELVORA_BIN") or str(DOCS.parent / "build" / "bin")
    env["PATH"] = f"{bin_folder}{os.pathsep}{env.get('PATH', '')}"
    env["LC_ALL"] = "C"
    return env


def run_console(body: str, folder: Path, where: str) -> None:
    env = environment()
    for command, expected in console_commands(body):
        done = subprocess.run(["bash", "-c", command], cwd=folder, env=env, text=True,
                              stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, timeout=COMMAND_TIMEOUT_S, check=False)
        actual = done.stdout.rstrip("\n").splitlines()
        assert done.returncode == 0, f"{where}: `{command}` exited {done.returncode}:\n{done.stdout}"
        wanted = [line.rstrip() for line in expected]
        while wanted and not wanted[-1]:
            wanted.pop()
        if wanted:
            assert output_matches(wanted, [line.rstrip() for line in actual]), (
                f"{where}: `{command}` printed\n{done.stdout}\ninstead of\n" + "\n".join(wanted))


def run_python(body: str, folder: Path, where: str) -> None:
    done = subprocess.run([sys.executable, "-c", body], cwd=folder, env=environment(), text=True,
                          stdin=subprocess.DEVNULL, capture_output=True,
                          timeout=COMMAND_TIMEOUT_S, check=False)
    assert done.returncode == 0, f"{where}: the block failed:\n{done.stderr}"


@pytest.mark.parametrize("page", pages(), ids=lambda p: str(p.relative_to(DOCS)))
def test_page_code_blocks(page: Path, tmp_path: Path) -> None:
    for language, body, line in runnable_blocks(page):
        where = f"{page.relative_to(DOCS)}:{line}"
        if language == "console":
            run_console(body, tmp_path, where)
        else:
            run_python(body, tmp_path, where)


# The runner itself, on a page made up for the purpose: what runs, what does not, and that a
# wrong expectation fails.
MADE_UP_PAGE = """
```console
$ echo one
one
```

```{code-block} console
:class: needs-desktop

$ false
```

```toml
not = "run"
```

```python
print("ran")
```
"""


def test_runner_picks_blocks_and_checks_output(tmp_path: Path) -> None:
    page = tmp_path / "page.md"
    page.write_text(MADE_UP_PAGE, encoding="utf-8")
    blocks = runnable_blocks(page)
    assert [language for language, _, _ in blocks] == ["console", "python"]
    assert console_commands(blocks[0][1]) == [("echo one", ["one"])]
    with pytest.raises(AssertionError, match="instead of"):
        run_console("$ echo one\ntwo\n", tmp_path, "made-up")
    with pytest.raises(AssertionError, match="exited 1"):
        run_console("$ false\n", tmp_path, "made-up")
    assert output_matches(["kelvora: ... in ..."], ["kelvora: 2 batches run in 0.1 s"])
    assert console_commands("$ cat > a <<'EOF'\nx\nEOF\n$ cat a\nx\n") == [
        ("cat > a <<'EOF'\nx\nEOF", []), ("cat a", ["x"])]
