#!/usr/bin/env python3
"""The built zankuchk binary as a script uses it: failed writes, a scan that is killed, names
the shell expanded, --files-from, --format json (read back with the json module), --progress
on a pseudo-terminal, --one-file-system on a tmpfs mount.

    cli_test.py ZANKUCHK WRITE_FIXTURE
"""
import base64
import json
import os
import pty
import re
import resource
import select
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import zipfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import json_schema_check  # noqa: E402
import run_fields  # noqa: E402

ZANKUCHK = ""
WRITE_FIXTURE = ""
# The fields a report object gives of the file it names, beside its path and verdict.
FACT_KEYS = {"sha256", "size", "mtime", "atime", "ctime", "crtime", "inode"}

BANNER = (b"WIN32:ZANKU Virus Detection Program\n"
          b"Copyright (c) 2026 The zankuchk authors\n"
          b"Reads files only; never changes them.\n"
          b"\n")


def run(args, cwd, **kw):
    """Runs the scanner with an empty environment; stdout and stderr as bytes."""
    kw.setdefault("stdin", subprocess.DEVNULL)
    kw.setdefault("stdout", subprocess.PIPE)
    kw.setdefault("stderr", subprocess.PIPE)
    return subprocess.run([ZANKUCHK] + args, cwd=cwd, env={}, **kw)


def end_by_sigterm(p):
    """Sends the scan `p` (with its three streams piped) SIGTERM and waits for it: what it
    wrote after that, and how it ended."""
    p.send_signal(signal.SIGTERM)
    p.wait(timeout=30)
    out, err = p.stdout.read(), p.stderr.read()
    for f in (p.stdin, p.stdout, p.stderr):
        f.close()
    return out, err, p.returncode


class Tree:
    """A temporary directory with fixture images in it, by kind."""

    def __init__(self):
        self.root = tempfile.mkdtemp(prefix="zanku-cli-").encode()

    def path(self, rel):
        return os.path.join(self.root, rel)

    def image(self, rel, kind, *extra):
        p = self.path(rel)
        os.makedirs(os.path.dirname(p), exist_ok=True)
        subprocess.run([WRITE_FIXTURE, kind, p] + list(extra), check=True)
        return p

    def remove(self):
        shutil.rmtree(self.root, ignore_errors=True)


def feed_fifo(path, data, wait=10.0):
    """Starts a writer of `data` to the FIFO `path` that gives up after `wait` seconds without a
    reader, so that no test can hang on it; join() it to learn whether a reader came."""
    state = {"opened": False}

    def write():
        deadline = time.monotonic() + wait
        while True:
            try:
                fd = os.open(path, os.O_WRONLY | os.O_NONBLOCK)
                break
            except OSError:  # ENXIO: no reader yet
                if time.monotonic() > deadline:
                    return
                time.sleep(0.01)
        state["opened"] = True
        os.set_blocking(fd, True)
        try:
            os.write(fd, data)
        except OSError:  # the reader left early: past its bound
            pass
        os.close(fd)

    t = threading.Thread(target=write, daemon=True)
    t.start()
    t.state = state
    return t


class CliTest(unittest.TestCase):
    def setUp(self):
        self.t = Tree()
        self.addCleanup(self.t.remove)

    def test_carved_programs_in_json_are_objects_of_the_schema(self):
        # Each kind embedded at an unaligned offset: its carved object, held against the
        # schema by the run itself, names the file, the offset and the loose verdict.
        blob = bytearray(os.urandom(3001))
        where = {}
        for kind in ("infected", "disinfected", "unknown"):
            with open(self.t.image(kind.encode() + b".exe", kind), "rb") as f:
                where[len(blob)] = kind
                blob += f.read() + os.urandom(517)
        # The infected one as loaded too: the headers, each section's raw bytes at its RVA.
        with open(self.t.path(b"infected.exe"), "rb") as f:
            exe = f.read()
        pe = struct.unpack_from("<I", exe, 0x3C)[0]
        count = struct.unpack_from("<H", exe, pe + 6)[0]
        table = [struct.unpack_from("<4I", exe, pe + 0xF8 + 40 * i + 8) for i in range(count)]
        loaded = bytearray(max(rva + raw_size for _, rva, raw_size, _ in table))
        loaded[:min(raw for *_, raw in table)] = exe[:min(raw for *_, raw in table)]
        for _, rva, raw_size, raw in table:
            loaded[rva:rva + raw_size] = exe[raw:raw + raw_size]
        mapped_at = len(blob)
        blob += loaded + os.urandom(211)
        with open(self.t.path(b"mem.raw"), "wb") as f:
            f.write(blob)
        r = run([b"--carve", b"--format", b"json", b"mem.raw"], self.t.root)
        found = [o for o in map(json.loads, r.stdout.splitlines()) if o.get("carved")]
        got = {o["offset"]: o["verdict"] for o in found}
        want = {at: {"infected": "infected", "disinfected": "already_disinfected",
                     "unknown": "not_identified"}[k] for at, k in where.items()}
        want[mapped_at] = "infected"
        self.assertEqual(got, want)
        self.assertEqual(len(found), len(want))
        self.assertEqual({o["offset"]: o.get("layout") for o in found if "layout" in o},
                         {mapped_at: "mapped"})
        self.assertEqual([o["length"] for o in found if o["offset"] == mapped_at], [len(loaded)])

    # ---- Mended faults of the default mode ----

    def test_a_report_that_cannot_be_written_is_a_failure(self):
        self.t.image(b"a.exe", "infected")
        for args in ([b"a.exe"], [b"--quiet", b"--status", b"a.exe"], [b"nothing"]):
            with open("/dev/full", "wb") as full:
                r = run(args, self.t.root, stdout=full)
            self.assertEqual(r.stderr,
                             b"zankuchk: cannot write the report: No space left on device\n")
            self.assertEqual(r.returncode, 2)

    def test_write_failure_after_an_infection_gives_status_2(self):
        self.t.image(b"a.exe", "infected")
        self.t.image(b"b.exe", "infected")
        first = BANNER + b'"a.exe"  Infected\n'

        def limit():  # the second report no longer fits the file
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
            resource.setrlimit(resource.RLIMIT_FSIZE, (len(first), len(first)))

        out = self.t.path(b"out")
        with open(out, "wb") as f:
            r = run([b"--status", b"a.exe", b"b.exe"], self.t.root, stdout=f, preexec_fn=limit)
        self.assertEqual(r.stderr, b"zankuchk: cannot write the report: File too large\n")
        self.assertEqual(r.returncode, 2)
        with open(out, "rb") as f:
            self.assertEqual(f.read(), first)

    def test_a_killed_scan_keeps_its_first_report(self):
        self.t.image(b"a.exe", "infected")
        self.t.image(b"slow.exe", "slow", "16")  # takes many seconds: still running at the kill
        expected = BANNER + b'"a.exe"  Infected\n'
        # Into a pipe and into a file: neither may hold the line back.
        out_file = self.t.path(b"out")
        for to_file in (False, True):
            with open(out_file, "wb") as f:
                p = subprocess.Popen([ZANKUCHK, b"a.exe", b"slow.exe"], cwd=self.t.root, env={},
                                     stdin=subprocess.DEVNULL,
                                     stdout=f if to_file else subprocess.PIPE)
                got = b""
                deadline = time.monotonic() + 30
                while not got.endswith(b"Infected\n") and time.monotonic() < deadline:
                    if to_file:
                        time.sleep(0.01)
                        with open(out_file, "rb") as back:
                            got = back.read()
                    elif select.select([p.stdout], [], [], 0.1)[0]:
                        chunk = os.read(p.stdout.fileno(), 4096)
                        if not chunk:
                            break
                        got += chunk
                self.assertIsNone(p.poll(), "the scan ended before it was killed")
                p.kill()
                p.wait()
                if not to_file:
                    got += p.stdout.read()
                    p.stdout.close()
                self.assertEqual(got, expected)
                self.assertEqual(p.returncode, -signal.SIGKILL)

    def test_files_from_checks_each_name_as_it_comes(self):
        # A producer that writes one name and waits: the name's line comes at once, and a
        # SIGTERM then ends the scan by the signal with the line out.
        self.t.image(b"a.exe", "infected")
        for jobs in (b"1", b"4"):
            with self.subTest(jobs=jobs):
                p = subprocess.Popen([ZANKUCHK, b"--quiet", b"--jobs", jobs, b"--files-from",
                                      b"-"], cwd=self.t.root, env={}, stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                p.stdin.write(b"a.exe\n")
                p.stdin.flush()
                got = b""
                deadline = time.monotonic() + 30
                while not got.endswith(b"\n") and time.monotonic() < deadline:
                    if select.select([p.stdout], [], [], 0.1)[0]:
                        chunk = os.read(p.stdout.fileno(), 4096)
                        if not chunk:
                            break
                        got += chunk
                self.assertEqual(got, b'"a.exe"  Infected\n')
                self.assertIsNone(p.poll(), "the scan ended before the list did")
                # The list stays open until the scan has ended: its end must not come first.
                self.assertEqual(end_by_sigterm(p), (b"", b"", -signal.SIGTERM))

    def test_a_signal_during_a_blocked_write_or_read_ends_the_scan_by_it(self):
        # Standard output a pipe nobody reads, full long before the list of 5,000 infected
        # names ends: the write blocks, and SIGTERM interrupts it. And a --files-from read
        # that waits for the rest of a name.
        self.t.image(b"a.exe", "infected")
        with open(self.t.path(b"list"), "wb") as f:
            f.write(b"a.exe\n" * 5000)
        for jobs in (b"1", b"16"):
            with self.subTest(jobs=jobs, blocked="write"):
                p = subprocess.Popen([ZANKUCHK, b"--jobs", jobs, b"--files-from", b"list"],
                                     cwd=self.t.root, env={}, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                time.sleep(1)
                self.assertIsNone(p.poll(), "the scan ended with its output unread")
                p.send_signal(signal.SIGTERM)
                p.wait(timeout=30)
                self.assertEqual((p.stderr.read(), p.returncode), (b"", -signal.SIGTERM))
                p.stdout.close()
                p.stderr.close()
            with self.subTest(jobs=jobs, blocked="read"):
                p = subprocess.Popen([ZANKUCHK, b"--quiet", b"--jobs", jobs, b"--files-from",
                                      b"-"], cwd=self.t.root, env={}, stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                p.stdin.write(b"a.e")
                p.stdin.flush()
                time.sleep(0.5)
                self.assertEqual(end_by_sigterm(p), (b"", b"", -signal.SIGTERM))

    def test_a_stop_writes_what_ended_and_names_what_did_not(self):
        # A slow file between fast ones, stopped by timeout(1) while it is checked. On one
        # thread the file before it is out, the slow one named, the walk goes no further; with
        # workers the files after it, checked long before the stop, are out too, in walk order:
        # the lines of the same scan without the slow file. The process ends by the signal.
        self.t.image(b"a.exe", "infected")
        self.t.image(b"slow.exe", "slow", "64")  # takes seconds: still running at the stop
        for i, kind in enumerate(("infected", "disinfected", "unknown", "unmarked", "infected")):
            self.t.image(b"later/f%d.exe" % i, kind)
        self.t.image(b"z.exe", "unrecognized")
        said = b'zankuchk: "slow.exe" was not checked: the scan was stopped\n'
        stopped = {"type": "not_checked", "path": "slow.exe", "detail": "the scan was stopped"}
        for jobs in (b"1", b"8"):
            for fmt in (b"text", b"json"):
                for sig in ("TERM", "INT"):
                    with self.subTest(jobs=jobs, format=fmt, signal=sig):
                        opts = [b"--quiet", b"--jobs", jobs, b"--format", fmt]
                        whole = run(opts + [b"a.exe", b"later", b"z.exe"], self.t.root).stdout
                        r = subprocess.run(
                            ["timeout", "--preserve-status", "-s", sig, "1", ZANKUCHK] + opts +
                            [b"a.exe", b"slow.exe", b"later", b"z.exe"], cwd=self.t.root, env={},
                            stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
                        self.assertEqual(r.returncode, 128 + getattr(signal, "SIG" + sig))
                        self.assertEqual(r.stderr, said)
                        lines = whole.splitlines(keepends=True)
                        if fmt == b"json":
                            # The header, then the lines as above.
                            objs = [run_fields.without(json.loads(l)) for l in lines
                                    if b'"summary"' not in l]
                            want = objs[:2] + [stopped] + (objs[2:] if jobs == b"8" else [])
                            self.assertEqual([run_fields.without(json.loads(l))
                                              for l in r.stdout.splitlines()], want)
                        else:
                            self.assertEqual(r.stdout, b"".join(lines if jobs == b"8" else lines[:1]))
        # The diagnostic goes with --no-messages; the JSON object stays.
        r = subprocess.run(["timeout", "1", ZANKUCHK, b"--format", b"json", b"--no-messages",
                            b"slow.exe"], cwd=self.t.root, env={}, stdin=subprocess.DEVNULL,
                           capture_output=True, timeout=60)
        header, rest = r.stdout.split(b"\n", 1)
        self.assertEqual(json.loads(header)["type"], "header")
        self.assertEqual((rest, r.stderr, r.returncode),
                         (json.dumps(stopped, separators=(",", ":")).encode() + b"\n", b"", 124))
        # On one thread the handler makes the line from the name itself: control bytes shown.
        odd = b"D" * 250 + b"/s\x01l\x7fow.exe"
        self.t.image(odd, "slow", "64")
        r = subprocess.run(["timeout", "1", ZANKUCHK, b"--jobs", b"1", odd], cwd=self.t.root,
                           env={}, stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
        self.assertEqual((r.stderr, r.returncode), (
            b'zankuchk: "' + b"D" * 250 + b'/s?l?ow.exe" was not checked: the scan was stopped\n',
            124))

    def test_hostile_names_expanded_by_the_shell_do_not_stop_the_scan(self):
        long_dir = b"L" * 200 + b"/" + b"M" * 200
        long_path = long_dir + b"/" + b"N" * 194 + b".exe"  # 600 bytes: too long to compile
        self.assertEqual(len(long_path), 600)
        self.t.image(long_path, "infected")
        self.t.image(b"\x01ctl.exe", "infected")
        self.t.image(b"a.exe", "infected")
        self.t.image(b"z.exe", "disinfected")
        r = subprocess.run(["/bin/sh", "-c", 'exec "$0" */*/*.exe *', ZANKUCHK], cwd=self.t.root,
                           env={}, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.assertEqual(r.stdout, BANNER +
                         b'"' + long_path + b'"  Infected\n' +
                         b'"?ctl.exe"  Infected\n' +
                         b'"' + long_path + b'"  Infected\n' +  # again, through "LLL..."
                         b'"a.exe"  Infected\n' +
                         b'"z.exe"  Already Disinfected\n')
        self.assertEqual(r.stderr, b"")
        self.assertEqual(r.returncode, 0)

    def test_a_planted_wildcard_name_does_not_turn_a_pattern_into_a_name(self):
        self.t.image(b"share/***.exe", "unknown")
        self.t.image(b"share/a.exe", "infected")
        self.t.image(b"share/sub/b.exe", "infected")
        r = run([b"--quiet", b"share/***.exe"], self.t.root)
        self.assertEqual(sorted(r.stdout.splitlines()), [
            b'"share/a.exe"  Infected',
            b'"share/sub/b.exe"  Infected',
            b'Cannot Fix "share/***.exe"  Viral Code Not Identified',
        ])
        self.assertEqual(r.returncode, 0)

    # ---- --files-from ----

    def files_from_tree(self):
        self.t.image(b"*.exe", "unknown")  # a name, never a pattern: z.exe is not reached by it
        self.t.image(b"z.exe", "infected")
        self.t.image(b"sp ace.exe", "infected")
        self.t.image(b"c\x01tl.exe", "disinfected")
        self.t.image(b"new\nline.exe", "infected")
        self.t.image(b"dir/deep.exe", "infected")

    def test_files_from_takes_each_name_literally(self):
        self.files_from_tree()
        with open(self.t.path(b"list"), "wb") as f:
            f.write(b"*.exe\nsp ace.exe\n\nc\x01tl.exe\ndir\n")
        r = run([b"--quiet", b"--files-from", b"list"], self.t.root)
        self.assertEqual(r.stdout,
                         b'Cannot Fix "*.exe"  Viral Code Not Identified\n'
                         b'"sp ace.exe"  Infected\n'
                         b'"c?tl.exe"  Already Disinfected\n'
                         b'"dir/deep.exe"  Infected\n')
        self.assertEqual((r.stderr, r.returncode), (b"", 0))

    def test_files_from_stdin_with_null_after_the_specifications(self):
        self.files_from_tree()
        names = b"new\nline.exe\0*.exe\0missing.exe\0"
        for extra in ([], [b"--status"]):
            r = run([b"--null", b"--files-from=-"] + extra + [b"z.exe"], self.t.root,
                    input=names, stdin=None)
            self.assertEqual(r.stdout, BANNER +
                             b'"z.exe"  Infected\n'
                             b'"new?line.exe"  Infected\n'
                             b'Cannot Fix "*.exe"  Viral Code Not Identified\n')
            self.assertEqual(r.stderr, b"zankuchk: missing.exe: No such file or directory\n")
            # A listed name that names nothing is something not examined, after a find: 1.
            self.assertEqual(r.returncode, 1 if extra else 0)
        r = run([b"--status", b"--null", b"--files-from", b"-"], self.t.root,
                input=b"missing.exe\0", stdin=None)
        self.assertEqual((r.stdout, r.returncode), (BANNER, 2))

    # ---- Standard input and named pipes ----

    def stream_tree(self):
        t = self.t
        for name, kind in ((b"a.exe", "infected"), (b"x.exe", "unknown"), (b"-", "unknown"),
                           (b"clean.exe", "unmarked"), (b"d/a.exe", "infected")):
            t.image(name, kind)
        read = lambda name: open(t.path(name), "rb").read()
        with zipfile.ZipFile(os.fsdecode(t.path(b"a.zip")), "w") as z:
            z.writestr("in/a.exe", read(b"a.exe"))
            z.writestr("clean.exe", read(b"clean.exe"))
        for fifo in (b"p", b"q", b"d/p"):
            os.mkfifo(t.path(fifo))
        with open(t.path(b"list"), "wb") as f:
            f.write(b"q\nx.exe\n")
        return {"infected": read(b"a.exe"), "clean": read(b"clean.exe"), "zip": read(b"a.zip")}

    def test_standard_input_and_named_pipes_are_read(self):
        data = self.stream_tree()
        archives = b"--archives" in run([b"--help"], self.t.root).stdout
        too_large = (b"zankuchk: -: standard input holds more than --max-stdin-bytes "
                     b"(1024 bytes): not checked\n")
        infected, clean, zipped = data["infected"], data["clean"], data["zip"]
        # (what, arguments, standard input, FIFO contents, stdout, stderr, status with --status)
        cases = [
            ("an infected image on standard input", [b"-"], infected, {},
             b'"-"  Infected\n', b"", 1),
            ("a clean image on standard input", [b"-"], clean, {}, b"", b"", 0),
            ("- after a specification, in its turn", [b"a.exe", b"-", b"x.exe"], infected, {},
             b'"a.exe"  Infected\n"-"  Infected\n'
             b'Cannot Fix "x.exe"  Viral Code Not Identified\n', b"", 1),
            ("- after -- is standard input too", [b"--", b"-"], infected, {},
             b'"-"  Infected\n', b"", 1),
            ("a leading - is consumed, as the report format has it", [b"-", b"x.exe"], infected,
             {}, b'Cannot Fix "x.exe"  Viral Code Not Identified\n', b"", 0),
            ("./- names the file called -", [b"./-"], infected, {},
             b'Cannot Fix "./-"  Viral Code Not Identified\n', b"", 0),
            ("a FIFO named, with a writer", [b"x.exe", b"p"], None, {b"p": infected},
             b'Cannot Fix "x.exe"  Viral Code Not Identified\n"p"  Infected\n', b"", 1),
            ("a FIFO in --files-from", [b"--files-from", b"list"], None, {b"q": infected},
             b'"q"  Infected\nCannot Fix "x.exe"  Viral Code Not Identified\n', b"", 1),
            ("a FIFO and standard input", [b"p", b"-"], clean, {b"p": infected},
             b'"p"  Infected\n', b"", 1),
            ("past --max-stdin-bytes", [b"--max-stdin-bytes", b"1K", b"x.exe", b"-"], infected,
             {}, b'Cannot Fix "x.exe"  Viral Code Not Identified\n', too_large, 2),
            ("a FIFO past --max-stdin-bytes", [b"--max-stdin-bytes=1K", b"p"], None,
             {b"p": infected}, b"",
             b"zankuchk: p: the named pipe holds more than --max-stdin-bytes (1024 bytes): "
             b"not checked\n", 2),
            ("within --max-stdin-bytes", [b"--max-stdin-bytes", str(len(infected)).encode(),
                                          b"-"], infected, {}, b'"-"  Infected\n', b"", 1),
        ]
        if archives:
            cases.append(("--archives with a zip on standard input", [b"--archives", b"-"],
                          zipped, {}, b'"-//in/a.exe"  Infected\n', b"", 1))
        for what, args, stdin, fifos, out, err, status in cases:
            for jobs in (b"1", b"8"):
                for extra in ([], [b"--status"]):
                    with self.subTest(what, jobs=jobs, status=bool(extra)):
                        writers = [feed_fifo(self.t.path(f), d) for f, d in fifos.items()]
                        r = run([b"--quiet", b"--jobs", jobs] + extra + args, self.t.root,
                                stdin=None if stdin is not None else subprocess.DEVNULL,
                                input=stdin, timeout=30)
                        for w in writers:
                            w.join(15)
                            self.assertTrue(w.state["opened"], "the FIFO was not read")
                        self.assertEqual(r.stdout, out)
                        self.assertEqual(r.stderr, err)
                        self.assertEqual(r.returncode, status if extra else 0)

    def test_dash_with_files_from_dash_is_an_error_of_use(self):
        for args in ([b"--files-from", b"-", b"-"], [b"x.exe", b"-", b"--files-from=-"]):
            r = run(args, self.t.root, input=b"x.exe\n", stdin=None, timeout=30)
            self.assertEqual((r.stdout, r.returncode), (b"", 20))
            self.assertEqual(r.stderr, b"zankuchk: --files-from: standard input cannot be both "
                                       b"the list and the file '-'\n")

    def test_a_fifo_met_in_a_walk_is_passed_over_and_counted(self):
        self.stream_tree()
        for jobs in (b"1", b"8"):
            with self.subTest(jobs=jobs):
                # A writer is waiting: a walk that opened the FIFO would read it.
                w = feed_fifo(self.t.path(b"d/p"), b"MZ" * 64, wait=3)
                r = run([b"--quiet", b"--summary", b"--status", b"--jobs", jobs, b"d"],
                        self.t.root, timeout=30)
                self.assertEqual((r.stderr, r.returncode), (b"", 1))
                self.assertEqual(r.stdout.split(b"\nSeconds")[0],
                                 b'"d/a.exe"  Infected\n\nDirectories listed: 1\n'
                                 b"Files examined: 1\nSpecial files passed over: 1\n"
                                 b"Cannot Open: 0\nRead Error: 0\nUnrecognized Format: 0\n"
                                 b"Viral Code Not Identified: 0\nInfected: 1\n"
                                 b"Already Disinfected: 0")
                objs, _ = self.json_objects([b"--jobs", jobs, b"d"])
                self.assertEqual((objs[-1]["files"], objs[-1]["special_files"]), (1, 1))
                w.join(10)
                self.assertFalse(w.state["opened"], "the walk opened the FIFO")

    # ---- --format json ----

    def json_tree(self):
        self.t.image("d/ü.exe".encode(), "infected")
        self.t.image(b"d/\xff\xfe.exe", "infected")
        self.t.image(b"d/c\x01\x1b[2J.exe", "unknown")
        self.t.image(b'd/q"uo\\te.exe', "disinfected")
        self.t.image(b"d/new\nline.exe", "short")
        self.t.image(b"d/bad.exe", "unrecognized")
        os.symlink(b"missing", self.t.path(b"d/dangling.exe"))
        return {
            "d/ü.exe".encode(): "infected",
            b"d/\xff\xfe.exe": "infected",
            b"d/c\x01\x1b[2J.exe": "not_identified",
            b'd/q"uo\\te.exe': "already_disinfected",
            b"d/new\nline.exe": "read_error",
            b"d/bad.exe": "unrecognized_format",
            b"d/dangling.exe": "cannot_open",
        }

    def json_objects(self, args, stderr=b""):
        r = run([b"--format", b"json"] + args, self.t.root)
        self.assertEqual(r.stderr, stderr)
        self.assertTrue(r.stdout.endswith(b"\n"))
        return [json.loads(line) for line in r.stdout.split(b"\n")[:-1]], r

    @staticmethod
    def path_of(obj, key="path"):
        if key in obj:
            return obj[key].encode("utf-8")
        return base64.b64decode(obj[key + "_bytes"], validate=True)

    def test_json_lines_hold_every_path_losslessly(self):
        expected = self.json_tree()
        objs, r = self.json_objects([b"d", b"*\t", b"\xff*\t", b"d/bad.exe"],
                                    b"zankuchk: *?: Bad Format: it holds a control byte\n"
                                    b"zankuchk: \xff*?: Bad Format: it holds a control byte\n")
        self.assertEqual(r.returncode, 20)
        self.assertEqual(objs[0]["type"], "header")
        objs = objs[1:]
        self.assertEqual(objs[-1]["type"], "summary")
        reports = [o for o in objs if o["type"] == "report"]
        errors = [o for o in objs if o["type"] == "error"]
        self.assertEqual({self.path_of(o): o["verdict"] for o in reports[:-1]}, expected)
        self.assertEqual((self.path_of(reports[-1]), reports[-1]["verdict"]),
                         (b"d/bad.exe", "unrecognized_format"))
        # The error objects stand where "Bad Format" would: after d, before d/bad.exe.
        self.assertEqual([o["type"] for o in objs[len(expected):len(expected) + 2]],
                         ["error", "error"])
        self.assertEqual([(o["error"], self.path_of(o, "specification")) for o in errors],
                         [("bad_format", b"*\t"), ("bad_format", b"\xff*\t")])
        # Valid UTF-8 is a string (no '?'), anything else base64 only; what could not be opened
        # or read says why, and a link that names nothing says so.
        for o in reports:
            detail = ["detail"] if o["verdict"] in ("cannot_open", "read_error") else []
            if self.path_of(o) == b"d/dangling.exe":
                detail.append("dangling_link")
                self.assertIs(o["dangling_link"], True)
            # What the file system tells of the file, where it could be opened.
            self.assertEqual("size" in o, o["verdict"] != "cannot_open", o)
            self.assertEqual(sorted(k for k in o if k not in FACT_KEYS),
                             sorted(detail + ["path", "type", "verdict"]
                                               if self.path_of(o) != b"d/\xff\xfe.exe"
                                               else ["path_bytes", "type", "verdict"]))
        details = {self.path_of(o): o["detail"] for o in reports if "detail" in o}
        self.assertEqual(details, {b"d/dangling.exe": "No such file or directory",
                                   b"d/new\nline.exe": "the bytes it names lie past its end"})

    def test_json_summary_counts_equal_the_text_summary(self):
        self.json_tree()
        for hide in ([], [b"-Hide", b"CRUV"]):
            objs, _ = self.json_objects(hide + [b"d", b"d/bad.exe"])
            summary = objs[-1]
            text = run(hide + [b"--summary", b"d", b"d/bad.exe"], self.t.root).stdout
            block = text[text.rindex(b"\n\n") + 2:].decode().splitlines()
            counts = dict(line.split(": ") for line in block)
            names = {"Directories listed": "directories", "Files examined": "files",
                     "Cannot Open": "cannot_open", "Dangling links": "dangling_links",
                     "Read Error": "read_error",
                     "Unrecognized Format": "unrecognized_format",
                     "Viral Code Not Identified": "not_identified", "Infected": "infected",
                     "Already Disinfected": "already_disinfected"}
            # Names that named nothing are counted in JSON only.
            self.assertEqual({names[k]: int(v) for k, v in counts.items() if k != "Seconds"},
                             {k: v for k, v in run_fields.without(summary).items()
                              if k not in ("type", "not_found")})
            self.assertEqual(summary["not_found"], 0)
            self.assertEqual(summary["files"], 8)
            self.assertEqual(summary["infected"], 2)
            # Hide options apply to the report objects, not to the counts.
            verdicts = sorted(o["verdict"] for o in objs if o["type"] == "report")
            if hide:
                self.assertEqual(verdicts, ["already_disinfected", "infected", "infected"])
            else:
                self.assertEqual(len(verdicts), 8)

    # ---- Dangling links ----

    def dangling_tree(self):
        """w: a clean file and two links that name nothing; inf: an infection beside one; loop: a
        link to itself; locked: a file nobody but its owner may read. Readable by nobody."""
        self.t.image(b"w/clean.exe", "unmarked")
        os.symlink(b"missing.exe", self.t.path(b"w/dead.exe"))
        os.makedirs(self.t.path(b"w/sub"))
        os.symlink(b"../gone/x.exe", self.t.path(b"w/sub/dead2"))
        self.t.image(b"inf/a.exe", "infected")
        os.symlink(b"missing.exe", self.t.path(b"inf/dead.exe"))
        os.makedirs(self.t.path(b"loop"))
        os.symlink(b"l.exe", self.t.path(b"loop/l.exe"))
        self.t.image(b"locked/secret.exe", "infected")
        os.chmod(self.t.path(b"locked/secret.exe"), 0)
        with open(self.t.path(b"list"), "wb") as f:
            f.write(b"w/dead.exe\nw\n")
        os.chmod(self.t.root, 0o755)

    def test_a_dangling_link_in_a_walk_is_told_apart_from_what_could_not_be_opened(self):
        self.dangling_tree()
        # As root the unreadable file is read: the scans run as nobody then (setpriv).
        as_nobody = []
        if os.geteuid() == 0:
            setpriv = shutil.which("setpriv")
            as_nobody = [setpriv, "--reuid=65534", "--regid=65534", "--clear-groups", "--"]
        can_lock = os.geteuid() != 0 or setpriv is not None
        dead, dead2, inf_dead = b"w/dead.exe", b"w/sub/dead2", b"inf/dead.exe"
        loop, locked = b"loop/l.exe", b"locked/secret.exe"
        # The arguments; the --status exit status; the Cannot Open paths, those of dangling
        # links met in a walk first; and whether a Cannot Open line is shown (-Hide C).
        cases = [
            ([b"w"], 0, [dead, dead2], [], True),
            ([b"-Hide", b"C", b"w"], 0, [dead, dead2], [], False),
            ([b"inf"], 1, [inf_dead], [], True),
            ([b"w/d*.exe"], 0, [dead], [], True),
            # Named, not met: as before.
            ([dead], 2, [], [dead], True),
            ([b"--files-from", b"list"], 2, [dead, dead2], [dead], True),
            # What could not be opened still is.
            ([b"loop"], 2, [], [loop], True),
            ([b"w", b"loop"], 2, [dead, dead2], [loop], True),
            ([b"-Hide", b"C", b"locked", b"w"], 2, [dead, dead2], [locked], False),
        ]
        for args, status, dangling, other, shown in cases:
            if locked in other and not can_lock:
                continue
            for jobs in (b"1", b"8"):
                with self.subTest(args=args, jobs=jobs):
                    base = [ZANKUCHK, b"--quiet", b"--status", b"--jobs", jobs]
                    text = subprocess.run(as_nobody + base + [b"--summary"] + args,
                                          cwd=self.t.root, env={}, stdin=subprocess.DEVNULL,
                                          capture_output=True)
                    self.assertEqual((text.returncode, text.stderr), (status, b""))
                    at = text.stdout.index(b"\nDirectories listed: ")
                    lines, block = text.stdout[:at], text.stdout[at + 1:]
                    cannot_open = sorted(b'Cannot Open "%s"' % p for p in dangling + other)
                    self.assertEqual(sorted(line for line in lines.splitlines()
                                            if line.startswith(b"Cannot Open")),
                                     cannot_open if shown else [])
                    counts = dict(line.split(b": ") for line in block.splitlines())
                    self.assertEqual(counts[b"Cannot Open"], b"%d" % len(dangling + other))
                    self.assertEqual(counts.get(b"Dangling links"),
                                     b"%d" % len(dangling) if dangling else None)
                    # The new line stands right below the count it is part of.
                    names = list(counts)
                    self.assertEqual(names[names.index(b"Cannot Open") + 1],
                                     b"Dangling links" if dangling else b"Read Error")

                    r = subprocess.run(as_nobody + base + [b"--format", b"json"] + args,
                                       cwd=self.t.root, env={}, stdin=subprocess.DEVNULL,
                                       capture_output=True)
                    self.assertEqual(r.returncode, status)
                    objs = [json.loads(line) for line in r.stdout.splitlines()]
                    marked = {self.path_of(o): o.get("dangling_link") for o in objs
                              if o.get("verdict") == "cannot_open"}
                    self.assertEqual(marked, {p: True if p in dangling else None
                                              for p in dangling + other} if shown else {})
                    summary = objs[-1]
                    self.assertEqual((summary["cannot_open"], summary.get("dangling_links")),
                                     (len(dangling + other), len(dangling) or None))
                    keys = list(summary)
                    self.assertEqual(keys[keys.index("cannot_open") + 1],
                                     "dangling_links" if dangling else "read_error")

    # ---- Containers checked as plain files ----

    def container_tree(self):
        """Archives and disk images by their own writers or their published layouts, beside
        files that are neither; {name: "archive" | "iso" | "disk image" | None}."""
        import gzip
        import io
        import tarfile
        import zipfile
        kinds = {}

        def write(name, data, kind):
            with open(self.t.path(name.encode()), "wb") as f:
                f.write(data)
            kinds[name] = kind

        z = io.BytesIO()
        with zipfile.ZipFile(z, "w") as zf:
            zf.writestr("a.txt", "x")
        write("p.zip", z.getvalue(), "archive")
        write("p.gz", gzip.compress(b"x" * 100), "archive")
        t = io.BytesIO()
        with tarfile.open(fileobj=t, mode="w", format=tarfile.USTAR_FORMAT) as tf:
            info = tarfile.TarInfo("a.txt")
            info.size = 1
            tf.addfile(info, io.BytesIO(b"x"))
        write("p.tar", t.getvalue(), "archive")
        # ISO 9660: its first volume descriptor at 32 KiB, past the head.
        iso = bytearray(36864)
        iso[32768:32775] = b"\x01CD001\x01"
        # An archive for --archives, and a disk image that --images reads through the archive
        # reader.
        write("p.iso", bytes(iso), "iso")
        # A GPT disk: its header in the second sector.
        gpt = bytearray(8192)
        gpt[512:520] = b"EFI PART"
        write("gpt.img", bytes(gpt), "disk image")
        # A fixed VHD: a disk's sectors, then the footer.
        vhd = bytearray(65536 + 512)
        vhd[65536:65544] = b"conectix"
        write("fixed.vhd", bytes(vhd), "disk image")
        write("text.txt", b"plain text\n" * 500, None)
        write("zeros.bin", bytes(65536), None)
        self.t.image(b"infected.exe", "infected")
        self.t.image(b"unknown.exe", "unknown")
        kinds["infected.exe"] = kinds["unknown.exe"] = None
        return kinds

    def test_containers_not_opened_are_named(self):
        if run([b"--archives", b"--images", b"--help"], self.t.root).returncode != 0:
            self.skipTest("a build without --archives or --images")
        kinds = self.container_tree()
        plain = run([b"--quiet", b"--jobs", b"1"] + sorted(n.encode() for n in kinds),
                    self.t.root).stdout
        lines = {
            (): b"zankuchk: 4 archives and 2 disk images were checked as plain files; "
                b"--archives and --images look inside\n",
            (b"--archives",): b"zankuchk: 2 disk images were checked as plain files; "
                              b"--images looks inside\n",
            (b"--images",): b"zankuchk: 3 archives were checked as plain files; "
                            b"--archives looks inside\n",
            (b"--archives", b"--images"): b"",
        }
        for jobs in (b"1", b"8"):
            for opts, line in lines.items():
                with self.subTest(jobs=jobs, opts=opts):
                    args = [b"--quiet", b"--jobs", jobs] + list(opts)
                    names = sorted(n.encode() for n in kinds)
                    r = run(args + names, self.t.root)
                    self.assertEqual(r.stderr, line)
                    if not opts:
                        # The report itself is as it was: the line is on standard error only.
                        self.assertEqual(r.stdout, plain)
                    r = run(args + [b"--summary"] + names, self.t.root)
                    counts = dict(x.split(": ") for x in
                                  r.stdout.decode().split("\n\n")[-1].splitlines())
                    j = json.loads(run(args + [b"--format", b"json"] + names,
                                       self.t.root).stdout.splitlines()[-1])
                    for kind, key, option in (
                            ("archive", "archives_not_opened", b"--archives"),
                            ("disk image", "disk_images_not_opened", b"--images")):
                        want = sum(k == kind for k in kinds.values())
                        if kind == "archive" and b"--images" not in opts:
                            want += sum(k == "iso" for k in kinds.values())
                        text = kind.capitalize() + "s not opened"
                        self.assertEqual(int(counts.get(text, 0)), 0 if option in opts else want)
                        self.assertEqual(j.get(key, 0), 0 if option in opts else want)
        # One of a kind, and --no-messages.
        one = [b"--quiet", b"p.zip", b"text.txt"]
        self.assertEqual(run(one, self.t.root).stderr,
                         b"zankuchk: 1 archive was checked as a plain file; --archives looks "
                         b"inside\n")
        self.assertEqual(run([b"--no-messages"] + one, self.t.root).stderr, b"")
        # A scan that met none sums up as before.
        r = run([b"--quiet", b"--summary", b"text.txt", b"infected.exe"], self.t.root)
        self.assertEqual(r.stderr, b"")
        self.assertNotIn(b"not opened", r.stdout)

    # ---- --progress ----

    def test_progress_only_on_a_terminal_and_cleared_at_the_end(self):
        self.t.image(b"a.exe", "infected")
        # The line is redrawn between files: the next file after the slow one draws it.
        self.t.image(b"slow.exe", "slow", "4")  # its check takes well over 250 ms
        for jobs in (b"1", b"4"):
            with self.subTest(jobs=jobs):
                self.progress_on_a_terminal(jobs)

    def progress_on_a_terminal(self, jobs):
        master, slave = pty.openpty()
        p = subprocess.Popen([ZANKUCHK, b"--progress", b"--quiet", b"--jobs", jobs, b"slow.exe",
                              b"a.exe"],
                             cwd=self.t.root, env={}, stdin=subprocess.DEVNULL,
                             stdout=subprocess.PIPE, stderr=slave)
        os.close(slave)
        err = b""
        while True:
            try:
                chunk = os.read(master, 4096)
            except OSError:  # EIO: the last writer has gone
                break
            if not chunk:
                break
            err += chunk
        out = p.stdout.read()
        p.stdout.close()
        p.wait()
        os.close(master)
        self.assertEqual(out, b'Cannot Fix "slow.exe"  Viral Code Not Identified\n'
                              b'"a.exe"  Infected\n')
        self.assertEqual(p.returncode, 0)
        # On one thread the count is drawn as the walk reaches a.exe; with workers, as the
        # lines are released.
        self.assertIn(b"2 files, 0 directories, 1 reports" if jobs == b"1" else
                      b"1 files, 0 directories, 0 reports", err)
        # Each draw starts at the line's beginning; the last write blanks it.
        last = err[err.rindex(b"files") :]
        self.assertRegex(err, rb"\r\d+ files, ")
        self.assertTrue(err.endswith(b"\r"))
        self.assertEqual(err[err.rindex(b"\r", 0, len(err) - 1) + 1:-1].strip(b" "), b"")
        self.assertNotIn(b"\n", last)

        with open(self.t.path(b"err"), "wb") as f:
            r = run([b"--progress", b"--quiet", b"slow.exe", b"a.exe"], self.t.root, stderr=f)
        self.assertEqual(os.path.getsize(self.t.path(b"err")), 0)
        self.assertEqual(r.stdout, out)

    # ---- --one-file-system ----

    def test_one_file_system_does_not_enter_another_mount(self):
        self.t.image(b"t/a.exe", "infected")
        mnt = self.t.path(b"t/mnt")
        os.makedirs(mnt)
        if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=4m", "tmpfs", mnt],
                          stderr=subprocess.DEVNULL).returncode != 0:
            self.skipTest("cannot mount a tmpfs here")
        self.addCleanup(subprocess.run, ["umount", "-l", mnt])
        self.t.image(b"t/mnt/b.exe", "infected")
        r = run([b"--quiet", b"t"], self.t.root)
        self.assertEqual(sorted(r.stdout.splitlines()),
                         [b'"t/a.exe"  Infected', b'"t/mnt/b.exe"  Infected'])
        r = run([b"--quiet", b"--one-file-system", b"t"], self.t.root)
        self.assertEqual(r.stdout, b'"t/a.exe"  Infected\n')
        self.assertEqual((r.stderr, r.returncode), (b"", 0))
        # A start path on the other file system is walked, as asked.
        r = run([b"--quiet", b"--one-file-system", b"t/mnt"], self.t.root)
        self.assertEqual(r.stdout, b'"t/mnt/b.exe"  Infected\n')



class RunRecordTest(unittest.TestCase):
    """The JSON header and the summary's run fields; --output and --force."""

    def setUp(self):
        self.t = Tree()
        self.addCleanup(self.t.remove)
        self.t.image(b"a.exe", "infected")
        self.t.image(b"d/b.exe", "unknown")

    def objects(self, out):
        return [json.loads(line) for line in out.splitlines()]

    def test_the_header_and_the_summary_name_the_run(self):
        import datetime
        import socket
        self.t.image(b"d/x.tmp", "infected")
        args = [b"--format", b"json", b"--jobs", b"3", b"--exclude", b"*.tmp", b"--archives",
                b"a.exe", b"d"]
        ids = set()
        for _ in range(2):
            r = run(args, self.t.root)
            objs = self.objects(r.stdout)
            header, summary = objs[0], objs[-1]
            self.assertEqual([o["type"] for o in objs],
                             ["header", "report", "report", "summary"])
            self.assertEqual(list(header), ["type", "version", "scan_id", "start_time",
                                            "command_line", "host", "options"])
            self.assertRegex(header["scan_id"], r"^[0-9a-f]{32}$")
            self.assertEqual(summary["scan_id"], header["scan_id"])
            ids.add(header["scan_id"])
            self.assertEqual(header["command_line"], [os.fsdecode(a) for a in [ZANKUCHK] + args])
            self.assertEqual(header["host"], socket.gethostname())
            self.assertEqual(header["version"], run([b"--version"], self.t.root)
                             .stdout.split()[1].decode())
            opts = header["options"]
            self.assertEqual((opts["jobs"], opts["archives"], opts["exclude"], opts["hide"]),
                             (3, True, ["*.tmp"], ""))
            times = [datetime.datetime.fromisoformat(t.replace("Z", "+00:00")[:26] + "+00:00")
                     for t in (header["start_time"], summary["end_time"])]
            self.assertLessEqual(times[0], times[1])
            now = datetime.datetime.now(datetime.timezone.utc)
            self.assertLess(abs((now - times[1]).total_seconds()), 60)
        self.assertEqual(len(ids), 2, "each run has a scan id of its own")
        # Text has none of it.
        self.assertNotIn(b"scan", run([b"--summary", b"a.exe"], self.t.root).stdout)

    def test_output_holds_what_standard_output_would(self):
        for fmt in ([], [b"--format", b"json"], [b"--summary", b"-Hide", b"V"]):
            with self.subTest(format=fmt):
                want = run(fmt + [b"a.exe", b"d"], self.t.root)
                out = self.t.path(b"report")
                r = run(fmt + [b"--output", b"report", b"a.exe", b"d"], self.t.root)
                self.assertEqual((r.stdout, r.stderr, r.returncode), (b"", want.stderr, 0))
                with open(out, "rb") as f:
                    got = f.read()
                mask = lambda b: re.sub(rb"Seconds: [0-9.]+", b"", run_fields.mask(b))  # noqa
                self.assertEqual(mask(got), mask(want.stdout))
                os.remove(out)

    def test_output_is_a_new_file_of_mode_0600(self):
        out = self.t.path(b"report")
        for umask, mode in ((0o022, 0o600), (0o077, 0o600), (0o277, 0o400)):
            with self.subTest(umask=oct(umask)):
                r = run([b"--output", b"report", b"a.exe"], self.t.root,
                        preexec_fn=lambda u=umask: os.umask(u))
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(os.stat(out).st_mode & 0o777, mode)
                os.chmod(out, 0o600)
                os.remove(out)

    def test_an_existing_file_is_refused_unless_forced(self):
        out = self.t.path(b"report")
        with open(out, "wb") as f:
            f.write(b"kept")
        os.chmod(out, 0o644)
        r = run([b"--output", b"report", b"a.exe"], self.t.root)
        self.assertEqual((r.stdout, r.returncode), (b"", 20))
        self.assertEqual(r.stderr, b"zankuchk: --output: cannot create 'report': File exists "
                                   b"(--force replaces it)\n")
        with open(out, "rb") as f:
            self.assertEqual(f.read(), b"kept")
        r = run([b"--quiet", b"--force", b"--output", b"report", b"a.exe"], self.t.root)
        self.assertEqual((r.stdout, r.stderr, r.returncode), (b"", b"", 0))
        with open(out, "rb") as f:
            self.assertEqual(f.read(), b'"a.exe"  Infected\n')
        self.assertEqual(os.stat(out).st_mode & 0o777, 0o600)
        # A link is never followed, nor replaced; neither is anything but a regular file.
        target = self.t.path(b"target")
        with open(target, "wb") as f:
            f.write(b"kept")
        os.symlink(b"target", self.t.path(b"link"))
        os.mkfifo(self.t.path(b"fifo"))
        for name in (b"link", b"fifo", b"d"):
            with self.subTest(name=name):
                r = run([b"--force", b"--output", name, b"a.exe"], self.t.root)
                self.assertEqual((r.stdout, r.returncode), (b"", 20))
                self.assertIn(b"--force never replaces", r.stderr)
        with open(target, "rb") as f:
            self.assertEqual(f.read(), b"kept")
        self.assertTrue(os.path.islink(self.t.path(b"link")))
        r = run([b"--force", b"a.exe"], self.t.root)
        self.assertEqual((r.stderr, r.returncode), (b"zankuchk: --force: needs --output\n", 20))

    def test_help_usage_and_errors_of_use_stay_on_their_streams(self):
        out = self.t.path(b"report")
        for args, status in (([b"--help"], 0), ([b"--version"], 0), ([], 20),
                             ([b"--frob", b"a.exe"], 20)):
            with self.subTest(args=args):
                r = run([b"--output", b"report"] + args, self.t.root)
                self.assertEqual(r.returncode, status)
                self.assertEqual(r.stdout == b"", status == 20 and bool(args), r.stdout)
                self.assertFalse(os.path.exists(out), "made for a run that scans nothing")
        # Diagnostics go to standard error still.
        r = run([b"--output", b"report", b"nothing"], self.t.root)
        self.assertIn(b"nothing", r.stderr)
        self.assertEqual(r.stdout, b"")

    def test_the_output_file_in_the_tree_is_not_examined(self):
        # -IgnoreSig examines every file: the report is not one of them, however it grows.
        for jobs in (b"1", b"4"):
            with self.subTest(jobs=jobs):
                r = run([b"--format", b"json", b"-IgnoreSig", b"--jobs", jobs, b"--output",
                         b"d/report", b"."], self.t.root)
                self.assertEqual(r.returncode, 0, r.stderr)
                with open(self.t.path(b"d/report"), "rb") as f:
                    objs = self.objects(f.read())
                self.assertEqual(objs[-1]["files"], 2)
                self.assertNotIn("./d/report", [o.get("path") for o in objs])
                os.remove(self.t.path(b"d/report"))

    def test_a_write_failure_of_the_output_is_one_of_standard_output(self):
        first = BANNER + b'"a.exe"  Infected\n'

        def limit():  # the second report no longer fits the file
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
            resource.setrlimit(resource.RLIMIT_FSIZE, (len(first), len(first)))

        r = run([b"--output", b"report", b"a.exe", b"d"], self.t.root, preexec_fn=limit)
        with open(self.t.path(b"report"), "rb") as f:
            self.assertEqual(f.read(), first)
        self.assertEqual((r.stderr, r.returncode),
                         (b"zankuchk: cannot write the report: File too large\n", 2))

if __name__ == "__main__":
    ZANKUCHK, WRITE_FIXTURE = sys.argv[1], sys.argv[2]
    # Every JSON output of the runs below is held against the schema.
    json_schema_check.install(ZANKUCHK)
    # A run in which no test ran, or every one was skipped, is no pass.
    result = unittest.main(argv=sys.argv[:1], verbosity=2, exit=False).result
    sys.exit(0 if result.wasSuccessful() and result.testsRun > len(result.skipped) else 1)
