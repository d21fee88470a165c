#!/usr/bin/env python3
"""Draws the comparison's wall times, one panel per tree and cache state, as an SVG.

    chart.py OUT.svg TABLE.json...    (the files measure.py --json wrote)
"""
import json
import sys

import matplotlib

matplotlib.use("svg")
import matplotlib.pyplot as plt  # noqa: E402


def main():
    out, tables = sys.argv[1], [json.load(open(p)) for p in sys.argv[2:]]
    fig, axes = plt.subplots(len(tables), 1, figsize=(8, 2.2 + 0.32 * sum(
        len(t["rows"]) for t in tables)), squeeze=False)
    for ax, t in zip(axes[:, 0], tables):
        names = [r["name"] for r in t["rows"]][::-1]
        walls = [r["wall"] for r in t["rows"]][::-1]
        colours = ["#1f77b4" if n.startswith("zankuchk") else
                   "#999999" if n.startswith("floor") else "#d62728" for n in names]
        ax.barh(names, walls, color=colours)
        ax.set_title(t["title"], fontsize=10)
        ax.set_xlabel("wall seconds (median)")
        ax.tick_params(labelsize=8)
    fig.tight_layout()
    # No date in the file: the same figures draw the same chart.
    fig.savefig(out, metadata={"Date": None})


if __name__ == "__main__":
    main()
