#!/usr/bin/env python3
"""The habits a new user brings from other tools, each as a table of command lines: what the
scan prints on standard output and standard error and the status it ends with. Where a case
says that standard output does not change, and ZANKU_BEFORE names a build from before these
changes, that build is run on the same case and its standard output must be the same.

    new_user_test.py ZANKUCHK WRITE_FIXTURE
"""
import gzip
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

ZANKUCHK = ""
WRITE_FIXTURE = ""
BEFORE = os.environ.get("ZANKU_BEFORE", "")

BANNER = (b"WIN32:ZANKU Virus Detection Program\n"
          b"Copyright (c) 2026 The zankuchk authors\n"
          b"Reads files only; never changes them.\n"
          b"\n")
SAME = object()  # the expected standard output is the build's from before, as given


def run(binary, args, cwd, stdin=b""):
    return subprocess.run([binary] + args, cwd=cwd, env={"LC_ALL": "C"}, input=stdin,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)


def has_archives():
    r = subprocess.run([ZANKUCHK, "--archives", "--help"], stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
    return r.returncode == 0


class Table(unittest.TestCase):
    """A temporary tree with fixture images; check() runs one row of a table in it."""

    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="zanku-new-user-").encode()
        self.addCleanup(shutil.rmtree, self.root, True)

    def path(self, rel):
        return os.path.join(self.root, rel)

    def image(self, rel, kind):
        p = self.path(rel)
        os.makedirs(os.path.dirname(p), exist_ok=True)
        subprocess.run([WRITE_FIXTURE, kind, p], check=True)

    def write(self, rel, data):
        p = self.path(rel)
        os.makedirs(os.path.dirname(p), exist_ok=True)
        with open(p, "wb") as f:
            f.write(data)

    def check(self, args, stdout, status, stderr=b"", stdin=b"", unchanged=True):
        """One row: `stdout` bytes, or a list of lines compared as a set (the file system's
        order), or SAME; `unchanged` compares standard output (and, when True, the status too)
        with the build from before."""
        with self.subTest(args=args):
            r = run(ZANKUCHK, args, self.root, stdin)
            if BEFORE and unchanged:
                b = run(BEFORE, args, self.root, stdin)
                self.assertEqual(r.stdout, b.stdout, "standard output differs from before")
                if unchanged is True:
                    self.assertEqual(r.returncode, b.returncode, "status differs from before")
            if isinstance(stdout, list):
                self.assertEqual(sorted(r.stdout.splitlines()), sorted(stdout))
            elif stdout is not SAME:
                self.assertEqual(r.stdout, stdout)
            self.assertEqual(r.stderr, stderr)
            self.assertEqual(r.returncode, status)


USAGE = (b"ZANKUCHK [-IgnoreSig] [-Hide Flags] File(s) [PrmptOnErr]\nHide Options:\n"
         b"C  Cannot Open\nR  Read Error\nU  Unrecognized Format\nV  Viral Code not Identified\n")


class LongOptionsAnywhereTest(Table):
    """`zankuchk DIR --status --format json`: options, wherever they stand."""

    def test_long_options_after_specifications(self):
        self.image(b"d/a.exe", "infected")
        self.image(b"--status", "unknown")  # a file named like an option
        self.image(b"-IgnoreSig", "disinfected")
        a = b'"d/a.exe"  Infected\n'
        json_a = b'{"type":"report","path":"d/a.exe","verdict":"infected"}\n'
        rows = [
            # args, stdout (None: JSON lines but the summary), status, stderr, unchanged
            ([b"d", b"--status", b"--format", b"json"], json_a, 1, b"", False),
            ([b"d", b"--quiet"], a, 0, b"", False),
            ([b"--quiet", b"d", b"--format=json"], json_a, 0, b"", False),
            ([b"d", b"--frob"], b"", 20, b"zankuchk: --frob: unknown option\n", False),
            ([b"d", b"--format"], b"", 20, b"zankuchk: --format: needs a value (json|text)\n",
             False),
            # "--" still ends them, ./ still names such a file, -Word keeps its rules.
            ([b"d", b"--", b"--status"],
             BANNER + a + b'Cannot Fix "--status"  Viral Code Not Identified\n', 0, b"", True),
            ([b"d", b"./--status"],
             BANNER + a + b'Cannot Fix "./--status"  Viral Code Not Identified\n', 0, b"", True),
            ([b"-Hide", b"--status", b"d"], BANNER + a, 0, b"", True),
            ([b"d", b"-IgnoreSig"], BANNER + a + b'"-IgnoreSig"  Already Disinfected\n', 0, b"",
             True),
            ([b"--status"], USAGE, 20, b"", True),
            ([b"--quiet", b"--status"], USAGE, 20, b"", True),
            ([b"--version"], SAME, 0, b"", True),
        ]
        for args, out, status, err, unchanged in rows:
            if out is SAME or not out.startswith(b"{"):
                self.check(args, out, status, err, unchanged=unchanged)
                continue
            # JSON: the report lines as given, then the summary.
            r = run(ZANKUCHK, args, self.root)
            lines = r.stdout.splitlines(keepends=True)
            self.assertEqual(b"".join(lines[:-1]), out, args)
            self.assertTrue(lines[-1].startswith(b'{"type":"summary"'), args)
            self.assertEqual((r.stderr, r.returncode), (err, status), args)


class CrlfListTest(Table):
    """A --files-from list written on Windows."""

    def test_names_ending_in_a_carriage_return(self):
        self.image(b"a.exe", "infected")
        self.image(b"dir/b.exe", "unknown")
        self.image(b"real\r", "infected")  # a name that does end in one is still found
        rows = [
            (b"a.exe\r\ndir\r\n", BANNER + b'"a.exe"  Infected\n'
             b'Cannot Fix "dir/b.exe"  Viral Code Not Identified\n', 0),
            (b"a.exe\r\n", BANNER + b'"a.exe"  Infected\n', 0),
            (b"real\r\n", BANNER + b'"real?"  Infected\n', 0),
            (b"a.exe\r\0dir\r\0", BANNER + b'"a.exe"  Infected\n'
             b'Cannot Fix "dir/b.exe"  Viral Code Not Identified\n', 0),
        ]
        for names, out, status in rows:
            null = [b"--null"] if b"\0" in names else []
            self.write(b"list", names)
            self.check(null + [b"--files-from", b"list"], out, status, unchanged=False)
        # With --status the names are found: not the 2 of a name that names nothing.
        self.write(b"list", b"a.exe\r\n")
        self.check([b"--status", b"--files-from", b"list"], BANNER + b'"a.exe"  Infected\n', 1,
                   unchanged=False)


class EmptyCompressedTest(Table):
    """An empty file compressed: an archive whose one member is empty, nothing to print."""

    def setUp(self):
        if not has_archives():
            self.skipTest("a build without --archives")
        super().setUp()

    def packed(self):
        """Each compressor's empty stream as its own tool writes it, where installed."""
        files = {b"e.gz": gzip.compress(b""), b"named.gz": None}
        import bz2
        import lzma
        files[b"e.bz2"] = bz2.compress(b"")
        files[b"e.xz"] = lzma.compress(b"")
        if shutil.which("zstd"):
            files[b"e.zst"] = subprocess.run(["zstd", "-q", "-c"], input=b"",
                                             stdout=subprocess.PIPE, check=True).stdout
        self.write(b"named", b"")
        subprocess.run(["gzip", "-k", self.path(b"named")], check=True)
        del files[b"named.gz"]
        os.remove(self.path(b"named"))
        for name, data in files.items():
            self.write(name, data)
        return sorted(files) + [b"named.gz"]

    def test_empty_members_print_nothing(self):
        names = self.packed()
        for name in names:
            for flags in ([], [b"-IgnoreSig"]):
                self.check(flags + [b"--archives", b"--status", b"--quiet", name], b"", 0,
                           unchanged=False)
        # A truncated stream is still a damaged archive.
        self.write(b"cut.gz", gzip.compress(b"x" * 100)[:15])
        self.check([b"--archives", b"--status", b"--quiet", b"cut.gz"],
                   b'"cut.gz"  Damaged Archive\n', 2, unchanged=False)
        # Without --archives nothing changes.
        self.check([b"--status", b"."], BANNER, 0)


if __name__ == "__main__":
    ZANKUCHK, WRITE_FIXTURE = sys.argv[1], sys.argv[2]
    unittest.main(argv=sys.argv[:1], verbosity=2)
