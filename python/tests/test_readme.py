"""The Python examples of the README run as written and do what they say."""

import pathlib
import re

import matplotlib

matplotlib.use("Agg")  # the examples save figures; no display in tests

README = pathlib.Path(__file__).resolve().parents[2] / "README.md"


def python_examples(gymnasium=False):
    """The Python section's examples; those that use Gymnasium (run by test_gymnasium.py,
    which finds it beside the checkout) only when `gymnasium` is true."""
    text = README.read_text()
    section = text[text.index("## Python"):]
    section = section[: section.index("\n## ", 1)]
    examples = re.findall(r"```python\n(.*?)```", section, flags=re.S)
    return [code for code in examples if ("import gymnasium" in code) == gymnasium]


def test_readme_examples_run(tmp_path, monkeypatch, capsys):
    examples = python_examples()
    assert len(examples) >= 3, "the README's Python section lost its examples"
    monkeypatch.chdir(tmp_path)
    namespace = {"__name__": "__main__"}  # run as a script is, main guard included
    for code in examples:
        exec(compile(code, str(README), "exec"), namespace)

    assert (tmp_path / "batch.png").stat().st_size > 0
    assert (tmp_path / "batch-columns.png").stat().st_size > 0
    assert namespace["table"]["batch"].nunique() == 40
    assert namespace["counts"]["written"] == 40
    assert len(list((tmp_path / "runs").glob("batch-*.json"))) == 40
    printed = capsys.readouterr().out
    grams = float(re.search(r"([\d.]+) g penicillin in 400 h", printed).group(1))
    assert grams > 0  # printed at the batch's end, 400 h
    assert re.search(r"mean return -?[\d.]+ over 16 batches", printed)


def test_the_monitor_example_runs(capsys):
    text = README.read_text()
    [example] = [code for code in re.findall(r"```python\n(.*?)```", text, flags=re.S)
                 if "PCAMonitor" in code]
    namespace = {}
    exec(compile("import kelvora\n" + example, str(README), "exec"), namespace)
    alpha, share = capsys.readouterr().out.split()
    assert float(alpha) == 0.01
    assert 0.0 <= float(share) < 0.1  # the training batches themselves: seldom past a limit
    assert len(namespace["normality"]) == len(namespace["normal"])
