// The scanner's candidates as a YARA rule: the marker at 0x1C, the PE signature at e_lfanew
// and the anchor lea ebx, [esp+0x10] anywhere in the file.
rule zanku_marked_anchor
{
    strings:
        $anchor = { 8D 5C 24 10 }
    condition:
        uint32(0x1C) == 0x18437CEE and uint32(uint32(0x3C)) == 0x00004550 and $anchor
}
