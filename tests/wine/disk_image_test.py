#!/usr/bin/env python3
"""Raw disk images on the Windows build under Wine: a FAT image made by mkfs.fat and mcopy is
read through --images, each file in it given the verdict the same file gets loose on disk, the
paths those fls lists; a VHD of it (qemu-img, when there) is named as not read by this build.

    disk_image_test.py WINE ZANKUCHK_EXE
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fixture_tree  # noqa: E402

WINE = ZANKUCHK = None


def scan(cwd, *args):
    """The report lines of a JSON scan under Wine in `cwd`."""
    r = subprocess.run([WINE, ZANKUCHK, "--format", "json", "--jobs", "1", *args], cwd=cwd,
                       capture_output=True, timeout=120, check=True)
    objs = [json.loads(line) for line in r.stdout.splitlines()]
    return [o for o in objs if o["type"] not in ("header", "summary")]


class RawDiskImage(unittest.TestCase):
    def setUp(self):
        for tool in ("mkfs.fat", "mcopy", "mmd", "fls"):
            if not shutil.which(tool):
                self.skipTest(f"{tool} is not installed")
        self.root = tempfile.mkdtemp(prefix="zanku-wine-img-")
        self.addCleanup(shutil.rmtree, self.root)
        loose = os.path.join(self.root, "loose")
        os.makedirs(os.path.join(loose, "sub"))
        self.files = {"a.exe": fixture_tree.infected(), "sub/p.exe": fixture_tree.probe(),
                      "sub/b.exe": fixture_tree.infected()}
        for name, data in self.files.items():
            with open(os.path.join(loose, name), "wb") as f:
                f.write(data)
        self.img = os.path.join(self.root, "disk.img")
        subprocess.run(["mkfs.fat", "-C", self.img, "4096"], check=True, capture_output=True)
        subprocess.run(["mmd", "-i", self.img, "::/sub"], check=True)
        for name in self.files:
            subprocess.run(["mcopy", "-i", self.img, os.path.join(loose, name), "::/" + name],
                           check=True)
        self.loose = loose

    def test_files_in_a_fat_image_get_their_loose_verdicts(self):
        loose = scan(self.loose, ".")
        expected = {o["path"][2:].replace("\\", "/"): o["verdict"] for o in loose
                    if o["type"] == "report"}
        self.assertEqual(set(expected), set(self.files))
        listed = subprocess.run(["fls", "-r", "-p", "-F", self.img], check=True,
                                capture_output=True, text=True).stdout
        names = [line.split("\t", 1)[1] for line in listed.splitlines() if line.startswith("r/r")]
        self.assertEqual(sorted(names), sorted(self.files))
        got = scan(self.root, "--images", "disk.img")
        reports = {o["path"]: o["verdict"] for o in got if o["type"] == "report"}
        self.assertEqual(reports, {"disk.img//p0/" + n: expected[n] for n in names})

    def test_a_vhd_is_named_as_not_read(self):
        if not shutil.which("qemu-img"):
            self.skipTest("qemu-img is not installed")
        subprocess.run(["qemu-img", "convert", "-O", "vpc", self.img,
                        os.path.join(self.root, "disk.vhd")], check=True, capture_output=True)
        got = scan(self.root, "--images", "disk.vhd")
        lines = [(o["path"], o["verdict"], o.get("detail")) for o in got]
        self.assertEqual(lines, [("disk.vhd", "disk_image_not_readable",
                                  "VHD and VHDX images are not read by this build")])


if __name__ == "__main__":
    WINE, ZANKUCHK = sys.argv[1:3]
    del sys.argv[1:3]
    # A run in which no test ran, or every one was skipped, is no pass.
    result = unittest.main(argv=sys.argv[:1], verbosity=2, exit=False).result
    sys.exit(0 if result.wasSuccessful() and result.testsRun > len(result.skipped) else 1)
