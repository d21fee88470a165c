#!/usr/bin/env python3
"""Writes a tree of archives that hold the example images, sound and hostile.

    make_archive_tree.py DIR EXAMPLE_DIR [CUT_DIR]

EXAMPLE_DIR is the tree that make_example_tree writes, CUT_DIR a directory of damaged images
(make_hostile_tree.py's r/cut); their images are packed here by tests/archive/pack.py, so no
image bytes live in this file. Made for tools/compare_builds.sh: both builds need only see the
same files. A format whose tool is not installed is left out.

  c/     every image in every container the packer writes, in a folder and at the top;
         the damaged images in a zip and a tar.gz
  one/   single compressed files: gzip, bzip2, xz, zstd
  lock/  encrypted zip and 7z, names hidden too
  nest/  archives inside archives, two to five levels deep, beside loose members
  bad/   hostile member names (control bytes, a newline, invalid UTF-8, "..", absolute), a
         member larger than the small limits, many members, a zip that lies about a size,
         archives cut short, garbage behind an archive's magic, empty archives, an archive
         without permission bits (Cannot Open only for a user without privileges)
"""
import os
import random
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests",
                                "archive"))
import pack  # noqa: E402

CONTAINERS = {"zip": "zip", "zip-stored": "stored.zip", "tar": "tar", "tar.gz": "tar.gz",
              "tar.bz2": "tar.bz2", "tar.xz": "tar.xz", "7z": "7z", "cab": "cab", "iso": "iso"}


def main():
    if len(sys.argv) not in (3, 4):
        sys.exit("usage: make_archive_tree.py DIR EXAMPLE_DIR [CUT_DIR]")
    root, example = sys.argv[1], sys.argv[2]
    cut = sys.argv[3] if len(sys.argv) == 4 else None
    os.umask(0o022)
    os.makedirs(root)
    rng = random.Random(7)

    def path(rel):
        p = os.path.join(root, rel)
        os.makedirs(os.path.dirname(p), exist_ok=True)
        return p

    def put(fmt, rel, members, repeat=1, lie=0):
        """False when the format's tool is not installed."""
        out = path(rel)
        pack.OUT = out
        if repeat > 1:
            members = [("%s.%d" % (n, i), s) for n, s in members for i in range(repeat)]
        try:
            pack.pack(fmt, out, members)
        except SystemExit as e:
            if e.code != pack.SKIP:
                raise
            return False
        if lie:
            pack.lie(out, lie)
        return True

    def write(rel, data, mode=None):
        with open(path(rel), "wb") as f:
            f.write(data)
        if mode is not None:
            os.chmod(path(rel), mode)

    images = []
    for dirpath, dirnames, filenames in os.walk(example):
        dirnames.sort()
        for name in sorted(filenames):
            full = os.path.join(dirpath, name)
            images.append((os.path.relpath(full, example), full))
    img = {os.path.basename(n): s for n, s in images}
    infected = img["infected.exe"]

    # Each image, at the top of the archive and in a folder.
    both = images + [("sub/" + n, s) for n, s in images]
    for fmt, ext in CONTAINERS.items():
        put(fmt, "c/all." + ext, both)
    if cut:
        damaged = [(n, os.path.join(cut, n)) for n in sorted(os.listdir(cut))]
        put("zip", "c/cut.zip", damaged)
        put("tar.gz", "c/cut.tar.gz", damaged)

    for fmt, name in (("gz", "infected.exe"), ("bz2", "unknown.exe"), ("xz", "disinfected.exe"),
                      ("zst", "damaged.exe"), ("gz", "clean.exe"), ("xz", "notes.txt")):
        put(fmt, "one/%s.%s" % (name, fmt), [(name, img[name])])

    for fmt, ext in (("zip-encrypted", "zip"), ("7z-encrypted", "7z"),
                     ("7z-headers-encrypted", "headers.7z")):
        put(fmt, "lock/secret." + ext,
            [("infected.exe", infected), ("clean.exe", img["clean.exe"])])

    # Nesting: each level a different container, the innermost an infected image.
    inner = [("x.exe", infected)]
    levels = ["zip", "tar.gz", "zip", "tar", "zip-stored"]
    for depth, fmt in enumerate(levels, 1):
        name = "nest/d%d.%s" % (depth, CONTAINERS[fmt])
        put(fmt, name, inner + [("unknown%d.exe" % depth, img["unknown.exe"])])
        inner = [(os.path.basename(name), path(name))]
    put("tar", "nest/mixed.tar", [("a.exe", infected), ("in/d2.tar.gz", path("nest/d2.tar.gz")),
                                  ("z.exe", img["disinfected.exe"]),
                                  ("one.gz", path("one/infected.exe.gz"))])

    hostile = [b"esc\x1b[2Jname.exe", b"new\nline.exe", b'quo"te.exe', b"star*q?.exe",
               b"%s%n.exe", b"../up.exe", b"/abs.exe", b"dir/../../out.exe", b"-Hide",
               b"\xc3\xa9t\xc3\xa9.exe", b"x" * 300 + b".exe"]
    named = [(os.fsdecode(n), infected) for n in hostile]
    put("zip", "bad/names.zip", named)
    put("tar", "bad/names.tar", named + [(os.fsdecode(b"bad\xff\xfeutf8.exe"), infected)])
    put("zip", "bad/bomb.zip", [("big.exe", "zeros:%d:%s" % (3 << 20, infected)),
                                ("after.exe", infected)])
    put("tar.gz", "bad/many.tar.gz", [("m.exe", infected)], repeat=40)
    put("zip-stored", "bad/lies-long.zip", [("a.exe", infected), ("b.exe", infected)], lie=4096)
    put("zip-stored", "bad/lies-short.zip", [("a.exe", infected), ("b.exe", infected)], lie=-100)
    for src in ("c/all.zip", "c/all.tar.gz", "c/all.tar", "one/infected.exe.gz"):
        with open(path(src), "rb") as f:
            data = f.read()
        base = os.path.basename(src)
        write("bad/cut-half-" + base, data[:len(data) // 2])
        write("bad/cut-head-" + base, data[:40])
    for magic, ext in ((b"PK\x03\x04", "zip"), (b"\x1f\x8b\x08\x00", "gz"),
                       (b"7z\xbc\xaf\x27\x1c", "7z"), (b"MSCF\0\0\0\0", "cab"),
                       (b"\xfd7zXZ\0", "xz"), (b"BZh9", "bz2"), (b"Rar!\x1a\x07\x00", "rar")):
        write("bad/garbage." + ext, magic + rng.randbytes(3000))
    put("zip", "bad/empty.zip", [])
    put("tar", "bad/empty.tar", [])
    write("bad/empty.gz", b"")
    with tempfile.TemporaryDirectory() as tmp:
        empty = os.path.join(tmp, "empty")
        open(empty, "wb").close()
        put("zip", "bad/empty-member.zip", [("empty.exe", empty), ("x.exe", infected)])
    shutil.copyfile(path("c/all.zip"), path("bad/noread.zip"))
    os.chmod(path("bad/noread.zip"), 0)

    # A FAT disk image without a partition table, for --images and its excludes: W/a.exe and
    # b.exe infected, W/c.exe clean. Left out where mkfs.fat or mtools is missing.
    if shutil.which("mkfs.fat") and shutil.which("mcopy"):
        usb = path("img/usb.img")
        subprocess.run(["mkfs.fat", "-C", "-i", "5A4E4B55", usb, "2048"], check=True,
                       stdout=subprocess.DEVNULL)
        with tempfile.TemporaryDirectory() as tmp:
            os.makedirs(os.path.join(tmp, "W"))
            for rel, src in (("W/a.exe", infected), ("b.exe", infected),
                             ("W/c.exe", img["clean.exe"])):
                shutil.copyfile(src, os.path.join(tmp, rel))
            env = dict(os.environ, MTOOLS_SKIP_CHECK="1")
            for entry in ("W", "b.exe"):
                subprocess.run(["mcopy", "-s", "-m", "-i", usb, os.path.join(tmp, entry), "::"],
                               check=True, env=env)


if __name__ == "__main__":
    main()
