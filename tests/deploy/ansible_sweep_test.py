#!/usr/bin/env python3
"""The Ansible fleet sweep (deploy/ansible) run for real: this machine under several names
(ansible_connection=local), each sweeping its own generated tree as an unprivileged user, the
merged report read back with the json module.

    ansible_sweep_test.py ZANKUCHK WRITE_FIXTURE PACK DEB [SCREENSHOT]

Runs as root (it installs DEB and becomes nobody through su). A zankuchk package it found not
installed is removed again at the end. The fleet's page is rendered in headless Chromium, its
picture written to SCREENSHOT (default: none kept).
"""
import base64
import collections
import hashlib
import html.parser
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

ZANKUCHK = WRITE_FIXTURE = PACK = DEB = SCREENSHOT = ""
HERE = os.path.dirname(os.path.abspath(__file__))
PLAYBOOK = os.path.join(HERE, "..", "..", "deploy", "ansible", "sweep.yml")
MERGE_DIR = os.path.join(HERE, "..", "..", "deploy", "ansible", "roles", "zankuchk_sweep", "files")
MERGE = os.path.join(MERGE_DIR, "zankuchk_merge.py")
sys.path.insert(0, MERGE_DIR)
sys.path.insert(0, os.path.join(HERE, "..", "disk_image"))
import disks  # noqa: E402
import zankuchk_merge  # noqa: E402
SWEPT = ["alpha", "bravo", "charlie"]
HOSTILE = "../../x"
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
    # A disk image (FAT, built by mtools) with an infection inside.
    src = os.path.join(root, b"..", host.encode() + b"-image-src")
    os.makedirs(src)
    fixture("infected", os.path.join(src, b"boot.exe"))
    disks.fat(os.fsdecode(os.path.join(root, b"disk.img")), os.fsdecode(src))
    shutil.rmtree(src)
    infected.append(os.path.join(root, b"disk.img//p0/boot.exe"))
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


def as_merged(obj, host):
    """A report's object as fleet.jsonl has it: "host" first, a header's own as
    "scanned_host"."""
    out = {"host": host}
    out.update(("scanned_host" if k == "host" else k, v) for k, v in obj.items())
    return out


def recap(log):
    """ansible-playbook's recap: {host: {"ok": N, "failed": N, ...}}."""
    out = {}
    for host, fields in re.findall(r"^(\S+)\s+: (ok=.*)$", log.split("PLAY RECAP")[-1], re.M):
        out[host] = {k: int(v) for k, v in re.findall(r"(\w+)=(\d+)", fields)}
    return out


class Text(html.parser.HTMLParser):
    """The text a page shows (its script and style left out), and the addresses it names."""

    def __init__(self):
        super().__init__()
        self.parts, self.addresses, self.skip = [], [], 0

    def handle_starttag(self, tag, attrs):
        self.skip += tag in ("script", "style")
        self.addresses += [(tag, k, v) for k, v in attrs if k in ("src", "href", "action", "data")]

    def handle_endtag(self, tag):
        self.skip -= tag in ("script", "style")

    def handle_data(self, data):
        if not self.skip:
            self.parts.append(data)


def rendered(page, fragment=""):
    """The page's DOM after Chromium ran its script, as text and addresses."""
    r = subprocess.run(["chromium", "--headless", "--no-sandbox", "--disable-gpu",
                        "--dump-dom", "file://" + page + fragment],
                       capture_output=True, text=True, timeout=120, check=True)
    text = Text()
    text.feed(r.stdout)
    return r.stdout, " ".join(" ".join(text.parts).split()), text.addresses


class Sweep:
    """One ansible-playbook run and what it left in its results directory."""

    def __init__(self, base, name, inventory, extra=()):
        # Two levels down, so that a host named ../../x, were its name taken as a path, would
        # write in base.
        self.results = os.path.join(base, "runs", name)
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
        # One host's disk image cannot be read: status 2, told from its report.
        os.makedirs(os.path.join(cls.base, "trees", "kilo"))
        fixture("unmarked", os.path.join(cls.base, "trees", "kilo", "clean.exe"))
        disks.fat_boot_sector_only(os.path.join(cls.base, "trees", "kilo", "fake.img"))
        # A host whose inventory name is a path that leaves the results directory.
        os.makedirs(os.path.join(cls.base, "trees", "hostile"))
        fixture("infected", os.path.join(cls.base, "trees", "hostile", "found.exe"))
        # The binary alone, without the disk image reader beside it.
        lone = os.path.join(cls.base, "lone")
        os.mkdir(lone)
        shutil.copy(ZANKUCHK, lone)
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
            "zankuchk_images": True,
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
        fleet["kilo"] = host("kilo", "")
        fleet[HOSTILE] = host("hostile", "")
        fleet["foxtrot"] = {"ansible_connection": "ssh", "ansible_host": "127.0.0.1",
                            "ansible_port": 9, "zankuchk_paths": ["/"]}

        def inventory(hosts, **more):
            return {"all": {"children": {"fleet": {"hosts": hosts, "vars": dict(common, **more)}}}}

        # The copied binary on the three good hosts, only reporting.
        cls.before = sorted(os.listdir(cls.tmpdir)), package_installed()
        cls.copied = Sweep(cls.base, "copied", inventory(
            dict(swept, juliet=host("alpha", "", zankuchk_binary=os.path.join(lone, "zankuchk"))),
            zankuchk_binary=ZANKUCHK, zankuchk_fail_on_findings=False))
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
            # Its counts; the run fields (scan id, end time) are none.
            scanner = {k: v for k, v in summaries[0].items()
                       if k not in ("host", "type", "seconds") and isinstance(v, int)}
            self.assertEqual(scanner, entry["counts"])
            # Without -Hide every counted verdict has its line.
            verdicts = collections.Counter(o["verdict"] for o in objs if o["type"] == "report")
            for verdict, n in verdicts.items():
                self.assertEqual(n, scanner[verdict], (host, verdict))
            self.assertEqual(7, scanner["infected"])
            self.assertEqual(1, scanner["disk_image_files"])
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
        self.assertIn({"host": "alpha", "infected": 7, "already_disinfected": 1},
                      sweep.summary["with_findings"])
        empty = os.path.join(self.base, "trees", "charlie-empty")
        self.assertEqual(['no_file_selected %s' % json.dumps(empty)], sweep.summary["hosts"]["charlie"]["notes"])
        self.assertEqual([], sweep.summary["hosts"]["alpha"]["notes"])

    def test_copied_binary(self):
        s = self.copied
        self.assertEqual(0, s.status, s.log)  # zankuchk_fail_on_findings: false
        self.check_swept_hosts(s)
        self.assertEqual(SWEPT, s.summary["swept"])
        # --images and a binary without the disk image reader beside it: said before the sweep.
        reasons = s.not_swept()
        self.assertEqual(["juliet"], list(reasons))
        self.assertIn("failed while reaching it: --images with zankuchk_binary needs the disk "
                      "image reader", reasons["juliet"])
        self.assertIsNone(s.summary["hosts"]["juliet"]["exit_status"])
        self.assertFalse(s.summary["clean"])

    def test_copied_binary_leaves_nothing(self):
        self.assertEqual([], self.before[0])
        # Its temporary directory gone, and no package installed by it.
        self.assertEqual(self.before, self.after)
        for f in os.listdir(self.copied.results):  # the controller keeps its reports
            self.assertTrue(f.endswith((".jsonl", ".json", ".txt", ".html")), f)

    def test_fleet(self):
        s = self.fleet
        self.assertEqual(2, s.status, s.log)  # the play fails on findings and hosts not swept
        self.assertIn("host(s) with findings", s.log)
        self.check_swept_hosts(s)
        self.assertEqual(SWEPT + ["kilo", HOSTILE], s.summary["swept"])
        self.assertTrue(package_installed())
        # Every host's report once in the merged file, each object as zankuchk wrote it.
        for host in SWEPT + ["delta", "echo"]:
            with open(os.path.join(s.results, host + ".jsonl"), encoding="utf-8") as f:
                own = [json.loads(line) for line in f]
            self.assertEqual([as_merged(o, host) for o in own],
                             [o for o in s.objects if o["host"] == host])
        self.assertEqual({"host"}, {next(iter(o)) for o in s.objects})

    def test_hosts_not_swept(self):
        s = self.fleet
        reasons = s.not_swept()
        self.assertEqual({"delta", "echo", "foxtrot", "hotel", "india"}, set(reasons))
        # The fleet's result is the controller's: no swept host failed in the recap.
        hosts = recap(s.log)
        self.assertEqual(1, hosts["localhost"]["failed"], s.log)
        for host in SWEPT + ["kilo", HOSTILE]:
            self.assertEqual(0, hosts[host]["failed"], host)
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
        self.assertEqual(3 * 7 + 1 + 2 + 1, s.summary["totals"]["infected"])
        self.assertEqual(3, s.summary["totals"]["disk_image_files"])
        self.assertEqual(1, s.summary["totals"]["disk_image_not_readable"])

    def test_unreadable_disk_image(self):
        # Status 2 from a disk image that cannot be read: swept, with what the report says.
        s = self.fleet
        entry = s.summary["hosts"]["kilo"]
        fake = os.path.join(self.base, "trees", "kilo", "fake.img")
        self.assertEqual((True, 2), (entry["swept"], entry["exit_status"]))
        self.assertEqual({"disk_image_not_readable": 1}, entry["problems"])
        self.assertEqual("Disk Image Not Readable 1: %s (Cannot determine file system type)"
                         % json.dumps(fake), entry["explanation"])
        with open(os.path.join(s.results, "fleet-summary.txt"), encoding="utf-8") as f:
            self.assertIn("status 2  kilo: Disk Image Not Readable 1: %s" % json.dumps(fake), f.read())

    def test_hostile_host_name(self):
        s = self.fleet
        name = zankuchk_merge.file_name(HOSTILE)
        self.assertTrue(name.startswith("_") and "/" not in name, name)
        entry = s.summary["hosts"][HOSTILE]
        self.assertTrue(entry["swept"] and entry["report"], entry)
        found = os.path.join(self.base, "trees", "hostile", "found.exe").encode()
        self.assertEqual(1, s.found()[(HOSTILE, found)])
        # Nothing of it outside the results directory, in it only its mapped name's files.
        runs = ("copied", "fleet", "clean")
        self.assertEqual(sorted(["trees", "runs", "hosttmp", "lone"]
                                + [r + e for r in runs for e in (".log", "-inventory.json")]),
                         sorted(os.listdir(self.base)))
        self.assertEqual(sorted(runs), sorted(os.listdir(os.path.join(self.base, "runs"))))
        expected = {zankuchk_merge.file_name(h) + ext for h in s.summary["hosts"]
                    for ext in (".jsonl", ".status.json")
                    if os.path.exists(os.path.join(s.results, zankuchk_merge.file_name(h) + ext))}
        self.assertIn(name + ".jsonl", expected)
        self.assertEqual(sorted(expected | set(zankuchk_merge.OUTPUTS)), sorted(os.listdir(s.results)))

    def test_page(self):
        s = self.fleet
        page = os.path.join(s.results, "fleet-report.html")
        if SCREENSHOT:
            subprocess.run(["chromium", "--headless", "--no-sandbox", "--disable-gpu",
                            "--window-size=1280,2400", "--screenshot=" + SCREENSHOT,
                            "file://" + page], capture_output=True, timeout=120, check=True)
            with open(SCREENSHOT, "rb") as f:
                self.assertEqual(b"\x89PNG", f.read(4))
            print("fleet-report.html as Chromium shows it: " + SCREENSHOT, file=sys.stderr)
        dom, text, addresses = rendered(page)
        # Self-contained: nothing named but places in the page itself.
        self.assertEqual([], [a for a in addresses if not a[2].startswith("#")])
        for host, entry in s.summary["hosts"].items():
            self.assertIn(host, text)
            if "reason" in entry:
                self.assertIn(entry["reason"], text)
        findings = [o for o in s.objects if o["type"] == "report"
                    and o["verdict"] in ("infected", "already_disinfected")]
        self.assertEqual(sum(s.summary["totals"][k] for k in ("infected", "already_disinfected")),
                         len(findings))
        for o in findings:
            self.assertIn(zankuchk_merge.name_of(o), text)
            if "sha256" in o:
                self.assertIn(o["sha256"], text)
        # The chart: a bar for each host with findings.
        self.assertEqual(len(s.summary["with_findings"]), dom.count("<rect "))
        # Sorted by the script, as a click on a column's head sorts: most findings first.
        dom, _, _ = rendered(page, "#sort=-findings")
        self.assertIn('data-sorted="findings down"', dom)
        body = dom.split('id="hosts"')[1].split("</tbody>")[0]
        order = [int(re.findall(r'<td data-v="([^"]*)"', row)[3])
                 for row in re.findall(r"<tr>(.*?)</tr>", body, re.S) if "<td" in row]
        self.assertEqual(len(s.summary["hosts"]), len(order))
        self.assertEqual(sorted(order, reverse=True), order)

    def test_reports_from_another_tool(self):
        # The same reports as a folder of HOST.jsonl, as a scheduled task leaves them: the
        # same merged lines, counts and findings, only no exit status.
        s = self.fleet
        hosts = sorted(SWEPT + ["kilo", "india"])
        with tempfile.TemporaryDirectory() as d:
            for host in hosts:
                shutil.copy(os.path.join(s.results, host + ".jsonl"), d)
            out = os.path.join(d, "out")
            os.mkdir(out)
            subprocess.run([sys.executable, MERGE, "--reports", d, out], check=True,
                           stdout=subprocess.DEVNULL)
            with open(os.path.join(out, "fleet.jsonl"), encoding="utf-8") as f:
                objs = [json.loads(line) for line in f]
            with open(os.path.join(out, "fleet-summary.json"), encoding="utf-8") as f:
                summary = json.load(f)
            _, text, _ = rendered(os.path.join(out, "fleet-report.html"))
        self.assertEqual([o for h in hosts for o in s.objects if o["host"] == h], objs)
        self.assertEqual(hosts, list(summary["hosts"]))
        for host in hosts:
            self.assertEqual(dict(s.summary["hosts"][host], exit_status=None),
                             summary["hosts"][host], host)
            self.assertIn(host, text)
        self.assertEqual(sorted((f for f in s.summary["with_findings"] if f["host"] in hosts),
                                key=lambda f: f["host"]), summary["with_findings"])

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

    def test_counts_of_the_walk_are_no_problems(self):
        # Every count the summary has is tallied; only what left a file unexamined, or an
        # outcome a person looks at, is a problem, net of the parts the exit status leaves out.
        counts = {"directories": 1, "files": 9, "special_files": 1, "cannot_open": 2,
                  "dangling_links": 1, "read_error": 3, "read_error_unmarked": 3,
                  "unrecognized_format": 0, "not_identified": 0, "infected": 0,
                  "already_disinfected": 0, "not_found": 0, "members": 2, "size_false": 1,
                  "archives_not_opened": 1, "disk_images_not_opened": 1, "disk_image_files": 4,
                  "deleted_unreadable": 2, "disk_image_not_readable": 0}
        _, summary, _ = self.merge(
            b'{"type":"report","path":"gone","verdict":"cannot_open","dangling_link":true}\n'
            b'{"type":"report","path":"locked","verdict":"cannot_open","detail":"Permission denied"}\n'
            + json.dumps(dict(type="summary", seconds=0.5, **counts)).encode() + b"\n",
            {"host": "h", "stage": "done", "exit_status": 2}, ["h"])
        entry = summary["hosts"]["h"]
        self.assertEqual(counts, entry["counts"])
        self.assertEqual(counts, summary["totals"])
        self.assertEqual({"cannot_open": 1, "size_false": 1}, entry["problems"])
        self.assertEqual('Cannot Open 1: "locked" (Permission denied)', entry["explanation"])
        self.assertEqual(["h"], summary["swept"])

    def test_status_2_is_told_from_the_report(self):
        line = '{"type":"report","path":"%s","verdict":"%s","detail":"why"}\n'
        cases = [
            # (report lines, summary counts, swept, explanation or reason)
            ([line % ("a.img", "disk_image_not_readable")], {"disk_image_not_readable": 1}, True,
             'Disk Image Not Readable 1: "a.img" (why)'),
            # Lines hidden (-Hide): the counts alone.
            ([], {"read_error": 2, "volume_not_opened": 1}, True,
             "Read Error 2; Volume Not Opened 1"),
            ([line % ("f%d" % i, "cannot_open") for i in range(4)], {"cannot_open": 4}, True,
             'Cannot Open 4: "f0" (why), "f1" (why), "f2" (why) and 1 more'),
            ([line % ("z.zip//m", "encrypted")], {"encrypted": 1}, True,
             'Encrypted 1: "z.zip//m" (why)'),
            # Nothing to tell it by: no guess, the host is not counted as swept.
            ([], {"cannot_open": 0}, False,
             "exit status 2, which nothing in its report explains"),
            # Counts that are no problem of a file explain nothing.
            ([], {"disk_image_files": 3, "read_error": 1, "read_error_unmarked": 1}, False,
             "exit status 2, which nothing in its report explains"),
        ]
        for lines, counts, swept, told in cases:
            with self.subTest(told=told):
                report = "".join(lines) + json.dumps(dict(type="summary", **counts)) + "\n"
                _, summary, text = self.merge(report.encode(), {"host": "h", "stage": "done",
                                                                "exit_status": 2}, ["h"])
                entry = summary["hosts"]["h"]
                self.assertEqual(swept, entry["swept"])
                self.assertEqual(told, entry["explanation"] if swept else entry["reason"])
                if swept:
                    self.assertIn("status 2  h: " + told + "\n", text)

    def test_header_and_run_fields(self):
        # What a zankuchk with a header record writes: kept, and its run fields shown.
        sha = hashlib.sha256(b"x").hexdigest()
        report = (
            '{"type":"header","version":"0.2.0","scan_id":"%s","start_time":"2027-01-05T01:00:00Z",'
            '"command_line":["zankuchk","--format","json","/srv"],"host":"web1.example.org",'
            '"options":{"jobs":4}}\n'
            '{"type":"report","path":"/srv/a.exe","verdict":"infected","sha256":"%s","size":1,'
            '"mtime":"2026-12-31T23:59:59Z"}\n'
            '{"type":"summary","files":1,"infected":1,"scan_id":"%s","end_time":"2027-01-05T01:00:02Z",'
            '"seconds":2.0}\n' % ("ab" * 16, sha, "ab" * 16))
        with tempfile.TemporaryDirectory() as d:
            with open(os.path.join(d, "web1.jsonl"), "w") as f:
                f.write(report)
            subprocess.run([sys.executable, MERGE, "--reports", d], check=True,
                           stdout=subprocess.DEVNULL)
            # Run again in the same folder: its own outputs are no host's report.
            subprocess.run([sys.executable, MERGE, "--reports", d], check=True,
                           stdout=subprocess.DEVNULL)
            with open(os.path.join(d, "fleet.jsonl"), encoding="utf-8") as f:
                objs = [json.loads(line) for line in f]
            with open(os.path.join(d, "fleet-summary.json"), encoding="utf-8") as f:
                summary = json.load(f)
            with open(os.path.join(d, "fleet-report.html"), encoding="utf-8") as f:
                page = f.read()
        # The header's own "host", the name the machine gives itself, kept beside the fleet's.
        self.assertEqual("web1.example.org", objs[0]["scanned_host"])
        self.assertEqual([as_merged(json.loads(line), "web1") for line in report.splitlines()], objs)
        entry = summary["hosts"]["web1"]
        self.assertEqual(["web1"], list(summary["hosts"]))
        self.assertEqual(("ab" * 16, "2027-01-05T01:00:00Z", "2027-01-05T01:00:02Z", "0.2.0",
                          "web1.example.org"),
                         tuple(entry[k] for k in ("scan_id", "start_time", "end_time", "version",
                                                  "scanned_host")))
        self.assertEqual({"files": 1, "infected": 1}, entry["counts"])
        self.assertTrue(entry["swept"])
        self.assertIsNone(entry["exit_status"])
        for shown in (sha, "/srv/a.exe", "2026-12-31T23:59:59Z", "ab" * 16):
            self.assertIn(shown, page)

    def test_host_file_names(self):
        plain = ["web1", "files1.example.org", "ws01.example.org", "a_b-c", "x" * 100]
        mapped = ["../../x", "..", ".", "fleet", ".hidden", "-rf", "a b", "a/b", "h\u00e9",
                  "x" * 101, "_a-0123456789ab", "web1\n", ""]
        for host in plain:
            self.assertEqual(host, zankuchk_merge.file_name(host))
        names = [zankuchk_merge.file_name(h) for h in mapped]
        for host, name in zip(mapped, names):
            self.assertTrue(name.startswith("_"), (host, name))
            self.assertEqual(os.path.basename(name), name)
            self.assertLessEqual(len(name), 80)
        self.assertEqual(len(mapped), len(set(names)))
        self.assertEqual("_.._.._x-" + hashlib.sha256(b"../../x").hexdigest()[:12],
                         zankuchk_merge.file_name("../../x"))


if __name__ == "__main__":
    ZANKUCHK, WRITE_FIXTURE, PACK, DEB = (os.path.abspath(p) for p in sys.argv[1:5])
    if len(sys.argv) > 5 and not sys.argv[5].startswith("-"):
        SCREENSHOT = os.path.abspath(sys.argv.pop(5))
    del sys.argv[1:5]
    # A run in which no test ran, or every one was skipped, is no pass.
    result = unittest.main(verbosity=2, exit=False).result
    sys.exit(0 if result.wasSuccessful() and result.testsRun > len(result.skipped) else 1)
