#!/usr/bin/env python3
"""The habits a new user brings from other tools, each as a table of command lines: what the
scan prints on standard output and standard error and the status it ends with. Where a case
says that standard output does not change, and ZANKU_BEFORE names a build from before these
changes, that build is run on the same case and its standard output must be the same.

    new_user_test.py ZANKUCHK WRITE_FIXTURE
"""
import gzip
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import json_schema_check  # noqa: E402
import run_fields  # noqa: E402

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


def timeless(out):
    """JSON Lines but the seconds its summary took, the header and each file's facts."""
    return re.sub(rb'"seconds":[0-9.e+-]+', b'"seconds":0', run_fields.plain(out))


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
                self.assertEqual(timeless(r.stdout), timeless(b.stdout),
                                 "standard output differs from before")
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


class DiagnosticsTest(Table):
    """What would have passed in silence gets a line on standard error; the report stays."""

    def test_mistakes_are_told_on_standard_error(self):
        self.image(b"depth/a/p.exe", "infected")
        os.makedirs(self.path(b"empty"))
        self.write(b"list", b"depth/a/p.exe\nmissing.exe\n")
        found = b'"depth/a/p.exe"  Infected\n'
        no_such = b": No such file or directory\n"
        rows = [
            # args, stdout, status, stderr, unchanged
            ([b"/nonexistent"], BANNER, 0, b"zankuchk: /nonexistent" + no_such, True),
            ([b"--status", b"/nonexistent"], BANNER, 2, b"zankuchk: /nonexistent" + no_such, True),
            ([b"--quiet", b"nodir/*.exe"], b"", 0, b"zankuchk: nodir/*.exe" + no_such, True),
            ([b"--status", b"depth/a/p.exe/x"], BANNER, 2,
             b"zankuchk: depth/a/p.exe/x: Not a directory\n", True),
            ([b"--no-messages", b"/nonexistent", b"nodir/*.exe"], BANNER, 0, b"", False),
            ([b"depth/**/*.exe"], BANNER, 0,
             b"zankuchk: depth/**/*.exe: selected no file (a double star spans whole levels "
             b"here: write 'depth/***.exe')\n", True),
            ([b"depth/***.exe"], BANNER + found, 0, b"", True),
            ([b"**/*.exe"], BANNER, 0, b"zankuchk: **/*.exe: selected no file (a double star "
             b"spans whole levels here: write '***.exe')\n", True),
            ([b"empty", b"*.none"], BANNER, 0,
             b"zankuchk: empty: selected no file\nzankuchk: *.none: selected no file\n", True),
            ([b"--files-from", b"list"], BANNER + found, 0, b"zankuchk: missing.exe" + no_such,
             True),
            ([b"--status", b"--files-from", b"list"], BANNER + found, 1,
             b"zankuchk: missing.exe" + no_such, True),
            ([b"a\x01b\x1b*", b"depth"], BANNER + b"Bad Format\n" + found, 20,
             b"zankuchk: a?b?*: Bad Format: it holds a control byte\n", True),
            ([b"depth/" + b"*a" * 300], BANNER + b"Bad Format\n", 20,
             b"zankuchk: depth/" + b"*a" * 300 +
             b": Bad Format: too many codes before one element (more than 512)\n", True),
        ]
        for args, out, status, err, unchanged in rows:
            self.check(args, out, status, err, unchanged=unchanged)

    def test_json_has_an_error_object_for_each(self):
        import json
        os.makedirs(self.path(b"empty"))
        self.write(b"list", b"gone\xff\n")
        r = run(ZANKUCHK, [b"--format", b"json", b"/nonexistent", b"empty", b"--files-from",
                           b"list", b"--exclude", b"*.tmp"], self.root)
        objs = [json.loads(line) for line in r.stdout.splitlines()][1:]
        self.assertEqual(objs[:-1], [
            {"type": "error", "error": "not_found", "specification": "/nonexistent",
             "detail": "No such file or directory"},
            {"type": "error", "error": "no_file_selected", "specification": "empty",
             "detail": "selected no file"},
            {"type": "error", "error": "not_found", "name_bytes": "Z29uZf8=",
             "detail": "No such file or directory"},
            {"type": "error", "error": "exclude_unused", "exclude": "*.tmp",
             "detail": "matched nothing"},
        ])
        self.assertEqual((objs[-1]["type"], objs[-1]["not_found"]), ("summary", 2))
        self.assertEqual(r.stderr, b"zankuchk: /nonexistent: No such file or directory\n"
                         b"zankuchk: empty: selected no file\n"
                         b"zankuchk: gone\xff: No such file or directory\n"
                         b"zankuchk: --exclude '*.tmp': matched nothing\n")
        self.assertEqual(r.returncode, 0)


class IgnoreSigStatusTest(Table):
    """--status with -IgnoreSig: an ordinary file read past its end is no failure."""

    def test_unmarked_files_read_past_their_end(self):
        # No PE image: its bytes at 0x3C name a header offset past the end of the file.
        self.write(b"d/notes.txt", b"plain text, nothing like a program. " * 2 + b"\xff" * 8)
        self.image(b"d/a.exe", "unmarked")
        self.image(b"m/cut.exe", "short")  # marked and cut short: still not examined
        rows = [
            # args, stdout, status, unchanged
            ([b"-IgnoreSig", b"--status", b"d"], BANNER + b'"d/a.exe"  Infected\n', 1, True),
            ([b"-IgnoreSig", b"--status", b"d/notes.txt"], BANNER, 0, False),
            ([b"-IgnoreSig", b"d/notes.txt"], BANNER, 0, True),
            ([b"-IgnoreSig", b"--status", b"m"], BANNER, 2, True),
            ([b"--status", b"m"], BANNER + b'Read Error on "m/cut.exe"\n', 2, True),
            ([b"--status", b"-IgnoreSig", b"d/notes.txt", b"m"], BANNER, 2, True),
        ]
        for args, out, status, unchanged in rows:
            self.check(args, out, status, unchanged=unchanged)
        # The summary tells the kinds apart.
        r = run(ZANKUCHK, [b"--quiet", b"--summary", b"-IgnoreSig", b"d/notes.txt", b"m"],
                self.root)
        self.assertIn(b"\nRead Error: 2\nRead Error of an unmarked file, past its end: 1\n",
                      r.stdout)
        r = run(ZANKUCHK, [b"--summary", b"d/notes.txt", b"m"], self.root)
        self.assertNotIn(b"unmarked", r.stdout)
        import json
        r = run(ZANKUCHK, [b"--format", b"json", b"-IgnoreSig", b"d/notes.txt", b"m"], self.root)
        summary = json.loads(r.stdout.splitlines()[-1])
        self.assertEqual((summary["read_error"], summary["read_error_unmarked"]), (2, 1))


class DetailTest(Table):
    """JSON says why a file could not be opened or read; the text line stays as the report
    format has it."""

    def test_the_reason_in_json(self):
        import json
        os.makedirs(self.path(b"t"))
        os.symlink(b"nowhere", self.path(b"t/dangling.exe"))
        os.symlink(b"loop.exe", self.path(b"t/loop.exe"))
        self.image(b"t/cut.exe", "short")
        r = run(ZANKUCHK, [b"--format", b"json", b"t", b"t/loop.exe"], self.root)
        details = {}
        for line in r.stdout.splitlines()[1:-1]:
            o = json.loads(line)
            details.setdefault(o["path"], set()).add((o["verdict"], o.get("detail")))
        self.assertEqual(details, {
            "t/dangling.exe": {("cannot_open", "No such file or directory")},
            "t/loop.exe": {("cannot_open", "Too many levels of symbolic links")},
            "t/cut.exe": {("read_error", "the bytes it names lie past its end")},
        })
        self.check([b"t/dangling.exe", b"t/loop.exe", b"t/cut.exe"],
                   BANNER + b'Cannot Open "t/dangling.exe"\nCannot Open "t/loop.exe"\n'
                   b'Read Error on "t/cut.exe"\n', 0)


class ExcludeTest(Table):
    """Excludes written as in ignore files, and one that matched nothing."""

    def test_excludes_that_look_right(self):
        self.image(b"cache/x.exe", "infected")
        self.image(b"cache/sub/y.exe", "infected")
        self.image(b"a.exe", "infected")
        self.image(b"keep/cache", "infected")  # a file of that name: not a directory
        a = b'"./a.exe"  Infected'
        kept = b'"./keep/cache"  Infected'
        everything = [a, kept, b'"./cache/x.exe"  Infected', b'"./cache/sub/y.exe"  Infected']
        header = BANNER.splitlines()
        rows = [
            # args, stdout lines (a set), stderr, unchanged
            ([b"--exclude", b"cache/*", b"."], [a, kept], b"", False),
            ([b"--exclude", b"cache/", b"."], [a, kept], b"", False),
            ([b"--exclude", b"./cache/*", b"."], [a, kept], b"", True),
            ([b"--exclude", b"cache", b"."], [a], b"", True),  # the file keep/cache too
            ([b"--exclude", b"CACHE/**", b"."], [a, kept], b"", False),
            ([b"--exclude", b"a.exe/", b"."], everything,
             b"zankuchk: --exclude 'a.exe/': matched nothing (a trailing '/' holds for "
             b"directories only: write 'a.exe' for files too)\n", "stdout"),
            ([b"--exclude", b"nomatch*", b"--exclude", b"*.exe", b"."], [kept],
             b"zankuchk: --exclude 'nomatch*': matched nothing\n", "stdout"),
            # An excluded start path is what was asked: no "selected no file" for it.
            ([b"--exclude", b"cache/", b"cache"], [], b"", False),
        ]
        for args, lines, err, unchanged in rows:
            self.check(args, header + lines, 0, err, unchanged=unchanged)

    def test_ignore_file_forms_that_matched_nothing_get_the_form_that_works(self):
        self.image(b"cache/x.exe", "infected")
        self.image(b"cache/sub/y.exe", "infected")
        self.image(b"src/gen/g.exe", "infected")
        self.image(b"a.exe", "infected")
        a = b'"./a.exe"  Infected'
        rows = [
            # the exclude written, the one the diagnostic gives, the lines left with that one
            (b"**/cache/**", b"a double star spans whole levels here: write '**cache/**'",
             b"**cache/**", [a, b'"./src/gen/g.exe"  Infected']),
            (b"**/gen/", b"a double star spans whole levels here: write '**gen/'", b"**gen/",
             [a, b'"./cache/x.exe"  Infected', b'"./cache/sub/y.exe"  Infected']),
            (b"/cache", b"a leading '/' is the root of the file system here: write 'cache' for "
             b"any level", b"cache", [a, b'"./src/gen/g.exe"  Infected']),
            (b"/src/gen/", b"a leading '/' is the root of the file system here: write "
             b"'**src/gen/' for any level", b"**src/gen/",
             [a, b'"./cache/x.exe"  Infected', b'"./cache/sub/y.exe"  Infected']),
            (b"a.exe/", b"a trailing '/' holds for directories only: write 'a.exe' for files too",
             b"a.exe", [b'"./src/gen/g.exe"  Infected', b'"./cache/x.exe"  Infected',
                        b'"./cache/sub/y.exe"  Infected']),
        ]
        header = BANNER.splitlines()
        everything = header + [a, b'"./src/gen/g.exe"  Infected', b'"./cache/x.exe"  Infected',
                               b'"./cache/sub/y.exe"  Infected']
        for written, advice, better, left in rows:
            if written.startswith(b"/") and os.path.lexists(written.split(b"/")[1]):
                continue  # the root holds that level: an absolute path may be what was meant
            self.check([b"--exclude", written, b"."], everything, 0, b"zankuchk: --exclude '" +
                       written + b"': matched nothing (" + advice + b")\n", unchanged="stdout")
            # What it says to write does what was meant.
            self.check([b"--exclude", better, b"."], header + left, 0, unchanged=False)
            # JSON keeps the detail as it was: the advice is for the reader of standard error.
            self.check([b"--format", b"json", b"--exclude", written, b"."], SAME, 0,
                       b"zankuchk: --exclude '" + written + b"': matched nothing (" + advice +
                       b")\n")
        # An absolute path the root does hold is taken for what it says.
        self.check([b"--exclude", b"/proc/self", b"."], everything, 0,
                   b"zankuchk: --exclude '/proc/self': matched nothing\n")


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
            lines = run_fields.plain(r.stdout).splitlines(keepends=True)
            self.assertEqual(b"".join(lines[:-1]), out, args)
            self.assertTrue(lines[-1].startswith(b'{"type":"summary"'), args)
            self.assertEqual((r.stderr, r.returncode), (err, status), args)


class OtherToolsOptionsTest(Table):
    """-Word options other tools give a meaning keep the report format's: taken without effect
    (-h and -i as -Hide and -IgnoreSig), with a hint on standard error and nothing else
    changed."""

    def test_hints_on_standard_error_only(self):
        self.image(b"d/a.exe", "infected")
        self.image(b"u/b.exe", "unknown")
        found = BANNER + b'"d/a.exe"  Infected\n'
        no_such = b": No such file or directory"
        usage_rows = [
            # args, stdout, status, stderr
            ([b"-h"], BANNER, 0, b"zankuchk: -h" + no_such + b" (did you mean --help?)\n"),
            ([b"-V"], BANNER, 0, b"zankuchk: -V" + no_such + b" (did you mean --version?)\n"),
            ([b"d", b"-help"], found, 0,
             b"zankuchk: -help" + no_such + b" (did you mean --help?)\n"),
            ([b"-h", b"FILE"], USAGE, 20, b"zankuchk: -h: 'FILE' hides no report (-h is -Hide, "
             b"whose letters are C, R, U and V; did you mean --help?)\n"),
            ([b"-h", b"d", b"u"], BANNER + b'Cannot Fix "u/b.exe"  Viral Code Not Identified\n',
             0, b"zankuchk: -h: 'd' hides no report (-h is -Hide, whose letters are C, R, U and "
             b"V; did you mean --help?)\n"),
            # Letters that hide something are what was meant; -Hide itself is never hinted.
            ([b"-h", b"v", b"u"], BANNER, 0, b""),
            ([b"-Hide", b"xyz", b"d"], found, 0, b""),
            ([b"-i", b"u"], BANNER, 0, b""),
            ([b"-o", b"out.txt", b"d"], found, 0, b"zankuchk: -o: has no effect (the report goes "
             b"to standard output: write '> out.txt' to keep it)\nzankuchk: out.txt" + no_such +
             b"\n"),
            ([b"-o", b"-r", b"d"], found, 0, b"zankuchk: -o: has no effect (the report goes to "
             b"standard output: write '> FILE' to keep it)\nzankuchk: -r: has no effect (a "
             b"directory named is walked whole without it)\n"),
            ([b"-R", b"d"], found, 0,
             b"zankuchk: -R: has no effect (a directory named is walked whole without it)\n"),
            ([b"-V", b"d"], found, 0, b"zankuchk: -V: has no effect (did you mean --version?)\n"),
            ([b"-l", b"d"], found, 0, b"zankuchk: -l: has no effect (each report line names its "
             b"file; -Hide CRUV keeps only the files with the viral code)\n"),
            ([b"-v", b"-Q", b"-output", b"d"], found, 0, b""),
            ([b"--no-messages", b"-o", b"x", b"-h"], BANNER, 0, b""),
            ([b"--format", b"json", b"-h"], SAME, 0,
             b"zankuchk: -h" + no_such + b" (did you mean --help?)\n"),
        ]
        for args, out, status, err in usage_rows:
            self.check(args, out, status, err)
        # A file of that name is what was meant.
        self.image(b"-h", "infected")
        self.check([b"-h"], BANNER + b'"-h"  Infected\n', 0)


class LongOptionPrefixTest(Table):
    """An unambiguous beginning of a long option is that option, as GNU tools take it."""

    def test_prefixes(self):
        self.image(b"d/a.exe", "infected")
        found = BANNER + b'"d/a.exe"  Infected\n'
        rows = [
            # args, stdout, status, stderr
            ([b"--stat", b"d"], found, 1, b""),
            ([b"d", b"--q", b"--form=json"],
             b'{"type":"report","path":"d/a.exe","verdict":"infected"}\n', 0, b""),
            ([b"--vers"], SAME, 0, b""),
            ([b"--s", b"d"], b"", 20,
             b"zankuchk: --s: ambiguous option (--summary or --status)\n"),
            ([b"--max-d=2", b"d"], b"", 20, b"zankuchk: --max-d: ambiguous option (--max-depth, "
             b"--max-disk-image-entries or --max-disk-image-depth)\n"),
            ([b"--form=xml", b"d"], b"", 20, b"zankuchk: --format: 'xml' is neither json nor "
             b"text\n"),
            ([b"--stat=1", b"d"], b"", 20, b"zankuchk: --status: takes no value\n"),
            ([b"--statuses", b"d"], b"", 20, b"zankuchk: --statuses: unknown option\n"),
            ([b"--=1", b"d"], b"", 20, b"zankuchk: --: unknown option\n"),
            # Never for -Word options: -st is taken without effect, as before.
            ([b"-st", b"d"], found, 0, b""),
        ]
        for args, out, status, err in rows:
            # An error of use stays one; the rest changes from an error of use to a scan.
            unchanged = status == 20 and b"ambiguous" not in err or args[0] == b"-st"
            if out is not SAME and out.startswith(b"{"):
                r = run(ZANKUCHK, args, self.root)
                self.assertEqual(run_fields.plain(r.stdout).splitlines(keepends=True)[:-1], [out],
                                 args)
                self.assertEqual((r.stderr, r.returncode), (err, status), args)
                continue
            self.check(args, out, status, err, unchanged=unchanged)
        v = run(ZANKUCHK, [b"--version"], self.root)
        self.assertEqual(run(ZANKUCHK, [b"--vers"], self.root).stdout, v.stdout)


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
        # Without --archives the report does not change; they are named on standard error.
        self.check([b"--status", b"."], BANNER, 0,
                   stderr=b"zankuchk: %d archives were checked as plain files; --archives "
                   b"looks inside\n" % (len(names) + 1))


if __name__ == "__main__":
    ZANKUCHK, WRITE_FIXTURE = sys.argv[1], sys.argv[2]
    # Every JSON output of the runs below is held against the schema.
    json_schema_check.install(ZANKUCHK)
    # A run in which no test ran, or every one was skipped, is no pass.
    result = unittest.main(argv=sys.argv[:1], verbosity=2, exit=False).result
    sys.exit(0 if result.wasSuccessful() and result.testsRun > len(result.skipped) else 1)
