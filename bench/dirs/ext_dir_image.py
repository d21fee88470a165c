#!/usr/bin/env python3
"""An ext4 disk image whose directory /d holds N names (F0000001.EXE, ...), each a hard link to
one empty file /f, for the directory benchmark (bench/dirs.sh).

mke2fs -d links the names of a prototype directory one by one, scanning the directory for room
each time, so a directory of a million names would take it hours. Here mke2fs lays out a file
/blob as long as the directory's blocks, whose blocks are then written as directory blocks
(".", "..", then the names, each block's last entry running to its end), and debugfs makes it
a directory in place of the file's name.

    ext_dir_image.py OUT N
"""
import os
import re
import struct
import subprocess
import sys
import tempfile

BLOCK = 4096


def debugfs(img, *commands, write=False):
    with tempfile.NamedTemporaryFile("w", suffix=".debugfs", delete=False) as f:
        f.write("\n".join(commands) + "\n")
    try:
        return subprocess.run(["debugfs"] + (["-w"] if write else []) + ["-f", f.name, img],
                              check=True, capture_output=True, text=True).stdout
    finally:
        os.unlink(f.name)


def entry(inode, name, room, file_type):
    return struct.pack("<IHBB", inode, room, len(name), file_type) + name.ljust(room - 8, b"\0")


def blocks_of(names, dir_ino, target):
    out = []
    block = entry(dir_ino, b".", 12, 2) + entry(2, b"..", 12, 2)
    pending = None
    for name in names:
        room = (len(name) + 8 + 3) & ~3
        if len(block) + (len(pending) if pending else 0) + room > BLOCK:
            # The last name of the block runs to its end.
            last_name = pending[8:8 + pending[6]]
            block += entry(target, last_name, BLOCK - len(block), 1)
            out.append(block)
            block, pending = b"", None
        if pending:
            block += pending
        pending = entry(target, name, room, 1)
    last_name = pending[8:8 + pending[6]]
    block += entry(target, last_name, BLOCK - len(block), 1)
    out.append(block)
    return out


def main():
    out, n = sys.argv[1], int(sys.argv[2])
    names = [b"F%07d.EXE" % i for i in range(1, n + 1)]
    count = len(blocks_of(names, 0, 0))
    with tempfile.TemporaryDirectory() as proto:
        open(os.path.join(proto, "f"), "w").close()
        with open(os.path.join(proto, "blob"), "wb") as f:
            f.write(b"\1" * (count * BLOCK))
        size_mib = count * BLOCK // (1 << 20) + 64
        subprocess.run(["mke2fs", "-q", "-F", "-t", "ext4", "-b", str(BLOCK), "-O",
                        "^metadata_csum", "-d", proto, out, "%dM" % size_mib], check=True,
                       capture_output=True)
    ino = {}
    for name in ("f", "blob"):
        ino[name] = int(re.search(r"Inode: (\d+)", debugfs(out, "stat /" + name)).group(1))
    physical = [int(b) for b in subprocess.run(["debugfs", "-R", "blocks /blob", out],
                                               check=True, capture_output=True,
                                               text=True).stdout.split()]
    assert len(physical) == count, (len(physical), count)
    with open(out, "r+b") as f:
        for at, data in zip(physical, blocks_of(names, ino["blob"], ino["f"])):
            f.seek(at * BLOCK)
            f.write(data)
    debugfs(out, "sif /blob mode 040755", "unlink /blob", "link <%d> /d" % ino["blob"],
            write=True)


if __name__ == "__main__":
    main()
