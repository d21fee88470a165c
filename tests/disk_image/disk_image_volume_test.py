#!/usr/bin/env python3
"""zankuchk --images on what the volume walk decides: a file system at offset 0 whose boot code
holds a plausible partition table (both read, each once), and the look inside a container
stored in a disk image whatever the container's own check gave (-IgnoreSig), each against the
ordinary tools' or the loose files' reading, with --jobs 1 and --jobs 8 alike.

    disk_image_volume_test.py ZANKUCHK WRITE_FIXTURE
"""
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest
import zipfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import json_schema_check  # noqa: E402
import run_fields  # noqa: E402
import disks  # noqa: E402

ZANKUCHK = WRITE_FIXTURE = ""
TIMEOUT = 120


def run(args, cwd):
    return subprocess.run([ZANKUCHK, "--quiet"] + args, cwd=cwd, env={"LC_ALL": "C"},
                          stdin=subprocess.DEVNULL, capture_output=True, timeout=TIMEOUT)


def reports(out):
    return [o for o in (json.loads(line) for line in out.splitlines()) if o["type"] == "report"]


class VolumeTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="zanku-volume-")
        for kind in ("infected", "disinfected"):
            subprocess.run([WRITE_FIXTURE, kind, cls.path(kind + ".exe")], check=True)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.root, ignore_errors=True)

    @classmethod
    def path(cls, rel):
        return os.path.join(cls.root, rel)

    def same_with_jobs(self, args, spec):
        """The scan's output, the same at --jobs 1 and --jobs 8."""
        outs = []
        raw = None
        for jobs in ("1", "8"):
            r = run(["--images", "--jobs", jobs] + args + [spec], self.root)
            self.assertEqual(r.stderr, b"")
            # The run fields aside (the scan id, the times, the command line).
            outs.append((r.returncode, run_fields.mask(r.stdout)))
            raw = raw if raw is not None else (r.returncode, r.stdout)
        self.assertEqual(outs[0], outs[1])
        return raw

    def test_file_system_at_offset_0_and_the_table_its_boot_code_holds(self):
        # What mkfs.fat makes, with 16 bytes at 446 naming a clean decoy past its end: the
        # kernel and mtools read the file system at 0, the library's table tool the decoy.
        if not disks.have("mkfs.fat", "mcopy", "mdir", "mmls"):
            self.skipTest("mtools or sleuthkit missing")
        src, decoy_src = self.path("at0-src"), self.path("decoy-src")
        os.makedirs(src)
        os.makedirs(decoy_src)
        shutil.copy(self.path("infected.exe"), os.path.join(src, "setup.exe"))
        shutil.copy(self.path("disinfected.exe"), os.path.join(decoy_src, "clean.exe"))
        fs = disks.fat(self.path("at0.fat"), src, 12, kib=8192)
        decoy = disks.fat(self.path("decoy.fat"), decoy_src, 12, kib=2048)
        img = self.path("usb.img")
        with open(img, "wb") as out:
            for part in (fs, decoy):
                with open(part, "rb") as f:
                    shutil.copyfileobj(f, out)
        entry = bytearray(16)
        entry[4] = 0x01  # FAT12
        entry[8:12] = (8192 * 2).to_bytes(4, "little")
        entry[12:16] = (2048 * 2).to_bytes(4, "little")
        with open(img, "r+b") as f:
            f.seek(446)
            f.write(entry)
        mdir = subprocess.run([disks.tool("mdir"), "-b", "-i", img, "::/"], capture_output=True,
                              check=True).stdout.decode()
        self.assertIn("SETUP.EXE", mdir.upper())
        mmls = subprocess.run([disks.tool("mmls"), img], capture_output=True,
                              check=True).stdout.decode()
        self.assertIn("0000016384", mmls)
        status, out = self.same_with_jobs(["--status"], "usb.img")
        self.assertEqual(out.decode().splitlines(), [
            '"usb.img//p0/setup.exe"  Infected',
            '"usb.img//p1/clean.exe"  Already Disinfected',
        ])
        self.assertEqual(status, 1)
        _, out = self.same_with_jobs(["--format", "json"], "usb.img")
        self.assertEqual([(o["partition"], o["verdict"]) for o in reports(out)], [
            ({"index": 0, "start": 0, "file_system": "fat12"}, "infected"),
            ({"index": 1, "start": 8 << 20, "file_system": "fat12"}, "already_disinfected"),
        ])
        # A true table, whose first sector holds no boot sector: its partitions alone.
        table = disks.partitioned(self.path("table.raw"), "dos", [fs])
        if table:
            _, out = self.same_with_jobs([], "table.raw")
            self.assertEqual(out, b'"table.raw//p1/setup.exe"  Infected\n')

    def test_containers_inside_are_looked_into_under_ignore_sig(self):
        # A zip and a FAT image stored in a disk image: their members' lines follow whatever
        # the container's own check gave, as for the same files loose.
        if not disks.have("mkfs.fat", "mcopy"):
            self.skipTest("mtools missing")
        loose = self.path("containers")
        os.makedirs(loose)
        with zipfile.ZipFile(os.path.join(loose, "tools.zip"), "w") as z:
            z.write(self.path("infected.exe"), "setup/install.exe")
        inner_src = self.path("inner-src")
        os.makedirs(inner_src)
        shutil.copy(self.path("infected.exe"), os.path.join(inner_src, "in.exe"))
        disks.fat(os.path.join(loose, "inner.img"), inner_src, 12, kib=1024)
        disks.fat(self.path("outer.img"), loose, 12, kib=4096)
        for opts in ([], ["-IgnoreSig"]):
            with self.subTest(opts=opts):
                r = run(["--images", "--archives", "--format", "json"] + opts + ["containers"],
                        self.root)
                want = sorted((o["path"].split("containers/", 1)[1].lower(), o["verdict"])
                              for o in reports(r.stdout))
                self.assertEqual(len(want), 2)
                _, out = self.same_with_jobs(["--archives", "--format", "json"] + opts,
                                             "outer.img")
                got = sorted((o["path"].split("outer.img//p0/", 1)[1].lower(), o["verdict"])
                             for o in reports(out))
                self.assertEqual(got, want)

    def test_iso_9660_images_are_read_once_whichever_options(self):
        # Loose and stored in a FAT image: --images reads an ISO 9660 image through the archive
        # reader, a zip inside it left to --archives; with both options each line comes once.
        if not disks.have("xorriso", "mkfs.fat", "mcopy"):
            self.skipTest("xorriso or mtools missing")
        src = self.path("iso-src")
        os.makedirs(os.path.join(src, "d"))
        shutil.copy(self.path("infected.exe"), os.path.join(src, "d", "setup.exe"))
        with zipfile.ZipFile(os.path.join(src, "tools.zip"), "w") as z:
            z.write(self.path("infected.exe"), "install.exe")
        iso = self.path("cd.iso")
        disks.run("xorriso", "-as", "mkisofs", "-quiet", "-R", "-J", "-o", iso, src)
        os.makedirs(self.path("iso-only"))
        shutil.copy(iso, self.path("iso-only"))
        disks.fat(self.path("with-iso.img"), self.path("iso-only"), 12, kib=4096)
        for spec, inside in (("cd.iso", "cd.iso//"), ("with-iso.img", "with-iso.img//p0/cd.iso//")):
            with self.subTest(spec=spec):
                _, out = self.same_with_jobs([], spec)
                self.assertEqual(out.decode(), '"%sd/setup.exe"  Infected\n' % inside)
                _, out = self.same_with_jobs(["--archives"], spec)
                self.assertEqual(sorted(out.decode().splitlines()),
                                 ['"%sd/setup.exe"  Infected' % inside,
                                  '"%stools.zip//install.exe"  Infected' % inside])
        # The loose image as the archive reader reads it alone.
        r = run(["--archives", "cd.iso"], self.root)
        _, out = self.same_with_jobs(["--archives"], "cd.iso")
        self.assertEqual(out, r.stdout)
        # Read, it is no archive left unopened.
        r = run(["--images", "--summary", "cd.iso"], self.root)
        self.assertEqual(r.stderr, b"")
        self.assertNotIn(b"not opened", r.stdout)

    def test_truncated_table_reads_what_lies_within(self):
        # A disk of two partitions cut short before the second, as a copy that stopped: the
        # first is read (as fls reads it at its offset), the second named.
        if not disks.have("mkfs.fat", "mcopy", "sfdisk", "fls"):
            self.skipTest("mtools, sfdisk or sleuthkit missing")
        src = self.path("cut-src")
        os.makedirs(src)
        shutil.copy(self.path("infected.exe"), os.path.join(src, "setup.exe"))
        fat = disks.fat(self.path("cut.fat"), src, 12, kib=2048)
        for label in ("gpt", "dos"):
            with self.subTest(label=label):
                whole = disks.partitioned(self.path("cut-%s.raw" % label), label, [fat, fat])
                cut = self.path("cut-%s.img" % label)
                with open(whole, "rb") as f, open(cut, "wb") as out:
                    out.write(f.read(3 << 20))  # the first partition, 1 MiB to 3 MiB
                fls = subprocess.run([disks.tool("fls"), "-o", "2048", cut], capture_output=True,
                                     check=True).stdout.decode()
                self.assertIn("setup.exe", fls)
                name = os.path.basename(cut)
                status, out = self.same_with_jobs(["--status"], name)
                self.assertEqual(out.decode().splitlines(), [
                    '"%s//p1/setup.exe"  Infected' % name,
                    '"%s//p2"  File System Not Readable' % name,
                ])
                self.assertEqual(status, 1)
                _, out = self.same_with_jobs(["--format", "json"], name)
                self.assertEqual([o.get("detail") for o in reports(out)],
                                 [None, "it starts past the end of the disk image"])


if __name__ == "__main__":
    ZANKUCHK, WRITE_FIXTURE = sys.argv[1:3]
    # Every JSON output of the runs below is held against the schema.
    json_schema_check.install(ZANKUCHK)
    result = unittest.main(argv=sys.argv[:1], exit=False).result
    sys.exit(0 if result.wasSuccessful() and result.testsRun > len(result.skipped) else 1)
