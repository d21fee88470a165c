#!/usr/bin/env python3
"""The fault table of the reader children on the Windows build under Wine: a copy of the
program whose libarchive crashes, aborts, loops or allocates without end on one member
(fault_wrap.c). For each: the other files and the members before the fault are reported, the
archive gets its "Reader Failed" line with the cause Linux gives in JSON, the status is as it
would be, the scan ends within the time limit, and --jobs 8 prints what --jobs 1 does.

Left out, as Wine does not show them: the forbidden system calls of the Linux table (Windows
has no such filter; the child's low integrity level, which would refuse its writes to the
user's files, is a stub in Wine).

    fault_test.py WINE ZANKUCHK_FAULT_EXE WRITE_FIXTURE_EXE
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest
import zipfile

WINE = ZANKUCHK = WRITE_FIXTURE = ""
TIME_LIMIT = 10
SLACK = 10

FAULTS = [
    ("segv", "signal SIGSEGV"),
    ("abort", "signal SIGABRT"),
    ("loop", "time limit"),
    ("alloc", "memory limit"),
]


def write_zip(path, members):
    with zipfile.ZipFile(path, "w", zipfile.ZIP_STORED) as z:
        for name, data in members:
            z.writestr(name, data)


class FaultTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="zanku-wine-fault-")
        images = {}
        for kind in ("infected", "unmarked"):
            path = os.path.join(cls.root, kind)
            subprocess.run([WINE, WRITE_FIXTURE, kind, path], check=True)
            with open(path, "rb") as f:
                images[kind] = f.read()
        infected, unmarked = images["infected"], images["unmarked"]
        cls.tree = os.path.join(cls.root, "tree")
        os.mkdir(cls.tree)
        for name in ("a.exe", "z.exe"):
            with open(os.path.join(cls.tree, name), "wb") as f:
                f.write(infected)
        write_zip(os.path.join(cls.tree, "m.zip"),
                  [("1.exe", infected), ("bad.exe", infected), ("3.exe", infected)])
        write_zip(os.path.join(cls.tree, "n.zip"), [("i.exe", infected)])
        cls.lone = os.path.join(cls.root, "lone")
        os.mkdir(cls.lone)
        write_zip(os.path.join(cls.lone, "l.zip"), [("c.exe", unmarked), ("bad.exe", unmarked)])

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.root, ignore_errors=True)

    def scan(self, fault, args, cwd):
        env = dict(os.environ, ZANKU_FAULT=fault, ZANKU_FAULT_MEMBER="bad.exe",
                   ZANKU_FAULT_MOST="3000")
        start = time.monotonic()
        r = subprocess.run([WINE, ZANKUCHK, "--quiet", "--archives"] + args + ["."], cwd=cwd,
                           env=env, stdin=subprocess.DEVNULL, capture_output=True,
                           timeout=TIME_LIMIT * 6)
        self.assertLess(time.monotonic() - start, TIME_LIMIT + SLACK)
        self.assertEqual(r.stderr, b"")
        return r.stdout.replace(b"\r\n", b"\n"), r.returncode

    def test_every_fault_costs_its_archive_only(self):
        expected = {'".\\a.exe"  Infected', '".\\z.exe"  Infected', '".\\n.zip//i.exe"  Infected',
                    '".\\m.zip//1.exe"  Infected', '".\\m.zip"  Reader Failed'}
        for fault, detail in FAULTS:
            with self.subTest(fault=fault):
                one, _ = self.scan(fault, ["--jobs", "1"], self.tree)
                lines = one.decode().splitlines()
                self.assertEqual(set(lines), expected)
                self.assertEqual(len(lines), len(expected))
                at = lines.index('".\\m.zip//1.exe"  Infected')
                self.assertEqual(lines[at + 1], '".\\m.zip"  Reader Failed')
                self.assertEqual(self.scan(fault, ["--jobs", "8"], self.tree)[0], one)

                js, _ = self.scan(fault, ["--jobs", "8", "--format", "json", "--summary"],
                                  self.tree)
                objs = [json.loads(line) for line in js.splitlines()]
                failed = [o for o in objs if o.get("verdict") == "reader_failed"]
                self.assertEqual(failed, [{"type": "report", "path": ".\\m.zip",
                                           "verdict": "reader_failed", "detail": detail}])
                self.assertEqual(objs[-1]["reader_failed"], 1)
                self.assertEqual(objs[-1]["infected"], 4)

                self.assertEqual(self.scan(fault, ["--jobs", "1", "--status"], self.lone),
                                 (b'".\\l.zip"  Reader Failed\n', 2))

    def test_without_a_fault_the_children_read_every_member(self):
        out, rc = self.scan("", ["--jobs", "8", "--status"], self.tree)
        self.assertEqual(sorted(out.decode().splitlines()),
                         sorted(['".\\a.exe"  Infected', '".\\z.exe"  Infected',
                                 '".\\n.zip//i.exe"  Infected', '".\\m.zip//1.exe"  Infected',
                                 '".\\m.zip//bad.exe"  Infected', '".\\m.zip//3.exe"  Infected']))
        self.assertEqual(rc, 1)


if __name__ == "__main__":
    WINE, ZANKUCHK, WRITE_FIXTURE = sys.argv[1:4]
    result = unittest.main(argv=sys.argv[:1], exit=False).result
    sys.exit(0 if result.wasSuccessful() and result.testsRun > len(result.skipped) else 1)
