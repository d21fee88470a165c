#!/usr/bin/env python3
"""The fault table: a parser that crashes, aborts, loops, allocates without end, creates a file
or makes a socket, injected by an LD_PRELOAD shim (fault_shim.c) for one member of one archive.
For each: the other files of the tree and the members before the fault are reported, the
archive gets its "Reader Failed" line with the cause in JSON, nothing was created, the status
is as it would be, the scan ends within the time limit, and --jobs 8 prints what --jobs 1 does.
Then the readers die with the scan, however it ends.

The same for the disk image library (TSK_SHIM, on the entry it lists): the disk image read
raw by a long-lived reader and as a container by a child of its own gets "Disk Image Not
Readable" after the files before the fault.

    fault_test.py ZANKUCHK WRITE_FIXTURE SHIM REFUSE_SECCOMP|--no-filter [TSK_SHIM]
"""
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest
import zipfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import json_schema_check  # noqa: E402
import run_fields  # noqa: E402

ZANKUCHK = WRITE_FIXTURE = SHIM = REFUSE = TSK_SHIM = ""
FILTERED = True  # the build installs the readers' filter
# The readers' time limit for a small archive, and room for a loaded machine.
TIME_LIMIT = 10
SLACK = 8

FAULTS = [
    ("segv", "signal SIGSEGV"),
    ("abort", "signal SIGABRT"),
    ("loop", "time limit"),
    ("alloc", "memory limit"),
    ("write", "forbidden system call"),
    ("socket", "forbidden system call"),
]


def image(kind):
    with tempfile.NamedTemporaryFile(delete=False) as f:
        path = f.name
    subprocess.run([WRITE_FIXTURE, kind, path], check=True)
    with open(path, "rb") as f:
        data = f.read()
    os.unlink(path)
    return data


def write_zip(path, members):
    with zipfile.ZipFile(path, "w", zipfile.ZIP_STORED) as z:
        for name, data in members:
            z.writestr(name, data)


class FaultTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="zanku-fault-")
        infected, unmarked = image("infected"), image("unmarked")
        cls.tree = os.path.join(cls.root, "tree")
        os.mkdir(cls.tree)
        for name in ("a.exe", "z.exe"):
            with open(os.path.join(cls.tree, name), "wb") as f:
                f.write(infected)
        # The bad member between an infected one before it and one that is never reached.
        write_zip(os.path.join(cls.tree, "m.zip"),
                  [("1.exe", infected), ("bad.exe", infected), ("3.exe", infected)])
        write_zip(os.path.join(cls.tree, "n.zip"), [("i.exe", infected)])
        # Alone, without anything found, for the status.
        cls.lone = os.path.join(cls.root, "lone")
        os.mkdir(cls.lone)
        write_zip(os.path.join(cls.lone, "l.zip"), [("c.exe", unmarked), ("bad.exe", unmarked)])
        cls.victim = os.path.join(cls.root, "created")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.root, ignore_errors=True)

    def env(self, fault, shim=None):
        return {"LC_ALL": "C", "LD_PRELOAD": shim or SHIM, "ZANKU_FAULT": fault,
                "ZANKU_FAULT_MEMBER": "bad.exe", "ZANKU_FAULT_FILE": self.victim}

    def scan(self, fault, args, cwd, shim=None, containers=1):
        start = time.monotonic()
        r = subprocess.run([ZANKUCHK, "--quiet", "--archives"] + args + ["."], cwd=cwd,
                           env=self.env(fault, shim), stdin=subprocess.DEVNULL,
                           capture_output=True, timeout=TIME_LIMIT * 6)
        took = time.monotonic() - start
        # Each container that loops takes its time limit, one after the other at --jobs 1.
        self.assertLess(took, TIME_LIMIT * containers + SLACK)
        self.assertEqual(r.stderr, b"")
        self.assertFalse(os.path.exists(self.victim), "the reader escaped its filter")
        return r

    def test_every_fault_costs_its_archive_only(self):
        expected = {'"./a.exe"  Infected', '"./z.exe"  Infected', '"./n.zip//i.exe"  Infected',
                    '"./m.zip//1.exe"  Infected', '"./m.zip"  Reader Failed'}
        for fault, detail in FAULTS:
            if detail == "forbidden system call" and not FILTERED:
                continue
            with self.subTest(fault=fault):
                one = self.scan(fault, ["--jobs", "1"], self.tree)
                lines = one.stdout.decode().splitlines()
                self.assertEqual(set(lines), expected)
                self.assertEqual(len(lines), len(expected))
                # The member before the fault, then the archive's line.
                at = lines.index('"./m.zip//1.exe"  Infected')
                self.assertEqual(lines[at + 1], '"./m.zip"  Reader Failed')
                self.assertEqual(self.scan(fault, ["--jobs", "8"], self.tree).stdout, one.stdout)

                js = self.scan(fault, ["--jobs", "8", "--format", "json", "--summary"],
                               self.tree)
                objs = [json.loads(line) for line in js.stdout.splitlines()]
                failed = [o for o in objs if o.get("verdict") == "reader_failed"]
                self.assertEqual(failed, [{"type": "report", "path": "./m.zip",
                                           "verdict": "reader_failed", "detail": detail}])
                self.assertEqual(objs[-1]["reader_failed"], 1)
                self.assertEqual(objs[-1]["infected"], 4)

                lone = self.scan(fault, ["--jobs", "1", "--status"], self.lone)
                self.assertEqual(lone.stdout, b'"./l.zip"  Reader Failed\n')
                self.assertEqual(lone.returncode, 2)
                # Hidden by R, as the other archive outcomes; the status stays.
                hidden = self.scan(fault, ["--jobs", "1", "--status", "-Hide", "R"], self.lone)
                self.assertEqual((hidden.stdout, hidden.returncode), (b"", 2))

    def disk_image_tree(self, name, files):
        """A directory with a FAT disk image of `files` (read in that order), a VHD of it when
        qemu-img is there, and an infected loose file beside them."""
        if not shutil.which("mkfs.fat") or not shutil.which("mcopy"):
            self.skipTest("mkfs.fat and mcopy are not installed")
        if subprocess.run([ZANKUCHK, "--images", "--quiet", "--", "/nonexistent"],
                          capture_output=True).returncode == 20:
            self.skipTest("a build without disk images")
        d = os.path.join(self.root, name)
        os.mkdir(d)
        img = os.path.join(d, "disk.img")
        subprocess.run(["mkfs.fat", "-C", img, "4096"], check=True, capture_output=True)
        for f in files:
            subprocess.run(["mcopy", "-i", img, f, "::/" + os.path.basename(f)], check=True)
        images = ["disk.img"]
        if shutil.which("qemu-img"):
            subprocess.run(["qemu-img", "convert", "-O", "vpc", img, os.path.join(d, "disk.vhd")],
                           check=True, capture_output=True)
            images.append("disk.vhd")
        shutil.copy(os.path.join(self.tree, "z.exe"), os.path.join(d, "z.exe"))
        return d, images

    def timeless(self, r):
        return [run_fields.without(json.loads(line)) for line in r.stdout.splitlines()]

    def reports(self, r):
        objs = [json.loads(line) for line in r.stdout.splitlines()]
        return sorted((o["path"], o["verdict"], o.get("detail")) for o in objs
                      if o["type"] == "report")

    def test_an_archive_in_a_disk_image_is_read_in_the_disk_image_reader(self):
        # Its fault is the disk image reader's: the disk image gets its line after the lines
        # sent before it, the other files theirs.
        d, images = self.disk_image_tree(
            "disk", [os.path.join(self.tree, "m.zip"), os.path.join(self.tree, "a.exe")])
        for fault, detail in FAULTS:
            if detail == "forbidden system call" and not FILTERED:
                continue
            with self.subTest(fault=fault):
                r = self.scan(fault, ["--images", "--jobs", "8", "--format", "json"], d)
                expected = [("./z.exe", "infected", None)]
                for i in images:
                    expected += [("./%s" % i, "disk_image_not_readable", detail),
                                 ("./%s//p0/m.zip//1.exe" % i, "infected", None)]
                self.assertEqual(self.reports(r), sorted(expected))

    def test_a_fault_in_the_disk_image_library_costs_its_disk_image_only(self):
        if not TSK_SHIM:
            self.skipTest("a build without disk images")
        infected = os.path.join(self.tree, "a.exe")
        files = []
        for name in ("1.exe", "bad.exe", "3.exe"):
            files.append(os.path.join(self.root, name))
            shutil.copy(infected, files[-1])
        d, images = self.disk_image_tree("tsk", files)
        for fault, detail in FAULTS:
            if detail == "forbidden system call" and not FILTERED:
                continue
            with self.subTest(fault=fault):
                args = ["--images", "--format", "json"]
                one = self.scan(fault, args + ["--jobs", "1", "--status"], d, TSK_SHIM,
                                len(images))
                expected = [("./z.exe", "infected", None)]
                for i in images:
                    expected += [("./%s" % i, "disk_image_not_readable", detail),
                                 ("./%s//p0/1.exe" % i, "infected", None)]
                self.assertEqual(self.reports(one), sorted(expected))
                self.assertEqual(one.returncode, 1)
                # The file before the fault, then the disk image's line.
                lines = one.stdout.splitlines()
                at = lines.index(next(x for x in lines if b'"./disk.img//p0/1.exe"' in x))
                self.assertIn(b'"path":"./disk.img","disk_image":["./disk.img"],'
                              b'"verdict":"disk_image_not_readable"', lines[at + 1])
                eight = self.scan(fault, args + ["--jobs", "8", "--status"], d, TSK_SHIM,
                                  len(images))
                self.assertEqual((self.timeless(eight), eight.returncode),
                                 (self.timeless(one), 1))
                # Hidden by R; an infection never is.
                # With the disk images side by side: one time limit, not one after the other.
                hidden = self.scan(fault, ["--images", "--jobs", "8", "-Hide", "R"], d, TSK_SHIM)
                self.assertEqual(sorted(hidden.stdout.splitlines()),
                                 sorted([b'"./z.exe"  Infected'] +
                                        [b'"./%s//p0/1.exe"  Infected' % i.encode()
                                         for i in images]))

    def test_a_fault_in_one_of_the_children_sharing_a_disk_image_loses_nothing(self):
        # 256 MiB of FAT32: eight children at --jobs 8, each with its own blocks of 64 names.
        # The fault at the 201st name, in a child other than the one that tells the walk: in a
        # file, which only its child loads, or in a directory, which every child loads. Every
        # line before it stands, in order, and nothing after it: what one child prints.
        if not TSK_SHIM:
            self.skipTest("a build without disk images")
        if not shutil.which("mkfs.fat") or not shutil.which("mcopy"):
            self.skipTest("mkfs.fat and mcopy are not installed")
        files = os.path.join(self.root, "shared-files")
        os.mkdir(files)
        names = ["f%03d.exe" % i for i in range(600)]
        for name in names:
            shutil.copy(os.path.join(self.tree, "a.exe"), os.path.join(files, name))
        shutil.copy(os.path.join(self.tree, "a.exe"), os.path.join(files, "bad.exe"))
        before = ['"./disk.img//p0/%s"  Infected' % n for n in names[:200]]
        for where in ("file", "directory"):
            d = os.path.join(self.root, "shared-" + where)
            os.mkdir(d)
            img = os.path.join(d, "disk.img")
            subprocess.run(["mkfs.fat", "-F", "32", "-C", img, str(256 * 1024)], check=True,
                           capture_output=True)
            mcopy = ["mcopy", "-i", img]
            subprocess.run(mcopy + [os.path.join(files, n) for n in names[:200]] + ["::/"],
                           check=True)
            if where == "file":
                subprocess.run(mcopy + [os.path.join(files, "bad.exe"), "::/"], check=True)
            else:
                subprocess.run(["mmd", "-i", img, "::/bad.exe"], check=True)
                subprocess.run(mcopy + [os.path.join(files, "bad.exe"), "::/bad.exe/in.exe"],
                               check=True)
            subprocess.run(mcopy + [os.path.join(files, n) for n in names[200:]] + ["::/"],
                           check=True)
            shutil.copy(os.path.join(self.tree, "z.exe"), os.path.join(d, "z.exe"))
            for fault, detail in FAULTS:
                # A loop takes this size's time limit, 74 s, to be told; the small image shows it.
                if fault == "loop" or (detail == "forbidden system call" and not FILTERED):
                    continue
                with self.subTest(where=where, fault=fault):
                    one = self.scan(fault, ["--images", "--jobs", "1"], d, TSK_SHIM)
                    self.assertEqual(one.stdout.decode().splitlines(),
                                     before + ['"./disk.img"  Disk Image Not Readable',
                                               '"./z.exe"  Infected'])
                    for runs in range(3):
                        eight = self.scan(fault, ["--images", "--jobs", "8"], d, TSK_SHIM)
                        self.assertEqual(eight.stdout, one.stdout)
                    args = ["--images", "--format", "json", "--status"]
                    one = self.scan(fault, args + ["--jobs", "1"], d, TSK_SHIM)
                    eight = self.scan(fault, args + ["--jobs", "8"], d, TSK_SHIM)
                    self.assertEqual((self.timeless(eight), eight.returncode),
                                     (self.timeless(one), one.returncode))
                    failed = [o for o in self.timeless(eight)
                              if o.get("verdict") == "disk_image_not_readable"]
                    self.assertEqual([o.get("detail") for o in failed], [detail])

    def test_without_a_filter_the_scan_goes_on_and_says_so_once(self):
        if not REFUSE:
            self.skipTest("a build without the filter")
        for jobs in ("1", "8"):
            with self.subTest(jobs=jobs):
                args = ["--quiet", "--archives", "--jobs", jobs, "."]
                plain = subprocess.run([ZANKUCHK] + args, cwd=self.tree, env={"LC_ALL": "C"},
                                       stdin=subprocess.DEVNULL, capture_output=True)
                refused = subprocess.run([REFUSE, ZANKUCHK] + args, cwd=self.tree,
                                         env={"LC_ALL": "C"}, stdin=subprocess.DEVNULL,
                                         capture_output=True)
                self.assertEqual(plain.stderr, b"")
                self.assertEqual(refused.stdout, plain.stdout)
                self.assertIn(b'"./m.zip//3.exe"  Infected', refused.stdout)
                lines = refused.stderr.decode().splitlines()
                self.assertEqual(len(lines), 1, lines)
                self.assertTrue(lines[0].startswith(
                    "zankuchk: archives: read without the system call filter, isolated by "
                    "process only: "), lines)
                quiet = subprocess.run([REFUSE, ZANKUCHK, "--no-messages"] + args,
                                       cwd=self.tree, env={"LC_ALL": "C"},
                                       stdin=subprocess.DEVNULL, capture_output=True)
                self.assertEqual((quiet.stdout, quiet.stderr), (plain.stdout, b""))

    def descendants(self, pid):
        parents = {}
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                with open(f"/proc/{entry}/stat") as f:
                    stat = f.read()
            except OSError:
                continue
            fields = stat[stat.rindex(")") + 2:].split()
            if fields[0] != "Z":
                parents[int(entry)] = int(fields[1])
        found, frontier = set(), {pid}
        while frontier:
            frontier = {p for p, pp in parents.items() if pp in frontier} - found
            found |= frontier
        return found

    def alive(self, pids):
        left = set()
        for p in pids:
            try:
                with open(f"/proc/{p}/stat") as f:
                    stat = f.read()
            except OSError:
                continue
            if stat[stat.rindex(")") + 2] != "Z":
                left.add(p)
        return left

    def process_tree(self, scan_pid, want):
        """{pid: parent} of the scan's spawner (the scan's child) and its reader children,
        once `want` of them are there (5 s at most)."""
        found = {}
        deadline = time.monotonic() + 5
        while len(found) < want and time.monotonic() < deadline:
            time.sleep(0.05)
            found = {}
            for pid in self.descendants(scan_pid):
                try:
                    with open(f"/proc/{pid}/stat") as f:
                        stat = f.read()
                except OSError:
                    continue
                found[pid] = int(stat[stat.rindex(")") + 2:].split()[1])
        return found

    @staticmethod
    def status(pid):
        with open(f"/proc/{pid}/status") as f:
            return dict(line.rstrip("\n").split(":\t", 1) for line in f if ":\t" in line)

    def test_readers_hold_no_capability_and_no_root(self):
        # Read from /proc while the reader loops on its member: started as root, it runs as
        # user and group 65534 with no supplementary group; as anyone, with no capability.
        p = subprocess.Popen([ZANKUCHK, "--quiet", "--archives", "--jobs", "1", "."],
                             cwd=self.tree, env=self.env("loop"), stdin=subprocess.DEVNULL,
                             stdout=subprocess.DEVNULL)
        try:
            tree = self.process_tree(p.pid, 2)
            readers = [pid for pid, parent in tree.items() if parent != p.pid]
            self.assertTrue(readers, tree)
            st = self.status(readers[0])
        finally:
            p.kill()
            p.wait()
        for cap in ("CapInh", "CapPrm", "CapEff", "CapBnd", "CapAmb"):
            self.assertEqual(int(st[cap], 16), 0, cap)
        ids = ["65534"] * 4 if os.getuid() == 0 else [str(os.getuid())] * 4
        self.assertEqual(st["Uid"].split(), ids)
        if os.getuid() == 0:
            self.assertEqual(st["Gid"].split(), ids)
            self.assertEqual(st["Groups"].split(), [])

    def test_a_spawner_that_stops_answering_costs_a_bounded_wait(self):
        # Stopped while the reader loops: the reader's time limit, then the spawner's patience
        # (10 s) for the kill, and the scan ends; the containers left get their lines and the
        # loose file its own, and no process is left.
        p = subprocess.Popen([ZANKUCHK, "--quiet", "--archives", "--jobs", "1", "."],
                             cwd=self.tree, env=self.env("loop"), stdin=subprocess.DEVNULL,
                             stdout=subprocess.PIPE)
        start = time.monotonic()
        spawner = None
        try:
            tree = self.process_tree(p.pid, 2)
            spawner = next(pid for pid, parent in tree.items() if parent == p.pid)
            os.kill(spawner, signal.SIGSTOP)
            out, _ = p.communicate(timeout=TIME_LIMIT + 10 + SLACK)
        finally:
            if p.poll() is None:
                p.kill()
                p.wait()
            if spawner is not None and self.alive({spawner}):
                os.kill(spawner, signal.SIGKILL)
        self.assertLess(time.monotonic() - start, TIME_LIMIT + 10 + SLACK)
        self.assertEqual(p.returncode, 0)
        lines = out.decode().splitlines()
        self.assertIn('"./m.zip"  Reader Failed', lines)
        self.assertIn('"./a.exe"  Infected', lines)
        self.assertIn('"./z.exe"  Infected', lines)
        deadline = time.monotonic() + 5
        while self.alive(tree) and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertEqual(self.alive(tree), set())

    def test_readers_end_with_the_scan(self):
        for sig, jobs in ((signal.SIGKILL, "1"), (signal.SIGTERM, "8"), (signal.SIGINT, "8"),
                          (signal.SIGTERM, "1")):
            with self.subTest(signal=sig.name, jobs=jobs):
                p = subprocess.Popen([ZANKUCHK, "--quiet", "--archives", "--jobs", jobs, "."],
                                     cwd=self.tree, env=self.env("loop"),
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
                # The spawner and the reader that loops.
                children = set()
                deadline = time.monotonic() + 5
                while len(children) < 2 and time.monotonic() < deadline:
                    time.sleep(0.05)
                    children = self.descendants(p.pid)
                self.assertGreaterEqual(len(children), 2)
                p.send_signal(sig)
                self.assertEqual(p.wait(timeout=5), -sig)
                deadline = time.monotonic() + 5
                while self.alive(children) and time.monotonic() < deadline:
                    time.sleep(0.05)
                self.assertEqual(self.alive(children), set())

    def test_a_finished_scan_leaves_no_process(self):
        p = subprocess.Popen([ZANKUCHK, "--quiet", "--archives", "--jobs", "4", "."],
                             cwd=self.tree, env=self.env("segv"), stdin=subprocess.DEVNULL,
                             stdout=subprocess.PIPE)
        seen = set()
        while p.poll() is None:
            seen |= self.descendants(p.pid)
            time.sleep(0.01)
        p.stdout.read()
        p.stdout.close()
        deadline = time.monotonic() + 5
        while self.alive(seen) and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertEqual(self.alive(seen), set())


if __name__ == "__main__":
    ZANKUCHK, WRITE_FIXTURE, SHIM = sys.argv[1:4]
    # Every JSON output of the runs below is held against the schema.
    json_schema_check.install(ZANKUCHK)
    REFUSE = sys.argv[4] if len(sys.argv) > 4 and sys.argv[4] != "--no-filter" else ""
    TSK_SHIM = sys.argv[5] if len(sys.argv) > 5 else ""
    FILTERED = bool(REFUSE)
    # A run in which no test ran, or every one was skipped, is no pass.
    result = unittest.main(argv=sys.argv[:1] + sys.argv[6:], verbosity=2, exit=False).result
    sys.exit(0 if result.wasSuccessful() and result.testsRun > len(result.skipped) else 1)
