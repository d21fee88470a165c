"""Disk images built from a directory of files by the ordinary tools, never mounted: FAT with
mtools, ext2/ext4 with mke2fs -d, NTFS with mkntfs and ntfscp, partition tables with sfdisk,
containers with qemu-img, ewfacquire and affconvert. Shared by the disk image tests and the benchmark.

Each builder returns the image's path, or None when its tool is not installed.
"""
import os
import shutil
import subprocess

MIB = 1 << 20


# mkfs tools live in sbin, which an ordinary user's PATH may lack.
SEARCH = os.environ.get("PATH", "") + ":/usr/sbin:/sbin"


def tool(name):
    return shutil.which(name, path=SEARCH) or name


def have(*tools):
    return all(shutil.which(t, path=SEARCH) for t in tools)


def run(*args, **kw):
    subprocess.run([tool(args[0])] + [str(a) for a in args[1:]], check=True,
                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                   stderr=kw.get("stderr", subprocess.DEVNULL))


def files_under(src):
    """(relative directory, name) of every regular file below src, directories first seen."""
    out = []
    for d, dirs, names in os.walk(src):
        dirs.sort()
        rel = os.path.relpath(d, src)
        for n in sorted(names):
            out.append(("" if rel == "." else rel, n))
    return out


def fat(out, src, fat_bits=None, kib=None):
    """A FAT file system holding src's tree; FAT32 needs about 33 MiB or more."""
    if not have("mkfs.fat", "mcopy", "mmd"):
        return None
    size = kib or {None: 4096, 12: 4096, 16: 20480, 32: 40960}[fat_bits]
    if os.path.exists(out):
        os.remove(out)
    args = ["mkfs.fat", "-C"] + (["-F", fat_bits] if fat_bits else []) + [out, size]
    run(*args)
    env_img = ["-i", out]
    seen = set()
    for rel, name in files_under(src):
        if rel and rel not in seen:
            parts = rel.split(os.sep)
            for i in range(1, len(parts) + 1):
                sub = "/".join(parts[:i])
                if sub not in seen:
                    run("mmd", *env_img, "::/" + sub)
                    seen.add(sub)
        target = "::/" + (rel.replace(os.sep, "/") + "/" if rel else "") + name
        run("mcopy", *env_img, os.path.join(src, rel, name), target)
    return out


# The ext fields the tests read or patch: byte offsets in the superblock (itself at
# EXT_SUPERBLOCK from the file system's start), a group descriptor, an inode and an extent
# tree node's header.
EXT_SUPERBLOCK = 1024
SB_BLOCKS_COUNT = 4
SB_FIRST_DATA_BLOCK = 20
SB_LOG_BLOCK_SIZE = 24
SB_INODES_PER_GROUP = 40
SB_INODE_SIZE = 88
GD_INODE_TABLE = 8
GD_SIZE = 32  # without the 64-bit feature
INODE_SIZE = 4  # i_size, its low 32 bits
INODE_FLAGS = 32
INODE_BLOCK = 40  # i_block: 12 direct pointers, then single, double and triple indirect
INODE_SIZE_HIGH = 108
EXT_DOUBLE_INDIRECT = 13  # in i_block
EXT4_INLINE_DATA_FL = 0x10000000
EXTENT_MAGIC = 0xF30A
EXTENT_ENTRY = 12  # a node's header, an index and an extent alike


def extent_header(entries, max_entries, depth):
    """An extent tree node's header: its magic, entries in use and room, depth."""
    return (EXTENT_MAGIC.to_bytes(2, "little") + entries.to_bytes(2, "little") +
            max_entries.to_bytes(2, "little") + depth.to_bytes(2, "little") + bytes(4))


def extent_index(first, child):
    """An index entry: the first block it covers and the node it names (below 2^32)."""
    return first.to_bytes(4, "little") + child.to_bytes(4, "little") + bytes(4)


def ext(out, src, kind="ext4", mib=16):
    if not have("mke2fs"):
        return None
    if os.path.exists(out):
        os.remove(out)
    run("mke2fs", "-q", "-F", "-t", kind, "-d", src, out, "%dM" % mib)
    return out


def ntfs(out, src, mib=16, streams=()):
    """NTFS with src's files at the root (ntfscp makes no directories); streams: (file on
    the volume, stream name, source) written with ntfscp -N."""
    if not have("mkntfs", "ntfscp"):
        return None
    with open(out, "wb") as f:
        f.truncate(mib * MIB)
    run("mkntfs", "-F", "-Q", "-q", out)
    for rel, name in files_under(src):
        run("ntfscp", "-f", out, os.path.join(src, rel, name), name)
    for target, stream, source in streams:
        run("ntfscp", "-f", "-N", stream, out, source, target)
    return out


def fat_boot_sector_only(out):
    """The look of a FAT boot sector with nothing behind it: a disk image no reader opens."""
    data = bytearray(4096)
    data[0:3] = b"\xeb\x3c\x90"
    data[11:13] = (512).to_bytes(2, "little")
    data[13] = 4
    data[14:16] = (1).to_bytes(2, "little")
    data[16] = 2
    data[21] = 0xF8
    data[510:512] = b"\x55\xaa"
    with open(out, "wb") as f:
        f.write(bytes(data))
    return out


def exfat(out, mib=8):
    if not have("mkfs.exfat"):
        return None
    with open(out, "wb") as f:
        f.truncate(mib * MIB)
    run("mkfs.exfat", out)
    return out


def partitioned(out, label, parts, total_mib=None):
    """A raw disk with a DOS ("dos") or GPT ("gpt") table and each file system image of
    `parts` written at its partition's start (1 MiB apart, sizes rounded up to MiB)."""
    if not have("sfdisk"):
        return None
    start = 2048
    lines = ["label: " + label]
    places = []
    for p in parts:
        sectors = -(-os.path.getsize(p) // MIB) * 2048
        lines.append("start=%d, size=%d, type=%s" % (start, sectors,
                                                     "83" if label == "dos" else "linux"))
        places.append(start)
        start += sectors + 2048
    total = total_mib * MIB if total_mib else (start + 2048) * 512
    with open(out, "wb") as f:
        f.truncate(total)
    subprocess.run([tool("sfdisk"), "-q", out], input="\n".join(lines).encode() + b"\n",
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    with open(out, "r+b") as f:
        for p, at in zip(parts, places):
            f.seek(at * 512)
            with open(p, "rb") as src:
                shutil.copyfileobj(src, f)
    return out


def qemu(out, raw, fmt, *options):
    """raw converted to vmdk, vpc (VHD) or vhdx."""
    if not have("qemu-img"):
        return None
    run("qemu-img", "convert", "-O", fmt, *options, raw, out)
    return out


def ewf(out_base, raw, segment_bytes=0):
    """An E01 of raw: out_base + ".E01", with segments of segment_bytes (1 MiB or more; 0:
    ewfacquire's default, one segment for a small image) as .E02, .E03..."""
    if not have("ewfacquire"):
        return None
    run("ewfacquire", "-u", "-q", "-t", out_base, "-f", "encase6", "-c", "fast", "-S",
        segment_bytes, raw)
    return out_base + ".E01"


def aff(out, raw):
    """An AFF of raw."""
    if not have("affconvert"):
        return None
    run("affconvert", "-y", "-o", out, raw)
    return out


def split_raw(out_base, raw, part_bytes):
    """raw cut into out_base.001, .002, ...; the first part's path."""
    with open(raw, "rb") as f:
        i = 1
        while True:
            chunk = f.read(part_bytes)
            if not chunk:
                break
            with open("%s.%03d" % (out_base, i), "wb") as o:
                o.write(chunk)
            i += 1
    return out_base + ".001"


def xfs(out, src, mib=300):
    """An XFS file system holding src's tree, made by mkfs.xfs from a prototype file (its
    smallest size is 300 MiB; the file is sparse)."""
    if not have("mkfs.xfs"):
        return None
    lines = ["/dev/null", "0 0", "d--755 0 0"]

    def add(d, depth):
        for name in sorted(os.listdir(d)):
            p = os.path.join(d, name)
            if os.path.isdir(p):
                lines.append("%s d--755 0 0" % name)
                add(p, depth + 1)
            else:
                lines.append("%s ---644 0 0 %s" % (name, os.path.abspath(p)))
        lines.append("$")
    add(src, 0)
    proto = out + ".proto"
    with open(proto, "w") as f:
        f.write("\n".join(lines) + "\n")
    if os.path.exists(out):
        os.remove(out)
    with open(out, "wb") as f:
        f.truncate(mib * MIB)
    run("mkfs.xfs", "-q", "-K", "-p", proto, out)
    os.remove(proto)
    return out


def lvm(out, kib, extent_kib, volumes, pv_options=()):
    """A disk of `kib` KiB (512 or more) that is one LVM2 physical volume of the volume group "vgz": pvcreate
    and vgcreate on a loop device (root only), the logical volumes written into its metadata
    by vgcfgrestore (lvcreate needs device-mapper, which may be missing), and lvs to check
    them. `volumes`: (name, [(start extent, extent count, physical extent, image or None)]),
    each image written at its segment's extents; `pv_options` for pvcreate. None where a loop
    device cannot be had."""
    import re
    import tempfile
    if not have("losetup", "pvcreate", "vgcfgrestore") or os.geteuid() != 0:
        return None
    with open(out, "wb") as f:
        f.truncate(kib * 1024)
    with tempfile.TemporaryDirectory() as conf:
        env = dict(os.environ, LVM_SYSTEM_DIR=conf, PATH=SEARCH)
        lo = subprocess.run([tool("losetup"), "-f", "--show", out], capture_output=True,
                            text=True)
        if lo.returncode != 0:
            return None
        dev = lo.stdout.strip()

        def lvm_tool(*args):
            # Disks down to 512 KiB.
            config = ["--config", "devices/pv_min_size=512"]
            return subprocess.run([tool(args[0])] + config + list(args[1:]), check=True, env=env,
                                  stdin=subprocess.DEVNULL, capture_output=True, text=True)
        try:
            lvm_tool("pvcreate", "-q", *pv_options, dev)
            lvm_tool("vgcreate", "-q", "-s", "%dk" % extent_kib, "vgz", dev)
            backup = os.path.join(conf, "vgz.txt")
            lvm_tool("vgcfgbackup", "-q", "-f", backup, "vgz")
            with open(backup) as f:
                text = f.read()
            pe_start = int(re.search(r"pe_start = (\d+)", text).group(1)) * 512
            lvs = "logical_volumes {\n"
            for name, segments in volumes:
                uuid = (name * 6)[:6] + "-aaaa-aaaa-aaaa-aaaa-aaaa-aaaaaa"
                lvs += ('%s {\nid = "%s"\nstatus = ["READ", "WRITE", "VISIBLE"]\nflags = []\n'
                        "segment_count = %d\n" % (name, uuid, len(segments)))
                for n, (start, count, pv_extent, _) in enumerate(segments, 1):
                    lvs += ('segment%d {\nstart_extent = %d\nextent_count = %d\n'
                            'type = "striped"\nstripe_count = 1\nstripes = [\n"pv0", %d\n]\n}\n'
                            % (n, start, count, pv_extent))
                lvs += "}\n"
            end = text.rindex("\n}")
            with open(backup, "w") as f:
                f.write(text[:end] + "\n" + lvs + "}\n" + text[end:])
            lvm_tool("vgcfgrestore", "-q", "-f", backup, "vgz")
            listed = lvm_tool("lvs", "--noheadings", "-o", "lv_name", "vgz").stdout.split()
            assert sorted(listed) == sorted(v[0] for v in volumes), listed
        finally:
            subprocess.run([tool("losetup"), "-d", dev], check=False)
    extent = extent_kib * 1024
    with open(out, "r+b") as f:
        for _, segments in volumes:
            for start, count, pv_extent, img in segments:
                if img is None:
                    continue
                with open(img, "rb") as src:
                    src.seek(start * extent)
                    f.seek(pe_start + pv_extent * extent)
                    f.write(src.read(count * extent))
    return out


def seeds(out_dir, images):
    """Small disk images holding `images` for the disk image fuzzer: FAT12, ext2, ext4, FAT12
    behind a DOS partition table, an E01 set of two segments of a FAT12 (the segment files
    one after the other, as the fuzzer cuts them apart), FAT12 in a compressed qcow2 and in an
    LVM logical volume (as root), the head of an XFS, and an NTFS with deleted files and named
    streams on a directory and the root (ntfs_mounted.py); those whose tools are missing, or
    that cannot be mounted here, are left out."""
    import tempfile
    os.makedirs(out_dir, exist_ok=True)
    with tempfile.TemporaryDirectory() as tmp:
        src = os.path.join(tmp, "src")
        os.makedirs(os.path.join(src, "d"))
        for i, img in enumerate(images):
            shutil.copy(img, os.path.join(src, "d" if i % 2 else "", "f%d.exe" % i))
        made = fat(os.path.join(out_dir, "fat12"), src, 12, kib=160)
        if have("mke2fs"):
            # A sparse file past the double indirect block, and an extent-mapped copy.
            sparse = os.path.join(tmp, "ext-src")
            shutil.copytree(src, sparse)
            with open(os.path.join(sparse, "sparse"), "wb") as f:
                f.seek(70 * MIB - 1)
                f.write(b"x")
            run("mke2fs", "-q", "-F", "-t", "ext2", "-b", "1024", "-N", "16", "-d", sparse,
                os.path.join(out_dir, "ext2"), "192K")
            run("mke2fs", "-q", "-F", "-t", "ext4", "-O", "^has_journal", "-b", "1024", "-N",
                "16", "-d", sparse, os.path.join(out_dir, "ext4"), "192K")
        if made:
            with open(made, "rb") as f:
                body = f.read()
            table = bytearray(512)
            table[446 + 4] = 0x01  # FAT12
            table[446 + 8:446 + 12] = (1).to_bytes(4, "little")
            table[446 + 12:446 + 16] = (len(body) // 512).to_bytes(4, "little")
            table[510:512] = b"\x55\xaa"
            with open(os.path.join(out_dir, "dos-fat12"), "wb") as f:
                f.write(bytes(table) + body)
        if have("ewfacquire", "mkfs.fat", "mcopy", "mmd"):
            # Uncompressed, so that 1 MiB (ewfacquire's least segment) holds part of it only.
            raw = fat(os.path.join(tmp, "set.fat"), src, 12, kib=1100)
            run("ewfacquire", "-u", "-q", "-t", os.path.join(tmp, "set"), "-f", "encase6", "-c",
                "none", "-S", MIB, raw)
            with open(os.path.join(out_dir, "e01-set"), "wb") as f:
                for ext in ("E01", "E02"):
                    with open(os.path.join(tmp, "set." + ext), "rb") as part:
                        f.write(part.read())
        if made and have("qemu-img"):
            qemu(os.path.join(out_dir, "fat12.qcow2"), made, "qcow2", "-c")
        if made:
            # The FAT12 as the one logical volume of an LVM physical volume (as root).
            # Its data within the fuzzer's longest input.
            lvm(os.path.join(out_dir, "lvm-fat12"), 512, 64, [("fat", [(0, 3, 0, made)])],
                ["--metadatasize", "32k", "--dataalignment", "64k"])
        # mkfs.xfs makes no XFS under 300 MiB: its first MiB (superblock, allocation group
        # headers, the root's inodes) is the seed.
        big = xfs(os.path.join(tmp, "xfs"), src)
        if big:
            with open(big, "rb") as f, open(os.path.join(out_dir, "xfs-head"), "wb") as o:
                o.write(f.read(MIB))
    import ntfs_mounted
    ntfs_mounted.deleted_and_streams(os.path.join(out_dir, "ntfs-deleted"), images)


if __name__ == "__main__":
    import sys
    if len(sys.argv) >= 3 and sys.argv[1] == "seeds":
        seeds(sys.argv[2], sys.argv[3:])
    else:
        sys.exit("usage: disks.py seeds OUT_DIR IMAGE...")
