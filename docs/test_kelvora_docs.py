"""The readers of the reference generators (docs/_ext/kelvora_docs.py), on made-up help and
defaults text: what they take from the program's output decides what the reference shows."""

import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent / "_ext"))

from kelvora_docs import Defaults, plain_docstring, show_plain_docstrings, subcommands  # noqa: E402

HELP = """Build the benchmark.
Usage: kelvora benchmark [OPTIONS] [SUBCOMMAND]

Options:
  -h,--help                   Print this help message and exit

Subcommands:
  verify                      Recompute every file's size.
  a-very-long-subcommand-name-indeed
                              Its summary, on the next line.
  score                       Score a submission.

Without a subcommand, builds the benchmark into DIR.
"""

DEFAULTS = """# Kelvora batch configuration (TOML).
# Every key is listed with its default.

# Length and sampling of a batch.
[batch]
time = 400.0                      # simulation time, h
sampling = 0.2                    # sampling time, h; at least 0.01 h

[ph_control]
controller = "pid"                # controller type; one of "pid", "on-off"

# Faults: none by default.

# Faults placed by hand.
# [[faults]]
# kind = "sensor-bias"        # a kind of the fault catalogue
# start = 100.0               # h
"""


def test_subcommands_are_read_in_order_past_wrapped_summaries():
    assert subcommands(HELP) == ["verify", "a-very-long-subcommand-name-indeed", "score"]
    assert subcommands("Usage: kelvora run [OPTIONS]\n\nOptions:\n  -h,--help  Print\n") == []


def test_defaults_are_read_as_sections_and_optional_tables():
    defaults = Defaults(DEFAULTS)
    assert defaults.intro == ["Kelvora batch configuration (TOML). Every key is listed with its default."]
    assert [s["name"] for s in defaults.sections] == ["batch", "ph_control"]
    assert defaults.sections[0]["comment"] == "Length and sampling of a batch."
    assert defaults.sections[0]["keys"] == [
        ("time", "400.0", "simulation time, h"),
        ("sampling", "0.2", "sampling time, h; at least 0.01 h")]
    assert defaults.sections[1]["keys"] == [
        ("controller", '"pid"', 'controller type; one of "pid", "on-off"')]
    assert defaults.optional == [
        ("Faults: none by default.", ""),
        ("Faults placed by hand.", '[[faults]]\nkind = "sensor-bias"        # a kind of the fault '
                                   'catalogue\nstart = 100.0               # h')]


def test_plain_docstrings_are_shown_as_written():
    lines = ["The outcome of `fit`.", "",
             "table      DataFrame: parameter,", "           estimate", "",
             "    result = fit(b)  # an example", "",
             "chart-*.png and |x - y| are plain, `a*b` stays code."]
    assert plain_docstring(lines) == [
        "The outcome of `fit`.", "",
        "::", "", "    table      DataFrame: parameter,", "               estimate", "",
        "::", "", "        result = fit(b)  # an example", "",
        r"chart-\*.png and \|x - y\| are plain, `a*b` stays code.", ""]


def test_rest_and_numpydoc_docstrings_are_left_to_numpydoc():
    for lines in (["Summary.", "", "Parameters", "----------", "x : int", "    value"],
                  ["Needs ``batch`` and ``time``:", "", "* one", "  continued"]):
        given = list(lines)
        show_plain_docstrings(None, "function", "f", None, {}, given)
        assert given == lines
