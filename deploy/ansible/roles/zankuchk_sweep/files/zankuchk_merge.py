#!/usr/bin/env python3
"""Merges the JSON Lines reports of a zankuchk fleet sweep into one file and a summary.

    zankuchk_merge.py RESULTS HOST...

RESULTS holds, for each HOST, HOST.jsonl (zankuchk --format json --status --quiet, as fetched;
missing when nothing came back) and HOST.status.json (how the sweep went: the stage it reached,
a failure, zankuchk's exit status). Writes RESULTS/fleet.jsonl (every object of every host, in
the order of the hosts and of each report, with "host" added first), fleet-summary.json and
fleet-summary.txt, and prints the text summary. A report cut short by its time limit still
counts: its findings, and the files it names as not checked. A line that does not parse becomes an error
object of its host. Exit status 0 once the files are written, whatever they say.

Standard library only: the controller needs nothing but Ansible's own Python.
"""
import base64
import json
import os
import sys

FINDINGS = ("infected", "already_disinfected")
# The summary's counts behind --status 2, as the man page defines it ("could not be examined").
NOT_EXAMINED = ("cannot_open", "read_error", "too_large", "archive_too_large", "nested_too_deep",
                "encrypted", "limits_reached", "damaged_archive", "not_read")
# Summary keys that count what was walked, not a problem of a file: archives and disk images
# checked as plain files, without the options that open them; FIFOs, sockets and devices
# passed over by design.
TALLIES = ("directories", "files", "members", "archives_not_opened", "disk_images_not_opened",
           "special_files")
# Of "cannot_open": symbolic links met in a walk that name nothing (stock systems have them),
# which --status does not count as not examined.
DANGLING = "dangling_links"
# Error objects that question the request but leave nothing unexamined (the exit status does
# not count them): shown as notes. Any other error object means a part was not swept.
NOTES = ("no_file_selected", "exclude_unused")
TIMED_OUT = (124, 137)  # timeout(1): the limit passed; and the same with SIGKILL after it
# The kind of object a stopped zankuchk writes for each file whose check had not ended (its
# time limit passed): counted among the host's problems under this key, and listed.
NOT_CHECKED = "not_checked"
LISTED_AT_MOST = 10  # of them in the text summary, a host
USAGE_ERROR = 20


def read_json(path):
    try:
        with open(path, encoding="utf-8") as f:
            return json.load(f)
    except (OSError, ValueError):
        return None


def unparsed(host, line):
    obj = {"host": host, "type": "error", "error": "unparsed_line"}
    try:
        obj["line"] = line.decode("utf-8")
    except UnicodeDecodeError:
        obj["line_bytes"] = base64.b64encode(line).decode("ascii")
    return obj


def objects(host, path):
    """Every line of a host's report as an object with "host" first; None without a report."""
    try:
        with open(path, "rb") as f:
            data = f.read()
    except OSError:
        return None
    lines = data.split(b"\n")
    if lines[-1] == b"":
        lines.pop()
    out = []
    for line in lines:
        try:
            obj = json.loads(line.decode("utf-8"))
        except ValueError:  # UnicodeDecodeError is one
            out.append(unparsed(host, line))
            continue
        if not isinstance(obj, dict):
            out.append(unparsed(host, line))
            continue
        merged = {"host": host}
        merged.update(obj)
        merged["host"] = host
        out.append(merged)
    return out


def name_of(obj):
    """What an object names: its specification, path, name or exclude ("base64:..." for bytes
    that are not UTF-8); None for none."""
    name = obj.get("specification", obj.get("path", obj.get("name", obj.get("exclude"))))
    if name is None:
        for key in ("specification_bytes", "path_bytes", "name_bytes", "exclude_bytes"):
            if key in obj:
                name = "base64:" + str(obj[key])
                break
    return name


def describe_error(obj):
    what = obj.get("error", "error")
    name = name_of(obj)
    return "%s %s" % (what, json.dumps(name, ensure_ascii=False)) if name is not None else str(what)


def host_outcome(host, record, objs):
    """The host's entry in the summary: counts, and why it was not swept (None when it was)."""
    reports = [o for o in objs if o.get("type") == "report"]
    errors = [o for o in objs if o.get("type") == "error" and o.get("error") not in NOTES]
    notes = [o for o in objs if o.get("type") == "error" and o.get("error") in NOTES]
    summaries = [o for o in objs if o.get("type") == "summary"]
    not_checked = [name_of(o) for o in objs if o.get("type") == NOT_CHECKED]
    summary = summaries[-1] if summaries else None
    if summary is not None:
        counts = {k: v for k, v in summary.items() if k not in ("host", "type", "seconds")}
    else:  # cut short: what its report lines say
        counts = {}
        for o in reports:
            verdict = o.get("verdict", "unknown")
            counts[verdict] = counts.get(verdict, 0) + 1
            if o.get("dangling_link") is True:
                counts[DANGLING] = counts.get(DANGLING, 0) + 1
    if not_checked:
        counts[NOT_CHECKED] = len(not_checked)
    # What was not examined: the Cannot Open of dangling links left out.
    problems = {k: v for k, v in counts.items()
                if k not in FINDINGS + TALLIES + (DANGLING,) and isinstance(v, int) and v}
    dangling = counts.get(DANGLING, 0)
    if isinstance(dangling, int) and isinstance(problems.get("cannot_open"), int):
        problems["cannot_open"] -= min(dangling, problems["cannot_open"])
        if not problems["cannot_open"]:
            del problems["cannot_open"]
    status = record.get("exit_status") if record else None
    if isinstance(status, str) and status.lstrip("-").isdigit():
        status = int(status)
    entry = {
        "swept": False,
        "exit_status": status,
        "counts": counts,
        "counts_from": "summary" if summary is not None else "reports",
        "problems": problems,
        "reports": len(reports),
        "errors": len(errors),
        "notes": [describe_error(o) for o in notes],
        "not_checked": not_checked,
    }
    if summary is not None and "seconds" in summary:
        entry["seconds"] = summary["seconds"]

    reason = None
    if record is None:
        reason = "no record of its sweep: the play stopped before it ended"
    elif record.get("unreachable"):
        reason = record.get("failure") or "unreachable"
    elif record.get("failure"):
        reason = "failed while %s: %s" % ({"reach": "reaching it", "install": "putting zankuchk there",
                                           "sweep": "sweeping", "fetch": "fetching the report"}
                                          .get(record.get("stage"), record.get("stage")),
                                          record.get("failure"))
    elif status in TIMED_OUT:
        reason = "time limit: the sweep took more than %s s" % record.get("timeout")
        if not_checked:
            reason += "; %d file(s) not checked" % len(not_checked)
    elif status == USAGE_ERROR:
        stderr = (record.get("stderr") or "").strip().splitlines()
        reason = "error of use" + (": " + stderr[0] if stderr else "")
    elif status not in (0, 1, 2):
        reason = "exit status %s" % status
    elif summary is None:
        reason = "no summary object (exit status %s)" % status
    elif errors:
        reason = "; ".join(describe_error(o) for o in errors)
    elif status == 2 and not any(problems.get(k, 0) for k in NOT_EXAMINED):
        # Status 2 that no count explains: a start path that names nothing.
        reason = "a path that names nothing (exit status 2)"
    entry["swept"] = reason is None
    if reason is not None:
        entry["reason"] = " ".join(str(reason).split())
    return entry


def text_summary(summary):
    hosts = summary["hosts"]
    lines = ["zankuchk fleet sweep: %d host(s), %d swept, %d with findings, %d not swept"
             % (len(hosts), len(summary["swept"]), len(summary["with_findings"]),
                len(summary["not_swept"]))]
    for f in summary["with_findings"]:
        lines.append("findings  %s: %s" % (f["host"], ", ".join(
            "%s %d" % (k, f[k]) for k in FINDINGS if f.get(k))))
    for host, entry in hosts.items():
        if entry["problems"]:
            lines.append("problems  %s: %s" % (host, ", ".join(
                "%s %d" % kv for kv in entry["problems"].items())))
    for host, entry in hosts.items():
        if entry["notes"]:
            lines.append("notes     %s: %s" % (host, "; ".join(entry["notes"])))
    for host, entry in hosts.items():
        names = entry["not_checked"]
        if names:
            more = len(names) - LISTED_AT_MOST
            lines.append("unchecked %s: %s%s" % (host, ", ".join(
                json.dumps(n, ensure_ascii=False) for n in names[:LISTED_AT_MOST]),
                " and %d more" % more if more > 0 else ""))
    for n in summary["not_swept"]:
        lines.append("not swept %s: %s" % (n["host"], n["reason"]))
    return "\n".join(lines) + "\n"


def main(argv):
    if len(argv) < 2:
        sys.stderr.write("usage: zankuchk_merge.py RESULTS HOST...\n")
        return 2
    results, hosts = argv[1], argv[2:]
    summary = {"hosts": {}, "swept": [], "with_findings": [], "not_swept": [], "totals": {}}
    with open(os.path.join(results, "fleet.jsonl.tmp"), "w", encoding="utf-8") as out:
        for host in hosts:
            record = read_json(os.path.join(results, host + ".status.json"))
            objs = objects(host, os.path.join(results, host + ".jsonl"))
            entry = host_outcome(host, record, objs or [])
            entry["report"] = objs is not None
            summary["hosts"][host] = entry
            for obj in objs or []:
                out.write(json.dumps(obj, ensure_ascii=False, separators=(",", ":")) + "\n")
            if entry["swept"]:
                summary["swept"].append(host)
            else:
                summary["not_swept"].append({"host": host, "reason": entry["reason"]})
            found = {k: entry["counts"].get(k, 0) for k in FINDINGS}
            if any(found.values()) or entry["exit_status"] == 1:
                summary["with_findings"].append(dict(host=host, **found))
            for k, v in entry["counts"].items():
                if isinstance(v, int) and not isinstance(v, bool):
                    summary["totals"][k] = summary["totals"].get(k, 0) + v
    summary["clean"] = not summary["with_findings"] and not summary["not_swept"]
    os.replace(os.path.join(results, "fleet.jsonl.tmp"), os.path.join(results, "fleet.jsonl"))
    with open(os.path.join(results, "fleet-summary.json"), "w", encoding="utf-8") as f:
        json.dump(summary, f, ensure_ascii=False, indent=2)
        f.write("\n")
    text = text_summary(summary)
    with open(os.path.join(results, "fleet-summary.txt"), "w", encoding="utf-8") as f:
        f.write(text)
    sys.stdout.write(text)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
