#!/usr/bin/env python3
"""Runs benchmark commands in interleaved rounds and prints their medians as a table.

Reads one command a line from standard input, fields separated by tabs:
    NAME  RUNS  WARMUPS  REF  GOAL  COMMAND
REF names an earlier line whose median wall time this one is divided by ('-' for none);
GOAL is the largest ratio that meets the goal ('-' for none). Both may hold several, separated
by ';' (a goal for each reference, '-' where there is none), for a line held to more than one.
Each round runs every command that still has runs left, so slow drift of the machine touches
all of them alike. Wall time, CPU time (user + system) and peak resident memory of each run
come from the small program given by --runner (run_once.cpp); wall and CPU are medians,
memory the largest of all runs.
Options: --output DIR keeps each command's standard output of its last run in DIR/N.out (N is
the line's number, from 1), written to a file on every run alike; --hide TEXT=SHOWN replaces
TEXT in the printed commands (repeatable); --memory-goal MIB checks the peak memory of every
line whose name starts with zankuchk; --drop-cache DIR drops every file below DIR from the
page cache (posix_fadvise DONTNEED, directories left cached) before each run; --json FILE
writes the table for the charts (medians, ratios, the commands as printed, whether cold, and
every run's wall time, for the spread).
"""
import argparse
import json
import os
import shlex
import statistics
import subprocess
import sys

RUNNER = ""
DROP = ""


def drop_cache(root):
    for dirpath, _, filenames in os.walk(root):
        for name in filenames:
            try:
                fd = os.open(os.path.join(dirpath, name), os.O_RDONLY | os.O_NONBLOCK)
            except OSError:
                continue
            try:
                os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
            finally:
                os.close(fd)


def run_once(argv, output):
    if DROP:
        drop_cache(DROP)
    fields = subprocess.run([RUNNER, output] + argv, check=True, capture_output=True,
                            text=True).stdout.split()
    wall, cpu, rss, code = float(fields[0]), float(fields[1]), int(fields[2]), int(fields[3])
    # yara and the scanner exit 0; clamscan exits 1 when it found something.
    if code not in (0, 1):
        sys.exit(f"measure: {shlex.join(argv)} exited with {code}")
    return wall, cpu, rss


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--title", default="")
    parser.add_argument("--hide", action="append", default=[])
    parser.add_argument("--memory-goal", type=float, default=0)
    parser.add_argument("--output", default="")
    parser.add_argument("--runner", required=True)
    parser.add_argument("--drop-cache", default="")
    parser.add_argument("--json", default="")
    args = parser.parse_args()
    global RUNNER, DROP
    RUNNER = args.runner
    DROP = args.drop_cache

    rows = []
    for line in sys.stdin:
        if not line.strip():
            continue
        name, runs, warmups, ref, goal, command = line.rstrip("\n").split("\t")
        refs = [] if ref == "-" else ref.split(";")
        goals = [None if g == "-" else float(g) for g in goal.split(";")]
        goals += [None] * (len(refs) - len(goals))
        rows.append(dict(name=name, runs=int(runs), warmups=int(warmups), refs=refs, goals=goals,
                         command=command, argv=shlex.split(command), wall=[], cpu=[], rss=0))
    by_name = {r["name"]: r for r in rows}
    for i, r in enumerate(rows, 1):
        r["output"] = os.path.join(args.output, f"{i}.out") if args.output else os.devnull

    for round_ in range(max(r["warmups"] for r in rows)):
        for r in rows:
            if round_ < r["warmups"]:
                run_once(r["argv"], r["output"])
    for round_ in range(max(r["runs"] for r in rows)):
        for r in rows:
            if round_ < r["runs"]:
                wall, cpu, rss = run_once(r["argv"], r["output"])
                r["wall"].append(wall)
                r["cpu"].append(cpu)
                r["rss"] = max(r["rss"], rss)

    def shown(command):
        for pair in args.hide:
            text, _, replacement = pair.partition("=")
            command = command.replace(text, replacement)
        return command

    if args.title:
        print(f"\n{args.title}\n")
    print("| program | runs | wall s | CPU s | peak MiB | ratio | goal | command |")
    print("|---|---:|---:|---:|---:|---:|---|---|")
    missed = []
    table = []
    for r in rows:
        wall = statistics.median(r["wall"])
        cpu = statistics.median(r["cpu"])
        mib = r["rss"] / 1024
        ratios, shown_ratios, goals = [], [], []
        for ref, goal in zip(r["refs"], r["goals"]):
            value = wall / statistics.median(by_name[ref]["wall"])
            ratio = dict(ref=ref, ratio=value)
            shown_ratios.append(f"{value:.2f} x {ref}")
            if goal is not None:
                ratio.update(goal=goal, met=value <= goal)
                goals.append(f"<= {goal:g}: {'met' if ratio['met'] else 'MISSED'}")
                if not ratio["met"]:
                    missed.append(f"{r['name']}: {shown_ratios[-1]}")
            ratios.append(ratio)
        if args.memory_goal and r["name"].startswith("zankuchk") and mib >= args.memory_goal:
            missed.append(f"{r['name']}: peak {mib:.1f} MiB")
        print(f"| {r['name']} | {r['runs']} | {wall:.3f} | {cpu:.3f} | {mib:.1f} "
              f"| {'; '.join(shown_ratios)} | {'; '.join(goals)} | `{shown(r['command'])}` |")
        table.append(dict(name=r["name"], runs=r["runs"], wall=wall, cpu=cpu, peak_mib=mib,
                          ratios=ratios, command=shown(r["command"]), walls=r["wall"]))
    print("\nwall and CPU (user + system) are medians; peak memory is the largest of all runs")
    if args.memory_goal:
        print(f"zankuchk peak memory under {args.memory_goal:g} MiB: "
              f"{'no' if any('peak' in m for m in missed) else 'yes'}")
    for m in missed:
        print(f"goal missed: {m}")
    if args.json:
        with open(args.json, "w") as f:
            json.dump({"title": args.title, "cold": bool(args.drop_cache), "rows": table}, f,
                      indent=1)


if __name__ == "__main__":
    main()
