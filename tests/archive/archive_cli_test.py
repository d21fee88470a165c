#!/usr/bin/env python3
"""zankuchk --archives end to end: the fixture builder's images packed by the ordinary tools
(pack.py), each member's verdict held against the verdict of the same bytes as a loose file,
and a table of hostile archives with their outcomes.

    archive_cli_test.py ZANKUCHK WRITE_FIXTURE PACK_PY
"""
import hashlib
import io
import json
import os
import shutil
import struct
import subprocess
import sys
import tarfile
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import json_schema_check  # noqa: E402

ZANKUCHK = WRITE_FIXTURE = PACK = ""
SKIP = 77
KINDS = ["infected", "disinfected", "unknown", "unrecognized", "short", "unmarked"]
CONTAINERS = ["zip", "zip-stored", "tar", "tar.gz", "tar.bz2", "tar.xz", "7z", "cab", "iso"]
SINGLES = ["gz", "bz2", "xz", "zst"]


def run(args, cwd):
    return subprocess.run([ZANKUCHK, "--quiet"] + args, cwd=cwd, env={"LC_ALL": "C"},
                          stdin=subprocess.DEVNULL, capture_output=True)


def json_reports(out):
    """The report objects of a --format json run, by path."""
    objs = [json.loads(line) for line in out.splitlines()]
    return [o for o in objs if o["type"] == "report"]


class Tree:
    def __init__(self):
        self.root = tempfile.mkdtemp(prefix="zanku-arc-")
        for kind in KINDS:
            subprocess.run([WRITE_FIXTURE, kind, self.path(kind + ".exe")], check=True)

    def path(self, rel):
        return os.path.join(self.root, rel)

    def pack(self, fmt, out, members, *options):
        """members: (name, source) pairs; False when the format's tool is not installed."""
        args = [sys.executable, PACK, fmt, self.path(out)] + list(options)
        args += [os.fsencode(n) + b"=" + os.fsencode(s) for n, s in members]
        r = subprocess.run(args)
        if r.returncode == SKIP:
            return False
        r.check_returncode()
        return True


class ArchiveTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.t = Tree()
        cls.loose = {}  # option set -> {kind: verdict or None}
        for opts in ([], ["-IgnoreSig"]):
            r = run(["--format", "json"] + opts + [k + ".exe" for k in KINDS], cls.t.root)
            got = {o["path"][:-4]: o["verdict"] for o in json_reports(r.stdout)}
            cls.loose[tuple(opts)] = {k: got.get(k) for k in KINDS}
        # The oracle has the verdicts this test relies on.
        assert cls.loose[()]["infected"] == "infected", cls.loose
        assert cls.loose[()]["unmarked"] is None, cls.loose

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.t.root, ignore_errors=True)

    def scan(self, args, *specs):
        r = run(["--archives"] + args + list(specs), self.t.root)
        self.assertEqual(r.stderr, b"")
        return r

    def member_verdicts(self, args, spec):
        r = self.scan(["--format", "json"] + args, spec)
        return {o["member"]: o["verdict"] for o in json_reports(r.stdout) if "member" in o}

    def test_each_image_in_each_container_as_on_disk(self):
        members = [(k + ".exe", self.t.path(k + ".exe")) for k in KINDS]
        for fmt in CONTAINERS:
            out = "all." + fmt
            if not self.t.pack(fmt, out, members):
                continue
            for opts, want in self.loose.items():
                with self.subTest(fmt=fmt, opts=opts):
                    expect = {k + ".exe": v for k, v in want.items() if v is not None}
                    self.assertEqual(self.member_verdicts(list(opts), out), expect)

    def test_compressed_single_file_as_on_disk(self):
        for fmt in SINGLES:
            for kind in KINDS:
                out = kind + "." + fmt
                if not self.t.pack(fmt, out, [(kind + ".exe", self.t.path(kind + ".exe"))]):
                    break
                for opts, want in self.loose.items():
                    with self.subTest(fmt=fmt, kind=kind, opts=opts):
                        got = set(self.member_verdicts(list(opts), out).values())
                        self.assertEqual(got, {want[kind]} - {None})

    def test_text_lines_follow_the_archive_line(self):
        self.t.pack("tar", "lines.tar", [("a/infected.exe", self.t.path("infected.exe")),
                                         ("unknown.exe", self.t.path("unknown.exe"))])
        r = self.scan([], "lines.tar")
        self.assertEqual(r.stdout, b'"lines.tar//a/infected.exe"  Infected\n'
                         b'Cannot Fix "lines.tar//unknown.exe"  Viral Code Not Identified\n')
        self.assertEqual(r.returncode, 0)
        # Default output is unchanged: no archive is opened without the option.
        self.assertEqual(run(["lines.tar"], self.t.root).stdout, b"")

    def test_nested_two_deep(self):
        self.t.pack("zip", "inner.zip", [("x.exe", self.t.path("infected.exe"))])
        self.t.pack("tar.gz", "middle.tgz", [("inner.zip", self.t.path("inner.zip"))])
        self.t.pack("zip", "outer.zip", [("middle.tgz", self.t.path("middle.tgz"))])
        r = self.scan(["--status"], "outer.zip")
        self.assertEqual(r.stdout, b'"outer.zip//middle.tgz//inner.zip//x.exe"  Infected\n')
        self.assertEqual(r.returncode, 1)
        obj = json_reports(self.scan(["--format", "json"], "outer.zip").stdout)[0]
        self.assertEqual(obj["archive"], ["outer.zip", "middle.tgz", "inner.zip"])
        self.assertEqual(obj["member"], "x.exe")
        # One level less than the nesting: the innermost archive is not opened.
        r = self.scan(["--max-depth", "2", "--status"], "outer.zip")
        self.assertEqual(r.stdout, b'"outer.zip//middle.tgz//inner.zip"  Archive Nested Too Deep\n')
        self.assertEqual(r.returncode, 2)

    def test_member_names_control_bytes_and_not_utf8(self):
        inf = self.t.path("infected.exe")
        self.t.pack("tar", "names.tar", [("ctl\x01\x1b[2J.exe", inf),
                                         (os.fsdecode(b"\xff\xfe.exe"), inf)])
        r = self.scan([], "names.tar")
        self.assertEqual(r.stdout, b'"names.tar//ctl??[2J.exe"  Infected\n'
                         b'"names.tar//\xff\xfe.exe"  Infected\n')
        a, b = json_reports(self.scan(["--format", "json"], "names.tar").stdout)
        self.assertEqual(a["member"], "ctl\x01\x1b[2J.exe")
        self.assertEqual(a["path"], "names.tar//ctl\x01\x1b[2J.exe")
        self.assertEqual(b["member_bytes"], "//4uZXhl")  # base64 of ff fe ".exe"
        self.assertNotIn("member", b)
        self.assertEqual(b["archive"], ["names.tar"])
        # An archive path that is not UTF-8: the whole chain in base64.
        os.rename(self.t.path("names.tar"), self.t.path(os.fsdecode(b"n\xff.tar")))
        objs = json_reports(self.scan(["--format", "json"], os.fsdecode(b"n\xff.tar")).stdout)
        self.assertEqual(objs[0]["archive_bytes"], ["bv8udGFy"])
        self.assertIn("path_bytes", objs[0])

    def test_summary_counts_members(self):
        self.t.pack("zip", "sum.zip", [("i.exe", self.t.path("infected.exe")),
                                       ("m.exe", self.t.path("unmarked.exe"))])
        r = self.scan(["--format", "json"], "sum.zip")
        summary = json.loads(r.stdout.splitlines()[-1])
        self.assertEqual((summary["files"], summary["members"], summary["infected"]), (1, 1, 1))
        # Without --archives the summary object keeps its keys.
        plain = json.loads(run(["--format", "json", "sum.zip"], self.t.root).stdout.splitlines()[-1])
        self.assertNotIn("members", plain)


    def test_not_opened_without_archives_is_named(self):
        # Every kind --archives opens, packed by its own tool, beside the loose images: without
        # the option each archive is counted and named, and nothing else.
        d = "unopened"
        os.makedirs(self.t.path(d), exist_ok=True)
        members = [("infected.exe", self.t.path("infected.exe"))]
        for fmt in CONTAINERS + SINGLES:
            self.t.pack(fmt, os.path.join(d, "p." + fmt), members)
        for kind in KINDS:
            shutil.copy(self.t.path(kind + ".exe"), self.t.path(os.path.join(d, kind + ".exe")))
        # What --archives opens: each archive gives its member's line.
        opened = {o["path"].split("//")[0] for o in json_reports(self.scan(["--format", "json"], d).stdout)
                  if "member" in o}
        self.assertIn("unopened/p.iso", opened)
        n = len(opened)
        line = ("zankuchk: %d archives were checked as plain files; --archives looks inside\n"
                % n).encode()
        for jobs in ("1", "8"):
            with self.subTest(jobs=jobs):
                r = run(["--jobs", jobs, "--summary", d], self.t.root)
                self.assertEqual(r.stderr, line)
                self.assertIn(b"\nArchives not opened: %d\n" % n, r.stdout)
                r = run(["--jobs", jobs, "--format", "json", d], self.t.root)
                self.assertEqual(json.loads(r.stdout.splitlines()[-1])["archives_not_opened"], n)
                r = self.scan(["--jobs", jobs, "--summary"], d)
                self.assertNotIn(b"not opened", r.stdout)

    def sfx(self, out, program, fmt, adjust=False):
        """`program` (a fixture image) with an archive of every kind's image appended, as a
        self-extracting program is made; False when a tool is missing."""
        members = [(k + ".exe", self.t.path(k + ".exe")) for k in KINDS]
        if not self.t.pack(fmt, out + ".payload", members):
            return False
        with open(self.t.path(out), "wb") as f:
            for part in (self.t.path(program + ".exe"), self.t.path(out + ".payload")):
                with open(part, "rb") as src:
                    f.write(src.read())
        if adjust:
            if not shutil.which("zip"):
                return False
            # zip -A: the offsets made to count from the program's start.
            subprocess.run(["zip", "-q", "-A", self.t.path(out)], check=True)
        return True

    def test_self_extracting_programs_have_their_members_read(self):
        cases = [("zip-a.exe", "unmarked", "zip", True), ("zip-cat.exe", "unmarked", "zip", False),
                 ("7z.exe", "unmarked", "7z", False), ("inf-zip.exe", "infected", "zip", True),
                 ("inf-7z.exe", "infected", "7z", False)]
        made = [c for c in cases if self.sfx(*c)]
        self.assertTrue(made)
        for out, program, _, _ in made:
            for opts, want in self.loose.items():
                for jobs in ("1", "8"):
                    with self.subTest(sfx=out, opts=opts, jobs=jobs):
                        r = self.scan(["--format", "json", "--jobs", jobs] + list(opts), out)
                        objs = json_reports(r.stdout)
                        expect = {k + ".exe": v for k, v in want.items() if v is not None}
                        self.assertEqual({o["member"]: o["verdict"] for o in objs
                                          if "member" in o}, expect)
                        # The program's own line first, as the loose program's.
                        own = [o["verdict"] for o in objs if "member" not in o]
                        self.assertEqual(own, [want[program]] if want[program] else [])
                        if own:
                            self.assertNotIn("member", objs[0])
        # Without --archives the program is named among the archives not opened.
        r = run(["--jobs", "1"] + [c[0] for c in made], self.t.root)
        self.assertEqual(r.stderr, b"zankuchk: %d archives were checked as plain files; "
                         b"--archives looks inside\n" % len(made))

    def test_a_tail_that_only_looks_like_a_zip_is_no_archive(self):
        with open(self.t.path("unmarked.exe"), "rb") as f:
            program = f.read()
        self.t.pack("zip", "real.zip", [("infected.exe", self.t.path("infected.exe"))])
        with open(self.t.path("real.zip"), "rb") as f:
            z = f.read()
        end = z.rindex(b"PK\x05\x06")
        cd_size, cd_offset = struct.unpack_from("<II", z, end + 12)
        tails = {
            # An end record whose directory is not there.
            "no-directory.exe": b"\0" * 300 + z[end:],
            # A directory whose sizes do not lead to it.
            "sizes-wrong.exe": z[:end] + z[end:end + 12] + struct.pack("<I", cd_size + 7) +
            z[end + 16:],
            # The zip's end record, with a comment that goes past the end of the file.
            "comment-long.exe": z[:end + 20] + struct.pack("<H", 40) + b"x" * 10,
            # The signature in a program's last bytes, nothing behind it.
            "signature-only.exe": b"PK\x05\x06" + b"\0" * 18,
        }
        for name, tail in tails.items():
            with open(self.t.path(name), "wb") as f:
                f.write(program + tail)
            for jobs in ("1", "8"):
                with self.subTest(name=name, jobs=jobs):
                    r = run(["--archives", "--status", "--jobs", jobs, name], self.t.root)
                    self.assertEqual((r.stdout, r.stderr, r.returncode), (b"", b"", 0))
                    r = run(["--jobs", jobs, name], self.t.root)
                    self.assertEqual(r.stderr, b"")


class HostileTest(unittest.TestCase):
    """Each hostile archive with its lines and --status; every run ends promptly, with the
    next file's line after it."""

    @classmethod
    def setUpClass(cls):
        cls.t = Tree()

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.t.root, ignore_errors=True)

    def outcome(self, spec, args=()):
        # A loose file after the archive shows that the scan went on; its verdict leaves the
        # status to the archive.
        r = subprocess.run([ZANKUCHK, "--quiet", "--status", "--archives"] + list(args) +
                           [spec, "unknown.exe"], cwd=self.t.root, env={"LC_ALL": "C"},
                           capture_output=True, timeout=120)
        self.assertEqual(r.stderr, b"")
        lines = r.stdout.decode("utf-8", "replace").splitlines()
        if "CRUV" not in args:
            self.assertEqual(lines[-1], 'Cannot Fix "unknown.exe"  Viral Code Not Identified')
            lines.pop()
        return lines, r.returncode

    def truncated(self, src, out, n):
        with open(self.t.path(src), "rb") as f:
            data = f.read()
        with open(self.t.path(out), "wb") as f:
            f.write(data[:n])
        return len(data)

    def flipped(self, src, out, at):
        with open(self.t.path(src), "rb") as f:
            data = bytearray(f.read())
        for i in range(at, min(at + 16, len(data))):
            data[i] ^= 0xA5
        with open(self.t.path(out), "wb") as f:
            f.write(data)

    def test_hostile_table(self):
        t, inf = self.t, self.t.path("infected.exe")
        # A zip bomb: 2 GiB of zeros behind an infected image's head, in a few MB.
        t.pack("zip", "bomb.zip", [("big.exe", "zeros:%d:%s" % (2 << 30, inf))])
        t.pack("tar.gz", "bomb.tgz", [("z%d.bin" % i, "zeros:%d:%s" % (300 << 20,
                                       t.path("unmarked.exe"))) for i in range(5)])
        t.pack("zip-stored", "liar.zip", [("x.exe", inf)], "--lie=4096")
        t.pack("zip-stored", "short-liar.zip", [("x.exe", inf)], "--lie=-100")
        t.pack("zip", "pad.zip", [("big.exe", "zeros:%d:%s" % (2 << 20, inf))])
        t.pack("zip", "ok.zip", [("a.exe", t.path("unknown.exe")), ("b.exe", inf)])
        t.pack("tar.gz", "ok.tgz", [("a.exe", t.path("unknown.exe")), ("b.exe", inf)])
        with open(t.path("tiny"), "wb") as f:
            f.write(b"tiny")
        t.pack("tar", "many.tar", [("f", t.path("tiny"))], "--repeat=100000")
        t.pack("tar", "many1.tar", [("f", t.path("tiny"))], "--repeat=100001")
        t.pack("tar", "few.tar", [("f", t.path("short.exe"))], "--repeat=4")
        encrypted = [f for f in ("zip-encrypted", "7z-encrypted", "7z-headers-encrypted")
                     if t.pack(f, f, [("x.exe", inf)])]

        cases = [
            # (name, spec, options, lines (or a test of them), status)
            ("bomb, member limit", "bomb.zip", [],
             ['"bomb.zip//big.exe"  Too Large to Examine'], 2),
            ("bomb, hidden under -Hide CRUV", "bomb.zip", ["-Hide", "CRUV"],
             ['"bomb.zip//big.exe"  Too Large to Examine'], 2),
            ("bomb of unmarked members, archive limit", "bomb.tgz",
             ["--max-archive-bytes", "512M"], ['"bomb.tgz"  Archive Limits Reached'], 2),
            ("stated size too large", "liar.zip", [], lambda ls: all(
                "liar.zip" in l for l in ls) and ls != [], 2),
            ("stated size too small", "short-liar.zip", [], lambda ls: ls != [], None),
            ("marked member padded past the limit", "pad.zip",
             ["--max-member-size", "1M", "-Hide", "CRUV"],
             ['"pad.zip//big.exe"  Too Large to Examine'], 2),
            ("marked member at the limit is examined", "pad.zip",
             ["--max-member-size", "3M"], ['"pad.zip//big.exe"  Infected'], 1),
            ("100000 tiny members", "many.tar", [], [], 0),
            ("100001 tiny members", "many1.tar", [], ['"many1.tar"  Archive Limits Reached'], 2),
            ("100001 tiny members, -Hide R", "many1.tar", ["-Hide", "R"], [], 2),
            ("members limit", "few.tar", ["--max-members", "3"],
             ['Read Error on "few.tar//f.0"', 'Read Error on "few.tar//f.1"',
              'Read Error on "few.tar//f.2"', '"few.tar"  Archive Limits Reached'], 2),
        ]
        for f in encrypted:
            cases.append(("encrypted " + f, f, [], lambda ls, f=f: ls != [] and all(
                l.endswith("Encrypted") or l.endswith("Damaged Archive") for l in ls), 2))
            cases.append(("encrypted, -Hide R " + f, f, ["-Hide", "R"], [], 2))
        for src in ("ok.zip", "ok.tgz"):
            with open(t.path(src), "rb") as fh:
                size = len(fh.read())
            for n in sorted({1, 10, 64, 100, size // 3, size // 2, size - 30, size - 1}):
                out = "%s.cut%d" % (src, n)
                self.truncated(src, out, n)
                cases.append(("%s cut at %d" % (src, n), out, [], None, None))
            for at in (0, 4, 30, size // 2, size - 22):
                out = "%s.flip%d" % (src, at)
                self.flipped(src, out, at)
                cases.append(("%s flipped at %d" % (src, at), out, [], None, None))

        for name, spec, args, want, status in cases:
            with self.subTest(case=name):
                lines, rc = self.outcome(spec, args)
                if callable(want):
                    self.assertTrue(want(lines), lines)
                elif want is not None:
                    self.assertEqual(lines, want)
                else:
                    # Damaged input: only member verdicts and documented archive lines.
                    for l in lines:
                        self.assertRegex(l, r'(Infected|Identified|Format|Damaged Archive|'
                                         r'Stated Size False|Encrypted|Read Error on .*)$')
                if status is not None:
                    self.assertEqual(rc, status, lines)
                else:
                    # 0 where the damage took the magic with it: no archive, no line.
                    self.assertIn(rc, (0, 1, 2) if not lines else (1, 2))

    def test_limit_options_are_errors_of_use(self):
        for args, err in [
            (["--max-depth", "0"], b"zankuchk: --max-depth: must be at least 1\n"),
            (["--max-depth", "x"], b"zankuchk: --max-depth: 'x' is not a count\n"),
            (["--max-member-size", "5T"], b"zankuchk: --max-member-size: '5T' is not a size"
             b" (bytes, or K, M or G after them)\n"),
            (["--max-member-size", "4G"],
             b"zankuchk: --max-member-size: must be at most 4294967295\n"),
            (["--max-members", "99999999999999999999"],
             b"zankuchk: --max-members: '99999999999999999999' is too large\n"),
        ]:
            with self.subTest(args=args):
                r = subprocess.run([ZANKUCHK, "--archives"] + args + ["x"], capture_output=True)
                self.assertEqual((r.returncode, r.stdout, r.stderr), (20, b"", err))
        r = subprocess.run([ZANKUCHK, "--max-depth", "2", "x"], capture_output=True)
        self.assertEqual((r.returncode, r.stderr), (20, b"zankuchk: --max-depth: needs --archives\n"))
        for args in (["--max-member-size", "1K"], ["--max-archive-bytes=2M"], ["--max-members", "5"]):
            r = subprocess.run([ZANKUCHK, "--archives", "--quiet"] + args + ["nothing-here"],
                               capture_output=True)
            self.assertEqual(r.returncode, 0, args)


def peak_rss_kb(args, cwd):
    """Runs args in a child of a fresh interpreter; (output, status, the child's peak RSS)."""
    wrapper = ("import resource, subprocess, sys\n"
               "r = subprocess.run(sys.argv[1:], capture_output=True)\n"
               "sys.stdout.buffer.write(b'%d %d\\n' % (r.returncode, "
               "resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss) + r.stdout)\n")
    r = subprocess.run([sys.executable, "-c", wrapper] + args, cwd=cwd, capture_output=True,
                       env={"LC_ALL": "C"}, timeout=120, check=True)
    head, _, out = r.stdout.partition(b"\n")
    rc, rss = head.split()
    return out, int(rc), int(rss)


def zip_of_directory(path, entries, stated):
    """One stored empty member, then a central directory of `entries` one-letter entries that
    all name it, and an end record that states `stated` entries."""
    local = struct.pack("<4s5H3L2H", b"PK\x03\x04", 10, 0, 0, 0, 0, 0, 0, 0, 1, 0) + b"a"
    entry = struct.pack("<4s6H3L5H2L", b"PK\x01\x02", 20, 10, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0,
                        0, 0, 0, 0) + b"a"
    directory = entry * entries
    end = struct.pack("<4s4H2LH", b"PK\x05\x06", 0, 0, stated, stated, len(directory),
                      len(local), 0)
    with open(path, "wb") as f:
        f.write(local + directory + end)


class LimitsTest(unittest.TestCase):
    """Each limit at the edges of its range, and what a hostile archive states or holds beyond
    its members' data."""

    @classmethod
    def setUpClass(cls):
        cls.t = Tree()

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.t.root, ignore_errors=True)

    def run_scan(self, args, spec):
        r = subprocess.run([ZANKUCHK, "--quiet", "--status", "--archives"] + args + [spec],
                           cwd=self.t.root, env={"LC_ALL": "C"}, capture_output=True,
                           timeout=120)
        return r.stdout.decode("utf-8", "replace").splitlines(), r.returncode, r.stderr

    def test_every_limit_at_its_edges_finds_or_says_why(self):
        inf = self.t.path("infected.exe")
        archives = [a for a in (("zip", "edge.zip"), ("tar", "edge.tar"), ("tar.gz", "edge.tgz"),
                                ("gz", "edge.gz")) if self.t.pack(a[0], a[1], [("i.exe", inf)])]
        # (option, its maximum, the line that stands for the infected member when it is not read)
        limits = [("--max-member-size", 2**32 - 1, "Too Large to Examine"),
                  ("--max-archive-bytes", 2**64 - 1, "Archive Limits Reached"),
                  ("--max-depth", 32, "Archive Nested Too Deep"),
                  ("--max-members", 2**64 - 1, "Archive Limits Reached")]
        for option, maximum, limit_line in limits:
            for value in sorted({0, 1, maximum, maximum + 1, 2**64 - 1, 2**64}):
                for _, spec in archives:
                    with self.subTest(option=option, value=value, spec=spec):
                        lines, rc, err = self.run_scan([option, str(value)], spec)
                        if not 1 <= value <= maximum:
                            self.assertEqual((rc, lines), (20, []))
                            self.assertTrue(err.startswith(b"zankuchk: " + option.encode()))
                            continue
                        self.assertEqual(err, b"")
                        found = [l for l in lines if "//" in l and l.endswith("  Infected")]
                        if found:
                            self.assertEqual(rc, 1, lines)
                        else:
                            self.assertEqual(rc, 2, lines)
                            self.assertTrue(any(l.endswith(limit_line) for l in lines), lines)
                        # Never silence, and the widest value of each limit reads everything.
                        self.assertNotEqual(lines, [])
                        if value == maximum:
                            self.assertTrue(found, lines)

    def test_long_names_count_as_decompressed_bytes(self):
        # Members of 0 bytes behind GNU long names of 256 KiB: 2 MiB out of the decompressor
        # from a file of a few KB, none of it member data.
        path = self.t.path("names.tgz")
        with tarfile.open(path, "w:gz", format=tarfile.GNU_FORMAT) as tar:
            for i in range(8):
                info = tarfile.TarInfo(("%d" % i) * (256 << 10))
                tar.addfile(info)
        self.assertLess(os.path.getsize(path), 64 << 10)
        lines, rc, err = self.run_scan(["--max-archive-bytes", "1M"], "names.tgz")
        self.assertEqual((lines, rc, err), (['"names.tgz"  Archive Limits Reached'], 2, b""))
        # Within the default limit the archive reads as before: nothing to report.
        self.assertEqual(self.run_scan([], "names.tgz"), ([], 0, b""))

    def test_zip_directory_counted_before_it_is_read(self):
        small = self.t.path("small.zip")
        zip_of_directory(small, 3, 3)
        _, rc, floor = peak_rss_kb([ZANKUCHK, "--archives", "--status", small], self.t.root)
        self.assertEqual(rc, 0)
        # 400,000 entries in 19 MB, stated truly (as far as 16 bits go) or as 3.
        for stated in (0xFFFF, 3):
            with self.subTest(stated=stated):
                big = self.t.path("directory%d.zip" % stated)
                zip_of_directory(big, 400000, stated)
                out, rc, rss = peak_rss_kb([ZANKUCHK, "--archives", "--status", "--quiet",
                                            "--max-members", "1000", big], self.t.root)
                self.assertEqual((out, rc),
                                 (b'"%s"  Archive Limits Reached\n' % big.encode(), 2))
                # libarchive would hold an entry structure for each of them: tens of MB.
                self.assertLess(rss - floor, 16 << 10)
        # The members limit itself: exactly as many entries as allowed are all read.
        lines, rc, _ = self.run_scan(["--max-members", "3"], "small.zip")
        self.assertEqual((lines, rc), ([], 0))
        lines, rc, _ = self.run_scan(["--max-members", "2"], "small.zip")
        self.assertEqual((lines, rc), (['"small.zip"  Archive Limits Reached'], 2))


class ParallelTest(unittest.TestCase):
    def test_one_archives_lines_are_bounded_with_workers(self):
        # 400 marked members behind GNU long names of 256 KiB: 100 MB of report lines from one
        # archive of a few hundred KB. With workers, the lines go out as the archive is read,
        # not all at once when it ends.
        t = Tree()
        try:
            path = t.path("names.tgz")
            with open(t.path("unrecognized.exe"), "rb") as f:
                marked = f.read()
            with tarfile.open(path, "w:gz", format=tarfile.GNU_FORMAT) as tar:
                for i in range(400):
                    info = tarfile.TarInfo(("%03d" % i) * (85 << 10) + ".exe")
                    info.size = len(marked)
                    tar.addfile(info, io.BytesIO(marked))
            outputs = {}
            for jobs in ("1", "2", "8"):
                out, rc, rss = peak_rss_kb([ZANKUCHK, "--archives", "--quiet", "--jobs", jobs,
                                            "names.tgz"], t.root)
                outputs[jobs] = (hashlib.sha256(out).hexdigest(), len(out), rc)
                if jobs == "1":
                    floor = rss
                else:
                    # Each pending file holds at most 64 KiB of lines and the last one added.
                    self.assertLess(rss - floor, 24 << 10, jobs)
            self.assertGreater(outputs["1"][1], 400 * (255 << 10))
            self.assertEqual(outputs["2"], outputs["1"])
            self.assertEqual(outputs["8"], outputs["1"])
        finally:
            shutil.rmtree(t.root, ignore_errors=True)


if __name__ == "__main__":
    ZANKUCHK, WRITE_FIXTURE, PACK = sys.argv[1:4]
    # Every JSON output of the runs below is held against the schema.
    json_schema_check.install(ZANKUCHK)
    # A run in which no test ran, or every one was skipped, is no pass.
    result = unittest.main(argv=sys.argv[:1], exit=False).result
    sys.exit(0 if result.wasSuccessful() and result.testsRun > len(result.skipped) else 1)
