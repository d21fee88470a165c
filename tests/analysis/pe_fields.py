"""Prints the header fields of a PE image as an independent parser reads them.

Usage: pe_fields.py FILE. One "name value" line per field, numbers in hex; exits 1 with the
parser's complaint when it rejects the image.
"""
import sys

import pefile

try:
    pe = pefile.PE(sys.argv[1], fast_load=True)
except pefile.PEFormatError as e:
    print("error", e)
    sys.exit(1)

print("e_magic %x" % pe.DOS_HEADER.e_magic)
print("e_lfanew %x" % pe.DOS_HEADER.e_lfanew)
print("signature %x" % pe.NT_HEADERS.Signature)
print("machine %x" % pe.FILE_HEADER.Machine)
print("sections %x" % pe.FILE_HEADER.NumberOfSections)
print("magic %x" % pe.OPTIONAL_HEADER.Magic)
print("entry %x" % pe.OPTIONAL_HEADER.AddressOfEntryPoint)
print("base %x" % pe.OPTIONAL_HEADER.ImageBase)
for s in pe.sections:
    print("section %s %x %x %x %x" % (s.Name.rstrip(b"\0").decode(), s.VirtualAddress,
                                      s.Misc_VirtualSize, s.PointerToRawData, s.SizeOfRawData))
for w in pe.get_warnings():
    print("warning", w)
