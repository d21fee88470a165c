#!/usr/bin/env python3
"""Packs test files into archives with the ordinary tools, so that the reader is tested on
archives it did not write itself.

    pack.py FORMAT OUT [OPTION...] NAME=SOURCE...
    pack.py seeds DIR FILE...      fuzzer seeds: FILEs packed in every format at hand

SOURCE is a file's path, or zeros:SIZE:PATH for PATH's bytes followed by zeros up to SIZE
(written in pieces, so that a bomb never sits in memory). NAME is the member's name as stored,
any bytes but NUL.

FORMAT: zip zip-stored tar tar.gz tar.bz2 tar.xz gz bz2 xz zst 7z cab iso; zip-encrypted and
7z-encrypted (password SECRET; 7z-headers-encrypted hides the names too).

OPTION: --repeat=N stores each member N times, as NAME.0 ... NAME.N-1; --lie=DELTA adds DELTA
to the first member's uncompressed size in both of a zip's headers (zip-stored only).

Exit status 77 when the format's tool is not installed.
"""
import bz2
import gzip
import io
import lzma
import os
import shutil
import struct
import subprocess
import sys
import tarfile
import tempfile
import zipfile

SKIP = 77
PIECE = 1 << 20


def open_source(source):
    """A file object and the member's size."""
    if source.startswith("zeros:"):
        _, size, path = source.split(":", 2)
        with open(path, "rb") as f:
            head = f.read()
        return ZeroPadded(head, int(size)), int(size)
    return open(source, "rb"), os.path.getsize(source)


class ZeroPadded(io.RawIOBase):
    def __init__(self, head, size):
        self.head, self.size, self.pos = head, size, 0

    def readable(self):
        return True

    def readinto(self, b):
        n = min(len(b), self.size - self.pos)
        chunk = bytes(self.head[self.pos:self.pos + n]) if self.pos < len(self.head) else b""
        chunk += bytes(n - len(chunk))
        b[:n] = chunk
        self.pos += n
        return n


def copy(src, dst):
    while True:
        piece = src.read(PIECE)
        if not piece:
            return
        dst.write(piece)


def fs_name(name):
    return os.fsencode(name)


def write_zip(out, members, method):
    with zipfile.ZipFile(out, "w", method) as z:
        for name, source in members:
            src, size = open_source(source)
            info = zipfile.ZipInfo(name, date_time=(2000, 1, 1, 0, 0, 0))
            info.compress_type = method
            info.file_size = size
            with src, z.open(info, "w", force_zip64=size >= 1 << 31) as dst:
                copy(src, dst)


def lie(out, delta):
    """Adds delta to the first member's uncompressed size, local header and central directory."""
    with open(out, "rb") as f:
        data = bytearray(f.read())
    for sig, field in ((b"PK\x03\x04", 22), (b"PK\x01\x02", 24)):
        at = data.index(sig)
        (size,) = struct.unpack_from("<I", data, at + field)
        struct.pack_into("<I", data, at + field, size + delta)
    with open(out, "wb") as f:
        f.write(data)


def write_tar(out, members, mode):
    with tarfile.open(out, mode, format=tarfile.GNU_FORMAT) as t:
        for name, source in members:
            src, size = open_source(source)
            info = tarfile.TarInfo(name)
            info.size = size
            info.mtime = 946684800
            with src:
                t.addfile(info, src)


def write_single(out, members, opener):
    if len(members) != 1:
        sys.exit("a compressed file holds one member")
    src, _ = open_source(members[0][1])
    with src, opener(out) as dst:
        copy(src, dst)


def staged(members):
    """A directory holding the members under their names, for the tools that pack a tree."""
    stage = tempfile.mkdtemp(prefix="stage.", dir=os.path.dirname(os.path.abspath(OUT)))
    for name, source in members:
        path = os.path.join(fs_name(stage), fs_name(name).lstrip(b"/"))
        os.makedirs(os.path.dirname(path), exist_ok=True)
        src, _ = open_source(source)
        with src, open(path, "wb") as dst:
            copy(src, dst)
    return stage


def run_tool(tool, args, members):
    path = shutil.which(tool)
    if not path:
        sys.exit(SKIP)
    stage = staged(members)
    try:
        names = sorted({fs_name(name).lstrip(b"/").split(b"/")[0] for name, _ in members})
        subprocess.run([path] + args(names), cwd=stage, check=True, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
    finally:
        shutil.rmtree(stage)


def pack(fmt, out, members):
    if os.path.exists(out):
        os.unlink(out)
    # 7z adds an extension to a name without one: it packs to its own name, then renamed.
    out_abs = os.path.abspath(out) + (".7z" if fmt.startswith("7z") else
                                      ".zip" if fmt == "zip-encrypted" else "")
    if fmt == "zip":
        write_zip(out, members, zipfile.ZIP_DEFLATED)
    elif fmt == "zip-stored":
        write_zip(out, members, zipfile.ZIP_STORED)
    elif fmt == "tar":
        write_tar(out, members, "w")
    elif fmt in ("tar.gz", "tar.bz2", "tar.xz"):
        write_tar(out, members, "w:" + fmt.split(".")[1])
    elif fmt == "gz":
        write_single(out, members, lambda p: gzip.open(p, "wb"))
    elif fmt == "bz2":
        write_single(out, members, lambda p: bz2.open(p, "wb"))
    elif fmt == "xz":
        write_single(out, members, lambda p: lzma.open(p, "wb"))
    elif fmt == "zst":
        run_tool("zstd", lambda names: ["-q", "-o", out_abs] + names, members)
    elif fmt == "7z":
        run_tool("7z", lambda names: ["a", "-t7z", out_abs] + names, members)
    elif fmt == "zip-encrypted":
        run_tool("7z", lambda names: ["a", "-tzip", "-pSECRET", out_abs] + names, members)
    elif fmt == "7z-encrypted":
        run_tool("7z", lambda names: ["a", "-t7z", "-pSECRET", out_abs] + names, members)
    elif fmt == "7z-headers-encrypted":
        run_tool("7z", lambda names: ["a", "-t7z", "-pSECRET", "-mhe=on", out_abs] + names,
                 members)
    elif fmt == "cab":
        run_tool("gcab", lambda names: ["-c", out_abs] + names, members)
    elif fmt == "iso":
        if shutil.which("xorriso"):
            run_tool("xorriso", lambda names: ["-as", "mkisofs", "-quiet", "-R", "-J",
                                               "-o", out_abs, "."], members)
        else:
            run_tool("genisoimage", lambda names: ["-quiet", "-R", "-J", "-o", out_abs, "."],
                     members)
    else:
        sys.exit("unknown format " + fmt)
    if out_abs != os.path.abspath(out):
        os.rename(out_abs, out)


SEED_FORMATS = ["zip", "zip-stored", "tar", "tar.gz", "tar.bz2", "tar.xz", "7z", "cab",
                "zip-encrypted"]


def seeds(directory, files):
    global OUT
    os.makedirs(directory, exist_ok=True)
    members = [(os.path.basename(f), f) for f in files]
    n = 0
    for fmt in SEED_FORMATS + ["gz", "xz", "bz2"]:
        OUT = os.path.join(directory, "seed-%d" % n)
        try:
            pack(fmt, OUT, members[:1] if fmt in ("gz", "xz", "bz2") else members)
            n += 1
        except SystemExit as e:
            if e.code != SKIP:
                raise
    # Nested: the first seed (a zip) inside a tar.
    OUT = os.path.join(directory, "seed-%d" % n)
    pack("tar", OUT, [("inner.zip", os.path.join(directory, "seed-0"))] + members[:1])


def main(argv):
    global OUT
    if len(argv) >= 2 and argv[0] == "seeds":
        seeds(argv[1], argv[2:])
        return
    fmt, OUT = argv[0], argv[1]
    repeat, delta, members = 1, 0, []
    for arg in argv[2:]:
        if arg.startswith("--repeat="):
            repeat = int(arg.split("=", 1)[1])
        elif arg.startswith("--lie="):
            delta = int(arg.split("=", 1)[1])
        else:
            name, source = arg.split("=", 1)
            members.append((name, source))
    if repeat > 1:
        members = [("%s.%d" % (name, i), source) for name, source in members for i in range(repeat)]
    pack(fmt, OUT, members)
    if delta:
        lie(OUT, delta)


OUT = None
if __name__ == "__main__":
    main(sys.argv[1:])
