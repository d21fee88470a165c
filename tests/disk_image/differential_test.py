#!/usr/bin/env python3
"""Disk images of every kind the ordinary tools make here, each holding the fixture builder's
programs at seeded random paths, scanned with --images and held against independent oracles:
for every file, its verdict inside the image is that of a loose scan of the same bytes; the
files met are those `fls -r -p` lists of the partition; the bytes `icat` gives hash as the
source does, at the address the report names; --jobs 1 and --jobs 8 write the same output once
run_fields.py's mask is applied.

    differential_test.py ZANKUCHK WRITE_FIXTURE [--count N] [--seed S] [--keep DIR]

File systems: FAT12/16/32 (mkfs.fat, mcopy), ext2/ext4 (mke2fs -d), NTFS (mkntfs, ntfscp; files
at its root, as ntfscp makes no directories); bare, behind a DOS or a GPT table (sfdisk); raw,
E01 (ewfacquire), VMDK, VHD and VHDX (qemu-img). exFAT is left out: no tool here fills one
without mounting it. A file system or container whose tool is missing is not made.
"""
import argparse
import concurrent.futures
import hashlib
import json
import os
import random
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import disks  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import run_fields  # noqa: E402

KINDS = ("infected", "disinfected", "unknown", "unrecognized", "short", "unmarked")
FILE_SYSTEMS = ("fat12", "fat16", "fat32", "ext2", "ext4", "ntfs")
CONTAINERS = ("raw", "e01", "vmdk", "vhd", "vhdx")
TABLES = ("none", "dos", "gpt")
SECTOR = 512
TABLE_START = 2048 * SECTOR  # where disks.partitioned puts its first partition
LETTERS = "abcdefghijklmnopqrstuvwxyz0123456789"
MAX_TAIL = 300 * 1024


def sha256(data):
    return hashlib.sha256(data).hexdigest()


def scan(zankuchk, cwd, args):
    r = subprocess.run([zankuchk, "--quiet", "--format", "json"] + args, cwd=cwd,
                       capture_output=True, env={"LC_ALL": "C"}, timeout=600)
    if r.returncode not in (0, 1) or r.stderr:
        raise AssertionError("scan %s: exit %d, %r" % (args, r.returncode, r.stderr[-2000:]))
    return r.stdout


def reports(out):
    objs = [json.loads(line) for line in out.splitlines()]
    return [o for o in objs if o["type"] == "report"], [o for o in objs if o["type"] == "summary"]


class Image:
    def __init__(self, index, rng, fixtures, root):
        # Every pair of file system and container is met once in each 30 images.
        self.fs = FILE_SYSTEMS[index % len(FILE_SYSTEMS)]
        self.container = CONTAINERS[index % len(CONTAINERS)]
        self.table = rng.choice(TABLES)
        self.name = "i%03d-%s-%s" % (index, self.fs, self.table)
        self.src = os.path.join(root, "loose", self.name)
        self.work = os.path.join(root, "work", self.name)
        self.files = {}  # path in the file system -> kind
        used = set()
        letters = LETTERS + (rng.choice(("", "", " -_", "é日ü")) if self.fs != "ntfs" else "")
        # Now and then a crowded folder, whose entries take more than one block or cluster.
        crowd = rng.random() < 0.2 and self.fs != "ntfs"
        for _ in range(rng.randint(40, 80) if crowd else rng.randint(3, 7)):
            depth = 0 if self.fs == "ntfs" else rng.choice((0, 0, 1, 2))
            parts = ["d" + "".join(rng.choice(LETTERS) for _ in range(rng.randint(1, 6)))
                     for _ in range(depth)]
            if crowd:
                parts = ["crowd"]
            n = rng.randint(1, 10)
            # mcopy stores a name that fits 8.3 as a short name alone, in its code page, whose
            # letters past ASCII the library shows as '^': such names are ASCII here.
            short = self.fs.startswith("fat") and n <= 8
            stem = "".join(rng.choice(LETTERS if short else letters) for _ in range(n)).strip()
            if not stem:
                continue
            parts.append(stem + rng.choice((".exe", ".dll", ".com", ".bin", "")))
            path = "/".join(parts)
            # FAT names compare without case; no name may also be a directory's.
            if any(path.lower().startswith(u + "/") or u.startswith(path.lower() + "/")
                   or u == path.lower() for u in used):
                continue
            used.add(path.lower())
            self.files[path] = rng.choice(KINDS)
        for path, kind in self.files.items():
            os.makedirs(os.path.dirname(os.path.join(self.src, path)), exist_ok=True)
            with open(fixtures[kind], "rb") as f:
                data = f.read()
            # Some with bytes appended, so that their data spans many clusters and extents.
            if rng.random() < 0.25:
                data += rng.randbytes(rng.randint(1, MAX_TAIL))
            with open(os.path.join(self.src, path), "wb") as f:
                f.write(data)
        os.makedirs(self.work)
        self.raw = None
        self.file = None  # the disk image scanned, in the images folder

    def build(self, images):
        fs = os.path.join(self.work, "fs.img")
        if self.fs.startswith("fat"):
            made = disks.fat(fs, self.src, int(self.fs[3:]))
        elif self.fs.startswith("ext"):
            made = disks.ext(fs, self.src, self.fs, 8)
        else:
            made = disks.ntfs(fs, self.src, 8)
        if made is None:
            return False
        self.raw = fs
        if self.table != "none":
            self.raw = disks.partitioned(os.path.join(self.work, "disk.raw"), self.table, [fs])
            if self.raw is None:
                return False
        self.start = 0 if self.table == "none" else TABLE_START
        out = os.path.join(images, self.name)
        if self.container == "raw":
            shutil.copy(self.raw, out + ".img")
            self.file = out + ".img"
        elif self.container == "e01":
            self.file = disks.ewf(out, self.raw)
        else:
            ext = {"vmdk": ".vmdk", "vhd": ".vhd", "vhdx": ".vhdx"}[self.container]
            fmt = {"vmdk": "vmdk", "vhd": "vpc", "vhdx": "vhdx"}[self.container]
            self.file = disks.qemu(out + ext, self.raw, fmt)
        return self.file is not None

    def fls(self):
        """(path, address) of every regular file in use the library lists, its own ($MFT...)
        and named streams left out."""
        out = subprocess.run([disks.tool("fls"), "-r", "-p", "-o", str(self.start // SECTOR),
                              self.raw], capture_output=True, check=True, text=True).stdout
        files = {}
        for line in out.splitlines():
            head, _, path = line.partition("\t")
            kind, _, addr = head.partition(" ")
            if kind != "r/r" or addr.startswith("*") or ":" in path:
                continue
            if any(p.startswith("$") for p in path.split("/")):
                continue
            files[path] = addr.rstrip(":")
        return files

    def icat(self, addr):
        return subprocess.run([disks.tool("icat"), "-o", str(self.start // SECTOR), self.raw,
                               addr], capture_output=True, check=True).stdout


def main():
    p = argparse.ArgumentParser()
    p.add_argument("zankuchk")
    p.add_argument("write_fixture")
    p.add_argument("--count", type=int, default=30)
    p.add_argument("--seed", type=int, default=1)
    p.add_argument("--keep", help="build in this folder and leave it")
    a = p.parse_args()
    if not disks.have("fls", "icat"):
        print("sleuthkit missing: skipped")
        return 0
    root = a.keep or tempfile.mkdtemp(prefix="zanku-diff-")
    faults = []
    try:
        fixtures = {}
        os.makedirs(os.path.join(root, "fixtures"), exist_ok=True)
        for kind in KINDS:
            fixtures[kind] = os.path.join(root, "fixtures", kind + ".exe")
            subprocess.run([a.write_fixture, kind, fixtures[kind]], check=True)
        rng = random.Random(a.seed)
        images = os.path.join(root, "images")
        os.makedirs(images)
        todo = [Image(i, rng, fixtures, root) for i in range(a.count)]
        with concurrent.futures.ThreadPoolExecutor(max_workers=6) as pool:
            built = list(pool.map(lambda im: im.build(images), todo))
        todo = [im for im, ok in zip(todo, built) if ok]
        if not todo:
            print("no disk image could be made: skipped")
            return 0

        # The oracle for verdicts: the same bytes, loose.
        loose = {}
        for o in reports(scan(a.zankuchk, os.path.join(root, "loose"), ["."]))[0]:
            loose[o["path"][2:]] = o
        names = sorted(os.path.basename(im.file) for im in todo)
        one = scan(a.zankuchk, images, ["--images", "--jobs", "1"] + names)
        eight = scan(a.zankuchk, images, ["--images", "--jobs", "8"] + names)
        if run_fields.mask(one) != run_fields.mask(eight):
            faults.append("--jobs 1 and --jobs 8 differ")
        found, summary = reports(one)
        inside = {}
        for o in found:
            if "disk_image" not in o or "file" not in o:
                # Nothing in these images is damaged, too deep or past a limit.
                faults.append("%s: %s %s" % (o["path"], o["verdict"], o.get("detail", "")))
                continue
            inside.setdefault(o["disk_image"][0], {})[o["file"].split("/", 1)[1]] = o
        verdicts = met = 0
        for im in todo:
            listed = im.fls()
            mine = inside.pop(os.path.basename(im.file), {})
            met += len(listed)
            names_fs = {k.lower() if im.fs.startswith("fat") else k: k for k in listed}
            wrote = {k.lower() if im.fs.startswith("fat") else k for k in im.files}
            if set(names_fs) != wrote:
                faults.append("%s: fls lists %s, written %s" % (im.name, sorted(listed),
                                                                 sorted(im.files)))
            for path in sorted(set(mine) - set(listed)):
                faults.append("%s: %s reported, not listed by fls" % (im.name, path))
            for src_path in im.files:
                key = src_path.lower() if im.fs.startswith("fat") else src_path
                path = names_fs.get(key)
                if path is None:
                    continue
                want = loose.get(im.name + "/" + src_path)
                got = mine.get(path)
                field = ("verdict", "detail", "sha256", "size")
                if (want is None) != (got is None) or (
                        want and tuple(want.get(f) for f in field) !=
                        tuple(got.get(f) for f in field)):
                    faults.append("%s: %s: %s inside, %s loose" % (
                        im.name, path, got and got.get("verdict"), want and want["verdict"]))
                verdicts += want is not None
                with open(os.path.join(im.src, src_path), "rb") as f:
                    source = sha256(f.read())
                if sha256(im.icat(listed[path])) != source:
                    faults.append("%s: icat of %s differs from its source" % (im.name, path))
                if got is not None:
                    if got.get("icat_address") != listed[path]:
                        faults.append("%s: %s: icat address %s, fls %s" % (
                            im.name, path, got.get("icat_address"), listed[path]))
                    if got["partition"]["start"] != im.start:
                        faults.append("%s: %s: partition at %d" % (
                            im.name, path, got["partition"]["start"]))
        for name in inside:
            faults.append("%s: reports for a disk image not made" % name)
        if summary and summary[0]["disk_image_files"] != met:
            faults.append("%d files in disk images met, fls lists %d" % (
                summary[0]["disk_image_files"], met))
        if verdicts == 0:
            faults.append("no verdict was held against the loose scan: no disk image was made")
        kinds = sorted({(im.fs, im.table, im.container) for im in todo})
        print("%d disk images (%d kinds), %d files, %d verdicts held against the loose scan, "
              "seed %d" % (len(todo), len(kinds), met, verdicts, a.seed))
    finally:
        if not a.keep:
            shutil.rmtree(root, ignore_errors=True)
    for f in faults:
        print("FAULT " + f)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
