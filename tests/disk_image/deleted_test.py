#!/usr/bin/env python3
"""zankuchk --images on deleted files and every named stream, held against the library's own
tools (fls lists the names, icat reads the bytes) and the loose scan of the same bytes:
deleted files on NTFS, ext and FAT, named streams of directories and the root, names whose
sequence is not their record's, compressed streams read at any offset, inline data, names
that are not valid UTF-16. The NTFS states that need a mounted ntfs-3g are skipped where it
cannot mount (ntfs_mounted.py).

    deleted_test.py ZANKUCHK WRITE_FIXTURE READ_DISK_IMAGE
"""
import base64
import hashlib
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
import run_fields  # noqa: E402
import disks  # noqa: E402
import ntfs_mounted  # noqa: E402

ZANKUCHK = WRITE_FIXTURE = READ_DISK_IMAGE = ""
TIMEOUT = 120
MFT_RECORD = 1024


def run(args, cwd):
    return subprocess.run([ZANKUCHK, "--quiet"] + args, cwd=cwd, env={"LC_ALL": "C"},
                          stdin=subprocess.DEVNULL, capture_output=True, timeout=TIMEOUT)


def objects(out):
    return [json.loads(line) for line in out.splitlines()]


def tool_out(*args):
    return subprocess.run([disks.tool(args[0])] + [str(a) for a in args[1:]],
                          capture_output=True, check=True).stdout


def fnv(data):
    h = 0xcbf29ce484222325
    for b in data:
        h = ((h ^ b) * 0x100000001b3) & 0xFFFFFFFFFFFFFFFF
    return "%016x" % h


def ntfs_name_places(data, name):
    """(offset of the name's UTF-16, "mft" or "index") for each place the name is stored: in a
    record's $FILE_NAME attribute (whose resident header comes 0x18 bytes before its value)
    or in a directory index entry (the value after a 16-byte entry header)."""
    units = name.encode("utf-16-le")
    out = []
    at = data.find(units)
    while at >= 0:
        value = at - 0x42
        kind = "mft" if int.from_bytes(data[value - 0x18:value - 0x14], "little") == 0x30 \
            else "index"
        if data[at - 2] == len(name):
            out.append((at, kind))
        at = data.find(units, at + 1)
    return out


def mft_record_of(data, name):
    at = [a for a, kind in ntfs_name_places(data, name) if kind == "mft"][0]
    return at - at % MFT_RECORD


def exfat_add_files(img, files):
    """Writes each (name, bytes, deleted) of `files` into the root directory of the fresh exFAT
    at `img` as exFAT stores it: contiguous clusters (no FAT chain) marked in the allocation
    bitmap, and a directory entry set (file, stream extension, name) with its checksum and name
    hash. A deleted one's entries have their in-use bit cleared and its clusters are free, as
    a deletion leaves them."""
    with open(img, "rb") as f:
        data = bytearray(f.read())
    u32 = lambda at: int.from_bytes(data[at:at + 4], "little")  # noqa: E731
    sector = 1 << data[108]
    cluster = sector << data[109]
    heap = u32(88) * sector

    def at(c):
        return heap + (c - 2) * cluster

    root = at(u32(96))
    entries = [data[root + i:root + i + 32] for i in range(0, cluster, 32)]
    bitmap = [e for e in entries if e[0] == 0x81][0]
    bitmap_at, used = at(int.from_bytes(bitmap[20:24], "little")), 0
    for i in range(u32(92)):
        if data[bitmap_at + i // 8] >> (i % 8) & 1:
            used = i + 1
    slot = root + 32 * next(i for i, e in enumerate(entries) if e[0] == 0)
    first = used + 2
    for name, body, deleted in files:
        count = -(-len(body) // cluster)
        data[at(first):at(first) + len(body)] = body
        if not deleted:
            for c in range(first - 2, first - 2 + count):
                data[bitmap_at + c // 8] |= 1 << (c % 8)
        units = name.encode("utf-16-le")
        name_hash = 0
        for b in name.upper().encode("utf-16-le"):
            name_hash = (((name_hash & 1) << 15) + (name_hash >> 1) + b) & 0xFFFF
        file_entry = bytearray(32)
        file_entry[0], file_entry[1], file_entry[4] = 0x85, 2, 0x20
        # Created, modified and accessed on 2020-01-01 (a set with no time is no file).
        file_entry[8:20] = (((2020 - 1980) << 25) | (1 << 21) | (1 << 16)).to_bytes(4, "little") * 3
        stream = bytearray(32)
        stream[0], stream[1], stream[3] = 0xC0, 0x03, len(name)  # no FAT chain
        stream[4:6] = name_hash.to_bytes(2, "little")
        stream[8:16] = len(body).to_bytes(8, "little")
        stream[20:24] = first.to_bytes(4, "little")
        stream[24:32] = len(body).to_bytes(8, "little")
        name_entry = bytearray(32)
        name_entry[0] = 0xC1
        name_entry[2:2 + len(units)] = units
        entry_set = file_entry + stream + name_entry
        checksum = 0
        for i, b in enumerate(entry_set):
            if i not in (2, 3):
                checksum = (((checksum & 1) << 15) + (checksum >> 1) + b) & 0xFFFF
        entry_set[2:4] = checksum.to_bytes(2, "little")
        if deleted:
            for i in range(0, 96, 32):
                entry_set[i] &= 0x7F
        data[slot:slot + 96] = entry_set
        slot += 96
        first += count
    with open(img, "wb") as f:
        f.write(bytes(data))


class DeletedAndStreamsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="zanku-deleted-")
        cls.programs = {}
        for kind in ("infected", "disinfected", "unknown", "short"):
            path = os.path.join(cls.root, kind + ".exe")
            subprocess.run([WRITE_FIXTURE, kind, path], check=True)
            with open(path, "rb") as f:
                cls.programs[kind] = f.read()
        cls.loose = {os.path.basename(o["path"])[:-4]: (o["verdict"], o.get("detail"))
                     for o in objects(run(["--format", "json"] + [k + ".exe" for k in
                                                                  cls.programs], cls.root).stdout)
                     if o["type"] == "report"}
        assert cls.loose["infected"][0] == "infected", cls.loose
        assert cls.loose["short"][0] == "read_error", cls.loose

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.root, ignore_errors=True)

    def path(self, rel):
        return os.path.join(self.root, rel)

    def scan_json(self, name, *args):
        """The image's objects with --jobs 1, after checking that --jobs 8 gives the same bytes
        (text and JSON)."""
        outs = {}
        raw = b""
        for jobs in ("1", "8"):
            for fmt in ([], ["--format", "json"]):
                r = run(["--images", "--jobs", jobs] + fmt + list(args) + [name], self.root)
                self.assertEqual(r.stderr, b"")
                outs[(jobs, bool(fmt))] = run_fields.mask(r.stdout)
                if jobs == "1" and fmt:
                    raw = r.stdout
        self.assertEqual(outs[("1", False)], outs[("8", False)], name)
        self.assertEqual(outs[("1", True)], outs[("8", True)], name)
        self.text = outs[("1", False)]
        return objects(raw)

    def reports(self, objs):
        return {o["file"]: o for o in objs if o["type"] == "report" and "file" in o}

    def src(self, files):
        d = tempfile.mkdtemp(dir=self.root)
        for rel, kind in files.items():
            os.makedirs(os.path.dirname(os.path.join(d, rel)), exist_ok=True)
            with open(os.path.join(d, rel), "wb") as f:
                f.write(self.programs[kind])
        return d

    # ---- NTFS ----

    def test_ntfs_deleted_files_and_streams_of_directories(self):
        programs = self.programs

        def fill(root):
            os.makedirs(os.path.join(root, "d", "gone"))
            for rel, kind in [("victim.exe", "infected"), ("d/victim2.exe", "infected"),
                              ("d/gone/inner.exe", "infected"), ("keep.exe", "unknown"),
                              ("old-short.exe", "short"), ("was-clean.exe", "disinfected")]:
                with open(os.path.join(root, rel), "wb") as f:
                    f.write(programs[kind])
            ntfs_mounted.set_stream(os.path.join(root, "d"), "dir_stream.exe", programs["infected"])
            ntfs_mounted.set_stream(root, "root_stream.exe", programs["infected"])
            for rel in ("victim.exe", "d/victim2.exe", "d/gone/inner.exe", "old-short.exe",
                        "was-clean.exe"):
                os.remove(os.path.join(root, rel))
            os.rmdir(os.path.join(root, "d", "gone"))

        img = ntfs_mounted.build(self.path("del.ntfs"), fill)
        if img is None:
            self.skipTest("ntfs-3g cannot mount here")
        # The oracle: what fls lists, and the bytes icat reads for each.
        listed = tool_out("fls", "-r", "-p", img).decode().splitlines()
        deleted = {}
        streams = {}
        for line in listed:
            m = re.match(r"(\S)/(\S) (\* )?(\d+-\d+-\d+):\t(.*)", line)
            if not m or m.group(5).startswith("$"):
                continue
            addr_type = m.group(4)
            name = m.group(5)
            if m.group(3) and m.group(2) == "r":
                deleted[name] = tool_out("icat", "-r", img, addr_type)
            elif ":" in name and "/.:" not in name:  # a directory's, once
                streams[name] = tool_out("icat", img, addr_type)
        self.assertEqual(sorted(deleted), ["d/gone/inner.exe", "d/victim2.exe", "old-short.exe",
                                           "victim.exe", "was-clean.exe"])
        self.assertEqual(sorted(streams), [".:root_stream.exe", "d:dir_stream.exe"])
        got = self.reports(self.scan_json("del.ntfs"))
        for name, data in deleted.items():
            kind = [k for k, v in self.programs.items() if v == data]
            self.assertEqual(len(kind), 1, name)  # icat recovers the bytes whole
            with self.subTest(deleted=name):
                o = got["p0(deleted)/" + name]
                self.assertTrue(o["deleted"])
                self.assertEqual(o["verdict"], self.loose[kind[0]][0])
                if o["verdict"] == "read_error":
                    self.assertTrue(o["detail"])
        for name, shown in [(".:root_stream.exe", "p0/:root_stream.exe"),
                            ("d:dir_stream.exe", "p0/d:dir_stream.exe")]:
            with self.subTest(stream=name):
                self.assertEqual(streams[name], self.programs["infected"])
                self.assertEqual(got[shown]["verdict"], "infected")
                self.assertEqual(got[shown]["stream"], name.split(":")[1])
        self.assertIn(b'"del.ntfs//p0(deleted)/victim.exe"  Infected\n', self.text)
        self.assertIn(b'"del.ntfs//p0/:root_stream.exe"  Infected\n', self.text)
        self.assertIn(b'"del.ntfs//p0/d:dir_stream.exe"  Infected\n', self.text)

    def test_ntfs_compressed_stream_read_at_any_offset(self):
        programs = self.programs
        # Units that compress and units that do not, and zeros; written in pieces.
        pieces = [programs["infected"], os.urandom(70000), b"ab" * 2500, bytes(40000)]
        body = b"".join(pieces[i % 4] for i in range(9))

        def fill(root):
            c = os.path.join(root, "c")
            os.makedirs(c)
            ntfs_mounted.set_compressed(c)
            with open(os.path.join(c, "host.txt"), "wb") as f:
                f.write(b"x" * 100)
            with open(os.path.join(c, "host.txt:s.exe"), "wb") as f:
                for i in range(0, len(body), 7000):
                    f.write(body[i:i + 7000])
                    f.flush()
            with open(os.path.join(c, "whole.exe"), "wb") as f:
                f.write(body)

        img = ntfs_mounted.build(self.path("comp.ntfs"), fill, 32,
                                 "streams_interface=windows,compression")
        if img is None:
            self.skipTest("ntfs-3g cannot mount here")
        self.assertIn("Compressed", tool_out("istat", img, tool_out(
            "ifind", "-n", "c/whole.exe", img).decode().split()[0]).decode())
        r = subprocess.run([READ_DISK_IMAGE, img, "scattered"], capture_output=True,
                           timeout=TIMEOUT, check=True)
        got = dict(line.split("\t")[1:4:2] for line in r.stdout.decode().splitlines()
                   if line.startswith("file"))
        self.assertEqual(got["p0/c/host.txt:s.exe"], fnv(body))
        self.assertEqual(got["p0/c/whole.exe"], fnv(body))

    def patched_ntfs(self, name, files, patch, streams=()):
        """An NTFS made by ntfscp holding `files` (name -> kind) and `streams` ((file, stream,
        kind)), its bytes handed to patch(bytearray) and written back."""
        src = self.src(files)
        streams = [(f, s, os.path.join(self.root, kind + ".exe")) for f, s, kind in streams]
        img = disks.ntfs(self.path(name), src, streams=streams)
        if img is None:
            self.skipTest("ntfs-3g missing")
        with open(img, "rb") as f:
            data = bytearray(f.read())
        patch(data)
        with open(img, "wb") as f:
            f.write(bytes(data))
        return img

    def test_ntfs_sequence_of_the_name_does_not_decide(self):
        # keep.exe's name carries a sequence one below its record's (states ntfs-3g leaves):
        # the file is in use and read. moved.exe's record was freed and its sequence moved on
        # by two since the name: read, shown deleted, and said to be reused.
        def patch(data):
            for name, step in (("keep.exe", -1), ("moved.exe", 2)):
                if step < 0:
                    for at, kind in ntfs_name_places(data, name):
                        if kind == "index":
                            seq = at - 0x52 + 6
                            self.assertNotEqual(seq % 512, 510)  # not under a fixup
                            data[seq:seq + 2] = (int.from_bytes(data[seq:seq + 2], "little")
                                                 + step).to_bytes(2, "little")
                else:
                    record = mft_record_of(data, name)
                    data[record + 0x10:record + 0x12] = (int.from_bytes(
                        data[record + 0x10:record + 0x12], "little") + step).to_bytes(2, "little")
                    data[record + 0x16] &= ~1  # no longer in use

        img = self.patched_ntfs("seq.ntfs", {"keep.exe": "infected", "moved.exe": "infected"},
                                patch)
        got = self.reports(self.scan_json("seq.ntfs"))
        self.assertEqual(got["p0/keep.exe"]["verdict"], "infected")
        inode = got["p0/keep.exe"]["inode"]
        self.assertEqual(tool_out("icat", img, inode), self.programs["infected"])
        o = got["p0(deleted)/moved.exe"]
        self.assertEqual(o["verdict"], "infected")
        self.assertIn("reused", o["detail"])

    def test_ntfs_name_that_is_not_valid_utf16_goes_out_byte_exact(self):
        # An unpaired surrogate in place of the X, in the record and the index alike, and in
        # the name of a stream of the file.
        def patch(data):
            places = ntfs_name_places(data, "a_Xefore.exe")
            self.assertEqual(sorted(k for _, k in places), ["index", "mft"])
            # Its last letter may lie under a fixup of the record.
            stream = "s_Xtream.ex".encode("utf-16-le")
            at = data.find(stream)
            self.assertGreater(at, 0)
            self.assertEqual(data.find(stream, at + 1), -1)
            for at in [at for at, _ in places] + [at]:
                x = at + 2 * 2
                self.assertNotEqual(x % 512, 510)
                data[x:x + 2] = (0xD800).to_bytes(2, "little")

        self.patched_ntfs("names.ntfs", {"a_Xefore.exe": "unknown"}, patch,
                          [("a_Xefore.exe", "s_Xtream.exe", "infected")])
        objs = self.scan_json("names.ntfs")
        self.assertIn(b'Cannot Fix "names.ntfs//p0/a_?efore.exe"  Viral Code Not Identified\n',
                      self.text)
        self.assertIn(b'"names.ntfs//p0/a_?efore.exe:s_?tream.exe"  Infected\n', self.text)
        file, stream = [o for o in objs if o["type"] == "report"]
        self.assertEqual(base64.b64decode(file["file_bytes"]), b"p0/a_\xed\xa0\x80efore.exe")
        self.assertEqual(base64.b64decode(stream["file_bytes"]),
                         b"p0/a_\xed\xa0\x80efore.exe:s_\xed\xa0\x80tream.exe")
        self.assertEqual(base64.b64decode(stream["stream_bytes"]), b"s_\xed\xa0\x80tream.exe")

    # ---- ext ----

    def test_ext_deleted_by_debugfs_read_and_kernel_deletion_counted(self):
        if not disks.have("mke2fs", "debugfs", "fls"):
            self.skipTest("e2fsprogs or sleuthkit missing")
        for kind in ("ext2", "ext4"):
            with self.subTest(kind=kind):
                src = self.src({"dir/a.exe": "unknown", "dir/victim.exe": "infected",
                                "dir/cleared.exe": "infected", "dir/z.exe": "unknown"})
                img = disks.ext(self.path("del-%s.img" % kind), src, kind)
                inode = int(tool_out("debugfs", "-R", "stat dir/cleared.exe", img)
                            .split(b"Inode: ")[1].split()[0])
                for rel in ("dir/victim.exe", "dir/cleared.exe"):
                    disks.run("debugfs", "-w", "-R", "rm " + rel, img)
                # What the kernel leaves of a deleted inode: its map cleared (on ext4 an
                # extent tree root with no entries).
                cleared = [0] * 15
                if kind == "ext4":
                    cleared[:2] = [0xF30A, 4]  # magic and no entries; room for 4, depth 0
                for i, word in enumerate(cleared):
                    disks.run("debugfs", "-w", "-R", "sif <%d> block[%d] %d" % (inode, i, word),
                              img)
                listed = tool_out("fls", "-r", "-d", "-p", img).decode()
                self.assertIn("dir/victim.exe", listed)
                victim = re.search(r"(\d+):\tdir/victim.exe", listed).group(1)
                self.assertEqual(tool_out("icat", "-r", img, victim), self.programs["infected"])
                objs = self.scan_json(os.path.basename(img))
                got = self.reports(objs)
                self.assertEqual(got["p0(deleted)/dir/victim.exe"]["verdict"], "infected")
                self.assertNotIn("p0(deleted)/dir/cleared.exe", got)
                gone = [o for o in objs if o["type"] == "deleted_not_readable"]
                self.assertEqual([o["file"] for o in gone], ["p0(deleted)/dir/cleared.exe"])
                self.assertIn("cleared", gone[0]["detail"])
                self.assertEqual(objs[-1]["deleted_unreadable"], 1)

    def test_ext_file_of_zeros_stored_inline_is_read(self):
        if not disks.have("mke2fs", "debugfs", "icat"):
            self.skipTest("e2fsprogs or sleuthkit missing")
        img = self.path("inline.img")
        if os.path.exists(img):
            os.remove(img)
        disks.run("mke2fs", "-q", "-F", "-t", "ext4", "-O", "inline_data", img, "8M")
        for n in (0, 100, 4096, 100000):
            zeros = self.path("zeros%d" % n)
            with open(zeros, "wb") as f:
                f.write(bytes(n))
            disks.run("debugfs", "-w", "-R", "write %s z%d.exe" % (zeros, n), img)
        self.assertIn(b"0x10000000", tool_out("debugfs", "-R", "stat z4096.exe", img))
        r = subprocess.run([READ_DISK_IMAGE, img], capture_output=True, timeout=TIMEOUT,
                           check=True)
        got = dict(line.split("\t")[1:4:2] for line in r.stdout.decode().splitlines()
                   if line.startswith("file\tp0/z"))
        for n in (0, 100, 4096, 100000):
            inode = tool_out("ifind", "-n", "z%d.exe" % n, img).decode().split()[0]
            self.assertEqual(got["p0/z%d.exe" % n], fnv(tool_out("icat", img, inode)))
        objs = self.scan_json("inline.img", "-IgnoreSig")
        self.assertEqual(objs[-1]["read_error"], 0, objs)

    # ---- FAT ----

    def test_fat_deleted_files_get_the_verdict_of_what_can_be_read(self):
        if not disks.have("mkfs.fat", "mcopy", "mdel"):
            self.skipTest("mtools missing")
        src = self.src({"short.exe": "short", "victim.exe": "infected"})
        img = disks.fat(self.path("del.fat"), src, 12)
        for name in ("short.exe", "victim.exe"):
            disks.run("mdel", "-i", img, "::/" + name)
        # The disk image ends inside victim.exe, the last file written: what lies before the
        # end is read, and judged as a loose file of those bytes is.
        with open(img, "rb") as f:
            data = f.read()
        boot = data[:64]
        sector = int.from_bytes(boot[11:13], "little")
        first_data = (int.from_bytes(boot[14:16], "little") + boot[16] * int.from_bytes(
            boot[22:24], "little")) * sector + int.from_bytes(boot[17:19], "little") * 32
        entry = data.find(b"\xe5ICTIM  EXE")
        cluster = int.from_bytes(data[entry + 26:entry + 28], "little")
        start = first_data + (cluster - 2) * boot[13] * sector
        self.assertEqual(data[start:start + 4096], self.programs["infected"][:4096])
        kept = len(self.programs["infected"]) - 1024
        os.truncate(img, start + kept)
        got = self.reports(self.scan_json("del.fat"))
        short = got["p0(deleted)/_hort.exe"]
        self.assertEqual((short["verdict"], short["detail"]), self.loose["short"])
        victim = got["p0(deleted)/_ictim.exe"]
        self.assertEqual(victim["detail"], "bytes from %d of %d on cannot be read"
                         % (kept, len(self.programs["infected"])))
        with open(self.path("prefix.exe"), "wb") as f:
            f.write(self.programs["infected"][:kept])
        loose = [o for o in objects(run(["--format", "json", "prefix.exe"], self.root).stdout)
                 if o["type"] == "report"][0]
        self.assertEqual(victim["verdict"], loose["verdict"])
        self.assertEqual(victim["verdict"], "infected")

    def test_exfat_deleted_file_read(self):
        img = disks.exfat(self.path("del.exfat"))
        if img is None:
            self.skipTest("exfatprogs missing")
        exfat_add_files(img, [("keep.exe", self.programs["unknown"], False),
                              ("victim.exe", self.programs["infected"], True)])
        listed = tool_out("fls", "-p", img).decode()
        self.assertRegex(listed, r"r/r \* \d+:\tvictim.exe")
        victim = re.search(r"(\d+):\tvictim.exe", listed).group(1)
        self.assertEqual(tool_out("icat", "-r", img, victim), self.programs["infected"])
        got = self.reports(self.scan_json("del.exfat"))
        self.assertEqual(got["p0/keep.exe"]["verdict"], self.loose["unknown"][0])
        self.assertEqual(got["p0(deleted)/victim.exe"]["verdict"], "infected")

    def test_every_read_error_in_a_disk_image_says_why(self):
        # A file whose data cannot be laid out, and one too short for the check.
        def patch(data):
            record = mft_record_of(data, "broken.exe")
            at = record + int.from_bytes(data[record + 0x14:record + 0x16], "little")
            while int.from_bytes(data[at:at + 4], "little") != 0x80:
                at += int.from_bytes(data[at + 4:at + 8], "little")
            self.assertEqual(data[at + 8], 1)
            data[at + int.from_bytes(data[at + 0x20:at + 0x22], "little")] = 0x0F

        img = self.patched_ntfs("why.ntfs", {"broken.exe": "infected", "short.exe": "short",
                                             "z.exe": "infected"}, patch)
        errors = [o for o in self.scan_json("why.ntfs") if o.get("verdict") == "read_error"]
        self.assertEqual(sorted(o["file"] for o in errors), ["p0/broken.exe", "p0/short.exe"])
        # And one whose data lie past the end of a disk image cut short.
        shutil.copy(img, self.path("cut.ntfs"))
        os.truncate(self.path("cut.ntfs"), os.path.getsize(img) // 4)
        cut = [o for o in self.scan_json("cut.ntfs") if o.get("verdict") == "read_error"]
        self.assertIn("p0/z.exe", [o["file"] for o in cut])
        for o in errors + cut:
            self.assertTrue(o.get("detail"), o)


if __name__ == "__main__":
    ZANKUCHK, WRITE_FIXTURE, READ_DISK_IMAGE = sys.argv[1:4]
    # Every JSON output of the runs below is held against the schema.
    json_schema_check.install(ZANKUCHK)
    result = unittest.main(argv=sys.argv[:1], exit=False).result
    sys.exit(0 if result.wasSuccessful() and result.testsRun > len(result.skipped) else 1)
