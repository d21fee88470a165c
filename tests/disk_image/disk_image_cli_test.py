#!/usr/bin/env python3
"""zankuchk --images end to end: the fixture builder's images in real file systems, partition
tables and containers built by the ordinary tools at test time (disks.py; never mounted), each
file's verdict held against the verdict of the same bytes as a loose file; deleted files,
NTFS streams, archives and disk images inside disk images; a table of hostile disk images.

    disk_image_cli_test.py ZANKUCHK WRITE_FIXTURE READ_DISK_IMAGE
"""
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import json_schema_check  # noqa: E402
import disks  # noqa: E402
import run_fields  # noqa: E402

ZANKUCHK = WRITE_FIXTURE = READ_DISK_IMAGE = ""
KINDS = ["infected", "disinfected", "unknown", "unrecognized", "short", "unmarked"]
# Generous: a hostile disk image must end the scan, not stall it.
TIMEOUT = 120


def run(args, cwd):
    return subprocess.run([ZANKUCHK, "--quiet"] + args, cwd=cwd, env={"LC_ALL": "C"},
                          stdin=subprocess.DEVNULL, capture_output=True, timeout=TIMEOUT)


def json_reports(out):
    objs = [json.loads(line) for line in out.splitlines()]
    return [o for o in objs if o["type"] == "report"]


def poke(f, offset, data):
    f.seek(offset)
    f.write(data)


def flip(path, offset, length=1):
    with open(path, "r+b") as f:
        f.seek(offset)
        b = bytearray(f.read(length))
        f.seek(offset)
        f.write(bytes(x ^ 0xFF for x in b))


class DiskImageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="zanku-disk-")
        cls.src = cls.path("src")
        os.makedirs(os.path.join(cls.src, "dir", "sub"))
        for i, kind in enumerate(KINDS):
            # Half at the root, half two levels down, so that directories are walked.
            rel = kind + ".exe" if i % 2 == 0 else os.path.join("dir", "sub", kind + ".exe")
            subprocess.run([WRITE_FIXTURE, kind, os.path.join(cls.src, rel)], check=True)
        cls.flat = cls.path("flat")  # the same files at one level, for NTFS
        os.makedirs(cls.flat)
        for kind in KINDS:
            subprocess.run([WRITE_FIXTURE, kind, os.path.join(cls.flat, kind + ".exe")],
                           check=True)
        cls.loose = {}  # option set -> {kind: verdict}, unmarked and silent ones left out
        for opts in ([], ["-IgnoreSig"]):
            r = run(["--format", "json"] + opts + [k + ".exe" for k in KINDS], cls.flat)
            cls.loose[tuple(opts)] = {o["path"][:-4]: o["verdict"] for o in
                                      json_reports(r.stdout)}
        # The oracle has the verdicts this test relies on.
        assert cls.loose[()]["infected"] == "infected", cls.loose
        assert "unmarked" not in cls.loose[()], cls.loose
        assert cls.loose[("-IgnoreSig",)]["unmarked"] == "infected", cls.loose

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.root, ignore_errors=True)

    @classmethod
    def path(cls, rel):
        return os.path.join(cls.root, rel)

    def scan(self, args, *specs):
        r = run(["--images"] + args + list(specs), self.root)
        self.assertEqual(r.stderr, b"")
        return r

    def verdicts(self, args, spec):
        """{basename without .exe: verdict} of the files of one disk image."""
        r = self.scan(["--format", "json"] + args, spec)
        out = {}
        for o in json_reports(r.stdout):
            if "file" in o:
                out[os.path.basename(o["file"])[:-4]] = o["verdict"]
        return out

    def assert_as_loose(self, spec):
        for opts, want in self.loose.items():
            with self.subTest(spec=spec, opts=opts):
                self.assertEqual(self.verdicts(list(opts), spec), want)

    # ---- Every file system and container kind ----

    def file_systems(self):
        """name -> image of a file system at offset 0 holding the fixture images."""
        out = {}
        for name, img in [
            ("fat12", disks.fat(self.path("fat12.img"), self.src, 12)),
            ("fat16", disks.fat(self.path("fat16.img"), self.src, 16)),
            ("fat32", disks.fat(self.path("fat32.img"), self.src, 32)),
            ("ext2", disks.ext(self.path("ext2.img"), self.src, "ext2")),
            ("ext4", disks.ext(self.path("ext4.img"), self.src, "ext4")),
            ("ntfs", disks.ntfs(self.path("ntfs.img"), self.flat)),
        ]:
            if img is None:
                print("skipped (tool missing):", name, file=sys.stderr)
            else:
                out[name] = img
        return out

    def test_each_file_system_at_offset_0_as_on_disk(self):
        systems = self.file_systems()
        self.assertTrue(systems)
        for name, img in systems.items():
            self.assert_as_loose(os.path.basename(img))
            r = self.scan([], os.path.basename(img))
            self.assertIn(b'"%s//p0/' % os.path.basename(img).encode(), r.stdout)

    def test_partition_tables_and_containers_as_on_disk(self):
        ext4 = disks.ext(self.path("p-ext4.img"), self.src, "ext4")
        fat = disks.fat(self.path("p-fat.img"), self.src, 16)
        specs = []
        for label in ("dos", "gpt"):
            raw = disks.partitioned(self.path(label + ".raw"), label, [ext4, fat])
            specs.append(raw)
            r = self.scan(["--format", "json"], os.path.basename(raw))
            parts = {(o["partition"]["index"], o["partition"]["file_system"])
                     for o in json_reports(r.stdout)}
            self.assertEqual(parts, {(1, "ext4"), (2, "fat16")}, label)
            starts = {o["partition"]["start"] for o in json_reports(r.stdout)}
            self.assertEqual(starts, {1 << 20, (2 + os.path.getsize(ext4) // disks.MIB) << 20})
        gpt = specs[1]
        specs += [
            disks.qemu(self.path("d.vmdk"), gpt, "vmdk"),
            disks.qemu(self.path("d.vhd"), gpt, "vpc"),
            disks.qemu(self.path("fixed.vhd"), gpt, "vpc", "-o", "subformat=fixed"),
            disks.qemu(self.path("d.vhdx"), gpt, "vhdx"),
            disks.ewf(self.path("evidence"), gpt),
            disks.aff(self.path("evidence.aff"), gpt),
            disks.split_raw(self.path("split.raw"), gpt, 7 * disks.MIB),
        ]
        for spec in specs:
            if spec is None:
                continue
            name = os.path.basename(spec)
            r = self.scan(["--format", "json"], name)
            by_part = {}
            for o in json_reports(r.stdout):
                by_part.setdefault(o["partition"]["index"], {})[
                    os.path.basename(o["file"])[:-4]] = o["verdict"]
            with self.subTest(spec=name):
                self.assertEqual(by_part, {1: self.loose[()], 2: self.loose[()]})
        # A later part of a split image is no disk image of its own.
        self.assertEqual(self.scan([], "split.raw.002").stdout, b"")

    def test_text_form_and_status(self):
        img = disks.ext(self.path("t.img"), self.src, "ext2")
        r = self.scan(["--status"], "t.img")
        lines = r.stdout.decode().splitlines()
        self.assertIn('"t.img//p0/infected.exe"  Infected', lines)
        self.assertIn('Cannot Fix "t.img//p0/unknown.exe"  Viral Code Not Identified', lines)
        self.assertIn('Read Error on "t.img//p0/short.exe"', lines)
        self.assertEqual(r.returncode, 1)
        # Without the option a disk image is a file like any other, and nothing is read.
        self.assertEqual(run([img], self.root).stdout, b"")
        obj = [o for o in json_reports(self.scan(["--format", "json"], "t.img").stdout)
               if o["verdict"] == "infected"][0]
        self.assertEqual(obj["disk_image"], ["t.img"])
        self.assertEqual(obj["file"], "p0/infected.exe")
        self.assertFalse(obj["deleted"])
        self.assertGreater(obj["inode"], 0)
        self.assertEqual(obj["partition"], {"index": 0, "start": 0, "file_system": "ext2"})

    # ---- Deleted files, fragments, streams ----

    def test_deleted_fat_file_found_and_shown_deleted(self):
        img = self.path("del.img")
        disks.fat(img, self.flat, 16)
        disks.run("mdel", "-i", img, "::/infected.exe")
        r = self.scan([], "del.img")
        lines = r.stdout.decode().splitlines()
        # FAT keeps a deleted name without its first byte.
        deleted = [l for l in lines if "p0(deleted)/" in l]
        self.assertEqual(len(deleted), 1, lines)
        self.assertTrue(deleted[0].endswith("nfected.exe\"  Infected"), deleted)
        self.assertNotIn('"del.img//p0/infected.exe"  Infected', lines)
        obj = [o for o in json_reports(self.scan(["--format", "json"], "del.img").stdout)
               if o.get("deleted")]
        self.assertEqual(len(obj), 1)
        self.assertEqual(obj[0]["verdict"], "infected")
        self.assertTrue(obj[0]["path"].startswith("del.img//p0(deleted)/"))

    def test_deleted_file_whose_data_are_gone_is_counted_not_reported(self):
        img = self.path("gone.img")
        disks.fat(img, self.flat, 12)
        disks.run("mdel", "-i", img, "::/short.exe")
        # Its data gone with the end of the disk image, cut at its first cluster (a deleted
        # file whose data are still there is read).
        with open(img, "rb") as f:
            data = f.read()
        sector = int.from_bytes(data[11:13], "little")
        first_data = (int.from_bytes(data[14:16], "little") + data[16] * int.from_bytes(
            data[22:24], "little")) * sector + int.from_bytes(data[17:19], "little") * 32
        entry = data.find(b"\xe5HORT   EXE")
        cluster = int.from_bytes(data[entry + 26:entry + 28], "little")
        os.truncate(img, first_data + (cluster - 2) * data[13] * sector)
        r = self.scan(["--format", "json"], "gone.img")
        objs = [json.loads(l) for l in r.stdout.splitlines()]
        self.assertFalse([o for o in objs if o.get("deleted") and o.get("verdict") == "read_error"])
        self.assertGreaterEqual(objs[-1]["deleted_unreadable"], 1)
        # JSON says which, and why.
        gone = [o for o in objs if o["type"] == "deleted_not_readable"]
        self.assertEqual([o["file"] for o in gone], ["p0(deleted)/_hort.exe"])
        self.assertTrue(gone[0]["detail"])

    def test_fragmented_file(self):
        img = self.path("frag.img")
        disks.fat(img, self.path("src/dir"), 12)  # something to begin with
        filler = self.path("filler.bin")
        with open(filler, "wb") as f:
            f.write(b"\0" * 2048)
        disks.run("mcopy", "-i", img, filler, "::/a.bin")
        disks.run("mcopy", "-i", img, filler, "::/b.bin")
        disks.run("mdel", "-i", img, "::/a.bin")
        # The program takes a.bin's clusters first, then runs on past b.bin.
        disks.run("mcopy", "-i", img, os.path.join(self.flat, "infected.exe"), "::/frag.exe")
        r = self.scan([], "frag.img")
        self.assertIn(b'"frag.img//p0/frag.exe"  Infected\n', r.stdout)
        # The library's own tool shows that the file is in two pieces.
        if disks.have("ifind", "istat"):
            inode = subprocess.run([disks.tool("ifind"), "-n", "frag.exe", img],
                                   capture_output=True, check=True).stdout.split()[0]
            out = subprocess.run([disks.tool("istat"), img, inode], capture_output=True,
                                 check=True).stdout.decode()
            sectors = [int(x) for x in out.split("Sectors:")[1].split()]
            self.assertTrue(any(b != a + 1 for a, b in zip(sectors, sectors[1:])), sectors)

    def test_ntfs_named_stream(self):
        img = disks.ntfs(self.path("streams.img"), self.path("src/dir"), streams=[
            ("notes.txt", "payload.exe", os.path.join(self.flat, "infected.exe"))])
        if img is None:
            self.skipTest("ntfs-3g missing")
        with open(self.path("notes.txt"), "w") as f:
            f.write("nothing to see\n")
        r = self.scan([], "streams.img")
        self.assertIn(b'"streams.img//p0/notes.txt:payload.exe"  Infected\n', r.stdout)
        obj = [o for o in json_reports(self.scan(["--format", "json"], "streams.img").stdout)
               if "stream" in o]
        self.assertEqual([(o["stream"], o["verdict"]) for o in obj], [("payload.exe", "infected")])

    # ---- What is inside ----

    def test_zip_inside_with_archives(self):
        import zipfile
        d = self.path("zipsrc")
        os.makedirs(d, exist_ok=True)
        with zipfile.ZipFile(os.path.join(d, "tools.zip"), "w") as z:
            z.write(os.path.join(self.flat, "infected.exe"), "setup/install.exe")
        disks.ext(self.path("zip.img"), d, "ext4")
        self.assertEqual(self.scan([], "zip.img").stdout, b"")
        r = run(["--images", "--archives"], self.root)
        r = self.scan(["--archives"], "zip.img")
        self.assertEqual(r.stdout, b'"zip.img//p0/tools.zip//setup/install.exe"  Infected\n')

    def test_disk_image_inside_disk_image(self):
        d = self.path("nest")
        os.makedirs(d, exist_ok=True)
        disks.ext(os.path.join(d, "inner.img"), self.flat, "ext2", 4)
        disks.fat(self.path("outer.img"), d, 16)
        r = self.scan([], "outer.img")
        self.assertIn(b'"outer.img//p0/INNER.IMG//p0/infected.exe"  Infected\n'.lower(),
                      r.stdout.lower())
        obj = [o for o in json_reports(self.scan(["--format", "json"], "outer.img").stdout)
               if o["verdict"] == "infected"][0]
        self.assertEqual(len(obj["disk_image"]), 2)
        r = self.scan(["--max-depth", "1", "--status"], "outer.img")
        self.assertTrue(r.stdout.endswith(b"  Disk Image Nested Too Deep\n"), r.stdout)
        self.assertEqual(r.returncode, 2)

    def test_empty_exfat_opens(self):
        img = disks.exfat(self.path("exfat.img"))
        if img is None:
            self.skipTest("exfatprogs missing")
        r = self.scan(["--status", "--format", "json"], "exfat.img")
        objs = [json.loads(l) for l in r.stdout.splitlines()]
        self.assertEqual([o["type"] for o in objs], ["header", "summary"])
        self.assertEqual(r.returncode, 0)

    def test_block_device_named_is_read(self):
        raw = disks.partitioned(self.path("dev.raw"), "dos",
                                [disks.fat(self.path("dev-fat.img"), self.flat, 12)])
        r = subprocess.run([disks.tool("losetup"), "-f", "--show", "-r", raw],
                           capture_output=True) if disks.have("losetup") else None
        if r is None or r.returncode != 0:
            self.skipTest("no loop device here")
        dev = r.stdout.decode().strip()
        try:
            r = self.scan([], dev)
            self.assertIn(b'"%s//p1/infected.exe"  Infected\n' % dev.encode(), r.stdout)
            # Without the option the device is named as not opened.
            r = run([dev], self.root)
            self.assertEqual(r.stderr, b"zankuchk: 1 disk image was checked as a plain file; "
                             b"--images looks inside\n")
        finally:
            subprocess.run([disks.tool("losetup"), "-d", dev])

    def test_not_opened_without_images_is_named(self):
        # The disk images that --images opens, made by the ordinary tools, beside files that
        # are none: without the option each of those is counted and named, and only those.
        d = self.path("unopened")
        os.makedirs(d)
        gpt = disks.partitioned(os.path.join(d, "gpt.raw"), "gpt",
                                [disks.fat(self.path("u-fat.img"), self.src, 16)])
        # A tool that is missing leaves its disk image out of both counts.
        disks.fat(os.path.join(d, "fat32.img"), self.src, 32)
        disks.ext(os.path.join(d, "ext4.img"), self.src, "ext4")
        disks.qemu(os.path.join(d, "fixed.vhd"), gpt, "vpc", "-o", "subformat=fixed")
        disks.qemu(os.path.join(d, "d.vmdk"), gpt, "vmdk")
        disks.qemu(os.path.join(d, "d.vhdx"), gpt, "vhdx")
        for kind in ("infected", "unmarked"):
            subprocess.run([WRITE_FIXTURE, kind, os.path.join(d, kind + ".exe")], check=True)
        with open(os.path.join(d, "random.bin"), "wb") as f:
            f.write(os.urandom(1 << 16))
        opened = {o["disk_image"][0] for o in
                  json_reports(self.scan(["--format", "json"], "unopened").stdout)
                  if "disk_image" in o}
        self.assertIn("unopened/gpt.raw", opened)
        n = len(opened)
        line = ("zankuchk: %d disk images were checked as plain files; --images looks inside\n"
                % n).encode()
        for jobs in ("1", "8"):
            with self.subTest(jobs=jobs):
                r = run(["--jobs", jobs, "--summary", "unopened"], self.root)
                self.assertEqual(r.stderr, line)
                self.assertIn(b"\nDisk images not opened: %d\n" % n, r.stdout)
                r = run(["--jobs", jobs, "--format", "json", "unopened"], self.root)
                self.assertEqual(json.loads(r.stdout.splitlines()[-1])["disk_images_not_opened"], n)
                r = run(["--jobs", jobs, "--images", "--summary", "unopened"], self.root)
                self.assertNotIn(b"not opened", r.stdout + r.stderr)

    def test_block_device_named_without_images_is_named(self):
        # Any block device will do: without --images it is not opened at all.
        import stat
        devs = [os.path.join("/dev", n) for n in sorted(os.listdir("/dev"))
                if stat.S_ISBLK(os.stat(os.path.join("/dev", n)).st_mode)]
        if not devs:
            self.skipTest("no block device here")
        for jobs in ("1", "8"):
            with self.subTest(jobs=jobs):
                r = run(["--jobs", jobs, "--summary", devs[0]], self.root)
                self.assertEqual(r.stderr, b"zankuchk: 1 disk image was checked as a plain file; "
                                 b"--images looks inside\n")
                self.assertIn(b"\nDisk images not opened: 1\n", r.stdout)

    def test_disk_image_on_standard_input(self):
        # A raw image is read from the kept copy; a container its library opens by name has
        # none to open, and says so.
        raw = disks.partitioned(self.path("in.raw"), "dos",
                                [disks.fat(self.path("in-fat.img"), self.flat, 12)])
        vmdk = disks.qemu(self.path("in.vmdk"), raw, "vmdk")
        for jobs in ("1", "8"):
            with open(raw, "rb") as f:
                r = subprocess.run([ZANKUCHK, "--quiet", "--images", "--status", "--jobs", jobs,
                                    "-"], cwd=self.root, env={"LC_ALL": "C"}, stdin=f,
                                   capture_output=True, timeout=TIMEOUT)
            self.assertIn(b'"-//p1/infected.exe"  Infected\n', r.stdout)
            self.assertEqual((r.stderr, r.returncode), (b"", 1))
            if vmdk is None:
                continue
            with open(vmdk, "rb") as f:
                r = subprocess.run([ZANKUCHK, "--quiet", "--images", "--format", "json",
                                    "--jobs", jobs, "-"], cwd=self.root, env={"LC_ALL": "C"},
                                   stdin=f, capture_output=True, timeout=TIMEOUT)
            self.assertEqual([(o["path"], o["verdict"], o.get("detail")) for o in
                              json_reports(r.stdout)],
                             [("-", "disk_image_not_readable",
                               "read from a pipe, and this kind is opened by its name")])

    def test_exclude_inside(self):
        disks.ext(self.path("ex.img"), self.src, "ext4")
        # By name: a directory is not entered, a file not examined; by the path as shown.
        for args, gone in [
            (["--exclude", "sub"], "p0/dir/sub/"),
            (["--exclude", "infected.exe"], "p0/infected.exe"),
            (["--exclude", "ex.img//p0/dir/*"], "p0/dir/"),
        ]:
            with self.subTest(args=args):
                r = run(["--images"] + args + ["ex.img"], self.root)
                self.assertEqual(r.stderr, b"")  # the pattern matched: no diagnostic
                self.assertNotIn(gone.encode(), r.stdout)
                self.assertIn(b"p0/", r.stdout)
        r = run(["--images", "--exclude", "nothing-like-it", "ex.img"], self.root)
        self.assertIn(b"matched nothing", r.stderr)
        # In a scan of ".", a path pattern holds with or without the leading "./", inside a
        # disk image as in the walk.
        dot = self.path("dot")
        os.makedirs(dot)
        disks.ext(os.path.join(dot, "ex.img"), self.src, "ext4")
        for pattern in ["ex.img//p0/dir/*", "./ex.img//p0/dir/*"]:
            with self.subTest(pattern=pattern):
                r = run(["--images", "--exclude", pattern, "."], dot)
                self.assertEqual(r.stderr, b"")
                self.assertNotIn(b"p0/dir/", r.stdout)
                self.assertIn(b'"./ex.img//p0/', r.stdout)

    # ---- Several readers on one disk image ----

    def test_jobs_give_the_same_bytes(self):
        # Large enough for a reader for each job, with names enough for several blocks each.
        many = self.path("many")
        for i in range(420):
            kind = KINDS[i % len(KINDS)]
            rel = "r%d-%s.exe" % (i, kind) if i % 5 == 0 else os.path.join(
                "d%d" % (i % 4), "s%d" % (i % 3), "f%d-%s.exe" % (i, kind))
            os.makedirs(os.path.dirname(os.path.join(many, rel)), exist_ok=True)
            shutil.copy(os.path.join(self.flat, kind + ".exe"), os.path.join(many, rel))
        flat = self.path("many-flat")
        os.makedirs(flat)
        for i in range(150):
            kind = KINDS[i % len(KINDS)]
            shutil.copy(os.path.join(self.flat, kind + ".exe"),
                        os.path.join(flat, "f%d-%s.exe" % (i, kind)))
        images = [disks.ext(self.path("many.ext4"), many, "ext4", 128)]
        fat = disks.fat(self.path("many.fat"), many, 32, 128 * 1024)
        if fat:
            disks.run("mdel", "-i", fat, "::/r0-infected.exe")
            images.append(fat)
        with open(self.path("note.txt"), "w") as f:
            f.write("a note\n")
        ntfs = disks.ntfs(self.path("many.ntfs"), flat, 100, streams=[
            ("f7-disinfected.exe", "payload.exe", os.path.join(self.flat, "infected.exe"))])
        if ntfs:
            images.append(ntfs)
        # The oracle: the loose files' verdicts, file by file.
        loose = run(["-IgnoreSig", "--format", "json", "."], many)
        want = sorted((os.path.basename(o["path"]), o["verdict"])
                      for o in json_reports(loose.stdout))
        got = sorted((os.path.basename(o["file"]), o["verdict"]) for o in json_reports(
            self.scan(["-IgnoreSig", "--format", "json", "--jobs", "3"], "many.ext4").stdout))
        self.assertEqual(got, want)
        for img in images:
            name = os.path.basename(img)
            for args in ([], ["--format", "json", "-IgnoreSig"], ["--exclude", "s1", "--status"],
                         ["--max-disk-image-entries", "300"], ["--max-disk-image-depth", "1"]):
                outs = {}
                for jobs in ([], ["--jobs", "1"], ["--jobs", "3"], ["--jobs", "8"]):
                    r = run(["--images"] + jobs + args + [name], self.root)
                    # The run fields aside: the JSON summary's time, the header's scan id...
                    stdout = run_fields.mask(r.stdout)
                    outs[tuple(jobs)] = (r.returncode, stdout, r.stderr)
                with self.subTest(image=name, args=args):
                    self.assertGreater(outs[()][1].count(b"p0/"), 20)
                    for jobs, out in outs.items():
                        self.assertEqual(out, outs[("--jobs", "1")], jobs)

    # ---- Sets in several files ----

    def set_source(self):
        """A FAT16 holding 3 MiB of random bytes before the fixture images, so that an E01 of
        it with 1 MiB segments holds files in its later segments."""
        src = self.path("set-src")
        if not os.path.isdir(src):
            shutil.copytree(self.flat, src)
            with open(os.path.join(src, "a_filler.bin"), "wb") as f:
                f.write(os.urandom(3 * disks.MIB))
        return disks.fat(self.path("set.fat"), src, 16)

    def sets(self, where, raw):
        """{kind: its first file} of E01, split raw, split sparse and flat VMDK sets of raw in
        the new directory `where`."""
        os.makedirs(where)
        out = {}
        e01 = disks.ewf(os.path.join(where, "ev"), raw, disks.MIB)
        if e01:
            out["e01"] = e01
        out["split raw"] = disks.split_raw(os.path.join(where, "d.raw"), raw, disks.MIB)
        if disks.have("qemu-img"):
            # Past 2 GiB (a sparse tail) for three extents.
            big = self.path("set-big.raw")
            shutil.copy(raw, big)
            os.truncate(big, 4200 * disks.MIB)
            out["split vmdk"] = disks.qemu(os.path.join(where, "sp.vmdk"), big, "vmdk", "-o",
                                           "subformat=twoGbMaxExtentSparse")
            os.remove(big)
            out["flat vmdk"] = disks.qemu(os.path.join(where, "fl.vmdk"), raw, "vmdk", "-o",
                                          "subformat=monolithicFlat")
        return out

    def set_verdicts(self, out):
        """{disk image path: {file basename: verdict}} of a JSON scan's files."""
        by = {}
        for o in json_reports(out):
            if "file" in o:
                by.setdefault(o["disk_image"][0], {})[os.path.basename(o["file"])[:-4]] = \
                    o["verdict"]
        return by

    def test_sets_read_once_through_their_first_file(self):
        raw = self.set_source()
        sets = self.sets(self.path("sets"), raw)
        if "e01" not in sets:
            self.skipTest("ewfacquire missing")
        self.assertGreaterEqual(len([n for n in os.listdir(self.path("sets"))
                                     if n.startswith("ev.E")]), 4)
        self.assertEqual(len([n for n in os.listdir(self.path("sets"))
                              if n.startswith("sp-s")]), 3)
        want = dict(self.loose[()])
        outs = set()
        for jobs in ("1", "8"):
            r = self.scan(["--format", "json", "--jobs", jobs], "sets")
            outs.add(run_fields.mask(r.stdout))
            self.assertEqual(self.set_verdicts(r.stdout),
                             {os.path.join("sets", os.path.basename(f)): want
                              for f in sets.values()})
            # Nothing but the sets' files: no line of a later segment or extent of its own.
            self.assertEqual({o["disk_image"][0] for o in json_reports(r.stdout)},
                             {os.path.join("sets", os.path.basename(f)) for f in sets.values()})
        self.assertEqual(len(outs), 1)
        self.assertGreater(len([n for n in os.listdir(self.path("sets"))
                                if n.startswith("d.raw.")]), 4)
        # A set reached through a link, under another name in another directory, finds its
        # segments beside its target.
        os.makedirs(self.path("linked"))
        for kind, first in sets.items():
            link = os.path.join(self.path("linked"), "case-" + os.path.basename(first))
            os.symlink(first, link)
            r = self.scan(["--format", "json"], os.path.relpath(link, self.root))
            with self.subTest(kind=kind):
                self.assertEqual(self.set_verdicts(r.stdout),
                                 {os.path.relpath(link, self.root): want})

    def test_later_file_met_without_its_set_says_which(self):
        raw = self.set_source()
        sets = self.sets(self.path("alone"), raw)
        if "e01" not in sets:
            self.skipTest("ewfacquire missing")
        r = self.scan(["--exclude", "ev.E01", "--exclude", "sp.vmdk", "--exclude", "fl.vmdk",
                       "--exclude", "d.raw.001"], "alone")
        lines = sorted(r.stdout.splitlines())
        # Only the parts that look like disk images by their bytes: the others are files.
        later = sorted(n for n in os.listdir(self.path("alone"))
                       if n != "ev.E01" and (n.startswith("ev.E") or n.startswith("sp-")
                                             or n.startswith("fl-")))
        lines = [l for l in lines if not l.startswith(b'"alone/d.raw.')]
        self.assertEqual(lines, sorted(b'"alone/%s"  Segment Without Its Disk Image'
                                       % n.encode() for n in later))
        r = self.scan(["--format", "json", "--status"], "alone/ev.E02")
        self.assertEqual(r.returncode, 2)
        self.assertEqual([(o["verdict"], o["detail"]) for o in json_reports(r.stdout)],
                         [("segment_without_disk_image", "a part of ev.E01 (named without it)")])

    def test_missing_segment_makes_its_files_read_errors(self):
        raw = self.set_source()
        first = disks.ewf(self.path("gone/ev"), raw, disks.MIB) if os.makedirs(
            self.path("gone")) is None else None
        if first is None:
            self.skipTest("ewfacquire missing")
        os.remove(self.path("gone/ev.E03"))
        for jobs in ("1", "8"):
            r = self.scan(["--format", "json", "--jobs", jobs], "gone/ev.E01")
            reports = json_reports(r.stdout)
            self.assertEqual((reports[0]["path"], reports[0]["verdict"], reports[0]["detail"]),
                             ("gone/ev.E03", "segment_not_readable", "no such file"))
            got = self.set_verdicts(r.stdout)["gone/ev.E01"]
            # Never zeros: a file is read whole, as loose, or is a Read Error.
            for name, verdict in got.items():
                self.assertIn(verdict, (self.loose[()].get(name), "read_error"), name)
            self.assertIn("read_error", got.values())

    def test_parts_that_are_no_regular_files_are_never_opened(self):
        raw = self.set_source()
        sets = self.sets(self.path("planted"), raw)
        if "e01" not in sets or "split vmdk" not in sets:
            self.skipTest("ewfacquire or qemu-img missing")
        d = self.path("planted")
        os.remove(os.path.join(d, "ev.E02"))
        os.mkfifo(os.path.join(d, "ev.E02"))
        os.remove(os.path.join(d, "sp-s002.vmdk"))
        os.symlink("/dev/zero", os.path.join(d, "sp-s002.vmdk"))
        os.remove(os.path.join(d, "fl-flat.vmdk"))
        os.mkfifo(os.path.join(d, "fl-flat.vmdk"))
        # Bounded: a part opened that should not be would stall the scan here.
        r = subprocess.run([ZANKUCHK, "--quiet", "--images", "--format", "json", "planted"],
                           cwd=self.root, env={"LC_ALL": "C"}, stdin=subprocess.DEVNULL,
                           capture_output=True, timeout=30)
        lines = {(o["path"], o["verdict"], o.get("detail")) for o in json_reports(r.stdout)
                 if "file" not in o}
        self.assertEqual(lines, {
            ("planted/ev.E02", "segment_not_readable", "a FIFO"),
            ("planted/sp.vmdk", "disk_image_not_readable", "extent sp-s002.vmdk: a symbolic link"),
            ("planted/fl.vmdk", "disk_image_not_readable", "extent fl-flat.vmdk: a FIFO"),
        })
        got = self.set_verdicts(r.stdout)
        self.assertEqual(sorted(got), ["planted/d.raw.001", "planted/ev.E01"])
        self.assertEqual(set(got["planted/ev.E01"].values()) - {"read_error"}, set())

    def test_split_raw_part_is_no_disk_image(self):
        # A later part whose second sector holds what looks like a GPT header.
        raw = self.set_source()
        os.makedirs(self.path("parts"))
        disks.split_raw(self.path("parts/d.raw"), raw, 7 * disks.MIB)
        with open(self.path("parts/d.raw.002"), "r+b") as f:
            poke(f, 512, b"EFI PART")
        r = self.scan(["--format", "json", "--status"], "parts")
        self.assertEqual({o["disk_image"][0] for o in json_reports(r.stdout)}, {"parts/d.raw.001"})
        self.assertEqual(self.set_verdicts(r.stdout), {"parts/d.raw.001": self.loose[()]})

    # ---- Limits ----

    def test_limits(self):
        disks.ext(self.path("lim.img"), self.src, "ext4")
        r = self.scan(["--max-disk-image-entries", "3", "--status"], "lim.img")
        self.assertTrue(r.stdout.endswith(b'"lim.img"  Disk Image Limits Reached\n'), r.stdout)
        self.assertEqual(r.returncode, 2)
        r = self.scan(["--max-disk-image-depth", "1"], "lim.img")
        self.assertIn(b'"lim.img//p0/dir/sub"  Directory Nested Too Deep\n', r.stdout)
        self.assertNotIn(b"p0/dir/sub/", r.stdout)
        # Hidden by -Hide R, as the archive outcomes are.
        r = self.scan(["-Hide", "R", "--max-disk-image-depth", "1"], "lim.img")
        self.assertNotIn(b"Too Deep", r.stdout)
        for args, err in [
            (["--max-disk-image-entries", "0"],
             b"zankuchk: --max-disk-image-entries: must be at least 1\n"),
            (["--max-disk-image-depth", "x"],
             b"zankuchk: --max-disk-image-depth: 'x' is not a count\n"),
        ]:
            r = subprocess.run([ZANKUCHK, "--images"] + args + ["x"], capture_output=True)
            self.assertEqual((r.returncode, r.stdout, r.stderr), (20, b"", err))
        r = subprocess.run([ZANKUCHK, "--max-disk-image-entries", "5", "x"], capture_output=True)
        self.assertEqual((r.returncode, r.stderr),
                         (20, b"zankuchk: --max-disk-image-entries: needs --images\n"))

    def debugfs_image(self, name, commands, mib=12):
        """An empty ext4 of 1 KiB blocks (inodes for a few thousand directories) made by
        `commands` of debugfs; the test is skipped without e2fsprogs."""
        if not disks.have("mke2fs", "debugfs"):
            self.skipTest("e2fsprogs missing")
        img = self.path(name)
        disks.run("mke2fs", "-q", "-F", "-t", "ext4", "-b", "1024", "-N", "8192", "-O",
                  "^has_journal", img, "%dM" % mib)
        script = self.path(name + ".debugfs")
        with open(script, "w") as f:
            f.write("\n".join(commands) + "\n")
        disks.run("debugfs", "-w", "-f", script, img)
        return img

    def test_hard_linked_directories_are_listed_once(self):
        # A chain of 12 directories, each holding the next under two names ("l", then a hard
        # link "r"): 8,190 paths to 13 directories. The infected file after the chain, in
        # the root, is met however small the entries limit.
        infected = os.path.join(self.flat, "infected.exe")
        commands = ["mkdir g"]
        for depth in range(12):
            commands.append("mkdir /g" + "/l" * (depth + 1))
        commands.append("write %s /g%s/deep.exe" % (infected, "/l" * 12))
        commands += ["link /g%s/l /g%s/r" % ("/l" * d, "/l" * d) for d in range(12)]
        commands.append("write %s /after.exe" % infected)
        # Large enough to be read by a child for each job.
        self.debugfs_image("graph.img", commands, mib=100)
        outs = {}
        for jobs in ("1", "8"):
            r = self.scan(["--status", "--jobs", jobs, "--max-disk-image-entries", "200"],
                          "graph.img")
            outs[jobs] = (r.returncode, r.stdout)
        self.assertEqual(outs["1"], outs["8"])
        rc, out = outs["1"]
        want = [b'"graph.img//p0/g%s/deep.exe"  Infected' % (b"/l" * 12)]
        want += [b'"graph.img//p0/g%s/r"  Directory Already Listed As "graph.img//p0/g%s/l"'
                 % (b"/l" * d, b"/l" * d) for d in range(11, -1, -1)]
        want.append(b'"graph.img//p0/after.exe"  Infected')
        self.assertEqual([l for l in out.splitlines() if l.startswith(b'"')], want)
        # Nothing went unexamined: the status is the infection's.
        self.assertEqual(rc, 1)
        r = self.scan(["-Hide", "R"], "graph.img")
        self.assertNotIn(b"Already Listed", r.stdout)
        objs = [json.loads(l) for l in self.scan(["--format", "json"], "graph.img").stdout
                .splitlines()]
        listed = [o for o in objs if o.get("verdict") == "directory_already_listed"]
        self.assertEqual(len(listed), 12)
        self.assertEqual(listed[-1]["path"], "graph.img//p0/g/r")
        self.assertEqual(listed[-1]["detail"], "graph.img//p0/g/l")
        self.assertEqual(objs[-1]["directory_already_listed"], 12)

    def test_memory_follows_the_depth(self):
        # 4,100 levels of names of 254 bytes, the file in the root listed after them: the
        # walk's paths, were each level to keep its own, would take half a gigabyte.
        name = "d" * 254
        commands = []
        for _ in range(4100):
            commands += ["mkdir " + name, "cd " + name]
        commands += ["cd /", "write %s /root.exe" % os.path.join(self.flat, "infected.exe")]
        self.debugfs_image("chain.img", commands)
        r = self.scan(["--max-disk-image-depth", "2048"], "chain.img")
        lines = [l for l in r.stdout.splitlines() if l.startswith(b'"')]
        self.assertEqual(lines, [
            b'"chain.img//p0/' + b"/".join([name.encode()] * 2049) +
            b'"  Directory Nested Too Deep',
            b'"chain.img//p0/root.exe"  Infected'])

    # ---- Hostile disk images ----

    def hostile_case(self, name, expect_lines=None):
        """Scans one damaged disk image beside a loose infected file: the scan ends, says
        nothing on standard error, and goes on to the next file."""
        shutil.copy(os.path.join(self.flat, "infected.exe"), self.path("zz-after.exe"))
        r = run(["--images", "--status", name, "zz-after.exe"], self.root)
        self.assertEqual(r.stderr, b"", name)
        self.assertTrue(r.stdout.endswith(b'"zz-after.exe"  Infected\n'), (name, r.stdout))
        self.assertIn(r.returncode, (1,), name)
        if expect_lines:
            for l in expect_lines:
                self.assertIn(l, r.stdout, name)
        return r.stdout

    def test_truncated_images(self):
        fat = disks.fat(self.path("h-fat.img"), self.src, 16)
        ntfs = disks.ntfs(self.path("h-ntfs.img"), self.flat)
        ext4 = disks.ext(self.path("h-ext.img"), self.src, "ext4")
        gpt = disks.partitioned(self.path("h-gpt.raw"), "gpt", [ext4])
        for img in filter(None, [fat, ntfs, ext4, gpt]):
            with open(img, "rb") as f:
                data = f.read()
            for cut in (512, 4096, 65536, len(data) // 3, len(data) // 2, len(data) - 512):
                name = "cut-%d-%s" % (cut, os.path.basename(img))
                with open(self.path(name), "wb") as f:
                    f.write(data[:cut])
                with self.subTest(name=name):
                    self.hostile_case(name)

    def test_flipped_structures(self):
        fat = disks.fat(self.path("f-fat.img"), self.src, 16)
        ntfs = disks.ntfs(self.path("f-ntfs.img"), self.flat)
        ext4 = disks.ext(self.path("f-ext.img"), self.src, "ext2", 8)
        cases = []
        # The boot sector's geometry, the FAT (first sectors after the reserved ones), the
        # first MFT records, the ext superblock and its first inode table block.
        for name, img, offsets in [
            ("boot", fat, [11, 13, 14, 16, 17, 19, 22]),
            ("fat", fat, [512 * 4 + i for i in range(0, 64, 3)]),
            ("ntfs-boot", ntfs, [11, 13, 0x28, 0x30, 0x40]),
            ("ext-super", ext4, [disks.EXT_SUPERBLOCK + f for f in
                                 (disks.SB_BLOCKS_COUNT, disks.SB_LOG_BLOCK_SIZE,
                                  disks.SB_INODES_PER_GROUP)]),
        ]:
            if img is None:
                continue
            for off in offsets:
                out = self.path("flip-%s-%d.img" % (name, off))
                shutil.copy(img, out)
                flip(out, off, 2)
                cases.append(out)
        if ntfs:
            mft = self.mft_offset(ntfs)
            for rec in (0, 1, 5, 64):
                out = self.path("flip-mft-%d.img" % rec)
                shutil.copy(ntfs, out)
                flip(out, mft + rec * 1024 + 0x14, 8)  # the first attribute's offset
                cases.append(out)
        if ext4:
            table = self.ext_inode_table(ext4)
            if table:
                for at in (0, 256, 1024):
                    out = self.path("flip-inodes-%d.img" % at)
                    shutil.copy(ext4, out)
                    flip(out, table + at, 64)
                    cases.append(out)
        self.assertGreater(len(cases), 10)
        for c in cases:
            with self.subTest(case=os.path.basename(c)):
                self.hostile_case(os.path.basename(c))

    def ext_image_with_inodes(self, name, patch, kind="ext2"):
        # The ext2 fixture with the inodes of "dir" and "infected.exe" changed by
        # patch(file, offset of the inode); the test is skipped without the library's tools.
        img = disks.ext(self.path(name), self.src, kind, 8)
        if not disks.have("ifind"):
            self.skipTest("sleuthkit missing")
        table = self.ext_inode_table(img)
        self.ext_free = self.ext_free_blocks(img)
        with open(img, "rb") as f:
            f.seek(disks.EXT_SUPERBLOCK + disks.SB_LOG_BLOCK_SIZE)
            self.ext_block = 1024 << int.from_bytes(f.read(4), "little")
        with open(img, "rb") as f:
            f.seek(disks.EXT_SUPERBLOCK + disks.SB_INODE_SIZE)
            inode_size = int.from_bytes(f.read(2), "little")
        for entry in ("dir", "infected.exe"):
            inode = int(subprocess.run([disks.tool("ifind"), "-n", entry, img],
                                       capture_output=True, check=True).stdout.split()[0])
            with open(img, "r+b") as f:
                patch(f, table + (inode - 1) * inode_size)

    def test_sizes_past_belief(self):
        # A block-mapped directory or file claiming about 2^48 bytes: the library would lay
        # out its whole block map first, for minutes; the directory is damaged, the file
        # cannot be read.
        def huge(f, at):
            poke(f, at + disks.INODE_SIZE, b"\xff\xff\xff\xff")
            poke(f, at + disks.INODE_SIZE_HIGH, b"\xff\xff\x00\x00")

        self.ext_image_with_inodes("huge.img", huge)
        out = self.hostile_case("huge.img")
        self.assertIn(b'"huge.img//p0/dir"  Damaged Directory\n', out)
        self.assertIn(b'Read Error on "huge.img//p0/infected.exe"\n', out)

    def test_inline_data_past_an_inode(self):
        # An inode flagged as holding its data inline and claiming a gigabyte: the library
        # would allocate and fill that much as it looked the inode up; both are refused unread.
        def inline(f, at):
            f.seek(at + disks.INODE_FLAGS)
            flags = int.from_bytes(f.read(4), "little") | disks.EXT4_INLINE_DATA_FL
            poke(f, at + disks.INODE_SIZE, (0x3FFF0000).to_bytes(4, "little"))
            poke(f, at + disks.INODE_FLAGS, flags.to_bytes(4, "little"))
            poke(f, at + disks.INODE_SIZE_HIGH, bytes(4))

        self.ext_image_with_inodes("inline.img", inline)
        out = self.hostile_case("inline.img")
        self.assertIn(b'"inline.img//p0/dir"  Damaged Directory\n', out)
        self.assertIn(b'Read Error on "inline.img//p0/infected.exe"\n', out)
        # The scan's peak stays far below the two gigabytes the claims would have cost.
        child = subprocess.Popen([ZANKUCHK, "--quiet", "--images", "inline.img"], cwd=self.root,
                                 stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
        _, _, usage = os.wait4(child.pid, 0)
        child.returncode = 0  # reaped above
        self.assertLess(usage.ru_maxrss, 768 * 1024)

    def test_inline_root_in_inodes_smaller_than_their_fields(self):
        # A superblock stating inodes of 48 bytes, whose root is flagged inline and claims
        # 4 GiB: the library allocates the claim as it looks the root up. The root is refused
        # unread, and the scan's peak stays small.
        img = disks.ext(self.path("small.img"), self.src, "ext2", 8)
        if img is None:
            self.skipTest("e2fsprogs missing")
        size = 48
        root = self.ext_inode_table(img) + (2 - 1) * size
        with open(img, "r+b") as f:
            poke(f, disks.EXT_SUPERBLOCK + disks.SB_INODE_SIZE, size.to_bytes(2, "little"))
            poke(f, root, bytes(size))
            poke(f, root, (0o40755).to_bytes(2, "little"))
            poke(f, root + disks.INODE_SIZE, (0xFFFF0000).to_bytes(4, "little"))
            poke(f, root + disks.INODE_FLAGS, disks.EXT4_INLINE_DATA_FL.to_bytes(4, "little"))
        out = self.hostile_case("small.img")
        self.assertIn(b'"small.img//p0"  Damaged Directory\n', out)
        r = run(["--images", "--format", "json", "small.img"], self.root)
        self.assertIn(b"root directory: inline data larger than an inode", r.stdout)
        child = subprocess.Popen([ZANKUCHK, "--quiet", "--images", "small.img"], cwd=self.root,
                                 stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
        _, _, usage = os.wait4(child.pid, 0)
        child.returncode = 0  # reaped above
        self.assertLess(usage.ru_maxrss, 768 * 1024)

    def test_block_maps_the_library_would_lay_out_for_ever(self):
        # The library lays out a file's whole map before reading it, each run it adds walking
        # those before: a double indirect block naming one pointer block 256 times, whose
        # pointers never run on, is 65,536 runs, seconds for each inode that has it. The
        # directory is damaged; the file, whose blocks the reader finds one at a time, is read.
        def scattered(f, at):
            block = self.ext_block
            double, single = self.ext_free[:2]
            poke(f, double * block, single.to_bytes(4, "little") * (block // 4))
            poke(f, single * block,
                 b"".join((2 * i + 1).to_bytes(4, "little") for i in range(block // 4)))
            poke(f, at + disks.INODE_SIZE, (8 * 1024 * 1024 - block).to_bytes(4, "little"))
            poke(f, at + disks.INODE_BLOCK + 4 * disks.EXT_DOUBLE_INDIRECT,
                 double.to_bytes(4, "little"))
            poke(f, at + disks.INODE_SIZE_HIGH, bytes(4))

        self.ext_image_with_inodes("scattered.img", scattered)
        out = self.hostile_case("scattered.img")
        self.assertIn(b'"scattered.img//p0/dir"  Damaged Directory\n', out)
        self.assertIn(b'"scattered.img//p0/infected.exe"  Infected\n', out)
        self.assertNotIn(b"Not Readable", out)

    def test_extent_tree_naming_itself(self):
        # An extent index whose block is an index naming itself, as many times as it holds: the
        # library gives up 32 levels down, and the file was passed over in silence. The
        # directory is damaged, the file a Read Error.
        def looped(f, at):
            block = self.ext_block
            node = self.ext_free[0]
            entries = (block - disks.EXTENT_ENTRY) // disks.EXTENT_ENTRY
            index = disks.extent_index(0, node)
            poke(f, node * block, disks.extent_header(entries, entries, 1) + index * entries)
            poke(f, at + disks.INODE_BLOCK, disks.extent_header(1, 4, 1) + index)

        self.ext_image_with_inodes("looped.img", looped, "ext4")
        out = self.hostile_case("looped.img")
        self.assertIn(b'"looped.img//p0/dir"  Damaged Directory\n', out)
        self.assertIn(b'Read Error on "looped.img//p0/infected.exe"\n', out)
        self.assertNotIn(b"Not Readable", out)

    def test_file_whose_data_cannot_be_laid_out_is_a_read_error(self):
        # An NTFS file whose $DATA run list the library refuses: once passed over in silence.
        img = disks.ntfs(self.path("badrun.img"), self.flat)
        if img is None:
            self.skipTest("ntfs-3g missing")
        with open(img, "r+b") as f:
            data = f.read()
            name = data.find("infected.exe".encode("utf-16-le"))
            while data[name - 2] != len("infected.exe"):  # not disinfected.exe
                name = data.find("infected.exe".encode("utf-16-le"), name + 1)
            record = name - name % 1024
            at = record + int.from_bytes(data[record + 0x14:record + 0x16], "little")
            while int.from_bytes(data[at:at + 4], "little") != 0x80:  # $DATA
                at += int.from_bytes(data[at + 4:at + 8], "little")
            self.assertEqual(data[at + 8], 1)  # not resident
            f.seek(at + int.from_bytes(data[at + 0x20:at + 0x22], "little"))
            f.write(b"\x0f")  # a run length of 15 bytes
        out = self.hostile_case("badrun.img")
        self.assertIn(b'Read Error on "badrun.img//p0/infected.exe"\n', out)

    def test_ext_files_read_byte_for_byte(self):
        # Every file, read through the reader in pieces that straddle blocks, against the bytes
        # it was built from: direct, single, double and (1 KiB blocks) triple indirect blocks,
        # holes, and extents.
        if not disks.have("mke2fs"):
            self.skipTest("mke2fs missing")
        src = self.path("bytes")
        os.makedirs(os.path.join(src, "sub"), exist_ok=True)
        want = {}

        def put(rel, pieces, size):
            with open(os.path.join(src, rel), "wb") as f:
                f.truncate(size)
                for at, data in pieces:
                    f.seek(at)
                    f.write(data)
            with open(os.path.join(src, rel), "rb") as f:
                h = 0xcbf29ce484222325
                for chunk in iter(lambda: f.read(1 << 20), b""):
                    for b in chunk:
                        h = ((h ^ b) * 0x100000001b3) & 0xFFFFFFFFFFFFFFFF
            want["p0/" + rel] = "%d\t%016x" % (size, h)

        rnd = lambda n: os.urandom(n)  # noqa: E731
        put("empty", [], 0)
        put("one", [(0, b"x")], 1)
        put("direct", [(0, rnd(12 * 1024 - 5))], 12 * 1024 - 5)
        put("sub/single", [(0, rnd(200 * 1024))], 200 * 1024)
        put("double", [(0, rnd(700 * 1024 + 3))], 700 * 1024 + 3)
        big = 70 * disks.MIB
        put("sub/sparse", [(0, rnd(5000)), (3 * disks.MIB + 17, rnd(5000)), (40 * disks.MIB - 3, rnd(5000)),
                           (big - 5000, rnd(5000))], big)
        for kind, block in [("ext2", 1024), ("ext3", 2048), ("ext4", 1024), ("ext4", 4096)]:
            with self.subTest(kind=kind, block=block):
                img = self.path("bytes-%s-%d.img" % (kind, block))
                if os.path.exists(img):
                    os.remove(img)
                disks.run("mke2fs", "-q", "-F", "-t", kind, "-b", block, "-d", src, img, "24M")
                r = subprocess.run([READ_DISK_IMAGE, img], capture_output=True, timeout=TIMEOUT)
                self.assertEqual(r.returncode, 0, r.stderr)
                got = {}
                for line in r.stdout.decode().splitlines():
                    fields = line.split("\t")
                    if fields[0] == "file" and not fields[1].startswith("p0/lost+found"):
                        got[fields[1]] = "\t".join(fields[2:])
                    self.assertNotEqual(fields[0], "problem", line)
                self.assertEqual(got, want)

    def ext_free_blocks(self, img):
        out = subprocess.run([disks.tool("debugfs"), "-R", "ffb 4 1000", img],
                             capture_output=True, check=True).stdout.decode()
        return [int(x) for x in out.split(":")[1].split()]

    @staticmethod
    def mft_offset(img):
        with open(img, "rb") as f:
            b = f.read(512)
        sector = int.from_bytes(b[11:13], "little")
        cluster = sector * b[13]
        return int.from_bytes(b[0x30:0x38], "little") * cluster

    @staticmethod
    def ext_inode_table(img):
        def field(b, at, size=4):
            return int.from_bytes(b[at:at + size], "little")

        with open(img, "rb") as f:
            f.seek(disks.EXT_SUPERBLOCK)
            sb = f.read(1024)
            block = 1024 << field(sb, disks.SB_LOG_BLOCK_SIZE)
            f.seek(block * (field(sb, disks.SB_FIRST_DATA_BLOCK) + 1))
            gd = f.read(disks.GD_SIZE)
        return field(gd, disks.GD_INODE_TABLE) * block

    def test_directory_cycle_on_fat(self):
        img = self.path("cycle.img")
        disks.fat(img, self.src, 16)
        # dir/sub's entry in dir is pointed back at dir: the walk must not loop.
        with open(img, "rb") as f:
            data = bytearray(f.read())
        sub = data.find(b"SUB        ")
        dirent = data.find(b"DIR        ")
        self.assertGreater(sub, 0)
        data[sub + 26:sub + 28] = data[dirent + 26:dirent + 28]
        with open(img, "wb") as f:
            f.write(bytes(data))
        out = self.hostile_case("cycle.img")
        self.assertIn(b"Damaged Directory", out)

    def test_hostile_partition_tables(self):
        fat = disks.fat(self.path("pt-fat.img"), self.flat, 12)
        raw = disks.partitioned(self.path("pt.raw"), "dos", [fat, fat])
        size = os.path.getsize(raw)

        def table(name, entries):
            out = self.path(name)
            shutil.copy(raw, out)
            with open(out, "r+b") as f:
                for i, (start, count) in enumerate(entries):
                    f.seek(446 + 16 * i + 8)
                    f.write(start.to_bytes(4, "little") + count.to_bytes(4, "little"))
            return name

        for name in [
            table("overlap.raw", [(2048, 8192), (4096, 8192)]),
            table("past-end.raw", [(2048, 8192), (size // 512 - 100, 1 << 30)]),
            table("all-past-end.raw", [(1 << 31, 1 << 30), ((1 << 31) + 10, 5)]),
        ]:
            with self.subTest(name=name):
                self.hostile_case(name)

    def test_not_a_disk_image_gets_its_line(self):
        disks.fat_boot_sector_only(self.path("fake.img"))
        out = self.hostile_case("fake.img")
        self.assertIn(b'"fake.img"  Disk Image Not Readable\n', out)

    def test_ordinary_files_are_no_disk_images(self):
        # Programs, text and random bytes: none opened, none with a line.
        with open(self.path("random.bin"), "wb") as f:
            f.write(os.urandom(1 << 16))
        with open(self.path("text.txt"), "w") as f:
            f.write("x" * 5000)
        r = self.scan(["--format", "json"], "random.bin", "text.txt", "flat")
        self.assertEqual([o for o in json_reports(r.stdout) if "disk_image" in o], [])


if __name__ == "__main__":
    ZANKUCHK, WRITE_FIXTURE, READ_DISK_IMAGE = sys.argv[1:4]
    # Every JSON output of the runs below is held against the schema.
    json_schema_check.install(ZANKUCHK)
    # A run in which no test ran, or every one was skipped, is no pass.
    result = unittest.main(argv=sys.argv[:1], exit=False).result
    sys.exit(0 if result.wasSuccessful() and result.testsRun > len(result.skipped) else 1)
