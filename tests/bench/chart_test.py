#!/usr/bin/env python3
"""bench/compare/chart.py on a small results file: the text of the SVGs it writes, read back
with an XML parser, and the PNGs that rsvg-convert renders from them, looked at by their
pixels: the panels are there, one bar per program with the label of what ran, the floors and
the cold bars drawn apart, and the same results draw the same bytes.

    chart_test.py CHART_PY RSVG_CONVERT
"""
import json
import os
import subprocess
import sys
import tempfile
import unittest
import xml.etree.ElementTree as ET

import numpy
from matplotlib import image

CHART, RSVG = sys.argv[1], sys.argv[2]
FIXTURE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "results.json")
SVG = "{http://www.w3.org/2000/svg}"


def draw(directory, results=FIXTURE, ext="svg"):
    comparison = os.path.join(directory, f"comparison.{ext}")
    scaling = os.path.join(directory, f"scaling.{ext}")
    subprocess.run([sys.executable, CHART, results, comparison, scaling], check=True)
    return comparison, scaling


def texts(svg):
    return ["".join(t.itertext()).strip() for t in ET.parse(svg).iter(SVG + "text")]


def render(svg, png):
    subprocess.run([RSVG, "--background-color=white", "-o", png, svg], check=True)
    return image.imread(png)[:, :, :3]


def near(pixels, colour, tolerance=0.04):
    return int(numpy.all(numpy.abs(pixels - numpy.array(colour) / 255) < tolerance,
                         axis=2).sum())


def long_runs(line, least):
    """The runs of true values at least LEAST long."""
    runs, length = 0, 0
    for value in list(line) + [False]:
        if value:
            length += 1
        else:
            runs += length >= least
            length = 0
    return runs


def frames(pixels, axis):
    """The panels' frames along the line (a column for axis 0, a row for axis 1) that crosses
    most dark pixels: the panels' shared spine."""
    dark = pixels.max(axis=2) < 0.5
    best = int(dark.sum(axis=axis).argmax())
    line = dark[:, best] if axis == 0 else dark[best, :]
    return long_runs(line, 40)


DRAWN = {}


def setUpModule():
    DRAWN["dir"] = tempfile.TemporaryDirectory()
    DRAWN["svgs"] = draw(DRAWN["dir"].name)


def tearDownModule():
    DRAWN["dir"].cleanup()


class Comparison(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.svg, cls.scaling_svg = DRAWN["svgs"]
        cls.text = texts(cls.svg)
        cls.png = render(cls.svg, os.path.join(DRAWN["dir"].name, "comparison.png"))

    def test_a_panel_per_tree_in_order(self):
        titles = [t for t in self.text if t.startswith("Tree (")]
        self.assertEqual(titles, ["Tree (a), small files", "Tree (b), large files",
                                  "Tree (c), archives", "Tree (d), disk images"])
        # Four frames, one above the other, on the rendered picture.
        self.assertEqual(frames(self.png, 0), 4)

    def test_each_program_once_labelled_with_what_ran(self):
        # Tree (a)'s second table adds --archives; its --jobs 1 is tree (a)'s, shown once.
        expected = [
            "floor 1: open, read 64 B, close",
            "floor 4: open, read 64 B, close; 4 threads",
            "zankuchk --jobs 1",
            "zankuchk, 4 jobs (default)",
            "zankuchk --jobs 1 --archives",
            "yara -r",
            "clamscan -r",
            "floor 3: read every file whole",
            "zankuchk -IgnoreSig, 4 jobs (default)",
            "yara -r -p 1",
            "archive floor: decompress every member",
            "zankuchk --archives, 4 jobs (default)",
            "image floor",  # no label given: its name
            "zankuchk --images, 4 jobs (default)",
        ]
        self.assertEqual([t for t in self.text if t in expected], expected)
        # The bare name only in the legend.
        self.assertEqual(self.text.count("zankuchk"), 1)

    def test_bars_carry_time_and_ratio(self):
        for label in ["500 ms", "525 ms, 1.05× floor 1", "178 ms, 1.37× floor 4",
                      "1.21 s, 1.10× floor 4 (cold)", "29.4 s, 165× zankuchk",
                      "6.34 s, 5.24× zankuchk (cold)", "38 ms, 0.10× floor 3",
                      "744 ms, 0.54× archive floor", "600 ms, 0.75× image floor"]:
            self.assertIn(label, self.text)

    def test_log_axis(self):
        for tick in ["0.1", "1", "10"]:
            self.assertIn(tick, self.text)
        self.assertIn("wall seconds, median (log scale)", self.text)

    def test_floors_and_cold_bars_stand_apart(self):
        colours = {"zankuchk": (31, 119, 180), "yara": (255, 127, 14),
                   "clamscan": (214, 39, 40), "floor": (140, 140, 140),
                   "floor label": (85, 85, 85)}
        for name, colour in colours.items():
            self.assertGreater(near(self.png, colour), 100, name)
        # Cold bars: the colour half mixed with white, hatched with the full colour.
        self.assertGreater(near(self.png, (143, 187, 217)), 100)
        self.assertGreater(near(self.png, (197, 197, 197)), 100)
        for legend in ["floor: the least work for the same answers", "cached", "cold cache"]:
            self.assertIn(legend, self.text)

    def test_same_results_same_bytes(self):
        with tempfile.TemporaryDirectory() as other:
            again = draw(other)
            for first, second in zip((self.svg, self.scaling_svg), again):
                with open(first, "rb") as a, open(second, "rb") as b:
                    self.assertEqual(a.read(), b.read())
            pngs = []
            for name in ("1", "2"):
                os.mkdir(os.path.join(other, name))
                pngs.append(draw(os.path.join(other, name), ext="png"))
            for first, second in zip(*pngs):
                with open(first, "rb") as a, open(second, "rb") as b:
                    self.assertEqual(a.read(), b.read())
        with open(self.svg) as f:
            self.assertNotIn("<dc:date>", f.read())


class Scaling(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.svg = DRAWN["svgs"][1]
        cls.text = texts(cls.svg)
        cls.png = render(cls.svg, os.path.join(DRAWN["dir"].name, "scaling.png"))

    def test_title_names_the_cores(self):
        self.assertIn("Tree (a), small files: wall time against jobs on a 4-core machine",
                      self.text)

    def test_cached_and_cold_side_by_side(self):
        self.assertEqual([t for t in self.text if t in ("cached", "cold cache")],
                         ["cached", "cold cache"])
        self.assertEqual(frames(self.png, 1), 2)

    def test_jobs_and_times(self):
        for tick in ["1", "2", "4", "default (4)", "jobs (threads checking files)"]:
            self.assertIn(tick, self.text)
        for time in ["525 ms", "190 ms", "130 ms", "6.14 s", "1.9 s", "1.6 s"]:
            self.assertIn(time, self.text)
        for series in ["zankuchk --jobs N", "floor: open, read 64 B, close; on N threads",
                       "--jobs 1 divided by N"]:
            self.assertEqual(self.text.count(series), 2, series)

    def test_without_scaling_tables_only_the_comparison(self):
        with tempfile.TemporaryDirectory() as d:
            with open(FIXTURE) as f:
                results = json.load(f)
            del results["scaling"]
            path = os.path.join(d, "results.json")
            with open(path, "w") as f:
                json.dump(results, f)
            run = subprocess.run([sys.executable, CHART, path, os.path.join(d, "c.svg")])
            self.assertEqual(run.returncode, 0)
            run = subprocess.run([sys.executable, CHART, path, os.path.join(d, "c.svg"),
                                  os.path.join(d, "s.svg")], capture_output=True, text=True)
            self.assertNotEqual(run.returncode, 0)
            self.assertIn("no scaling tables", run.stderr)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])
