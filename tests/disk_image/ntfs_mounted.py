"""NTFS states that only a mounted ntfs-3g makes: files removed with rm, named streams on
directories and on the root (through its xattr interface), compressed files and streams.
Mounting needs root and /dev/fuse; where either is missing, build() returns None.
"""
import os
import subprocess
import tempfile

import disks


def can_mount():
    return (disks.have("mkntfs", "ntfs-3g") and os.geteuid() == 0 and
            os.path.exists("/dev/fuse"))


def build(out, fill, mib=16, options="streams_interface=xattr", mkntfs_options=()):
    """A fresh NTFS at `out`, mounted and handed to fill(root) before it is unmounted; None
    when it cannot be mounted here."""
    if not can_mount():
        return None
    with open(out, "wb") as f:
        f.truncate(int(mib * disks.MIB))
    disks.run("mkntfs", "-F", "-Q", "-q", *mkntfs_options, out)
    with tempfile.TemporaryDirectory() as mnt:
        r = subprocess.run([disks.tool("ntfs-3g"), out, mnt, "-o", options],
                           stdin=subprocess.DEVNULL, capture_output=True)
        if r.returncode != 0:
            return None
        try:
            fill(mnt)
        finally:
            os.sync()
            subprocess.run(["umount", mnt], check=True)
    return out


def set_stream(path, name, data):
    """The named stream `name` of the file or directory at `path` (streams_interface=xattr)."""
    os.setxattr(path, "user." + name, data)


def set_compressed(directory):
    """Files made in `directory` from now on are compressed (mounted with compression)."""
    os.setxattr(directory, "system.ntfs_attrib_be", (0x800).to_bytes(4, "big"))


def deleted_and_streams(out, programs):
    """The fuzzer's seed: programs in the root and a directory, some removed (one with its
    directory), and named streams on a file, a directory and the root."""
    def fill(root):
        os.makedirs(os.path.join(root, "d", "gone"))
        for i, p in enumerate(programs):
            with open(p, "rb") as f:
                data = f.read()
            for rel in ("f%d.exe" % i, "d/f%d.exe" % i, "d/gone/f%d.exe" % i):
                with open(os.path.join(root, rel), "wb") as f:
                    f.write(data)
            set_stream(os.path.join(root, "d"), "s%d.exe" % i, data)
            set_stream(root, "r%d.exe" % i, data)
            set_stream(os.path.join(root, "f%d.exe" % i), "a%d.exe" % i, data)
        os.remove(os.path.join(root, "f0.exe"))
        os.remove(os.path.join(root, "d", "f0.exe"))
        for n in os.listdir(os.path.join(root, "d", "gone")):
            os.remove(os.path.join(root, "d", "gone", n))
        os.rmdir(os.path.join(root, "d", "gone"))
    return build(out, fill, 1.25, mkntfs_options=("-c", "512", "-s", "512"))
