"""Every JSON Lines output of a test held against docs/zankuchk.schema.json, so that no field
changes by accident: install(ZANKUCHK) wraps subprocess.run, and each run of the scanner whose
standard output the test captures has each of its JSON objects validated (python3-jsonschema),
the first of them a header. A test that never imports this module checks nothing."""
import json
import os
import subprocess

import jsonschema

SCHEMA_PATH = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "docs",
                           "zankuchk.schema.json")
_validator = None
checked = {"runs": 0, "objects": 0}


def validator():
    global _validator
    if _validator is None:
        with open(SCHEMA_PATH) as f:
            schema = json.load(f)
        cls = jsonschema.validators.validator_for(schema)
        cls.check_schema(schema)
        _validator = cls(schema)
    return _validator


def check_output(out):
    """Raises AssertionError for a JSON object of `out` (bytes or str) the schema refuses."""
    if isinstance(out, str):
        out = out.encode("utf-8", "surrogateescape")
    objects = [line for line in out.splitlines() if line.startswith(b'{"type":')]
    if not objects:
        return
    checked["runs"] += 1
    for i, line in enumerate(objects):
        obj = json.loads(line)
        errors = sorted(validator().iter_errors(obj), key=lambda e: list(e.path))
        if errors:
            raise AssertionError("JSON object not in the schema: %s\n  %s" % (
                line[:500], "\n  ".join(e.message[:300] for e in errors[:5])))
        if i == 0 and obj["type"] != "header":
            raise AssertionError("JSON Lines that do not start with the header: %s" % line[:300])
        checked["objects"] += 1


def install(zankuchk):
    """From now on subprocess.run of a command that runs `zankuchk` checks its output."""
    original = subprocess.run
    names = {os.fsencode(zankuchk)}

    def run(args, *a, **kw):
        r = original(args, *a, **kw)
        argv = args if isinstance(args, (list, tuple)) else [args]
        if any(os.fsencode(x) in names for x in argv if isinstance(x, (str, bytes))) and \
                isinstance(r.stdout, (bytes, str)):
            check_output(r.stdout)
        return r

    subprocess.run = run
