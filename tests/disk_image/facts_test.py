#!/usr/bin/env python3
"""The facts of each JSON report object held against the ordinary tools: sha256 against
sha256sum of the file, of an archive member as Python's zipfile extracts it, and of icat's
output for a disk image's file and an NTFS named stream, at the icat address the object gives;
the times and inode against stat and fls's body file; the data offset against the bytes there.

    facts_test.py ZANKUCHK WRITE_FIXTURE
"""
import hashlib
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest
import zipfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import disks  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import json_schema_check  # noqa: E402

ZANKUCHK = WRITE_FIXTURE = ""


def sha256sum(path):
    out = subprocess.run(["sha256sum", path], check=True, capture_output=True, text=True).stdout
    return out.split()[0]


def iso(ns):
    """Nanoseconds since 1970 as the report writes a time."""
    import datetime
    s, frac = divmod(ns, 10**9)
    t = datetime.datetime.fromtimestamp(s, datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%S")
    return t + (".%09d" % frac if frac else "") + "Z"


class FactsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="zanku-facts-")
        cls.scan = os.path.join(cls.root, "scan")
        src = os.path.join(cls.root, "src")
        os.makedirs(cls.scan)
        os.makedirs(src)
        for kind in ("infected", "unknown", "disinfected"):
            subprocess.run([WRITE_FIXTURE, kind, os.path.join(src, kind + ".exe")], check=True)
        shutil.copy(os.path.join(src, "infected.exe"), os.path.join(cls.scan, "loose.exe"))
        # A file that reads past its end: a Read Error, whose bytes are not vouched for.
        with open(os.path.join(src, "infected.exe"), "rb") as f:
            head = f.read(64)
        with open(os.path.join(cls.scan, "short.exe"), "wb") as f:
            f.write(head)
        with zipfile.ZipFile(os.path.join(cls.scan, "a.zip"), "w", zipfile.ZIP_DEFLATED) as z:
            z.write(os.path.join(src, "unknown.exe"), "in/member.exe")
        cls.img = None
        if disks.have("mkntfs", "ntfscp", "icat", "fls"):
            ntfs_src = os.path.join(cls.root, "ntfs")
            os.makedirs(ntfs_src)
            shutil.copy(os.path.join(src, "disinfected.exe"), os.path.join(ntfs_src, "d.exe"))
            with open(os.path.join(ntfs_src, "notes.txt"), "wb") as f:
                f.write(b"plain text\n" * 100)
            cls.img = disks.ntfs(os.path.join(cls.scan, "ntfs.img"), ntfs_src, streams=[
                ("notes.txt", "ads", os.path.join(src, "infected.exe"))])
            # The same file on the other file systems, each with its own icat address.
            cls.others = [i for i in (disks.fat(os.path.join(cls.scan, "fat.img"), ntfs_src),
                                      disks.ext(os.path.join(cls.scan, "ext4.img"), ntfs_src))
                          if i is not None]
        r = subprocess.run([ZANKUCHK, "--format", "json", "--archives", "--images", "."],
                           cwd=cls.scan, capture_output=True, timeout=300)
        assert r.returncode == 0, r.stderr
        cls.objects = [json.loads(line) for line in r.stdout.splitlines()]
        cls.reports = {o["path"]: o for o in cls.objects if o["type"] == "report"}

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.root, ignore_errors=True)

    def report(self, path):
        self.assertIn(path, self.reports, sorted(self.reports))
        return self.reports[path]

    def test_a_file_on_disk(self):
        o = self.report("./loose.exe")
        path = os.path.join(self.scan, "loose.exe")
        st = os.stat(path)
        self.assertEqual(o["sha256"], sha256sum(path))
        self.assertEqual(o["size"], st.st_size)
        self.assertEqual(o["inode"], st.st_ino)
        self.assertEqual(o["mtime"], iso(st.st_mtime_ns))
        self.assertEqual(o["ctime"], iso(st.st_ctime_ns))

    def test_a_read_error_has_no_hash(self):
        o = self.report("./short.exe")
        self.assertEqual(o["verdict"], "read_error")
        self.assertNotIn("sha256", o)
        self.assertEqual(o["size"], 64)

    def test_an_archive_member(self):
        o = self.report("./a.zip//in/member.exe")
        with zipfile.ZipFile(os.path.join(self.scan, "a.zip")) as z:
            data = z.read("in/member.exe")
        self.assertEqual(o["sha256"], hashlib.sha256(data).hexdigest())
        self.assertEqual(o["size"], len(data))

    def icat(self, o):
        offset = o["partition"]["start"] // 512
        return subprocess.run(["icat", "-o", str(offset), self.img, o["icat_address"]],
                              check=True, capture_output=True).stdout

    def test_files_of_a_disk_image_by_their_icat_address(self):
        if self.img is None:
            self.skipTest("needs mkntfs, ntfscp, icat and fls")
        body = subprocess.run(["fls", "-r", "-p", "-m", "/", self.img], check=True,
                              capture_output=True, text=True).stdout
        times = {}
        for line in body.splitlines():
            f = line.split("|")
            times[f[1].lstrip("/")] = f
        for inside, stream in (("p0/d.exe", None), ("p0/notes.txt:ads", "ads")):
            with self.subTest(inside):
                o = self.report("./ntfs.img//" + inside)
                self.assertEqual(o.get("stream"), stream)
                data = self.icat(o)
                self.assertEqual(o["sha256"], hashlib.sha256(data).hexdigest())
                self.assertEqual(o["size"], len(data))
                inode, attribute = o["icat_address"].split("-", 1)
                self.assertEqual(int(inode), o["inode"])
                self.assertEqual(attribute, o["attribute"])
                self.assertTrue(o["attribute"].startswith("128-"), o)
                # fls names the stream "notes.txt:ads" with the same address.
                fls = times[inside[len("p0/"):]]
                self.assertEqual(fls[2], o["icat_address"])
                # The body file's mtime in whole seconds.
                self.assertEqual(o["mtime"][:19], iso(int(fls[8]) * 10**9)[:19])
                if "data_offset" in o:
                    with open(self.img, "rb") as f:
                        f.seek(o["data_offset"])
                        self.assertEqual(f.read(o["size"]), data)
        # The default data of a file this size lie in one run on a fresh volume.
        self.assertIn("data_offset", self.report("./ntfs.img//p0/d.exe"))

    def test_other_file_systems_by_their_icat_address(self):
        if self.img is None or not self.others:
            self.skipTest("needs mkntfs, ntfscp, icat, fls and mkfs.fat or mke2fs")
        for img in self.others:
            with self.subTest(img):
                o = self.report("./%s//p0/d.exe" % os.path.basename(img))
                self.assertNotIn("attribute", o)
                self.assertEqual(o["icat_address"], str(o["inode"]))
                data = subprocess.run(["icat", img, o["icat_address"]], check=True,
                                      capture_output=True).stdout
                self.assertEqual(o["sha256"], hashlib.sha256(data).hexdigest())
                self.assertIn("mtime", o)
                if "data_offset" in o:
                    with open(img, "rb") as f:
                        f.seek(o["data_offset"])
                        self.assertEqual(f.read(o["size"]), data)


class SchemaTest(unittest.TestCase):
    """The schema refuses what a changed field would look like."""

    def test_a_changed_field_is_refused(self):
        objs = FactsTest.objects
        by_type = {}
        for o in objs:
            by_type.setdefault(o["type"], o)
        image = FactsTest.reports.get("./ntfs.img//p0/d.exe") or by_type["report"]
        v = json_schema_check.validator()
        for o in objs:
            self.assertEqual(list(v.iter_errors(o)), [], o)
        changes = [
            (by_type["report"], lambda o: o.update(extra=1)),
            (FactsTest.reports["./loose.exe"], lambda o: o.update(sha256=o["sha256"].upper())),
            (by_type["report"], lambda o: o.update(size=str(o["size"]))),
            (by_type["report"], lambda o: o.update(mtime="2026-01-01 00:00:00")),
            (by_type["report"], lambda o: o.pop("verdict")),
            (by_type["report"], lambda o: o.update(verdict="Infected")),
            (image, lambda o: o.update(icat_address="64-128")),
            (image, lambda o: o.pop("partition")),
            (by_type["header"], lambda o: o.pop("scan_id")),
            (by_type["header"], lambda o: o.update(scan_id=o["scan_id"][:31])),
            (by_type["header"], lambda o: o["options"].update(colour=True)),
            (by_type["summary"], lambda o: o.update(seconds=-1)),
            (by_type["summary"], lambda o: o.pop("end_time")),
        ]
        for obj, change in changes:
            changed = json.loads(json.dumps(obj))
            change(changed)
            with self.subTest(changed=changed):
                self.assertNotEqual(list(v.iter_errors(changed)), [])


if __name__ == "__main__":
    ZANKUCHK, WRITE_FIXTURE = sys.argv[1:3]
    # Every JSON output of the runs below is held against the schema.
    json_schema_check.install(ZANKUCHK)
    # A run in which no test ran, or every one was skipped, is no pass.
    result = unittest.main(argv=sys.argv[:1], verbosity=2, exit=False).result
    sys.exit(0 if result.wasSuccessful() and result.testsRun > len(result.skipped) else 1)
