"""The tree the Windows end-to-end runs scan: a few marked images of every kind, laid out
byte by byte here, and plain probe files whose one report line shows which paths a
specification selects."""

import os
import struct

MARKER = 0x18437CEE
ANCHOR = bytes.fromhex("8D5C2410")  # lea ebx, [esp+0x10]
IMAGE_BASE = 0x400000
PE_OFFSET = 0x40


def dos_header(e_lfanew, marked=True, first=b"MZ"):
    h = bytearray(64)
    h[0:len(first)] = first
    struct.pack_into("<I", h, 0x1C, MARKER if marked else 0)
    struct.pack_into("<I", h, 0x3C, e_lfanew)
    return h


def probe():
    """Marked, but e_lfanew points back at the DOS header: "Unrecognized Format"."""
    return bytes(dos_header(0))


def pe_image(size, entry_rva, code, sections=((0x1000, 0x1000, 0x200, 0x400),), first=b"MZ"):
    """A marked PE image; `sections` are (RVA, VirtualSize, PointerToRawData, SizeOfRawData)
    and `code` maps file offsets to the bytes placed there."""
    img = bytearray(size)
    img[0:64] = dos_header(PE_OFFSET, first=first)
    img[PE_OFFSET:PE_OFFSET + 4] = b"PE\0\0"
    struct.pack_into("<H", img, PE_OFFSET + 0x06, len(sections))
    struct.pack_into("<I", img, PE_OFFSET + 0x28, entry_rva)
    struct.pack_into("<I", img, PE_OFFSET + 0x34, IMAGE_BASE)
    for i, (rva, vsize, raw, rawsize) in enumerate(sections):
        # VirtualSize, VirtualAddress, SizeOfRawData, PointerToRawData
        struct.pack_into("<IIII", img, PE_OFFSET + 0xF8 + 40 * i + 0x08, vsize, rva, rawsize, raw)
    for offset, data in code.items():
        img[offset:offset + len(data)] = data
    return bytes(img)


def call_rel32(at, target):
    return b"\xE8" + struct.pack("<i", target - (at + 5))


# The viral code's opening, in the form that returns through the image's entry point:
# sub ebp, ebp; sub ebp, 0; push dword [ebx+0x14]; xchg [ebx+8], ebp.
VIRAL_OPENING = ANCHOR + bytes.fromhex("2BED 81ED00000000 FF7314 876B08")
ENTRY = 0x200  # file offset of RVA 0x1000


def infected():
    # The entry point calls code that does pushad and comes back to the anchor bytes.
    return pe_image(0x600, 0x1000, {
        ENTRY: call_rel32(ENTRY, 0x280),
        0x280: b"\x60" + ANCHOR + b"\xC3",
        0x400: VIRAL_OPENING,
    })


def disinfected():
    # The viral code is still there, but the entry code no longer calls into it.
    return pe_image(0x600, 0x1000, {ENTRY: b"\xC3", 0x400: VIRAL_OPENING})


def not_identified():
    return pe_image(0x600, 0x1000, {ENTRY: b"\xC3"})


def many_sections(entry_index):
    """300 sections, all over the same raw data, and the entry point in the one at
    `entry_index`; only the first 256 are mapped. An unmapped entry point traces from file
    offset 0, where a ret makes the file read as disinfected."""
    sections = [(0x1000 * (i + 1), 0x1000, 0x3100, 0x100) for i in range(300)]
    return pe_image(0x3300, 0x1000 * (entry_index + 1), {
        0x3100: call_rel32(0x3100, 0x3110),
        0x3110: b"\x60" + ANCHOR + b"\xC3",
        0x3200: VIRAL_OPENING,
    }, sections, first=b"\xC3")


def read_error():
    return bytes(dos_header(0x1000))  # the PE header lies past the end


FIFO = object()  # a Unix FIFO, which Wine lists like a file

# Relative path -> contents. Directories come from the paths.
TREE = {
    "a.exe": probe(),
    "b.dll": probe(),
    "x.exe/inner.bin": probe(),  # a directory that *.exe selects
    "sub/c.exe": probe(),
    "sub/readme": probe(),
    "sub/deep.d/e.txt": probe(),
    "sub/lower/d.exe": probe(),
    "kinds/clean.exe": not_identified(),
    "kinds/cured.exe": disinfected(),
    "kinds/infected.exe": infected(),
    "kinds/plain.exe": bytes(dos_header(0, marked=False)),
    "kinds/short.exe": probe()[:63],
    "kinds/trunc.exe": read_error(),
    "kinds/unrec.exe": probe(),
    "sections/kept.exe": many_sections(255),
    "sections/dropped.exe": many_sections(256),
    "odd/a\x1bb.exe": probe(),
    "odd/a\nb.exe": probe(),
    "odd/fifo.exe": FIFO,
}

# Names outside the ANSI code page (1252 under Wine's default locale), one held by it, and one
# whose narrow form is too long for a listed name.
CJK, GREEK, EMOJI, LATIN = "\u75c5\u6bd2", "\u03b9\u03cc\u03c2", "\U0001f600", "caf\u00e9"
CUT = "\u4e2d" * 40
NAMES_TREE = {
    f"names/{CJK}.exe": infected(),
    f"names/{GREEK}.exe": infected(),
    f"names/{EMOJI}.exe": infected(),
    f"names/{LATIN}.exe": infected(),
    f"names/{CJK}/inner.exe": infected(),
    f"names/{CUT}.exe": infected(),
}

# The listing pattern of this directory no longer fits the system's 260-byte path limit.
LONG_DIR = "long/" + "d" * 200 + "/" + "e" * 100
LONG_TREE = {
    LONG_DIR + "/never.exe": probe(),
    "long/" + "d" * 200 + "/f.exe": probe(),
}

# A small tree that becomes the root of a drive of its own.
DRIVE_TREE = {
    "a.exe": probe(),
    "sub/c.exe": probe(),
    "x.exe/inner.bin": probe(),
}


def build(root, tree):
    for rel, data in tree.items():
        path = os.path.join(root, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        if data is FIFO:
            os.mkfifo(path)
            continue
        with open(path, "wb") as f:
            f.write(data)
