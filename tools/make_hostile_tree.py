#!/usr/bin/env python3
"""Writes a tree that gives every kind of report and holds what a hostile tree holds.

    make_hostile_tree.py DIR EXAMPLE_DIR

EXAMPLE_DIR is the tree that make_example_tree writes; its images are copied and damaged
here, so no image bytes live in this file. Made for tools/compare_builds.sh, which runs
two builds over the tree and needs only that both see the same files, not any particular
report from a given file.

  r/  each report: the example images, images cut short at the edges of their headers and
      code, broken header fields, files too short to look at, and a file and a directory
      with no permission bits (Cannot Open only for a user without privileges)
  s/  FIFO, socket, device nodes (as root only), dangling link, link loops, links to a
      directory, to a file, to the FIFO and to the parent
  n/  infected images under names with control bytes, a newline, ESC sequences, invalid
      UTF-8, quotes, wildcard and separator bytes, printf conversions, 255-byte names; a
      chain of 255-byte directory names whose paths run past 4095 bytes; a deep narrow tree
"""
import os
import socket
import stat
import struct
import sys

ANCHOR = bytes.fromhex("8d5c2410")


def main():
    if len(sys.argv) != 3:
        sys.exit("usage: make_hostile_tree.py DIR EXAMPLE_DIR")
    root = os.fsencode(sys.argv[1])
    example = os.fsencode(sys.argv[2])
    os.umask(0o022)

    def image(name):
        with open(os.path.join(example, name), "rb") as f:
            return f.read()

    def put(rel, data, mode=None):
        path = os.path.join(root, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
        if mode is not None:
            os.chmod(path, mode)

    images = {
        name: image(name)
        for name in (b"infected.exe", b"disinfected.exe", b"unknown.exe", b"damaged.exe",
                     b"clean.exe", b"notes.txt", b"apps/setup.exe", b"apps/viewer.exe")
    }
    infected = images[b"infected.exe"]

    # r/: the reports.
    for name, data in images.items():
        put(b"r/" + os.path.basename(name), data)
    for name in (b"infected.exe", b"disinfected.exe", b"apps/setup.exe", b"apps/viewer.exe"):
        data = images[name]
        base = os.path.basename(name)[:-4]
        lfanew = struct.unpack_from("<I", data, 0x3C)[0]
        anchor = data.find(ANCHOR, 1)
        cuts = {0, 1, 0x1C, 0x20, 63, 64, 65, lfanew, lfanew + 4, lfanew + 0x40, lfanew + 0xF8,
                lfanew + 0xF8 + 40, lfanew + 0xF8 + 80, len(data) // 2, len(data) - 1}
        if anchor > 0:
            cuts |= {anchor, anchor + 2, anchor + 4, anchor + 5, anchor + 8, anchor + 16,
                     anchor + 32, anchor + 64, anchor + 128}
        for cut in sorted(c for c in cuts if c < len(data)):
            put(b"r/cut/%s-%d.exe" % (base, cut), data[:cut])

    def patched(data, offset, fmt, value):
        b = bytearray(data)
        struct.pack_into(fmt, b, offset, value)
        return bytes(b)

    lfanew = struct.unpack_from("<I", infected, 0x3C)[0]
    anchor = infected.find(ANCHOR, 1)
    entry = struct.unpack_from("<I", infected, lfanew + 0x28)[0]
    fields = [
        (b"unmarked", 0x1C, "<I", 0),  # reported only with -IgnoreSig
        (b"lfanew-end", 0x3C, "<I", len(infected)),
        (b"lfanew-near-end", 0x3C, "<I", len(infected) - 2),
        (b"lfanew-huge", 0x3C, "<I", 0xFFFFFFF0),
        (b"lfanew-self", 0x3C, "<I", 0x3C),
        (b"lfanew-zero", 0x3C, "<I", 0),
        (b"signature-pe11", lfanew, "<I", 0x01014550),
        (b"signature-pe00x", lfanew, "<I", 0x00004551),
        (b"sections-0", lfanew + 6, "<H", 0),
        (b"sections-1", lfanew + 6, "<H", 1),
        (b"sections-300", lfanew + 6, "<H", 300),
        (b"sections-8000", lfanew + 6, "<H", 0x8000),
        (b"sections-ffff", lfanew + 6, "<H", 0xFFFF),
        (b"entry-plus1", lfanew + 0x28, "<I", entry + 1),
        (b"entry-huge", lfanew + 0x28, "<I", 0xFFFFFFFF),
        (b"imagebase-wrap", lfanew + 0x34, "<I", 0xFFFFF000),
        (b"raw-pointer-huge", lfanew + 0xF8 + 0x14, "<I", 0xFFFFFFF0),
        (b"raw-size-huge", lfanew + 0xF8 + 0x10, "<I", 0xFFFFFFF0),
        (b"vsize-zero", lfanew + 0xF8 + 0x08, "<I", 0),
        (b"va-huge", lfanew + 0xF8 + 0x0C, "<I", 0xFFFFF000),
        (b"anchor-at-0", 0, "<I", 0x10245C8D),
    ]
    if anchor > 0:
        fields.append((b"anchor-broken", anchor, "<B", 0x8C))
        fields.append((b"after-anchor-ff", anchor + 4, "<I", 0xFFFFFFFF))
    for name, offset, fmt, value in fields:
        put(b"r/field/%s.exe" % name, patched(infected, offset, fmt, value))
    put(b"r/field/unmarked-clean.exe", patched(images[b"clean.exe"], 0x1C, "<I", 0))
    put(b"r/small/empty.exe", b"")
    put(b"r/small/marked-63.exe", infected[:63])
    put(b"r/small/marked-64-lfanew-64.exe", patched(infected[:64], 0x3C, "<I", 64))
    put(b"r/small/anchors-only.exe", infected[:64] + ANCHOR * 64)
    put(b"r/noread.exe", infected, 0)
    put(b"r/locked/hidden.exe", infected)
    os.chmod(os.path.join(root, b"r/locked"), 0)

    # s/: special files.
    s = os.path.join(root, b"s")
    os.makedirs(s, exist_ok=True)
    put(b"s/target.exe", infected)
    os.mkfifo(os.path.join(s, b"fifo.exe"))
    here = os.getcwd()
    os.chdir(s)  # a socket path must fit in 108 bytes
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    sock.bind(b"socket.exe")
    sock.close()
    os.chdir(here)
    if os.geteuid() == 0:
        for name, kind, major, minor in ((b"null.exe", stat.S_IFCHR, 1, 3),
                                         (b"zero.exe", stat.S_IFCHR, 1, 5),
                                         (b"loop.exe", stat.S_IFBLK, 7, 0)):
            os.mknod(os.path.join(s, name), 0o644 | kind, os.makedev(major, minor))
    for name, target in ((b"dangling.exe", b"nowhere.exe"), (b"loop-a.exe", b"loop-b.exe"),
                         (b"loop-b.exe", b"loop-a.exe"), (b"self.exe", b"self.exe"),
                         (b"dir-link", b"../r"), (b"parent-link", b".."),
                         (b"file-link.exe", b"target.exe"), (b"fifo-link.exe", b"fifo.exe"),
                         (b"abs-link.exe", os.path.abspath(os.path.join(s, b"target.exe")))):
        os.symlink(target, os.path.join(s, name))

    # n/: hostile names, each on an infected image so that the name is printed.
    names = [b"ctl\x01\x02\x03.exe", b"nl\nInfected.exe", b"cr\r.exe", b"tab\t.exe",
             b"esc\x1b[2K\x1b[1A.exe", b"esc\x1b]0;title\x07.exe", b"del\x7f.exe",
             b"bad\xff\xfe.exe", b"bad\xc3\x28.exe", b"bad\xe2\x82.exe", b"utf8-\xe6\x97\xa5.exe",
             b'quote".exe', b'"  Infected.exe', b"back\\slash.exe", b"star*.exe", b"q?.exe",
             b"colon:.exe", b"c:x.exe", b"bracket[1].exe", b"fmt%s%n%d.exe", b" lead.exe",
             b"trail .exe", b"-IgnoreSig.exe", b"-Hide", b"UPPER.EXE", b"mixed.ExE",
             b"noext", b"dot.exe.", b".hidden.exe", b"x" * 251 + b".exe",
             b"\xff" * 251 + b".exe", b"\x1b" * 251 + b".exe"]
    for name in names:
        put(b"n/" + name, infected)
    put(b"n/dir\x1b[31m\nname/inner.exe", infected)

    # A chain of 255-byte names: the paths pass 4095 bytes within it, with an image at each
    # level. Built by stepping in, since the whole path is too long for one call.
    os.makedirs(os.path.join(root, b"n/long"), exist_ok=True)
    os.chdir(os.path.join(root, b"n/long"))
    for level in range(20):
        with open(b"i%02d.exe" % level, "wb") as f:
            f.write(infected)
        name = (b"%02d" % level) * 127 + b"d"
        os.mkdir(name)
        os.chdir(name)
    with open(b"bottom.exe", "wb") as f:
        f.write(infected)
    os.chdir(here)

    # A deep narrow tree of short names, below the path limit.
    deep = os.path.join(root, b"n/deep")
    os.makedirs(deep, exist_ok=True)
    os.chdir(deep)
    for _ in range(400):
        os.mkdir(b"a")
        os.chdir(b"a")
    with open(b"deep.exe", "wb") as f:
        f.write(infected)
    os.chdir(here)


if __name__ == "__main__":
    main()
