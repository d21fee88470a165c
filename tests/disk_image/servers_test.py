#!/usr/bin/env python3
"""zankuchk --images on the disks of servers and virtual machines: qcow (v1) and qcow2 disks
made by qemu-img, XFS file systems made by mkfs.xfs -p and LVM2 physical volumes made by
the lvm2 tools (as root, on a loop device), each first accepted by the kind's
own tool (qcowinfo, fsxfsinfo, vslvminfo), the files found at the paths fsxfsinfo lists; the same report
at --jobs 1 and 8; and the kinds recognised but not read each named in a line.

    servers_test.py ZANKUCHK WRITE_FIXTURE
"""
import json
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import disks  # noqa: E402
import json_schema_check  # noqa: E402
import run_fields  # noqa: E402

ZANKUCHK = WRITE_FIXTURE = ""
TIMEOUT = 300


def run(args, cwd):
    return subprocess.run([ZANKUCHK, "--quiet", "--images"] + args, cwd=cwd, env={"LC_ALL": "C"},
                          stdin=subprocess.DEVNULL, capture_output=True, timeout=TIMEOUT)


def reports(out):
    objs = [json.loads(line) for line in out.splitlines()]
    return [o for o in objs if o["type"] == "report"]


class ServerDisksTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="zanku-servers-")
        cls.src = os.path.join(cls.root, "src")
        os.makedirs(os.path.join(cls.src, "dir", "sub"))
        for kind, rel in [("infected", "top.exe"), ("infected", "dir/sub/deep.exe"),
                          ("disinfected", "dir/clean.exe")]:
            subprocess.run([WRITE_FIXTURE, kind, os.path.join(cls.src, rel)], check=True)
        cls.fat = disks.fat(os.path.join(cls.root, "fat.img"), cls.src, 12)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.root, ignore_errors=True)

    def path(self, rel):
        return os.path.join(self.root, rel)

    def scan(self, *args):
        r = run(list(args), self.root)
        self.assertEqual(r.stderr, b"")
        return r

    def infected(self, spec):
        """The paths of the infected files of one disk image, checked byte for byte at
        --jobs 1 and 8."""
        one = self.scan("--format", "json", "--jobs", "1", spec)
        eight = self.scan("--format", "json", "--jobs", "8", spec)
        self.assertEqual(run_fields.mask(one.stdout), run_fields.mask(eight.stdout), spec)
        return sorted(o["file"] for o in reports(one.stdout) if o["verdict"] == "infected")

    def need(self, *tools):
        if not disks.have(*tools):
            self.skipTest("tool missing: " + " ".join(tools))

    def test_qcow_disks_read_through_their_clusters(self):
        self.need("qemu-img", "qcowinfo")
        self.assertIsNotNone(self.fat)
        for name, fmt, options in [("plain.qcow2", "qcow2", []),
                                   ("compressed.qcow2", "qcow2", ["-c"]),
                                   ("v2.qcow2", "qcow2", ["-o", "compat=0.10"]),
                                   ("v1.qcow", "qcow", [])]:
            with self.subTest(name=name):
                disks.qemu(self.path(name), self.fat, fmt, *options)
                subprocess.run(["qcowinfo", self.path(name)], check=True,
                               stdout=subprocess.DEVNULL)
                self.assertEqual(self.infected(name), ["p0/dir/sub/deep.exe", "p0/top.exe"])

    def overlay(self, name, backing, *flags):
        """A qcow2 overlay `name` naming `backing` (made unchecked with "-u")."""
        extra = ["-u"] if "-u" in flags else []
        size = ["64M"] if extra else []
        subprocess.run(["qemu-img", "create", "-q", "-f", "qcow2"] + extra +
                       ["-b", backing, "-F", "qcow2", self.path(name)] + size,
                       check=True, cwd=self.root)

    def test_qcow_overlays_read_through_their_backing_files(self):
        self.need("qemu-img")
        disks.qemu(self.path("base.qcow2"), self.fat, "qcow2")
        os.makedirs(self.path("elsewhere"), exist_ok=True)
        disks.qemu(self.path("elsewhere/far.qcow2"), self.fat, "qcow2")
        self.overlay("over.qcow2", "base.qcow2")
        self.overlay("over2.qcow2", "over.qcow2")
        # Named by a path: looked up beside the overlay under its last element only.
        self.overlay("by_path.qcow2", self.path("base.qcow2"))
        self.overlay("far_over.qcow2", self.path("elsewhere/far.qcow2"))
        self.overlay("missing.qcow2", "gone.qcow2", "-u")
        os.mkfifo(self.path("pipe"))
        self.overlay("fifo.qcow2", "pipe", "-u")
        os.mkdir(self.path("adir"))
        self.overlay("dir.qcow2", "adir", "-u")
        # Ten deep: over the bound.
        disks.qemu(self.path("d0.qcow2"), self.fat, "qcow2")
        for i in range(1, 11):
            self.overlay("d%d.qcow2" % i, "d%d.qcow2" % (i - 1))
        found = ["p0/dir/sub/deep.exe", "p0/top.exe"]
        for name, infected, detail in [
                ("over.qcow2", found, None),
                ("over2.qcow2", found, None),
                ("by_path.qcow2", found, None),
                ("d7.qcow2", found, None),
                ("far_over.qcow2", [], "backing file far.qcow2: no such file"),
                ("missing.qcow2", [], "backing file gone.qcow2: no such file"),
                ("fifo.qcow2", [], "backing file pipe: a FIFO"),
                ("dir.qcow2", [], "backing file adir: a directory"),
                ("d10.qcow2", [], "its chain of backing files is deeper than 8")]:
            with self.subTest(name=name):
                self.assertEqual(self.infected(name), infected)
                r = self.scan("--format", "json", name)
                problems = [(o["verdict"], o.get("detail")) for o in reports(r.stdout)
                            if o["verdict"].startswith("disk_image")]
                self.assertEqual(problems,
                                 [] if detail is None else [("disk_image_not_readable", detail)])

    def xfs_paths(self, img):
        """The regular files fsxfsinfo lists, as "p0/..." paths."""
        out = subprocess.run(["fsxfsinfo", "-H", img], check=True, capture_output=True,
                             text=True).stdout
        listed = [l[1:] for l in out.splitlines() if l.startswith("/") and l != "/"]
        return sorted("p0/" + p for p in listed if os.path.isfile(os.path.join(self.src, p)))

    def test_xfs_files_at_the_paths_its_own_tool_lists(self):
        self.need("mkfs.xfs", "fsxfsinfo")
        img = disks.xfs(self.path("x.img"), self.src)
        listed = self.xfs_paths(img)
        self.assertEqual(listed, ["p0/dir/clean.exe", "p0/dir/sub/deep.exe", "p0/top.exe"])
        self.assertEqual(self.infected("x.img"), ["p0/dir/sub/deep.exe", "p0/top.exe"])
        r = self.scan("--format", "json", "x.img")
        self.assertEqual(sorted(o["file"] for o in reports(r.stdout)), listed)
        self.assertEqual({o["partition"]["file_system"] for o in reports(r.stdout)}, {"xfs"})

    def test_xfs_in_a_partition_of_a_qcow2_disk(self):
        self.need("mkfs.xfs", "sfdisk", "qemu-img")
        img = disks.xfs(self.path("px.img"), self.src)
        raw = self.path("px.raw")
        with open(raw, "wb") as f:
            f.truncate(302 * disks.MIB)
        subprocess.run(["/usr/sbin/sfdisk" if os.path.exists("/usr/sbin/sfdisk") else "sfdisk",
                        "-q", raw], input=b"label: dos\nstart=2048, type=83\n", check=True,
                       stdout=subprocess.DEVNULL)
        subprocess.run(["dd", "if=" + img, "of=" + raw, "bs=1M", "seek=1", "conv=sparse,notrunc",
                        "status=none"], check=True)
        disks.qemu(self.path("px.qcow2"), raw, "qcow2")
        self.assertEqual(self.infected("px.qcow2"), ["p1/dir/sub/deep.exe", "p1/top.exe"])

    def test_lvm_logical_volumes_at_the_extents_of_their_segments(self):
        self.need("pvcreate", "vgcfgrestore", "losetup", "vslvminfo", "mkfs.fat", "mke2fs")
        if os.geteuid() != 0:
            self.skipTest("a loop device needs root")
        fat = disks.fat(self.path("lv-fat.img"), self.src, kib=8192)
        ext = disks.ext(self.path("lv-ext.img"), self.src, "ext4", mib=4)
        # "data": fat, two extents from the fourth; "ext": the second extent; "split": two
        # segments, which the library does not read.
        disk = disks.lvm(self.path("pv.img"), 64 * 1024, 4096, [
            ("data", [(0, 2, 3, fat)]),
            ("ext", [(0, 1, 1, ext)]),
            ("split", [(0, 1, 6, None), (1, 1, 5, None)])])
        if disk is None:
            self.skipTest("no loop device")
        # vslvminfo stops at the logical volume of two segments, as the library does.
        info = subprocess.run(["vslvminfo", disk], capture_output=True, text=True).stdout
        self.assertRegex(info, r"Number of logical volumes:\s+3")
        want = ["p0/lvm/vgz/%s/%s" % (lv, f) for lv in ("data", "ext")
                for f in ("dir/sub/deep.exe", "top.exe")]
        self.assertEqual(self.infected("pv.img"), want)
        text = self.scan("pv.img").stdout.decode().splitlines()
        self.assertIn('"pv.img//p0"  Volume Not Opened (LVM)', text)

    def test_kinds_recognised_but_not_read_are_named(self):
        def sector(at, magic, size=4096):
            b = bytearray(size)
            for offset, data in magic:
                b[at + offset:at + offset + len(data)] = data
            return bytes(b)
        # A physical volume whose metadata text claims 4 EiB: read by nothing (the library
        # would allocate that much first).
        huge = bytearray(64 * 1024)
        label = (b"LABELONE" + struct.pack("<QII", 1, 0, 32) + b"LVM2 001" + b"A" * 32 +
                 struct.pack("<Q", len(huge)) + struct.pack("<QQQQ", 0x10000, 0, 0, 0) +
                 struct.pack("<QQQQ", 4096, 0xf000, 0, 0))
        huge[512:512 + len(label)] = label
        mda = (struct.pack("<I", 0) + b" LVM2 x[5A%r0N*>" + struct.pack("<IQQ", 1, 4096, 0xf000)
               + struct.pack("<QQII", 512, 0x3900000000000004, 0, 0))
        huge[4096:4096 + len(mda)] = mda
        cases = [
            ("lvm-huge.img", bytes(huge), "LVM"),
            ("luks.img", sector(0, [(0, b"LUKS\xba\xbe\x00\x02")]), "LUKS"),
            ("lvm.img", sector(512, [(0, b"LABELONE"), (24, b"LVM2 001")]), "LVM"),
            ("lvm0.img", sector(0, [(0, b"LABELONE"), (24, b"LVM2 001")]), "LVM"),
            ("bitlocker.img", sector(0, [(0, b"\xeb\x58\x90-FVE-FS-"), (510, b"\x55\xaa")]),
             "BitLocker"),
            ("apfs.img", sector(0, [(32, b"NXSB")]), "APFS"),
        ]
        for name, body, kind in cases:
            with self.subTest(name=name):
                with open(self.path(name), "wb") as f:
                    f.write(body)
                r = self.scan("--status", name)
                self.assertEqual(r.stdout.decode().splitlines()[-1:],
                                 ['"%s//p0"  Volume Not Opened (%s)' % (name, kind)])


if __name__ == "__main__":
    ZANKUCHK, WRITE_FIXTURE = (os.path.abspath(a) for a in sys.argv[1:3])
    del sys.argv[1:3]
    # Every JSON output of the runs below is held against the schema.
    json_schema_check.install(ZANKUCHK)
    # A run in which no test ran, or every one was skipped, is no pass.
    result = unittest.main(argv=sys.argv[:1], verbosity=2, exit=False).result
    sys.exit(0 if result.wasSuccessful() and result.testsRun > len(result.skipped) else 1)
