#!/usr/bin/env python3
"""Merges the JSON Lines reports of a zankuchk fleet sweep into one file, a summary and a page.

    zankuchk_merge.py RESULTS HOST...
    zankuchk_merge.py --reports DIR [RESULTS]

The first form is the Ansible role's: RESULTS holds, for each HOST, FILE.jsonl (zankuchk
--format json --status --quiet, as fetched; missing when nothing came back) and
FILE.status.json (how the sweep went: the stage it reached, a failure, zankuchk's exit status),
FILE being the host's file name (file_name() below). The second takes every HOST.jsonl in DIR,
written by `zankuchk --format json --output` from any deployment tool, without status records,
and writes to RESULTS (default DIR).

Writes RESULTS/fleet.jsonl (every object of every host, in the order of the hosts and of each
report, with "host" added first), fleet-summary.json, fleet-summary.txt and fleet-report.html,
and prints the text summary. A report cut short by its time limit still counts: its findings,
and the files it names as not checked. A line that does not parse becomes an error object of
its host. Exit status 0 once the files are written, whatever they say.

Standard library only: the controller needs nothing but Ansible's own Python.
"""
import base64
import hashlib
import html
import json
import os
import re
import sys

FINDINGS = ("infected", "already_disinfected")
# The summary's counts behind --status 2, as the man page defines it ("could not be examined"):
# each with the name its report line gives it.
NOT_EXAMINED = {
    "cannot_open": "Cannot Open",
    "read_error": "Read Error",
    "not_found": "Not Found",
    "not_read": "Not Read",
    "too_large": "Too Large to Examine",
    "archive_too_large": "Archive Too Large to Open",
    "nested_too_deep": "Archive Nested Too Deep",
    "encrypted": "Encrypted",
    "limits_reached": "Archive Limits Reached",
    "damaged_archive": "Damaged Archive",
    "reader_failed": "Reader Failed",
    "disk_image_not_readable": "Disk Image Not Readable",
    "file_system_not_readable": "File System Not Readable",
    "volume_not_opened": "Volume Not Opened",
    "damaged_directory": "Damaged Directory",
    "disk_image_limits_reached": "Disk Image Limits Reached",
    "directory_too_deep": "Directory Nested Too Deep",
    "disk_image_too_deep": "Disk Image Nested Too Deep",
    "not_checked": "Not Checked",
}
# Outcomes of a file that leave it examined (the exit status does not count them), still a
# problem a person looks at.
OUTCOMES = {
    "unrecognized_format": "Unrecognized Format",
    "not_identified": "Viral Code Not Identified",
    "size_false": "Stated Size False",
}
PROBLEMS = dict(OUTCOMES, **NOT_EXAMINED)
LABELS = dict(PROBLEMS, infected="Infected", already_disinfected="Already Disinfected")
# Every other count of the summary (directories, files, members, disk_image_files,
# deleted_unreadable, archives_not_opened, disk_images_not_opened, special_files, ...) counts
# what was walked: tallied, no problem. Two of them are parts of a problem count that the exit
# status leaves out: symbolic links met in a walk that name nothing (stock systems have them),
# and Read Errors of unmarked files under -IgnoreSig.
PART_OF = {"dangling_links": "cannot_open", "read_error_unmarked": "read_error"}
# Error objects that question the request but leave nothing unexamined (the exit status does
# not count them): shown as notes. Any other error object means a part was not swept.
NOTES = ("no_file_selected", "exclude_unused")
TIMED_OUT = (124, 137)  # timeout(1): the limit passed; and the same with SIGKILL after it
# The kind of object a stopped zankuchk writes for each file whose check had not ended (its
# time limit passed): counted among the host's problems under this key, and listed.
NOT_CHECKED = "not_checked"
LISTED_AT_MOST = 10  # of them in the text summary, a host
NAMED_AT_MOST = 3  # files named for each kind in a host's explanation of status 2
PAGE_PROBLEM_FILES = 100  # files with a problem listed on the page, a host
USAGE_ERROR = 20
# The merge's own outputs; a host's file may not be one of them.
OUTPUTS = ("fleet.jsonl", "fleet-summary.json", "fleet-summary.txt", "fleet-report.html")
PLAIN_NAME = re.compile(r"[A-Za-z0-9][A-Za-z0-9._-]{0,99}")


def file_name(host):
    """The name of a host's files in RESULTS (before .jsonl, .status.json): the host's own
    name when it is a plain file name (letters, digits, '.', '_', '-', not first '.', '_' or
    '-', at most 100 characters, not "fleet"); else '_', the name with each other character
    made '_' (its first 60 characters), '-' and the first 12 hex digits of the SHA-256 of its
    UTF-8. A mapped name starts with '_', so it is no host's own; the hash keeps two apart.
    The role's tasks/main.yml makes the same."""
    if PLAIN_NAME.fullmatch(host) and host != "fleet":
        return host
    return "_%s-%s" % (re.sub(r"[^A-Za-z0-9._-]", "_", host)[:60],
                       hashlib.sha256(host.encode("utf-8")).hexdigest()[:12])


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
        for k, v in obj.items():
            # A header's own "host" is the name the machine gives itself.
            merged["scanned_host" if k == "host" else k] = v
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


def quoted(name):
    return json.dumps(name, ensure_ascii=False)


def describe_error(obj):
    what = obj.get("error", "error")
    name = name_of(obj)
    return "%s %s" % (what, quoted(name)) if name is not None else str(what)


def is_count(v):
    return isinstance(v, int) and not isinstance(v, bool)


def problems_of(counts):
    """The problem counts that are not zero, each net of the part the exit status leaves out."""
    problems = {}
    for k, v in counts.items():
        if k in PROBLEMS and is_count(v):
            for part, whole in PART_OF.items():
                if whole == k and is_count(counts.get(part)):
                    v -= min(counts[part], v)
            if v:
                problems[k] = v
    return problems


def problem_kind(obj):
    """The problem an object of a report stands for, or None."""
    kind = obj.get("type")
    if kind == "report":
        verdict = obj.get("verdict")
        if verdict == "cannot_open" and obj.get("dangling_link") is True:
            return None
        return verdict if verdict in PROBLEMS else None
    if kind == NOT_CHECKED:
        return NOT_CHECKED
    if kind == "error" and obj.get("error") == "not_found":
        return "not_found"
    return None


def explain(problems, objs):
    """Why the scan could not examine everything, from the host's own report: each count of
    NOT_EXAMINED with its name and the first files its lines give."""
    named = {}
    for o in objs:
        kind = problem_kind(o)
        if kind in NOT_EXAMINED:
            named.setdefault(kind, []).append(o)
    parts = []
    for kind, label in NOT_EXAMINED.items():
        n = problems.get(kind, 0)
        if not n:
            continue
        files = []
        for o in named.get(kind, [])[:NAMED_AT_MOST]:
            detail = o.get("detail")
            files.append(quoted(name_of(o)) + (" (%s)" % detail if isinstance(detail, str) else ""))
        more = n - len(files)
        parts.append("%s %d%s%s" % (label, n, ": " + ", ".join(files) if files else "",
                                    " and %d more" % more if files and more > 0 else ""))
    return "; ".join(parts)


def header_of(objs):
    headers = [o for o in objs if o.get("type") == "header"]
    return headers[0] if headers else None


def host_outcome(host, record, objs):
    """The host's entry in the summary: counts, and why it was not swept (None when it was).
    record is None in the --reports form (nothing but the report is known) and False for a
    host of the play without one."""
    reports = [o for o in objs if o.get("type") == "report"]
    errors = [o for o in objs if o.get("type") == "error" and o.get("error") not in NOTES]
    notes = [o for o in objs if o.get("type") == "error" and o.get("error") in NOTES]
    summaries = [o for o in objs if o.get("type") == "summary"]
    not_checked = [name_of(o) for o in objs if o.get("type") == NOT_CHECKED]
    summary = summaries[-1] if summaries else None
    header = header_of(objs)
    if summary is not None:
        counts = {k: v for k, v in summary.items()
                  if k not in ("host", "type", "seconds") and is_count(v)}
    else:  # cut short: what its report lines say
        counts = {}
        for o in reports:
            verdict = o.get("verdict", "unknown")
            counts[verdict] = counts.get(verdict, 0) + 1
            if o.get("dangling_link") is True:
                counts["dangling_links"] = counts.get("dangling_links", 0) + 1
    if not_checked:
        counts[NOT_CHECKED] = len(not_checked)
    problems = problems_of(counts)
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
    # The run fields of the scanner's header and summary, where it writes them.
    for key, source in (("scan_id", header or summary), ("start_time", header),
                        ("end_time", summary), ("version", header)):
        if source is not None and isinstance(source.get(key), str):
            entry[key] = source[key]
    if header is not None and isinstance(header.get("scanned_host"), str):
        entry["scanned_host"] = header["scanned_host"]

    # Status 2 (or, with no status known, what would make it) told from the report itself.
    unexamined = any(problems.get(k) for k in NOT_EXAMINED)
    if status == 2 or (status is None and unexamined and not any(counts.get(k) for k in FINDINGS)):
        explanation = explain(problems, objs)
        if explanation:
            entry["explanation"] = explanation

    reason = None
    if record is False:
        reason = "no record of its sweep: the play stopped before it ended"
    elif record is None:
        if summary is None:
            reason = "no summary object: the report was cut short"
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
    if reason is None and errors:
        reason = "; ".join(describe_error(o) for o in errors)
    if reason is None and status == 2 and "explanation" not in entry:
        reason = "exit status 2, which nothing in its report explains"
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
        if entry.get("explanation") and entry["swept"]:
            lines.append("status 2  %s: %s" % (host, entry["explanation"]))
    for host, entry in hosts.items():
        if entry["notes"]:
            lines.append("notes     %s: %s" % (host, "; ".join(entry["notes"])))
    for host, entry in hosts.items():
        names = entry["not_checked"]
        if names:
            more = len(names) - LISTED_AT_MOST
            lines.append("unchecked %s: %s%s" % (host, ", ".join(
                quoted(n) for n in names[:LISTED_AT_MOST]),
                " and %d more" % more if more > 0 else ""))
    for n in summary["not_swept"]:
        lines.append("not swept %s: %s" % (n["host"], n["reason"]))
    return "\n".join(lines) + "\n"


PAGE_STYLE = """
body{font:14px/1.4 system-ui,sans-serif;margin:1.5em;color:#222}
h1{font-size:1.4em}h2{font-size:1.15em;margin-top:1.6em}h3{font-size:1em;margin:1.2em 0 .3em}
table{border-collapse:collapse;margin:.3em 0}
th,td{border:1px solid #ccc;padding:.2em .5em;text-align:left;vertical-align:top}
th{background:#eee}th.sort{cursor:pointer}th.sort:after{content:" \\2195";color:#999}
td.n{text-align:right}.path{font-family:monospace;word-break:break-all}
.hash{font-family:monospace;font-size:.85em}
.findings{color:#a00;font-weight:bold}.notswept{color:#a50;font-weight:bold}.clean{color:#070}
section.host{border-top:1px solid #ccc;margin-top:1em}
ul.counts{display:flex;flex-wrap:wrap;gap:.3em;list-style:none;padding:0;margin:.3em 0}
ul.counts li{border:1px solid #ccc;padding:.1em .4em}ul.counts li.zero{color:#999}
"""

# Sorts the hosts' table by a column when its head is clicked, or by #sort=KEY (#sort=-KEY:
# descending) in the address; each cell holds its key in data-v.
PAGE_SCRIPT = """
(function(){
var table=document.getElementById('hosts');
var heads=table.tHead.rows[0].cells;
function sortBy(col,down){
  var body=table.tBodies[0],rows=Array.prototype.slice.call(body.rows);
  var num=heads[col].getAttribute('data-num')==='1';
  rows.sort(function(a,b){
    var x=a.cells[col].getAttribute('data-v'),y=b.cells[col].getAttribute('data-v');
    var c=num?(parseFloat(x)-parseFloat(y)):(x<y?-1:x>y?1:0);
    return down?-c:c;});
  rows.forEach(function(r){body.appendChild(r);});
  table.setAttribute('data-sorted',heads[col].getAttribute('data-key')+(down?' down':' up'));
}
Array.prototype.forEach.call(heads,function(th,i){
  th.className='sort';
  th.addEventListener('click',function(){
    var now=table.getAttribute('data-sorted')||'';
    sortBy(i,now===th.getAttribute('data-key')+' up');});});
var m=/[#&]sort=(-?)([a-z_]+)/.exec(location.hash);
if(m)Array.prototype.forEach.call(heads,function(th,i){
  if(th.getAttribute('data-key')===m[2])sortBy(i,m[1]==='-');});
})();
"""

# No request leaves the page: styles and the script inline, nothing else allowed.
PAGE_POLICY = "default-src 'none'; style-src 'unsafe-inline'; script-src 'unsafe-inline'"


def esc(value):
    return html.escape(str(value), quote=True)


def host_state(entry):
    if not entry["swept"]:
        return "not swept"
    if any(entry["counts"].get(k) for k in FINDINGS) or entry["exit_status"] == 1:
        return "findings"
    return "clean" if not entry["problems"] else "problems"


def chart(summary, ids):
    """Findings per host with any, as horizontal bars in SVG."""
    rows = [(f["host"], sum(f.get(k, 0) for k in FINDINGS)) for f in summary["with_findings"]]
    if not rows:
        return "<p>No host has findings.</p>"
    rows.sort(key=lambda r: -r[1])
    most = max(n for _, n in rows) or 1
    bar, label, width = 18, 220, 420
    out = ['<svg xmlns="http://www.w3.org/2000/svg" id="chart" role="img" width="%d" height="%d"'
           ' aria-label="Findings per host">' % (label + width + 60, bar * len(rows) + 4)]
    for i, (host, n) in enumerate(rows):
        y = i * bar + 2
        w = max(1, round(width * n / most))
        out.append('<a href="#%s"><text x="%d" y="%d" text-anchor="end" font-size="12">%s</text>'
                   '<rect x="%d" y="%d" width="%d" height="%d" fill="#c33"><title>%s: %d</title>'
                   '</rect><text x="%d" y="%d" font-size="12">%d</text></a>'
                   % (ids[host], label - 6, y + 13, esc(host[:32]), label, y, w, bar - 4,
                      esc(host), n, label + w + 4, y + 13, n))
    out.append("</svg>")
    return "\n".join(out)


def file_rows(objs, kinds, at_most=None):
    """A table of the objects that stand for one of kinds: verdict and path, and the columns
    of sha256, size, mtime and detail that any of them has."""
    listed = [o for o in objs if (o.get("verdict") if o.get("type") == "report"
                                  else problem_kind(o)) in kinds]
    if not listed:
        return ""
    shown = listed if at_most is None else listed[:at_most]
    columns = [k for k in ("sha256", "size", "mtime", "detail") if any(k in o for o in shown)]
    rows = []
    for o in shown:
        kind = o.get("verdict") or problem_kind(o)
        rows.append("<tr><td>%s</td><td class=\"path\">%s</td>%s</tr>" % (
            esc(LABELS.get(kind, kind)), esc(name_of(o)), "".join(
                '<td class="%s">%s</td>' % ({"sha256": "hash", "size": "n"}.get(k, ""),
                                            esc(o.get(k, ""))) for k in columns)))
    if len(shown) < len(listed):
        rows.append('<tr><td colspan="%d">and %d more (fleet.jsonl has them)</td></tr>'
                    % (2 + len(columns), len(listed) - len(shown)))
    return ("<table><thead><tr><th>verdict</th><th>path</th>%s</tr></thead><tbody>\n%s\n"
            "</tbody></table>" % ("".join("<th>%s</th>" % k for k in columns), "\n".join(rows)))


def count_list(counts, list_id=None):
    return '<ul class="counts"%s>%s</ul>' % (
        ' id="%s"' % list_id if list_id else "",
        "".join('<li%s>%s <b>%d</b></li>' % ("" if v else ' class="zero"', esc(k), v)
                for k, v in counts.items()))


def page(summary, objs_of):
    """fleet-report.html: one page, nothing fetched, from the same data as the summaries."""
    hosts = summary["hosts"]
    ids = {host: "host-%d" % i for i, host in enumerate(hosts)}
    totals = summary["totals"]
    out = ['<!DOCTYPE html>', '<html lang="en"><head><meta charset="utf-8">',
           '<meta http-equiv="Content-Security-Policy" content="%s">' % PAGE_POLICY,
           '<meta name="viewport" content="width=device-width">',
           '<title>zankuchk fleet report</title><style>%s</style></head><body>' % PAGE_STYLE,
           '<h1>zankuchk fleet report</h1>',
           '<p id="overview">%d host(s): %d swept, %d with findings, %d not swept. %s</p>'
           % (len(hosts), len(summary["swept"]), len(summary["with_findings"]),
              len(summary["not_swept"]),
              '<span class="clean">Clean.</span>' if summary["clean"] else ""),
           '<h2>Findings per host</h2>', chart(summary, ids), '<h2>Hosts</h2>']
    columns = [("host", "host", False), ("state", "state", False), ("exit_status", "exit status", True),
               ("findings", "findings", True), ("problems", "problems", True),
               ("files", "files", True), ("reason", "reason", False)]
    out.append('<table id="hosts"><thead><tr>%s</tr></thead><tbody>' % "".join(
        '<th data-key="%s" data-num="%d">%s</th>' % (k, num, esc(t)) for k, t, num in columns))
    for host, entry in hosts.items():
        counts = entry["counts"]
        state = host_state(entry)
        values = {
            "host": host, "state": state,
            "exit_status": "" if entry["exit_status"] is None else entry["exit_status"],
            "findings": sum(counts.get(k, 0) for k in FINDINGS),
            "problems": sum(entry["problems"].values()),
            "files": counts.get("files", 0),
            "reason": entry.get("reason") or entry.get("explanation") or "",
        }
        cells = []
        for k, _, num in columns:
            v = values[k]
            shown = '<a href="#%s">%s</a>' % (ids[host], esc(v)) if k == "host" else esc(v)
            cls = ' class="%s"' % state.replace(" ", "") if k == "state" else ""
            cls = ' class="n"' if num else cls
            sort_key = v if v != "" or not num else -1
            cells.append('<td data-v="%s"%s>%s</td>' % (esc(sort_key), cls, shown))
        out.append("<tr>%s</tr>" % "".join(cells))
    out.append("</tbody></table>")
    out.append('<h2>Totals</h2>' + count_list(totals, "totals"))
    for host, entry in hosts.items():
        objs = objs_of.get(host, [])
        state = host_state(entry)
        out.append('<section class="host" id="%s"><h2>%s</h2>' % (ids[host], esc(host)))
        facts = [("state", state), ("exit status", entry["exit_status"]),
                 ("reason", entry.get("reason")), ("status 2", entry.get("explanation")),
                 ("scanned host", entry.get("scanned_host")), ("scan id", entry.get("scan_id")),
                 ("start", entry.get("start_time")), ("end", entry.get("end_time")),
                 ("version", entry.get("version")), ("notes", "; ".join(entry["notes"]))]
        out.append("<table><tbody>%s</tbody></table>" % "".join(
            "<tr><th>%s</th><td>%s</td></tr>" % (esc(k), esc(v))
            for k, v in facts if v not in (None, "")))
        if entry["counts"]:
            out.append("<h3>Counts</h3>" + count_list(entry["counts"]))
        found = file_rows(objs, FINDINGS)
        if found:
            out.append("<h3>Findings</h3>" + found)
        problem_files = file_rows(objs, PROBLEMS, PAGE_PROBLEM_FILES)
        if problem_files:
            out.append("<h3>Files with a problem</h3>" + problem_files)
        out.append("</section>")
    out.append("<script>%s</script></body></html>" % PAGE_SCRIPT)
    return "\n".join(out) + "\n"


def write(path, text):
    with open(path + ".tmp", "w", encoding="utf-8") as f:
        f.write(text)
    os.replace(path + ".tmp", path)


def merge(results, sources):
    """sources: (host, report path, record) for each host, in order."""
    summary = {"hosts": {}, "swept": [], "with_findings": [], "not_swept": [], "totals": {}}
    objs_of = {}
    lines = []
    for host, report, record in sources:
        objs = objects(host, report)
        entry = host_outcome(host, record, objs or [])
        entry["report"] = objs is not None
        summary["hosts"][host] = entry
        objs_of[host] = objs or []
        for obj in objs or []:
            lines.append(json.dumps(obj, ensure_ascii=False, separators=(",", ":")) + "\n")
        if entry["swept"]:
            summary["swept"].append(host)
        else:
            summary["not_swept"].append({"host": host, "reason": entry["reason"]})
        found = {k: entry["counts"].get(k, 0) for k in FINDINGS}
        if any(found.values()) or entry["exit_status"] == 1:
            summary["with_findings"].append(dict(host=host, **found))
        for k, v in entry["counts"].items():
            summary["totals"][k] = summary["totals"].get(k, 0) + v
    summary["clean"] = not summary["with_findings"] and not summary["not_swept"]
    write(os.path.join(results, "fleet.jsonl"), "".join(lines))
    write(os.path.join(results, "fleet-summary.json"),
          json.dumps(summary, ensure_ascii=False, indent=2) + "\n")
    text = text_summary(summary)
    write(os.path.join(results, "fleet-summary.txt"), text)
    write(os.path.join(results, "fleet-report.html"), page(summary, objs_of))
    sys.stdout.write(text)


def main(argv):
    if len(argv) >= 3 and argv[1] == "--reports" and len(argv) <= 4:
        reports = argv[2]
        results = argv[3] if len(argv) == 4 else reports
        names = sorted(n for n in os.listdir(reports)
                       if n.endswith(".jsonl") and n not in OUTPUTS and len(n) > len(".jsonl"))
        merge(results, [(n[:-len(".jsonl")], os.path.join(reports, n), None) for n in names])
        return 0
    if len(argv) < 2 or argv[1].startswith("--"):
        sys.stderr.write("usage: zankuchk_merge.py RESULTS HOST...\n"
                         "       zankuchk_merge.py --reports DIR [RESULTS]\n")
        return 2
    results, hosts = argv[1], argv[2:]
    sources = []
    for host in hosts:
        base = os.path.join(results, file_name(host))
        record = read_json(base + ".status.json")
        sources.append((host, base + ".jsonl", record if isinstance(record, dict) else False))
    merge(results, sources)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
