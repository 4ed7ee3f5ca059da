#!/usr/bin/python3
"""The tables of docs/benchmark-results.md from `kelvora benchmark score` results: for each
method and test seed a score.json named <method>-<test seed>.json in one folder.

    bench/benchmark_results.py FOLDER METHOD... --seeds T1 T2 T3

Prints Markdown: per method the mean over the test seeds with the lowest and highest seed's
value, and per fault kind the batch detection rate of the first seed with its 95 % interval.
"""

import argparse
import json
import os
import statistics


def load(folder, method, seed):
    with open(os.path.join(folder, f"{method}-{seed}.json"), encoding="utf-8") as stream:
        return json.load(stream)


def mean_over_kinds(result, split, key):
    values = [m[key] for m in result["sets"][split]["kinds"].values() if m[key] is not None]
    return statistics.fmean(values) if values else None


def spread(values, digits=2):
    """The mean of the seeds' values and their range: '0.41 (0.38–0.44)'."""
    values = [v for v in values if v is not None]
    if not values:
        return "–"
    return (f"{statistics.fmean(values):.{digits}f} "
            f"({min(values):.{digits}f}–{max(values):.{digits}f})")


def summary(folder, methods, seeds):
    rows = [
        ("test: detection rate (samples)", lambda r: mean_over_kinds(r, "test", "detection_rate")),
        ("test: batches detected", lambda r: mean_over_kinds(r, "test", "batch_detection_rate")),
        ("test: time-matched AUC", lambda r: mean_over_kinds(r, "test", "auc")),
        ("test: false-alarm rate reached", lambda r: r["sets"]["test"]["false_alarm_rate"]),
        ("test: normal batches flagged", lambda r: r["sets"]["test"]["batch_false_alarm_rate"]),
        ("test-novel: batches detected",
         lambda r: mean_over_kinds(r, "test-novel", "batch_detection_rate")),
        ("test-multi: batches detected",
         lambda r: mean_over_kinds(r, "test-multi", "batch_detection_rate")),
        ("persistence L (samples)", lambda r: r["persistence"]),
    ]
    lines = ["| | " + " | ".join(methods) + " |", "|---|" + "---:|" * len(methods)]
    for label, value in rows:
        cells = [spread([value(load(folder, m, s)) for s in seeds],
                        0 if label.startswith("persistence") else 2) for m in methods]
        lines.append(f"| {label} | " + " | ".join(cells) + " |")
    return "\n".join(lines)


def diagnosis(folder, method, seeds):
    lines = ["| set | accuracy | balanced accuracy | macro-F1 |", "|---|---:|---:|---:|"]
    for split in ("test", "test-novel", "test-multi"):
        cells = [spread([load(folder, method, s)["sets"][split]["diagnosis"][key] for s in seeds])
                 for key in ("accuracy", "balanced_accuracy", "macro_f1")]
        lines.append(f"| {split} | " + " | ".join(cells) + " |")
    return "\n".join(lines)


def per_kind(folder, methods, seed):
    first = load(folder, methods[0], seed)
    kinds = list(first["sets"]["test"]["kinds"])
    lines = ["| fault kind | " + " | ".join(methods) + " |", "|---|" + "---:|" * len(methods)]
    for kind in kinds:
        cells = []
        for method in methods:
            m = load(folder, method, seed)["sets"]["test"]["kinds"][kind]
            low, high = m["batch_detection_rate_ci"]
            median = m["ttd"]["median_h"]
            cells.append(f"{m['batch_detection_rate']:.2f} [{low:.2f}, {high:.2f}]"
                         + (f", {median:.0f} h" if median is not None else ""))
        lines.append(f"| {kind} | " + " | ".join(cells) + " |")
    return "\n".join(lines)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("folder")
    parser.add_argument("methods", nargs="+")
    parser.add_argument("--seeds", nargs="+", required=True)
    args = parser.parse_args()
    print(summary(args.folder, args.methods, args.seeds))
    print()
    if "forest" in args.methods:
        print(diagnosis(args.folder, "forest", args.seeds))
        print()
    print(per_kind(args.folder, args.methods, args.seeds[0]))


if __name__ == "__main__":
    main()
