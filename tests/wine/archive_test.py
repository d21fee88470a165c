#!/usr/bin/env python3
"""The archive tests of the Linux build run on the Windows build under Wine: archive_cli_test.py
(tests/archive) with wrappers that start zankuchk.exe and the Windows fixture builder under
Wine in this run's prefix, as the Linux tests run the native programs.

    archive_test.py WINE ZANKUCHK_EXE WRITE_FIXTURE_EXE ARCHIVE_TEST PACK_PY
"""
import os
import shlex
import subprocess
import sys
import tempfile

# The tests that depend on the host, with the reason each is left out.
LEFT_OUT = {
    # Member names are shown in the ANSI code page on Windows (<U+...> where it has no
    # character), not as the bytes Linux shows; docs/windows.md.
    "test_member_names_control_bytes_and_not_utf8": "names shown in the ANSI code page",
    # The walk joins the levels it adds with a backslash on Windows.
    "test_not_opened_without_archives_is_named": "walked paths joined with a backslash",
    # Its bound on the peak memory that workers add holds the Linux process; under Wine the
    # peak takes in Wine's own memory for each thread, which passes it in some runs.
    "test_one_archives_lines_are_bounded_with_workers": "peak memory includes Wine's own",
}


def wrapper(folder, name, wine, exe):
    """A program that runs `exe` under Wine with this run's prefix, whatever environment its
    caller gives it (the Linux tests give it LC_ALL alone), its output's line ends as on Linux
    (the console build ends its lines with CR LF)."""
    keep = {k: v for k, v in os.environ.items() if k.startswith("WINE")}
    keep.setdefault("HOME", os.environ.get("HOME", "/root"))
    path = os.path.join(folder, name)
    with open(path, "w") as f:
        f.write(f"""#!{sys.executable}
import os, subprocess, sys
env = dict(os.environ, **{keep!r})
r = subprocess.run([{wine!r}, {exe!r}] + sys.argv[1:], env=env, capture_output=True)
sys.stdout.buffer.write(r.stdout.replace(b"\\r\\n", b"\\n"))
sys.stderr.buffer.write(r.stderr.replace(b"\\r\\n", b"\\n"))
sys.exit(r.returncode)
""")
    os.chmod(path, 0o755)
    return path


def main():
    wine, exe, fixture, test, pack = sys.argv[1:6]
    with tempfile.TemporaryDirectory(prefix="zanku-wine-arc-") as folder:
        zankuchk = wrapper(folder, "zankuchk", wine, exe)
        write_fixture = wrapper(folder, "write_fixture", wine, fixture)
        sys.path.insert(0, os.path.dirname(test))
        import unittest
        module = __import__(os.path.splitext(os.path.basename(test))[0])
        module.ZANKUCHK, module.WRITE_FIXTURE, module.PACK = zankuchk, write_fixture, pack
        suite = unittest.TestSuite()

        def add(tests):
            for t in tests:
                if isinstance(t, unittest.TestSuite):
                    add(t)
                elif t._testMethodName in LEFT_OUT:
                    print(f"left out: {t.id()}: {LEFT_OUT[t._testMethodName]}")
                else:
                    suite.addTest(t)

        add(unittest.defaultTestLoader.loadTestsFromModule(module))
        result = unittest.TextTestRunner(verbosity=2).run(suite)
        sys.exit(0 if result.wasSuccessful() and result.testsRun > len(result.skipped) else 1)


if __name__ == "__main__":
    main()
