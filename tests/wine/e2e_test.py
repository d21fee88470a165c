"""End-to-end runs of the Windows build under Wine: exact standard output (with the console's
CRLF line ends), empty standard error and the exit status, for Windows specifications over
the fixture tree.

    e2e_test.py WINE ZANKUCHK_EXE

WINEPREFIX names a prefix that is already set up; Z: must be the Unix root, as in a fresh
prefix. A second, small tree gets a drive of its own, Y:, for the root cases; it lies apart
from the main tree, since Wine names a folder by the drive that holds it most closely."""

import os
import re
import subprocess
import sys
import tempfile

import fixture_tree

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import run_fields  # noqa: E402

USAGE = ("ZANKUCHK [-IgnoreSig] [-Hide Flags] File(s) [PrmptOnErr]\nHide Options:\n"
         "C  Cannot Open\nR  Read Error\nU  Unrecognized Format\nV  Viral Code not Identified\n")
BANNER_FIRST = "WIN32:ZANKU Virus Detection Program"
LOCALE = "C.UTF-8"  # Wine's ANSI code page is then 1252, and Unix names are UTF-8


def unrec(p):
    return f'"{p}"  Unrecognized Format'


def kinds(w, hidden="", k=None):
    """The kinds folder's lines, under `k` when given (the folder's path as reported)."""
    k = k or w + "\\kinds\\"
    lines = [("V", f'Cannot Fix "{k}clean.exe"  Viral Code Not Identified'),
             ("", f'"{k}cured.exe"  Already Disinfected'),
             ("", f'"{k}infected.exe"  Infected'),
             ("R", f'Read Error on "{k}trunc.exe"'),
             ("U", unrec(k + "unrec.exe"))]
    return [line for letter, line in lines if not letter or letter not in hidden]


def narrow(name):
    """A name as the Windows build shows it: code page 1252 bytes where a character has them
    (Python's codec leaves out five that Windows maps, none of them used here), otherwise
    <U+XXXX>; then decoded as latin-1, as the expected lines are encoded."""
    out = ""
    for ch in name:
        try:
            out += ch.encode("cp1252").decode("latin-1")
        except UnicodeEncodeError:
            out += f"<U+{ord(ch):04X}>"
    return out


def cases(w):
    """(name, folder to start in, arguments, expected lines after the banner or None for the
    usage text, exit status). W is the tree's Windows path."""
    ws = w.replace("\\", "/")  # as typed with '/', which separates levels too
    sub = ("c.exe", "deep.d\\e.txt", "lower\\d.exe", "readme")
    d200 = "d" * 200
    deep = "x\\" * 520  # 1040 bytes, no wildcard: all of it is the start path
    cjk = "names\\" + narrow(fixture_tree.CJK)
    # In the listing's order; the narrow form of the long name is cut to fit 259 bytes.
    names = [f'"names\\{narrow(n)}.exe"  Infected'
             for n in (fixture_tree.LATIN, fixture_tree.GREEK)]
    names.append(f'Cannot Open "names\\{narrow(fixture_tree.CUT)[:31 * 8]}<...>.exe"')
    names += [f'"names\\{narrow(n)}.exe"  Infected' for n in (fixture_tree.CJK, fixture_tree.EMOJI)]
    return [
        ("relative *.exe: .\\ paths, x.exe directory entered, sub not",
         "", ["*.exe"], [unrec(".\\a.exe"), unrec(".\\x.exe\\inner.bin")], 0),
        ("relative sub\\*.*: sub\\ paths, a name without a dot unselected, deep.d walked",
         "", ["sub\\*.*"], [unrec("sub\\c.exe"), unrec("sub\\deep.d\\e.txt")], 0),
        ("double star selects every level",
         "sub", ["***.exe"], [unrec(".\\c.exe"), unrec(".\\lower\\d.exe")], 0),
        ("absolute Z:\\ specification, every kind of report",
         "", [w + "\\kinds\\*.exe"], kinds(w), 0),
        ("a directory named with a trailing backslash",
         "", [w + "\\sub\\"],
         [unrec(w + "\\sub\\" + n) for n in ("c.exe", "deep.d\\e.txt", "lower\\d.exe", "readme")], 0),
        ("a directory named without one",
         "", [w + "\\sub"],
         [unrec(w + "\\sub\\" + n) for n in ("c.exe", "deep.d\\e.txt", "lower\\d.exe", "readme")], 0),
        ("root of a drive: no doubled backslash",
         "", ["Y:\\*.exe"], [unrec("Y:\\a.exe"), unrec("Y:\\x.exe\\inner.bin")], 0),
        ("a drive's root named",
         "", ["Y:\\"], [unrec("Y:\\" + n) for n in ("a.exe", "sub\\c.exe", "x.exe\\inner.bin")], 0),
        # '/' separates levels wherever the backslash does: the start path as typed, the
        # levels the walk adds after a backslash.
        ("'/' before the wildcard level, as in 'Z:/.../Desktop/*.exe'",
         "", [ws + "/kinds/*.exe"], kinds(w, k=ws + "/kinds\\"), 0),
        ("relative sub/*.*", "", ["sub/*.*"], [unrec("sub\\c.exe"), unrec("sub\\deep.d\\e.txt")],
         0),
        ("a wildcard level between '/' separators",
         "", ["s*/lower/*.exe"], [unrec(".\\sub\\lower\\d.exe")], 0),
        ("'/' and backslashes mixed", "", [w + "\\sub/lower\\*.exe"],
         [unrec(w + "\\sub/lower\\d.exe")], 0),
        ("root of a drive with '/'", "", ["Y:/*.exe"], [unrec("Y:/a.exe"), unrec("Y:/x.exe\\inner.bin")],
         0),
        ("a directory named with a trailing '/'", "", [ws + "/sub/"],
         [unrec(ws + "/sub/" + n) for n in sub], 0),
        ("a double star before '/' selects nothing, and the line says what to write",
         "sub", ["**/*.exe"], [], 0,
         ["zankuchk: **/*.exe: selected no file (a double star spans whole levels here: "
          "write '***.exe')"]),
        ("excludes with '/': a path, and a directory by its name",
         "", ["--exclude", "sub/lower", "--exclude", "deep.d/", "sub"],
         [unrec("sub\\c.exe"), unrec("sub\\readme")], 0),
        ("drive-relative in the current folder",
         "", ["Z:*.exe"], [unrec("Z:a.exe"), unrec("Z:x.exe\\inner.bin")], 0),
        ("files named exactly, every specification walked in turn",
         "", ["b.dll", "a.exe"], [unrec("b.dll"), unrec("a.exe")], 0),
        ("a long option after a specification is an option",
         "", ["a.exe", "--quiet", "b.dll"], [unrec("a.exe"), unrec("b.dll")], 0),
        ("-Hide R hides read errors, never an infection",
         "", ["-Hide", "R", w + "\\kinds\\*.exe"], kinds(w, "R"), 0),
        ("-Hide with every letter",
         "", ["-hide", "cruv", w + "\\kinds\\*.exe"], kinds(w, "CRUV"), 0),
        ("-IgnoreSig examines unmarked files and still shows infections",
         "", ["-IgnoreSig", w + "\\kinds\\*.exe"], kinds(w, "RUV"), 0),
        ("of 300 sections the first 256 are mapped",
         "", ["sections\\*.exe"],
         ['"sections\\dropped.exe"  Already Disinfected', '"sections\\kept.exe"  Infected'], 0),
        ("missing folder and missing file",
         "", ["nodir\\*.exe"], [], 0, ["zankuchk: nodir\\*.exe: No such file or directory"]),
        ("missing file", "", ["missing.exe"], [], 0,
         ["zankuchk: missing.exe: No such file or directory"]),
        ("a specification that selects no file says so", "", ["*.none"], [], 0,
         ["zankuchk: *.none: selected no file"]),
        ("standard input is not read in this build, and --status tells",
         "", ["--status", "a.exe", "-"], [unrec("a.exe")], 2,
         ["zankuchk: -: standard input is not read in this build (write it to a file and "
          "name that): not checked"]),
        ("a double star before a backslash selects nothing, and the line says what to write",
         "sub", ["**\\*.exe"], [], 0,
         ["zankuchk: **\\*.exe: selected no file (a double star spans whole levels here: "
          "write '***.exe')"]),
        # Windows has neither control bytes in names nor FIFOs; Wine lists the Unix ones. It
        # will not open such a name, and a FIFO must not make the scan wait. A newline in a
        # name shows as its code point, so it cannot start a report line of its own.
        ("control bytes in names shown by code point, a FIFO passed over",
         "", ["odd\\*.exe"],
         ['Cannot Open "odd\\a<U+000A>b.exe"', 'Cannot Open "odd\\a<U+001B>b.exe"'], 0),
        # Listed, opened and reported under their names; a name the code page holds keeps its
        # bytes, and a name cut to fit the record is reported rather than passed over.
        ("names outside the code page examined and reported under their names",
         "", ["names\\*.exe"], names, 0),
        ("-Hide CRUV leaves every infection", "", ["-Hide", "CRUV", "names\\*.exe"],
         [line for line in names if "Cannot Open" not in line], 0),
        ("a name typed in its narrow form", "", [cjk + "\\inner.exe"],
         [f'"{cjk}\\inner.exe"  Infected'], 0),
        ("a folder typed with the code points' digits in lower case", "", [cjk.lower()],
         [f'"{cjk.lower()}\\inner.exe"  Infected'], 0),
        ("? matches a character the code page holds, as one byte",
         "", ["names\\caf?.exe"], [f'"names\\{narrow(fixture_tree.LATIN)}.exe"  Infected'], 0),
        ("a folder past the path limit is reported and passed",
         "", ["long"],
         [f'Cannot Open "long\\{d200}\\{"e" * 100}"', unrec(f"long\\{d200}\\f.exe")], 0),
        ("a start path past the walker's limit",
         "", [deep], [f'Cannot Open "{deep}"'], 0),
        ("-Hide C hides that report too",
         "", ["-Hide", "C", "long"], [unrec(f"long\\{d200}\\f.exe")], 0),
        ("a pattern too long to compile", "", ["*" + "a" * 600], ["Bad Format"], 20,
         ["zankuchk: *" + "a" * 600 + ": Bad Format: too many codes before one element "
          "(more than 512)"]),
        ("a control byte before the first wildcard", "", ["a\x01\\*.exe"], ["Bad Format"], 20,
         ["zankuchk: a?\\*.exe: Bad Format: it holds a control byte"]),
        ("no specification", "", [], None, 20),
        ("-Hide consumes the last argument", "", ["-Hide", "*.exe"], None, 20),
    ]


def many_tree(root):
    """Folders two levels deep with images of every kind, for the scan with workers against
    the scan on one thread (no FIFOs or links: Windows has neither)."""
    images = [fixture_tree.infected(), fixture_tree.disinfected(), fixture_tree.not_identified(),
              fixture_tree.read_error(), fixture_tree.probe(), b"plain text\r\n"]
    tree = {}
    for i in range(12):
        for j in range(4):
            for k in range(5):
                name = f"many/d{i}/s{j}/f{k}.exe" if k % 4 else f"many/d{i}/f{j}{k}.dll"
                tree[name] = images[(i + j + k) % len(images)]
    tree["many/" + "l" * 200 + "/" + "m" * 80 + "/" + "n" * 20 + "/x.exe"] = images[0]
    fixture_tree.build(root, tree)


def differential(wine, exe, root):
    """Standard output, standard error and the status of --jobs 8 and of the default jobs are
    those of --jobs 1, over several specifications and option sets; failures counted."""
    failures = 0
    specs = [["many"], ["many\\***.exe"], ["many\\d1*", "nowhere", "many\\*.dll", "*" + "a" * 600]]
    option_sets = [[], ["-IgnoreSig"], ["-Hide", "CRUV"], ["--format", "json"], ["--summary"],
                   ["--status", "--quiet"], ["--exclude", "s2", "--exclude", "d1?\\"]]
    for opts in option_sets:
        for spec in specs:
            args = opts + ["--"] + spec
            want = run(wine, exe, root, ["--jobs", "1"] + args)
            for jobs in (["--jobs", "8"], []):
                got = run(wine, exe, root, jobs + args)
                same = [normalized(x) if isinstance(x, bytes) else x for x in got] == \
                    [normalized(x) if isinstance(x, bytes) else x for x in want]
                if not same:
                    failures += 1
                    print(f"FAIL workers: {jobs + args!r}\n  got  {got[0][:2000]!r} {got[1:]!r}\n"
                          f"  want {want[0][:2000]!r} {want[1:]!r}")
    print("ok   workers: the same output as on one thread" if not failures else
          f"FAIL workers: {failures} runs differ")
    return failures


def normalized(out):
    """Without the run fields (the summary's seconds, the JSON header's scan id, times, host,
    command line and jobs), which differ from run to run."""
    out = re.sub(rb"Seconds: [0-9.]+", b"Seconds: -", out)
    return run_fields.mask(out)


def run(wine, exe, cwd, args):
    # Files, not pipes: Wine's helper processes may inherit the handles and outlive the run.
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        p = subprocess.run([wine, exe, *args], cwd=cwd, stdout=out, stderr=err, timeout=120,
                           env={**os.environ, "LC_ALL": LOCALE})
        out.seek(0)
        err.seek(0)
        return out.read(), err.read(), p.returncode


def facts_and_output(wine, exe, root):
    """--output in the Windows build, and the facts of each finding: BCrypt's sha256 against
    Python's of the same file."""
    import hashlib
    import json
    failures = 0
    out_path = os.path.join(root, "report.jsonl")
    out, err, rc = run(wine, exe, root, ["--format", "json", "--output", "report.jsonl", "."])
    try:
        with open(out_path, "rb") as f:
            lines = f.read().split(b"\r\n")
        objs = [json.loads(line) for line in lines if line]
    except (OSError, ValueError) as e:
        objs, lines = [], [repr(e).encode()]
    hashed = [o for o in objs if o.get("type") == "report" and "sha256" in o]
    wrong = []
    for o in hashed:
        with open(os.path.join(root, o["path"].replace("\\", "/")), "rb") as f:
            if hashlib.sha256(f.read()).hexdigest() != o["sha256"]:
                wrong.append(o["path"])
    if (out, rc) != (b"", 0) or not objs or objs[0]["type"] != "header" or not hashed or wrong \
            or objs[-1].get("scan_id") != objs[0].get("scan_id") \
            or any(o["path"].endswith("report.jsonl") for o in hashed):
        failures += 1
        print(f"FAIL --output: status {rc}, stdout {out[:200]!r}, stderr {err[:200]!r}, "
              f"{len(hashed)} hashed, wrong {wrong}, first {lines[:2]!r}")
    else:
        print(f"ok   --output, and {len(hashed)} sha256 the same as Python's")
    again = run(wine, exe, root, ["--output", "report.jsonl", "."])
    forced = run(wine, exe, root, ["--quiet", "--force", "--output", "report.jsonl", "."])
    if again[2] != 20 or b"--force replaces it" not in again[1] or forced[2] != 0:
        failures += 1
        print(f"FAIL --output of a file that exists: {again!r}, --force: {forced[1:]!r}")
    else:
        print("ok   --output refuses a file that exists; --force replaces it")
    os.remove(out_path)
    return failures


def crlf(lines):
    return "".join(line + "\r\n" for line in lines).encode("latin-1")


def main():
    wine, exe = sys.argv[1], os.path.abspath(sys.argv[2])
    prefix = os.environ["WINEPREFIX"]
    if os.readlink(os.path.join(prefix, "dosdevices", "z:")).rstrip("/") != "":
        sys.exit("Z: of this prefix is not the Unix root")
    failures = 0
    with tempfile.TemporaryDirectory(prefix="zanku-wine-") as tmp:
        root = os.path.join(tmp, "tree")
        fixture_tree.build(root, {**fixture_tree.TREE, **fixture_tree.LONG_TREE,
                                 **fixture_tree.NAMES_TREE})
        drive_root = os.path.join(tmp, "drive")
        fixture_tree.build(drive_root, fixture_tree.DRIVE_TREE)
        drive = os.path.join(prefix, "dosdevices", "y:")
        if os.path.lexists(drive):
            os.remove(drive)
        os.symlink(drive_root, drive)
        try:
            # The banner's notice lines are the driver's own; take them from a run that
            # selects nothing and check its shape.
            out, _, _ = run(wine, exe, root, ["nothing-here"])
            banner = out.decode("latin-1").split("\r\n")[:4]
            if banner[0] != BANNER_FIRST or banner[3] != "":
                sys.exit(f"unexpected banner: {banner!r}")
            w = "Z:" + root.replace("/", "\\")
            for name, folder, args, lines, status, *stderr in cases(w):
                head = [] if "--quiet" in args else banner
                want = USAGE.replace("\n", "\r\n").encode() if lines is None else crlf(head + lines)
                want_err = crlf(stderr[0]) if stderr else b""
                # The default jobs, one thread, and workers: the same lines.
                for jobs in ([], ["--jobs", "1"], ["--jobs", "8"]):
                    out, err, rc = run(wine, exe, os.path.join(root, folder), jobs + args)
                    if (out, err, rc) != (want, want_err, status):
                        failures += 1
                        print(f"FAIL {name}: {jobs + args!r}\n  status {rc}, want {status}\n"
                              f"  stderr {err!r}\n  got  {out!r}\n  want {want!r}")
                    else:
                        print(f"ok   {name} {' '.join(jobs)}")
            many = os.path.join(tmp, "many-root")
            many_tree(many)
            failures += differential(wine, exe, many)
            failures += facts_and_output(wine, exe, many)
            # --help names only the options this build has.
            out, err, rc = run(wine, exe, root, ["--help"])
            missing = [o for o in ("--files-from", "--exclude", "--format", "--jobs",
                                   "--archives", "--max-members", "--images",
                                   "--max-disk-image-entries")
                       if o.encode() not in out]
            extra = [o for o in ("--one-file-system", "--max-stdin-bytes")
                     if o.encode() in out]
            if missing or extra or rc != 0:
                failures += 1
                print(f"FAIL --help: status {rc}, lacks {missing}, has {extra}")
            else:
                print("ok   --help lists only this build's options")
        finally:
            os.remove(drive)
    print(f"{failures} failed" if failures else "all passed")
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
