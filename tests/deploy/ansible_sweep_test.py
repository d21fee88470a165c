#!/usr/bin/env python3
"""The Ansible fleet sweep (deploy/ansible) run for real: this machine under several names
(ansible_connection=local), each sweeping its own generated tree as an unprivileged user, the
merged report read back with the json module.

    ansible_sweep_test.py ZANKUCHK WRITE_FIXTURE PACK DEB

Runs as root (it installs DEB and becomes nobody through su). A zankuchk package it found not
installed is removed again at the end.
"""
import base64
import collections
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

ZANKUCHK = WRITE_FIXTURE = PACK = DEB = ""
HERE = os.path.dirname(os.path.abspath(__file__))
PLAYBOOK = os.path.join(HERE, "..", "..", "deploy", "ansible", "sweep.yml")
MERGE = os.path.join(HERE, "..", "..", "deploy", "ansible", "roles", "zankuchk_sweep", "files",
                     "zankuchk_merge.py")
SWEPT = ["alpha", "bravo", "charlie"]
USER = "nobody"
TIME_LIMIT = 2  # seconds; the slow image's check takes about 10 on a 2026 server core
SLOW_MIB = "64"


def fixture(kind, path, *more):
    subprocess.run([WRITE_FIXTURE, kind, path, *more], check=True)


def package_installed():
    r = subprocess.run(["dpkg-query", "-W", "-f=${Status}", "zankuchk"],
                       capture_output=True, text=True)
    return r.returncode == 0 and "install ok installed" in r.stdout


def make_tree(root, host):
    """A tree with every kind of file, an unlistable directory, a hostile name and archives;
    returns the paths (bytes) of the infected files the sweep must find."""
    root = os.fsencode(root)
    os.makedirs(os.path.join(root, b"apps", b"sub"))
    infected = []

    def put(kind, *parts):
        p = os.path.join(root, *parts)
        fixture(kind, p)
        if kind == "infected":
            infected.append(p)
        return p

    put("infected", b"infected.exe")
    put("infected", b"apps", b"sub", host.encode() + b"-setup.exe")
    # Not UTF-8, with a newline and an escape: it comes back as "path_bytes".
    put("infected", b"apps", b"bad\xff\n\x1b[2J.exe")
    put("disinfected", b"apps", b"viewer.exe")
    put("unknown", b"unknown.exe")
    put("unrecognized", b"damaged.exe")
    put("unmarked", b"clean.exe")
    with open(os.path.join(root, b"notes.txt"), "wb") as f:
        f.write(b"nothing to see\n")
    inside = put("infected", b"tools.exe")
    subprocess.run([sys.executable, PACK, "zip", os.path.join(root, b"backup.zip"),
                    b"setup/install.exe=" + inside, b"readme.txt=" + os.path.join(root, b"notes.txt")],
                   check=True)
    infected.append(os.path.join(root, b"backup.zip") + b"//setup/install.exe")
    subprocess.run([sys.executable, PACK, "tar.gz", os.path.join(root, b"old.tar.gz"),
                    b"x/" + host.encode() + b".exe=" + inside], check=True)
    infected.append(os.path.join(root, b"old.tar.gz") + b"//x/" + host.encode() + b".exe")
    # What only root could list: its infection stays unseen, a Cannot Open in its place.
    os.mkdir(os.path.join(root, b"locked"))
    fixture("infected", os.path.join(root, b"locked", b"hidden.exe"))
    os.chmod(os.path.join(root, b"locked"), 0)
    return infected


def path_of(obj):
    if "path" in obj:
        return obj["path"].encode()
    return base64.b64decode(obj["path_bytes"])


class Sweep:
    """One ansible-playbook run and what it left in its results directory."""

    def __init__(self, base, name, inventory, extra=()):
        self.results = os.path.join(base, name)
        inv = os.path.join(base, name + "-inventory.json")
        for group in inventory["all"]["children"].values():
            group.setdefault("vars", {})["zankuchk_results"] = self.results
        with open(inv, "w") as f:
            json.dump(inventory, f, indent=1)
        cmd = ["ansible-playbook", "-f", "10", "-i", inv, PLAYBOOK, *extra]
        env = dict(os.environ, ANSIBLE_NOCOLOR="1", ANSIBLE_HOST_KEY_CHECKING="False",
                   ANSIBLE_RETRY_FILES_ENABLED="False")
        start = time.monotonic()
        r = subprocess.run(cmd, capture_output=True, text=True, env=env, timeout=600)
        self.status, self.log = r.returncode, r.stdout + r.stderr
        print("%s: ansible-playbook exit status %d, %.1f s" % (name, r.returncode, time.monotonic() - start),
              file=sys.stderr)
        with open(os.path.join(base, name + ".log"), "w") as f:
            f.write(self.log)
        self.objects = []
        fleet = os.path.join(self.results, "fleet.jsonl")
        if os.path.exists(fleet):
            with open(fleet, encoding="utf-8") as f:
                self.objects = [json.loads(line) for line in f]
        self.summary = None
        if os.path.exists(os.path.join(self.results, "fleet-summary.json")):
            with open(os.path.join(self.results, "fleet-summary.json"), encoding="utf-8") as f:
                self.summary = json.load(f)

    def found(self, verdicts=("infected",)):
        return collections.Counter((o["host"], path_of(o)) for o in self.objects
                                   if o["type"] == "report" and o.get("verdict") in verdicts)

    def not_swept(self):
        return {n["host"]: n["reason"] for n in self.summary["not_swept"]}


class FleetSweep(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.base = tempfile.mkdtemp(prefix="zankuchk-fleet.")
        os.chmod(cls.base, 0o755)  # the trees are swept as nobody
        cls.had_package = package_installed()
        cls.expected = {}
        for host in SWEPT:
            for p in make_tree(os.path.join(cls.base, "trees", host), host):
                cls.expected[(host, p)] = 1
        # The host that runs out of time stalls on an image that takes seconds, named first;
        # the infections after it are found meanwhile, and must come home.
        after = os.path.join(cls.base, "trees", "echo", "after")
        os.makedirs(after)
        fixture("slow", os.path.join(cls.base, "trees", "echo", "slow.exe"), SLOW_MIB)
        for name in ("early.exe", "late.exe"):
            fixture("infected", os.path.join(after, name))
        os.makedirs(os.path.join(cls.base, "trees", "golf"))
        fixture("unmarked", os.path.join(cls.base, "trees", "golf", "clean.exe"))
        # Where the copied binary's temporary directory goes, to see that it is gone after.
        cls.tmpdir = os.path.join(cls.base, "hosttmp")
        os.mkdir(cls.tmpdir)
        os.chmod(cls.tmpdir, 0o1777)

        def host(name, *paths, **more):
            return dict(zankuchk_paths=[os.path.join(cls.base, "trees", name, p) for p in paths],
                        **more)

        swept = {h: host(h, "") for h in SWEPT}
        # A directory with nothing to select: a note, not a host left unswept.
        os.makedirs(os.path.join(cls.base, "trees", "charlie-empty"))
        swept["charlie"]["zankuchk_paths"].append(os.path.join(cls.base, "trees", "charlie-empty"))
        common = {
            "ansible_connection": "local",
            "ansible_python_interpreter": "/usr/bin/python3",  # where Debian puts python3-apt
            # As root nothing is unlistable: the sweep runs as nobody, whose shell is nologin.
            "ansible_become_method": "su",
            "ansible_become_flags": "-s /bin/sh",
            "zankuchk_sweep_user": USER,
            "zankuchk_archives": True,
            "zankuchk_jobs": 4,
            "zankuchk_options": ["--max-depth", 3],  # a number among them
            "zankuchk_poll_interval": 1,
            "zankuchk_tmpdir": cls.tmpdir,
        }
        fleet = dict(swept)
        fleet["delta"] = {"zankuchk_paths": [os.path.join(cls.base, "trees", "no-such-dir")]}
        fleet["echo"] = host("echo", "slow.exe", "after", zankuchk_timeout=TIME_LIMIT)
        # A path that names nothing beside a finding: status 1, the "error" object tells.
        os.makedirs(os.path.join(cls.base, "trees", "india"))
        fixture("infected", os.path.join(cls.base, "trees", "india", "found.exe"))
        fleet["india"] = host("india", "", "no-such-file.exe")
        # A string where a list belongs (what an INI group's vars would give).
        fleet["hotel"] = {"zankuchk_paths": os.path.join(cls.base, "trees", "alpha")}
        fleet["foxtrot"] = {"ansible_connection": "ssh", "ansible_host": "127.0.0.1",
                            "ansible_port": 9, "zankuchk_paths": ["/"]}

        def inventory(hosts, **more):
            return {"all": {"children": {"fleet": {"hosts": hosts, "vars": dict(common, **more)}}}}

        # The copied binary on the three good hosts, only reporting.
        cls.before = sorted(os.listdir(cls.tmpdir)), package_installed()
        cls.copied = Sweep(cls.base, "copied", inventory(
            swept, zankuchk_binary=ZANKUCHK, zankuchk_fail_on_findings=False))
        cls.after = sorted(os.listdir(cls.tmpdir)), package_installed()
        # The package on the whole fleet, failing on what it finds.
        cls.fleet = Sweep(cls.base, "fleet", inventory(fleet, zankuchk_deb=DEB))
        # A subset: the clean host alone, through --limit.
        cls.clean = Sweep(cls.base, "clean", inventory(
            dict(fleet, golf=host("golf", "")), zankuchk_deb=DEB), ["--limit", "golf"])

    @classmethod
    def tearDownClass(cls):
        if not cls.had_package and package_installed():
            subprocess.run(["dpkg", "-r", "zankuchk"], check=True, stdout=subprocess.DEVNULL)
        for root, dirs, _ in os.walk(cls.base):
            for d in dirs:
                os.chmod(os.path.join(root, d), 0o755)
        shutil.rmtree(cls.base)

    def check_swept_hosts(self, sweep):
        """What every run must show of the three good hosts."""
        found = sweep.found()
        for host in SWEPT:
            self.assertEqual({k: v for k, v in self.expected.items() if k[0] == host},
                             {k: v for k, v in found.items() if k[0] == host}, host)
        for host in SWEPT:
            entry = sweep.summary["hosts"][host]
            self.assertTrue(entry["swept"], entry)
            self.assertEqual(1, entry["exit_status"])
            objs = [o for o in sweep.objects if o["host"] == host]
            summaries = [o for o in objs if o["type"] == "summary"]
            self.assertEqual(1, len(summaries))
            self.assertIs(objs[-1], summaries[0])
            scanner = {k: v for k, v in summaries[0].items() if k not in ("host", "type", "seconds")}
            self.assertEqual(scanner, entry["counts"])
            # Without -Hide every counted verdict has its line.
            verdicts = collections.Counter(o["verdict"] for o in objs if o["type"] == "report")
            for verdict, n in verdicts.items():
                self.assertEqual(n, scanner[verdict], (host, verdict))
            self.assertEqual(6, scanner["infected"])
            self.assertEqual(1, scanner["already_disinfected"])
            self.assertEqual(1, scanner["cannot_open"])  # locked/, as nobody
            self.assertEqual(3, scanner["members"])  # install.exe, readme.txt, x/HOST.exe
            self.assertEqual({"cannot_open": 1, "unrecognized_format": 1, "not_identified": 1},
                             entry["problems"])
            # Nothing of another host's tree under this host.
            tree = os.path.join(self.base, "trees", host).encode() + b"/"
            for o in objs:
                if o["type"] == "report":
                    self.assertTrue(path_of(o).startswith(tree), o)
        self.assertIn({"host": "alpha", "infected": 6, "already_disinfected": 1},
                      sweep.summary["with_findings"])
        empty = os.path.join(self.base, "trees", "charlie-empty")
        self.assertEqual(['no_file_selected %s' % json.dumps(empty)], sweep.summary["hosts"]["charlie"]["notes"])
        self.assertEqual([], sweep.summary["hosts"]["alpha"]["notes"])

    def test_copied_binary(self):
        s = self.copied
        self.assertEqual(0, s.status, s.log)  # zankuchk_fail_on_findings: false
        self.check_swept_hosts(s)
        self.assertEqual(SWEPT, s.summary["swept"])
        self.assertEqual([], s.summary["not_swept"])
        self.assertFalse(s.summary["clean"])

    def test_copied_binary_leaves_nothing(self):
        self.assertEqual([], self.before[0])
        # Its temporary directory gone, and no package installed by it.
        self.assertEqual(self.before, self.after)
        for f in os.listdir(self.copied.results):  # the controller keeps its reports
            self.assertTrue(f.endswith((".jsonl", ".json", ".txt")), f)

    def test_fleet(self):
        s = self.fleet
        self.assertEqual(2, s.status, s.log)  # the play fails on findings and hosts not swept
        self.assertIn("host(s) with findings", s.log)
        self.check_swept_hosts(s)
        self.assertEqual(SWEPT, s.summary["swept"])
        self.assertTrue(package_installed())
        # Every host's report once in the merged file, each object as zankuchk wrote it.
        for host in SWEPT + ["delta", "echo"]:
            with open(os.path.join(s.results, host + ".jsonl"), encoding="utf-8") as f:
                own = [json.loads(line) for line in f]
            self.assertEqual([dict(o, host=host) for o in own],
                             [o for o in s.objects if o["host"] == host])
        self.assertEqual({"host"}, {next(iter(o)) for o in s.objects})

    def test_hosts_not_swept(self):
        s = self.fleet
        reasons = s.not_swept()
        self.assertEqual({"delta", "echo", "foxtrot", "hotel", "india"}, set(reasons))
        missing = os.path.join(self.base, "trees", "india", "no-such-file.exe")
        self.assertIn(json.dumps(missing), reasons["india"])
        self.assertEqual(1, s.summary["hosts"]["india"]["exit_status"])
        self.assertIn({"host": "india", "infected": 1, "already_disinfected": 0},
                      s.summary["with_findings"])
        self.assertIn("bad variables", reasons["hotel"])
        self.assertEqual([], [o for o in s.objects if o["host"] == "hotel"])
        self.assertIn("unreachable", reasons["foxtrot"])
        self.assertIn("time limit", reasons["echo"])
        self.assertNotIn("delta", [f["host"] for f in s.summary["with_findings"]])
        self.assertFalse(s.summary["clean"])
        # The timed-out sweep brought home what it had found behind the file it was checking,
        # which its report names as not checked: findings, though not swept.
        for name in ("early.exe", "late.exe"):
            path = os.path.join(self.base, "trees", "echo", "after", name).encode()
            self.assertEqual(1, s.found()[("echo", path)], name)
        self.assertIn({"host": "echo", "infected": 2, "already_disinfected": 0},
                      s.summary["with_findings"])
        slow = os.path.join(self.base, "trees", "echo", "slow.exe")
        self.assertEqual([{"host": "echo", "type": "not_checked", "path": slow,
                           "detail": "the scan was stopped"}],
                         [o for o in s.objects if o["host"] == "echo" and o["type"] == "not_checked"])
        self.assertEqual([slow], s.summary["hosts"]["echo"]["not_checked"])
        self.assertEqual({"not_checked": 1}, s.summary["hosts"]["echo"]["problems"])
        self.assertIn("1 file(s) not checked", reasons["echo"])
        self.assertEqual([], [o for o in s.objects if o["host"] == "echo" and o["type"] == "summary"])
        self.assertEqual(124, s.summary["hosts"]["echo"]["exit_status"])
        self.assertEqual(2, s.summary["hosts"]["delta"]["exit_status"])

    def test_totals(self):
        s = self.fleet
        totals = collections.Counter()
        for entry in s.summary["hosts"].values():
            totals.update({k: v for k, v in entry["counts"].items()})
        self.assertEqual(dict(totals), s.summary["totals"])
        self.assertEqual(3 * 6 + 1 + 2, s.summary["totals"]["infected"])

    def test_limit_to_a_clean_host(self):
        s = self.clean
        self.assertEqual(0, s.status, s.log)
        self.assertEqual(["golf"], s.summary["swept"])
        self.assertEqual(["golf"], list(s.summary["hosts"]))
        self.assertTrue(s.summary["clean"])
        self.assertFalse(os.path.exists(os.path.join(s.results, "alpha.jsonl")))


class Merge(unittest.TestCase):
    """The merge script alone, on reports no scanner wrote: what is not JSON is kept."""

    def merge(self, report, record, hosts):
        """Merges `report` (bytes) and `record` of record["host"] with `hosts`: fleet.jsonl's
        objects, fleet-summary.json and the text summary printed."""
        host = record["host"]
        with tempfile.TemporaryDirectory() as d:
            with open(os.path.join(d, host + ".jsonl"), "wb") as f:
                f.write(report)
            with open(os.path.join(d, host + ".status.json"), "w") as f:
                json.dump(record, f)
            r = subprocess.run([sys.executable, MERGE, d, *hosts], check=True, capture_output=True,
                               text=True)
            with open(os.path.join(d, "fleet.jsonl"), encoding="utf-8") as f:
                objs = [json.loads(line) for line in f]
            with open(os.path.join(d, "fleet-summary.json"), encoding="utf-8") as f:
                return objs, json.load(f), r.stdout

    def test_lines_that_do_not_parse(self):
        objs, summary, _ = self.merge(
            b'{"type":"report","path":"a.exe","verdict":"infected"}\n'
            b'{"type":"report","path":"cut\n'
            b'\xff\xfe\n'
            b'[1,2]\n'
            b'{"type":"error","error":"bad_format","specification":"x\\u0001"}\n'
            b'{"type":"error","error":"no_file_selected","specification":"e"}\n'
            b'{"type":"summary","files":1,"infected":1,"cannot_open":0}\n',
            {"host": "h", "stage": "done", "exit_status": 20, "stderr": "zankuchk: --x: unknown"},
            ["h", "gone"])
        self.assertEqual(7, len(objs))
        self.assertEqual({"host": "h", "type": "error", "error": "unparsed_line",
                          "line": '{"type":"report","path":"cut'}, objs[1])
        self.assertEqual(base64.b64encode(b"\xff\xfe").decode(), objs[2]["line_bytes"])
        self.assertEqual("[1,2]", objs[3]["line"])
        self.assertEqual({"host": "h", "type": "error", "error": "bad_format", "specification": "x\u0001"},
                         objs[4])
        reasons = {n["host"]: n["reason"] for n in summary["not_swept"]}
        self.assertEqual("error of use: zankuchk: --x: unknown", reasons["h"])
        self.assertIn("no record", reasons["gone"])
        self.assertEqual(4, summary["hosts"]["h"]["errors"])
        self.assertEqual(['no_file_selected "e"'], summary["hosts"]["h"]["notes"])

    def test_dangling_links_are_tallied_not_problems(self):
        with tempfile.TemporaryDirectory() as d:
            # Reports of the scanner itself, as a host's sweep writes them.
            def sweep(host, *links):
                tree = os.path.join(d, "tree-" + host)
                os.makedirs(tree)
                fixture("unmarked", os.path.join(tree, "clean.exe"))
                for name, target in links:
                    os.symlink(target, os.path.join(tree, name))
                with open(os.path.join(d, host + ".jsonl"), "wb") as f:
                    r = subprocess.run([ZANKUCHK, "--format", "json", "--status", "--quiet",
                                        tree], stdout=f, env={})
                with open(os.path.join(d, host + ".status.json"), "w") as f:
                    json.dump({"host": host, "stage": "done", "exit_status": r.returncode}, f)
                return r.returncode

            self.assertEqual(0, sweep("stock", ("dead.so", "gone.so"), ("dead2", "x/y")))
            # A link to itself is no dangling link: still not examined.
            self.assertEqual(2, sweep("loop", ("dead.so", "gone.so"), ("loop", "loop")))
            # Cut short: counted from the report objects.
            with open(os.path.join(d, "cut.jsonl"), "w") as f:
                f.write('{"type":"report","path":"a","verdict":"cannot_open",'
                        '"detail":"No such file or directory","dangling_link":true}\n')
            with open(os.path.join(d, "cut.status.json"), "w") as f:
                json.dump({"host": "cut", "stage": "done", "exit_status": 124}, f)
            out = subprocess.run([sys.executable, MERGE, d, "stock", "loop", "cut"], check=True,
                                 capture_output=True, text=True).stdout
            with open(os.path.join(d, "fleet-summary.json"), encoding="utf-8") as f:
                summary = json.load(f)
        hosts = summary["hosts"]
        self.assertEqual((2, 2), (hosts["stock"]["counts"]["cannot_open"],
                                  hosts["stock"]["counts"]["dangling_links"]))
        self.assertEqual({}, hosts["stock"]["problems"])
        self.assertEqual({"cannot_open": 1}, hosts["loop"]["problems"])
        self.assertEqual({}, hosts["cut"]["problems"])
        self.assertEqual({"cannot_open": 1, "dangling_links": 1}, hosts["cut"]["counts"])
        self.assertEqual(["stock", "loop"], summary["swept"])  # status 2 that a count explains
        self.assertEqual((5, 4), (summary["totals"]["cannot_open"],
                                  summary["totals"]["dangling_links"]))
        self.assertNotIn("problems  stock", out)
        self.assertIn("problems  loop: cannot_open 1", out)

    def test_a_report_cut_short_by_its_time_limit(self):
        _, summary, text = self.merge(
            b'{"type":"report","path":"a.exe","verdict":"infected"}\n'
            b'{"type":"not_checked","path":"slow.exe","detail":"the scan was stopped"}\n'
            b'{"type":"not_checked","path_bytes":"/w==","detail":"the scan was stopped"}\n'
            b'{"type":"report","path":"b.exe","verdict":"cannot_open"}\n',
            {"host": "t", "stage": "done", "exit_status": 124, "timeout": 5}, ["t"])
        entry = summary["hosts"]["t"]
        self.assertEqual({"infected": 1, "cannot_open": 1, "not_checked": 2}, entry["counts"])
        self.assertEqual({"cannot_open": 1, "not_checked": 2}, entry["problems"])
        self.assertEqual(["slow.exe", "base64:/w=="], entry["not_checked"])
        self.assertEqual("time limit: the sweep took more than 5 s; 2 file(s) not checked", entry["reason"])
        self.assertIn('unchecked t: "slow.exe", "base64:/w=="\n', text)
        self.assertEqual([{"host": "t", "infected": 1, "already_disinfected": 0}], summary["with_findings"])

    def test_containers_not_opened_are_tallies(self):
        # The scanner's own report of a zip and a disk image it did not open: counted in the
        # totals, no problem of the host.
        import zipfile
        with tempfile.TemporaryDirectory() as d:
            tree = os.path.join(d, "tree")
            os.makedirs(tree)
            with zipfile.ZipFile(os.path.join(tree, "a.zip"), "w") as zf:
                zf.writestr("a.txt", "x")
            gpt = bytearray(8192)
            gpt[512:520] = b"EFI PART"
            with open(os.path.join(tree, "disk.img"), "wb") as f:
                f.write(gpt)
            with open(os.path.join(d, "h.jsonl"), "wb") as f:
                r = subprocess.run([ZANKUCHK, "--status", "--format", "json", tree], stdout=f,
                                   stderr=subprocess.DEVNULL)
            with open(os.path.join(d, "h.status.json"), "w") as f:
                json.dump({"host": "h", "stage": "done", "exit_status": r.returncode}, f)
            subprocess.run([sys.executable, MERGE, d, "h"], check=True, stdout=subprocess.DEVNULL)
            with open(os.path.join(d, "fleet-summary.json"), encoding="utf-8") as f:
                summary = json.load(f)
        self.assertEqual(0, r.returncode)
        self.assertEqual(["h"], summary["swept"])
        self.assertEqual({}, summary["hosts"]["h"]["problems"])
        self.assertEqual((1, 1), (summary["totals"]["archives_not_opened"],
                                  summary["totals"]["disk_images_not_opened"]))

    def test_special_files_are_a_tally_and_streams_not_read_a_problem(self):
        with tempfile.TemporaryDirectory() as d:
            for host, summary, status in (
                    ("walked", '{"type":"summary","files":2,"special_files":3,"infected":0}', 0),
                    ("piped", '{"type":"summary","files":0,"infected":0,"not_read":1}', 2)):
                with open(os.path.join(d, host + ".jsonl"), "w") as f:
                    f.write(summary + "\n")
                with open(os.path.join(d, host + ".status.json"), "w") as f:
                    json.dump({"host": host, "stage": "done", "exit_status": status}, f)
            subprocess.run([sys.executable, MERGE, d, "walked", "piped"], check=True,
                           stdout=subprocess.DEVNULL)
            with open(os.path.join(d, "fleet-summary.json"), encoding="utf-8") as f:
                summary = json.load(f)
        self.assertEqual(["walked", "piped"], summary["swept"])
        self.assertEqual({}, summary["hosts"]["walked"]["problems"])
        self.assertEqual({"not_read": 1}, summary["hosts"]["piped"]["problems"])
        self.assertEqual(3, summary["totals"]["special_files"])


if __name__ == "__main__":
    ZANKUCHK, WRITE_FIXTURE, PACK, DEB = (os.path.abspath(p) for p in sys.argv[1:5])
    del sys.argv[1:5]
    # A run in which no test ran, or every one was skipped, is no pass.
    result = unittest.main(verbosity=2, exit=False).result
    sys.exit(0 if result.wasSuccessful() and result.testsRun > len(result.skipped) else 1)
