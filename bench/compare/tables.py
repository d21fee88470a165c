#!/usr/bin/env python3
"""Writes bench/compare.sh's results as the Markdown tables of docs/performance.md.

    tables.py RESULTS.json                  print the tables
    tables.py RESULTS.json --update DOC     put them between DOC's markers
    tables.py RESULTS.json --check DOC      exit 1 unless DOC holds them as they are

RESULTS.json is what compare.sh writes (see chart.py). A table a tree: a row per program with
the median wall and CPU seconds, the peak memory, its ratios (with the goal where there is
one) and the command that measured it. The tables stand in DOC between the lines BEGIN and
END, so that a full run of compare.sh leaves the figures and the charts from the same run.
"""
import json
import re
import sys

BEGIN = "<!-- tables.py: generated from bench/compare/compare.json; do not edit -->"
END = "<!-- tables.py: end -->"


def program(row, results):
    """What ran: a floor by what it does, zankuchk with its job count when it took the
    default (as the chart labels it)."""
    name = row["name"]
    if re.search(r"\bfloor\b", name):
        what = results.get("floors", {}).get(name)
        return f"{name}: {what}" if what else name
    if name.split()[0].rstrip(",") == "zankuchk" and not re.search(
            r"--jobs\b", row.get("command", name)):
        return f"{name}, {results['jobs']} jobs (default)"
    return name


def ratio(r):
    value = r["ratio"]
    shown = f"{value:.0f}" if value >= 10 else f"{value:.2f}"
    text = f"{shown} × {r['ref']}"
    if r.get("goal") is not None:
        text += f" (goal ≤ {r['goal']:g}: {'met' if r['met'] else 'missed'})"
    return text


def command(row):
    # The temporary directory of the run is no part of the command.
    shown = re.sub(r"/tmp/tmp\.[A-Za-z0-9]+/", "TMP/", row.get("command", ""))
    return "`" + shown.replace("|", "\\|") + "`" if shown else ""


def table(t, results):
    tree = re.match(r"Tree \((\w)\)", t["title"])
    lines = [f"**{t['title']}**" + (f" (`bench/compare.sh -t {tree[1]}`)" if tree else ""), "",
             "| Program | Runs | Wall s | CPU s | Peak MiB | Ratio | Command |",
             "|---|---:|---:|---:|---:|---|---|"]
    for row in t["rows"]:
        lines.append(f"| {program(row, results)} | {row['runs']} | {row['wall']:.3f} | "
                     f"{row['cpu']:.3f} | {row['peak_mib']:.1f} | "
                     f"{'; '.join(ratio(r) for r in row.get('ratios', []))} | {command(row)} |")
    return "\n".join(lines)


def render(results):
    parts = [f"{results['cores']} cores; zankuchk's default there: {results['jobs']} jobs."]
    parts += [table(t, results) for t in results.get("tables", []) + results.get("scaling", [])]
    return "\n\n".join(parts) + "\n"


def replaced(doc, generated):
    start, end = doc.find(BEGIN), doc.find(END)
    if start < 0 or end < start:
        sys.exit(f"tables.py: the document lacks the lines\n{BEGIN}\n{END}")
    return doc[:start + len(BEGIN)] + "\n\n" + generated + "\n" + doc[end:]


def main():
    args = sys.argv[1:]
    if len(args) not in (1, 3) or (len(args) == 3 and args[1] not in ("--update", "--check")):
        sys.exit(__doc__.strip())
    with open(args[0]) as f:
        generated = render(json.load(f))
    if len(args) == 1:
        sys.stdout.write(generated)
        return
    with open(args[2]) as f:
        doc = f.read()
    new = replaced(doc, generated)
    if args[1] == "--check":
        if new != doc:
            sys.exit(f"tables.py: {args[2]} does not hold the tables of {args[0]}; "
                     f"run tables.py {args[0]} --update {args[2]}")
        return
    with open(args[2], "w") as f:
        f.write(new)


if __name__ == "__main__":
    main()
