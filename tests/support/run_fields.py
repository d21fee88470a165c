"""The JSON fields that differ between runs of the same scan, or between --jobs values: the
header's scan_id, start_time, command_line, host and options.jobs, the summary's scan_id,
end_time and seconds. Everything else in JSON Lines is the same for every run; mask() sets
exactly these aside, so that outputs can be compared byte for byte."""
import re

_STRING = rb'"(?:[^"\\]|\\.)*"'
RUN_FIELDS = re.compile(
    rb'"(scan_id|start_time|end_time|host|host_bytes)":' + _STRING +
    rb'|"(command_line|command_line_bytes)":\[(?:' + _STRING + rb',?)*\]'
    rb'|"(jobs|seconds)":[0-9.e+-]+')
KEYS = ("scan_id", "start_time", "end_time", "host", "host_bytes", "command_line",
        "command_line_bytes", "jobs", "seconds")


def mask(out):
    """`out` (bytes) with each run field's value replaced by -."""
    def blank(m):
        key = m.group(1) or m.group(2) or m.group(3)
        return b'"' + key + b'":-'
    return RUN_FIELDS.sub(blank, out)


def without(obj):
    """A parsed header or summary object without its run fields."""
    obj = {k: v for k, v in obj.items() if k not in KEYS}
    if isinstance(obj.get("options"), dict):
        obj["options"] = {k: v for k, v in obj["options"].items() if k != "jobs"}
    return obj


# What a report object tells of the bytes it names, beside its path and verdict; a disk
# image's file had its inode before.
FACTS = re.compile(rb',"(sha256|size|mtime|atime|ctime|crtime|inode|attribute|icat_address'
                   rb'|data_offset)":(?:"[^"]*"|[0-9]+)')
_IMAGE_FACTS = re.compile(rb',"(sha256|size|mtime|atime|ctime|crtime|attribute|icat_address'
                          rb'|data_offset)":(?:"[^"]*"|[0-9]+)')


def plain(out):
    """JSON Lines (bytes) as a build without the header and the facts wrote them: the header
    record left out, and the facts of each report object; the summary's scan_id and end_time
    too."""
    lines = []
    for line in out.splitlines(keepends=True):
        if line.startswith(b'{"type":"header"'):
            continue
        if line.startswith(b'{"type":"summary"'):
            line = re.sub(rb',"scan_id":"[0-9a-f]*","end_time":"[^"]*"', b"", line)
        elif line.startswith(b'{"type":"report"'):
            line = (_IMAGE_FACTS if b'"disk_image' in line else FACTS).sub(b"", line)
        lines.append(line)
    return b"".join(lines)
