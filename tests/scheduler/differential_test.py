#!/usr/bin/env python3
"""The scan with workers against the scan on one thread: --jobs 1, --jobs 8 (with and without
the workers' io_uring rings) and a random --jobs on generated trees, with every report kind,
special files, links, hostile names, unlistable directories (for an unprivileged user),
several specifications with a bad one, JSON, the summary and --status; standard output and
the exit status must be the same.
Also: a scan with workers killed by SIGTERM after its first report keeps that report, names
the files it had not finished and ends by the signal; and stops at random points.

    differential_test.py ZANKUCHK WRITE_FIXTURE

ZANKU_PARALLEL_TREES (default 6) and ZANKU_PARALLEL_FILES (default 150) make it larger;
ZANKU_PARALLEL_SEED picks the trees.
"""
import base64
import io
import json
import os
import resource
import random
import re
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import tarfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import json_schema_check  # noqa: E402
import run_fields  # noqa: E402
import zipfile

ZANKUCHK = ""
WRITE_FIXTURE = ""
KINDS = ["infected", "disinfected", "unknown", "unrecognized", "short", "unmarked"]
HOSTILE = [b"esc\x1b[2Jname.exe", b"new\nline.exe", b"bad\xff\xfeutf8.exe", b'quo"te.exe',
           b"star*q?.exe", b"%s%n.exe", b"\xc3\xa9t\xc3\xa9.exe", b"-Hide", b"x" * 240 + b".exe"]
BANNER_LINES = 4


def unprivileged():
    """How to run as nobody, when we are root and can."""
    if os.geteuid() != 0 or shutil.which("setpriv") is None:
        return []
    return ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"]


class Fixtures:
    """One image of each kind, written once by the fixture builder."""

    def __init__(self, where):
        self.bytes = {}
        for kind in KINDS:
            p = os.path.join(where, kind.encode())
            subprocess.run([WRITE_FIXTURE, kind, p], check=True)
            with open(p, "rb") as f:
                self.bytes[kind] = f.read()
            os.unlink(p)


def make_tree(root, rng, fixtures, files):
    """A random tree under `root` (bytes): directories a few levels deep, images of every kind,
    text files, special files and links, hostile names, entries without permission bits."""
    os.mkdir(root)
    dirs = [root]
    for i in range(max(1, files // 12)):
        parent = rng.choice(dirs)
        # Never a name a file below gets: a hostile name with the same number would be both.
        d = os.path.join(parent, b"d%d" % i if rng.random() < 0.8 else rng.choice(HOSTILE) + b"d%d" % i)
        os.mkdir(d)
        dirs.append(d)
    for i in range(files):
        d = rng.choice(dirs)
        name = (rng.choice(HOSTILE) + b"%d" % i) if rng.random() < 0.1 else b"f%d.exe" % i
        r = rng.random()
        p = os.path.join(d, name)
        if r < 0.05:
            data = packed(rng, fixtures)  # lines of its members only with --archives
        elif r < 0.6:
            data = fixtures.bytes[rng.choice(KINDS)]
        elif r < 0.7:
            data = b"plain text\n" * rng.randint(0, 20)
        else:
            data = rng.randbytes(rng.choice([10, 64, 100, 5000]))
        with open(p, "wb") as f:
            f.write(data)
        if rng.random() < 0.03:
            os.chmod(p, 0)
    for i, d in enumerate(rng.sample(dirs, min(len(dirs), 6))):
        what = i % 6
        p = os.path.join(d, b"special%d.exe" % i)
        if what == 0:
            os.mkfifo(p)
        elif what == 1:
            here = os.getcwd()
            os.chdir(d)  # a socket's path is short; its directory's need not be
            with socket.socket(socket.AF_UNIX) as s:
                s.bind(os.path.basename(p))
            os.chdir(here)
        elif what == 2:
            os.symlink(b"nowhere", p)
        elif what == 3:
            os.symlink(p, p)
        elif what == 4:
            os.symlink(b"..", p)
        else:
            os.symlink(os.path.join(root, rng.choice(os.listdir(root))), p)
    for d in rng.sample(dirs[1:], min(len(dirs) - 1, 2)):
        os.chmod(d, 0)  # unlistable for an unprivileged user
    os.chmod(root, 0o755)


def packed(rng, fixtures):
    """A zip or tar holding a few images of every kind, one of them in a nested zip."""
    members = [(b"m%d.exe" % i, fixtures.bytes[rng.choice(KINDS)]) for i in range(rng.randint(1, 6))]
    inner = io.BytesIO()
    with zipfile.ZipFile(inner, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("inner.exe", fixtures.bytes[rng.choice(KINDS)])
    members.append((b"inner.zip", inner.getvalue()))
    out = io.BytesIO()
    if rng.random() < 0.5:
        with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
            for name, data in members:
                z.writestr(name.decode(), data)
    else:
        with tarfile.open(fileobj=out, mode="w") as t:
            for name, data in members:
                info = tarfile.TarInfo(name.decode())
                info.size = len(data)
                t.addfile(info, io.BytesIO(data))
    return out.getvalue()


def has_archives():
    r = subprocess.run([ZANKUCHK, "--archives", "--quiet", "--", "/nonexistent"],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env={})
    return r.returncode != 20


def normalized(out):
    """Standard output without the run fields (the seconds, the JSON header's scan id, times,
    host, command line and jobs), the only parts that differ between runs and --jobs."""
    out = re.sub(rb"\nSeconds: [0-9.]+\n", b"\nSeconds: -\n", out)
    return run_fields.mask(out)


class Differential(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="zanku-parallel-").encode()
        os.chmod(self.tmp, 0o755)
        self.addCleanup(self.cleanup)

    def cleanup(self):
        for dirpath, dirnames, _ in os.walk(self.tmp):
            for d in dirnames:
                try:
                    os.chmod(os.path.join(dirpath, d), 0o755)
                except OSError:
                    pass
        shutil.rmtree(self.tmp, ignore_errors=True)

    def scan(self, prefix, jobs, args, env=None):
        r = subprocess.run(prefix + [ZANKUCHK, b"--jobs", jobs] + args, cwd=self.tmp,
                           env=env or {},
                           stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, timeout=120)
        return normalized(r.stdout), r.returncode, r.stderr

    def test_output_does_not_depend_on_the_jobs(self):
        seed = int(os.environ.get("ZANKU_PARALLEL_SEED", random.randrange(1 << 30)))
        trees = int(os.environ.get("ZANKU_PARALLEL_TREES", "6"))
        files = int(os.environ.get("ZANKU_PARALLEL_FILES", "150"))
        rng = random.Random(seed)
        fixtures = Fixtures(self.tmp)
        users = [[]] + ([unprivileged()] if unprivileged() else [])
        option_sets = [[], [b"-Hide", b"C"], [b"-IgnoreSig"], [b"-Hide", b"CRUV"],
                       [b"--format", b"json"], [b"--summary"], [b"--status"],
                       [b"--status", b"--summary", b"-IgnoreSig"], [b"--quiet"]]
        if has_archives():
            option_sets += [[b"--archives", b"--summary", b"--status"],
                            [b"--archives", b"--format", b"json", b"-IgnoreSig"]]
        compared = 0
        for t in range(trees):
            name = b"t%d" % t
            make_tree(os.path.join(self.tmp, name), rng, fixtures, files)
            specs = [[name], [name + b"/***.exe"], [name + b"/*", name + b"/**"],
                     [b"nowhere", name, b"bad" + b"*" * 300, name + b"/d1"],
                     [name + b"/***.EXE", name]]
            for prefix in users:
                for opts in option_sets:
                    for spec in rng.sample(specs, 2):
                        args = opts + [b"--"] + spec
                        want = self.scan(prefix, b"1", args)
                        # The workers with a ring each from the start where the kernel lets
                        # them, and without (as where it does not).
                        for jobs, env in ((b"8", None), (b"%d" % rng.randint(2, 40), None),
                                          (b"8", {"ZANKU_IO_URING": "1"}),
                                          (b"8", {"ZANKU_IO_URING": "0"})):
                            got = self.scan(prefix, jobs, args, env)
                            self.assertEqual(got, want, "seed %d, --jobs %s %r as %r, %r" %
                                             (seed, jobs, args, prefix, env))
                            compared += 1
        self.assertGreater(compared, 0)

    def test_a_small_descriptor_limit_still_scans_everything(self):
        rng = random.Random(1)
        make_tree(os.path.join(self.tmp, b"t"), rng, Fixtures(self.tmp), 400)

        def limited():
            resource.setrlimit(resource.RLIMIT_NOFILE, (64, 64))

        # With workers: a ring each from the start (a descriptor more each), and none.
        runs = [subprocess.run([ZANKUCHK, b"--jobs", jobs, b"--summary", b"t"], cwd=self.tmp,
                               env=env, stdout=subprocess.PIPE, preexec_fn=limited, timeout=120)
                for jobs, env in ((b"1", {}), (b"16", {"ZANKU_IO_URING": "1"}),
                                  (b"16", {"ZANKU_IO_URING": "0"}))]
        for r in runs[1:]:
            self.assertEqual(normalized(runs[0].stdout), normalized(r.stdout))
            self.assertEqual(runs[0].returncode, r.returncode)
        self.assertIn(b"Files examined: ", runs[1].stdout)

    def test_the_walks_own_lines_keep_their_place_with_listers_ahead(self):
        """Under an open-file limit of 64, with directories listed ahead of the walk: unlistable
        directories late in a walk of hundreds, paths past the limit below a listed directory,
        and a Bad Format between two walks come out where the scan on one thread puts them."""
        fixtures = Fixtures(self.tmp)
        root = os.path.join(self.tmp, b"w")
        os.mkdir(root)
        for i in range(30):
            for j in range(12):
                sub = os.path.join(root, b"d%02d" % i, b"s%02d" % j)
                os.makedirs(sub)
                for k in range(3):
                    with open(os.path.join(sub, b"f%d.exe" % k), "wb") as f:
                        f.write(fixtures.bytes[KINDS[(i + j + k) % len(KINDS)]])
        for i, j in ((22, 3), (29, 11), (29, 0)):
            os.chmod(os.path.join(root, b"d%02d" % i, b"s%02d" % j), 0)
        # A chain of directories whose paths pass 4095 bytes, made level by level.
        fd = os.open(os.path.join(root, b"d25"), os.O_RDONLY)
        for k in range(18):
            os.mkdir(b"x" * 250, dir_fd=fd)
            with open(os.open(b"i%d.exe" % k, os.O_WRONLY | os.O_CREAT, dir_fd=fd), "wb") as f:
                f.write(fixtures.bytes["infected"])
            inner = os.open(b"x" * 250, os.O_RDONLY, dir_fd=fd)
            os.close(fd)
            fd = inner
        os.close(fd)

        def limited():
            resource.setrlimit(resource.RLIMIT_NOFILE, (64, 64))

        def run(prefix, jobs, args):
            r = subprocess.run(prefix + [ZANKUCHK] + jobs + args, cwd=self.tmp, env={},
                               stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, preexec_fn=limited, timeout=120)
            return normalized(r.stdout), r.returncode, r.stderr

        specs = [b"w", b"bad" + b"*" * 300, b"w/d2*/***.exe", b"w/d*/s1?"]
        users = [[]] + ([unprivileged()] if unprivileged() else [])
        for prefix in users:
            for opts in ([b"--summary", b"--status"], [b"--format", b"json", b"-Hide", b"V"]):
                args = opts + [b"--"] + specs
                want = run(prefix, [b"--jobs", b"1"], args)
                self.assertIn(b"Cannot Open" if b"json" not in opts else b"cannot_open", want[0])
                for jobs in ([b"--jobs", b"16"], [b"--jobs", b"5"], []):
                    self.assertEqual(run(prefix, jobs, args), want, "%r %r as %r" % (jobs, args, prefix))

    def test_sigterm_after_the_first_report_keeps_it_and_ends_by_the_signal(self):
        a = os.path.join(self.tmp, b"a.exe")
        subprocess.run([WRITE_FIXTURE, "infected", a], check=True)
        slow = []
        for i in range(10):  # each takes seconds: the scan is still running at the kill
            slow.append(os.path.join(self.tmp, b"slow%d.exe" % i))
            if i == 0:
                subprocess.run([WRITE_FIXTURE, "slow", slow[0], "16"], check=True)
            else:
                shutil.copyfile(slow[0], slow[-1])
        p = subprocess.Popen([ZANKUCHK, b"--jobs", b"8", b"--quiet", b"a.exe"] +
                             [os.path.basename(s) for s in slow], cwd=self.tmp, env={},
                             stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE)
        got = b""
        deadline = time.monotonic() + 30
        while not got.endswith(b"Infected\n") and time.monotonic() < deadline:
            if select.select([p.stdout], [], [], 0.1)[0]:
                chunk = os.read(p.stdout.fileno(), 4096)
                if not chunk:
                    break
                got += chunk
        self.assertIsNone(p.poll(), "the scan ended before it was killed")
        p.send_signal(signal.SIGTERM)
        killed = time.monotonic()
        try:
            p.wait(timeout=5)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()
            self.fail("the scan did not end within 5 s of SIGTERM")
        got += p.stdout.read()
        err = p.stderr.read()
        p.stdout.close()
        p.stderr.close()
        self.assertEqual(got, b'"a.exe"  Infected\n')
        self.assertEqual(p.returncode, -signal.SIGTERM)
        # The slow files the walk had handed over, the first at least, named in walk order.
        named = re.findall(rb'^zankuchk: "(slow\d\.exe)" was not checked: the scan was stopped\n',
                           err, re.M)
        self.assertEqual(b"".join(b'zankuchk: "%s" was not checked: the scan was stopped\n' % n
                                  for n in named), err)
        self.assertEqual([b"slow%d.exe" % i for i in range(len(named))], named)
        self.assertGreater(len(named), 0)
        self.assertLess(time.monotonic() - killed, 5)

    def test_a_stop_at_any_point_writes_what_ended_and_names_what_did_not(self):
        """SIGTERM or SIGINT at many points of a scan, on one thread and with workers, in text
        and JSON: just after its first line and at random times up to its end. Every run ends
        within the time limit, by the signal (or as usual, when the scan was over first). What
        it wrote is the start of what the scan on one thread writes, but for the files it names
        as not checked: in JSON, each such object put back as that file's lines gives that
        start; in text, the lines are that start without the files named on standard error."""
        seed = int(os.environ.get("ZANKU_PARALLEL_SEED", random.randrange(1 << 30)))
        rng = random.Random(seed)
        make_tree(os.path.join(self.tmp, b"t"), rng, Fixtures(self.tmp), 300)
        formats = {b"text": [], b"json": [b"--format", b"json"]}
        want = {f: self.scan([], b"1", opts + [b"--", b"t"]) for f, opts in formats.items()}
        started = time.monotonic()
        self.scan([], b"8", [b"--", b"t"])
        whole = time.monotonic() - started

        def stop_signals_caught_by_default():
            # A test runner may start us with SIGINT ignored; the scan would keep it so.
            signal.signal(signal.SIGINT, signal.SIG_DFL)

        runs = 0
        for jobs in (b"8", b"1", b"2", b"5", b"16"):
            for i in range(10):
                sig = (signal.SIGTERM, signal.SIGINT)[i % 2]
                fmt = (b"text", b"json")[i // 2 % 2]
                after_first_line = i < 2
                delay = 0 if after_first_line else rng.uniform(0, whole * 1.2)
                what = "seed %d, --jobs %s, %s, %s %s" % (
                    seed, jobs, fmt, sig.name,
                    "after the first line" if after_first_line else "after %.3f s" % delay)
                # Half of them with the workers' rings made at once.
                env = {"ZANKU_IO_URING": "1"} if i % 4 >= 2 else {}
                p = subprocess.Popen([ZANKUCHK, b"--jobs", jobs] + formats[fmt] + [b"--", b"t"],
                                     cwd=self.tmp, env=env, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     preexec_fn=stop_signals_caught_by_default)
                got = b""
                if after_first_line:
                    deadline = time.monotonic() + 30
                    while b"\n" not in got and time.monotonic() < deadline:
                        if select.select([p.stdout], [], [], 0.1)[0]:
                            chunk = os.read(p.stdout.fileno(), 4096)
                            if not chunk:
                                break
                            got += chunk
                else:
                    time.sleep(delay)
                p.send_signal(sig)
                try:
                    rest, err = p.communicate(timeout=10)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.communicate()
                    self.fail("the scan did not end within 10 s of the signal: " + what)
                got = normalized(got + rest)
                if p.returncode != -sig:
                    self.assertEqual((got, p.returncode, err), want[fmt], what + ": it ended on its own")
                else:
                    self.check_stopped(fmt, got, err, want[fmt][0], what)
                runs += 1
        self.assertEqual(runs, 50)

    def check_stopped(self, fmt, got, err, want, what):
        """`got` and `err` of a stopped scan against `want`, the whole scan's output."""
        lines = got.splitlines(keepends=True)
        whole = want.splitlines(keepends=True)
        # A signal that lands once the walk is done may follow the scan's closing line on the
        # containers it did not open.
        said = re.fullmatch(rb'(?:zankuchk: "[^\n]*" was not checked: the scan was stopped\n)*'
                            rb'(?:zankuchk: [^"\n]* checked as (?:a )?plain files?; [^\n]*\n)?', err)
        self.assertIsNotNone(said, what + ": " + repr(err))
        named = re.findall(rb'zankuchk: "([^\n]*)" was not checked', err)
        if fmt == b"json":
            def parse(line):  # the run fields were normalized away
                return json.loads(re.sub(rb'":-([,}])', rb'":null\1', line))

            def key(line):
                o = parse(line)
                return o["path"].encode() if "path" in o else base64.b64decode(o.get("path_bytes", ""))

            stopped = [key(l) for l in lines if parse(l)["type"] == "not_checked"]
            self.assertEqual([re.sub(rb"[\x00-\x1f\x7f]", b"?", k) for k in stopped], named, what)
            # Each not_checked object in place of its file's lines.
            put_back = []
            for line in lines:
                if parse(line)["type"] == "not_checked":
                    put_back += [l for l in whole if key(l) == key(line)]
                else:
                    put_back.append(line)
            self.assertEqual(whole[:len(put_back)], put_back, what)
            named = stopped
        else:
            def key(line):  # the path as shown between the line's quotes
                return line[line.find(b'"') + 1:line.rfind(b'"')] if b'"' in line else None

            self.assertEqual([], [l for l in lines if key(l) in named], what)
            rest = [l for l in whole if key(l) not in named]
            self.assertEqual(rest[:len(lines)], lines, what)
            # Named in walk order, as far as their lines show it.
            places = [[key(l) for l in whole].index(n) for n in named if n in map(key, whole)]
            self.assertEqual(sorted(places), places, what)
        self.assertEqual(len(set(named)), len(named), what)
        for n in named:
            self.assertTrue(n.startswith(b"t/"), (n, what))

if __name__ == "__main__":

    ZANKUCHK, WRITE_FIXTURE = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    # Every JSON output of the runs below is held against the schema.
    json_schema_check.install(ZANKUCHK)
    del sys.argv[1:3]
    # A run in which no test ran, or every one was skipped, is no pass.
    result = unittest.main(verbosity=2, exit=False).result
    sys.exit(0 if result.wasSuccessful() and result.testsRun > len(result.skipped) else 1)
