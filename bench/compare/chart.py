#!/usr/bin/env python3
"""Draws bench/compare.sh's results: the comparison and the scaling with jobs.

    chart.py RESULTS.json COMPARISON.svg|.png [SCALING.svg|.png]

RESULTS.json is what compare.sh writes: the core count, zankuchk's default jobs, a label for
each floor, the tables measure.py wrote ("tables") and the tables of tree (a) against jobs
("scaling"). The comparison has a panel per tree (the title's text before its first comma;
tables of the same tree share a panel), a bar per program, cached and cold side by side, on
one log time axis, each bar labelled with its median and its ratio. In the scaling tables a
row's jobs are the last number in its name. The same results draw the same bytes.
"""
import json
import math
import re
import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
from matplotlib.patches import Patch  # noqa: E402
from matplotlib.ticker import FixedLocator, NullFormatter, NullLocator  # noqa: E402

# Text stays text (searchable, small); fixed ids and no date keep the file the same.
# The family ends in the generic one for viewers without DejaVu.
plt.rcParams.update({"svg.fonttype": "none", "svg.hashsalt": "zankuchk", "font.size": 9,
                     "font.family": "sans-serif",
                     "font.sans-serif": ["DejaVu Sans", "Arial", "Helvetica"]})
METADATA = {".svg": {"Date": None}, ".png": {}}

COLOURS = {"zankuchk": "#1f77b4", "yara": "#ff7f0e", "clamscan": "#d62728", "floor": "#8c8c8c"}
OTHER = "#9467bd"
COLD_HATCH = "////"


def light(colour):
    """The colour mixed half with white, for the cold bars."""
    rgb = matplotlib.colors.to_rgb(colour)
    return tuple(0.5 + c / 2 for c in rgb)


def kind(name):
    if re.search(r"\bfloor\b", name):
        return "floor"
    word = name.split()[0].rstrip(",")
    return word if word in COLOURS else "other"


def label(row, results):
    """What ran: a floor by what it does, zankuchk with its job count when it took the
    default."""
    name = row["name"]
    if kind(name) == "floor":
        what = results.get("floors", {}).get(name)
        return f"{name}: {what}" if what else name
    if kind(name) == "zankuchk" and not re.search(r"--jobs\b", row.get("command", name)):
        return f"{name}, {results['jobs']} jobs (default)"
    return name


def seconds(value):
    return f"{value:.3g} s" if value >= 1 else f"{value * 1000:.3g} ms"


def ratio_text(row):
    """The row's ratio to a floor where it has one, else its first."""
    ratios = row.get("ratios", [])
    if not ratios:
        return ""
    best = next((r for r in ratios if kind(r["ref"]) == "floor"), ratios[0])
    value = best["ratio"]
    shown = f"{value:.0f}" if value >= 10 else f"{value:.2f}"
    return f", {shown}× {best['ref']}"


def tree_of(table):
    return table["title"].split(",")[0].strip()


def panels(results):
    """The trees in order of first appearance, each with its programs in order and their
    cached and cold rows; a program met again in a later table of the same tree and state
    keeps its first figure."""
    out = {}
    for table in results.get("tables", []):
        key = tree_of(table)
        cold = table.get("cold", "cold" in table["title"])
        panel = out.setdefault(key, {"title": ", ".join(
            p.strip() for p in table["title"].split(",")[:2]), "programs": {}})
        for row in table["rows"]:
            slot = panel["programs"].setdefault(label(row, results), {})
            slot.setdefault("cold" if cold else "cached", row)
    # Floors first, then zankuchk, then the others, each in the order the tables have them.
    rank = {"floor": 0, "zankuchk": 1}
    for panel in out.values():
        panel["programs"] = dict(sorted(panel["programs"].items(), key=lambda item: rank.get(
            kind(next(iter(item[1].values()))["name"]), 2)))
    return out


def comparison(results):
    trees = panels(results)
    walls = [row["wall"] for p in trees.values() for s in p["programs"].values()
             for row in s.values()]
    if not walls:
        sys.exit("chart.py: no tables in the results")
    heights = []
    for p in trees.values():
        both = any(len(s) == 2 for s in p["programs"].values())
        heights.append(0.5 + len(p["programs"]) * (0.5 if both else 0.32))
    fig, axes = plt.subplots(len(trees), 1, figsize=(10, 1.3 + sum(heights)), squeeze=False,
                             sharex=True, gridspec_kw={"height_ratios": heights})
    # The axis starts at a round value below the shortest bar and leaves room for the labels.
    decade = 10 ** math.floor(math.log10(min(walls) / 1.3))
    low = max(v * decade for v in (1, 2, 5) if v * decade <= min(walls) / 1.3)
    high = max(walls) * 30
    for ax, p in zip(axes[:, 0], trees.values()):
        programs = list(p["programs"].items())
        both = any(len(s) == 2 for _, s in programs)
        for i, (name, states) in enumerate(programs):
            colour = COLOURS.get(kind(states[next(iter(states))]["name"]), OTHER)
            for state, row in states.items():
                offset = 0 if not both else (-0.21 if state == "cached" else 0.21)
                cold = state == "cold"
                ax.barh(i + offset, row["wall"] - low, height=0.4 if both else 0.62, left=low,
                        facecolor=light(colour) if cold else colour,
                        hatch=COLD_HATCH if cold else None, edgecolor=colour, linewidth=0.8)
                ax.text(row["wall"] * 1.08, i + offset,
                        f"{seconds(row['wall'])}{ratio_text(row)}" + (" (cold)" if cold else ""),
                        va="center", fontsize=7.5)
        ax.set_yticks(range(len(programs)), [name for name, _ in programs])
        for tick, (_, states) in zip(ax.get_yticklabels(), programs):
            if kind(next(iter(states.values()))["name"]) == "floor":
                tick.set_color("#555555")
                tick.set_fontstyle("italic")
        ax.set_ylim(len(programs) - 0.5, -0.5)
        ax.set_title(p["title"], loc="left", fontsize=10, fontweight="bold")
        ax.set_xscale("log")
        ax.set_xlim(low, high)
        ax.grid(axis="x", which="major", color="#d8d8d8")
        ax.set_axisbelow(True)
        ax.tick_params(axis="y", length=0)
    bottom = axes[-1, 0]
    bottom.set_xlabel("wall seconds, median (log scale)")
    bottom.xaxis.set_major_formatter(matplotlib.ticker.FuncFormatter(
        lambda x, _: f"{x:g}"))
    legend = [Patch(color=COLOURS[k], label=t) for k, t in (
        ("zankuchk", "zankuchk"), ("yara", "yara"), ("clamscan", "clamscan"),
        ("floor", "floor: the least work for the same answers"))]
    legend += [Patch(facecolor="#8c8c8c", edgecolor="#555555", label="cached"),
               Patch(facecolor=light("#8c8c8c"), edgecolor="#555555", hatch=COLD_HATCH,
                     label="cold cache")]
    height = fig.get_figheight()
    fig.suptitle("Wall time per program and tree (median; shorter is faster)", fontsize=11,
                 fontweight="bold", x=0.01, y=1 - 0.12 / height, ha="left", va="top")
    fig.legend(handles=legend, loc="upper left", bbox_to_anchor=(0.01, 1 - 0.38 / height),
               ncol=6, frameon=False, fontsize=8)
    fig.tight_layout(rect=(0, 0, 1, 1 - 0.55 / height))
    return fig


def jobs_of(name):
    return int(re.findall(r"\d+", name)[-1])


def scaling(results):
    tables = results.get("scaling", [])
    if not tables:
        return None
    fig, axes = plt.subplots(1, len(tables), figsize=(5 * len(tables), 4), squeeze=False)
    default = results["jobs"]
    what = results.get("floors", {}).get("floor 1", "floor 1")
    for ax, table in zip(axes[0], tables):
        series = {}
        for row in table["rows"]:
            series.setdefault(kind(row["name"]), []).append((jobs_of(row["name"]), row["wall"]))
        jobs = sorted({j for points in series.values() for j, _ in points})
        for k, points in sorted(series.items(), key=lambda s: s[0] != "zankuchk"):
            points.sort()
            xs, ys = zip(*points)
            floor = k == "floor"
            ax.plot(xs, ys, marker="s" if floor else "o", linestyle="--" if floor else "-",
                    color=COLOURS.get(k, OTHER),
                    label=f"floor: {what}; on N threads" if floor else "zankuchk --jobs N")
            for x, y in points:
                ax.annotate(seconds(y), (x, y), textcoords="offset points",
                            xytext=(0, -12 if floor else 6), ha="center", fontsize=7,
                            color=COLOURS.get(k, OTHER),
                            bbox=dict(facecolor="white", edgecolor="none", pad=0.3, alpha=0.8))
            if k == "zankuchk" and xs[0] == 1:
                ax.plot(jobs, [ys[0] / j for j in jobs], linestyle=":", color=COLOURS[k],
                        alpha=0.6, label="--jobs 1 divided by N")
        if default in jobs:
            ax.axvline(default, color="#999999", linewidth=1, linestyle="-.", zorder=1)
            ax.text(default, 0.98, f" default ({default})", transform=ax.get_xaxis_transform(),
                    ha="right", va="top", fontsize=7.5, color="#555555")
        ax.set_xscale("log", base=2)
        ax.xaxis.set_major_locator(FixedLocator(jobs))
        ax.xaxis.set_major_formatter(matplotlib.ticker.FixedFormatter([str(j) for j in jobs]))
        ax.xaxis.set_minor_locator(NullLocator())
        ax.xaxis.set_minor_formatter(NullFormatter())
        ax.set_ylim(bottom=0, top=max(w for p in series.values() for _, w in p) * 1.15)
        ax.set_xlabel("jobs (threads checking files)")
        ax.set_ylabel("wall seconds, median")
        cold = table.get("cold", "cold" in table["title"])
        ax.set_title("cold cache" if cold else "cached", fontsize=10)
        ax.grid(color="#e6e6e6")
        ax.set_axisbelow(True)
        ax.legend(fontsize=7.5, loc="upper right", bbox_to_anchor=(1, 0.93))
    title = ", ".join(p.strip() for p in tables[0]["title"].split(",")[:2])
    fig.suptitle(f"{title}: wall time against jobs on a {results['cores']}-core machine",
                 fontsize=11, fontweight="bold")
    fig.tight_layout()
    return fig


def save(fig, path):
    fig.savefig(path, metadata=METADATA.get(path[path.rfind("."):], {}), dpi=100)
    plt.close(fig)


def main():
    if len(sys.argv) not in (3, 4):
        sys.exit(__doc__.strip())
    with open(sys.argv[1]) as f:
        results = json.load(f)
    save(comparison(results), sys.argv[2])
    if len(sys.argv) == 4:
        fig = scaling(results)
        if fig is None:
            sys.exit("chart.py: no scaling tables in the results")
        save(fig, sys.argv[3])


if __name__ == "__main__":
    main()
