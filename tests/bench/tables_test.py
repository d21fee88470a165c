#!/usr/bin/env python3
"""bench/compare/tables.py: the tables it writes, read back by a Markdown table reader of the
test's own, hold every row of the results with its figures and command; a document holds them
between its markers only as the results say (--check), and --update makes it so.

    tables_test.py TABLES_PY RESULTS.json DOC.md

RESULTS.json and DOC.md are the repository's: its performance document must show the figures
of the results file beside it.
"""
import json
import os
import subprocess
import sys
import tempfile
import unittest

TABLES, RESULTS, DOC = sys.argv[1], sys.argv[2], sys.argv[3]
FIXTURE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "results.json")


def run(*args):
    return subprocess.run([sys.executable, TABLES, *args], capture_output=True, text=True)


def read_tables(text):
    """Each table as its bold title line and its rows, a dict of header to cell each."""
    tables, title, header = [], None, None
    for line in text.splitlines():
        if line.startswith("**"):
            title, header = line, None
        elif line.startswith("|") and header is None:
            header = [c.strip() for c in line.strip("|").split(" | ")]
            tables.append((title, []))
        elif line.startswith("|---"):
            continue
        elif line.startswith("|"):
            cells = [c.strip() for c in line[1:-1].split(" | ")]
            tables[-1][1].append(dict(zip(header, cells)))
    return tables


class Tables(unittest.TestCase):
    def check_against(self, path):
        with open(path) as f:
            results = json.load(f)
        out = run(path)
        self.assertEqual(out.returncode, 0, out.stderr)
        tables = read_tables(out.stdout)
        expected = results["tables"] + results.get("scaling", [])
        self.assertEqual([t[0].split("**")[1] for t in tables], [t["title"] for t in expected])
        for (title, rows), table in zip(tables, expected):
            self.assertEqual(len(rows), len(table["rows"]), title)
            for got, row in zip(rows, table["rows"]):
                self.assertTrue(got["Program"].startswith(row["name"].split(",")[0]), got)
                self.assertEqual(int(got["Runs"]), row["runs"])
                self.assertAlmostEqual(float(got["Wall s"]), row["wall"], delta=0.00051)
                self.assertAlmostEqual(float(got["CPU s"]), row["cpu"], delta=0.00051)
                self.assertAlmostEqual(float(got["Peak MiB"]), row["peak_mib"], delta=0.051)
                for r in row["ratios"]:
                    self.assertIn(r["ref"], got["Ratio"])
                    if "goal" in r:
                        self.assertIn("met" if r["met"] else "missed", got["Ratio"])
                self.assertNotIn("/tmp/", got["Command"])
                self.assertIn(row["command"].split()[0], got["Command"])
        return out.stdout

    def test_every_row_of_the_fixture(self):
        text = self.check_against(FIXTURE)
        self.assertIn("| zankuchk, 4 jobs (default) | 3 | 0.178 |", text)
        self.assertIn("(`bench/compare.sh -t c`)", text)

    def test_every_row_of_the_repository_results(self):
        self.check_against(RESULTS)

    def test_the_document_holds_the_results(self):
        out = run(RESULTS, "--check", DOC)
        self.assertEqual(out.returncode, 0, out.stderr)

    def test_check_finds_a_changed_figure_and_update_mends_it(self):
        with open(DOC) as f:
            doc = f.read()
        generated = run(RESULTS).stdout
        first_row = next(line for line in generated.splitlines() if line.startswith("| floor"))
        cells = first_row.split(" | ")
        cells[2] = "9.999"
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "doc.md")
            with open(path, "w") as f:
                f.write(doc.replace(first_row, " | ".join(cells), 1))
            out = run(RESULTS, "--check", path)
            self.assertNotEqual(out.returncode, 0)
            self.assertIn("does not hold the tables", out.stderr)
            self.assertEqual(run(RESULTS, "--update", path).returncode, 0)
            with open(path) as f:
                self.assertEqual(f.read(), doc)

    def test_a_document_without_markers_is_refused(self):
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "doc.md")
            with open(path, "w") as f:
                f.write("# no tables here\n")
            out = run(RESULTS, "--update", path)
            self.assertNotEqual(out.returncode, 0)
            self.assertIn("lacks the lines", out.stderr)
            with open(path) as f:
                self.assertEqual(f.read(), "# no tables here\n")


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])
