#!/usr/bin/env python3
"""The relative links of the README, docs/*.md and bench/HISTORY.md: each names a file of the
repository and, after '#', a heading of that file as GitHub makes its anchor (lower case, the
punctuation but '-' and '_' dropped, spaces as '-'). Links to other sites are not followed.

    links_test.py SOURCE_DIR
"""
import glob
import os
import re
import sys
import unittest

ROOT = sys.argv[1]
LINK = re.compile(r"\]\(([^)\s]+)\)")
FENCE = re.compile(r"^```.*?^```", re.S | re.M)


def documents():
    found = [os.path.join(ROOT, "README.md"), os.path.join(ROOT, "bench", "HISTORY.md")]
    return found + sorted(glob.glob(os.path.join(ROOT, "docs", "*.md")))


def anchors(path):
    with open(path) as f:
        text = FENCE.sub("", f.read())
    seen, out = {}, set()
    for heading in re.findall(r"^#+ (.*)$", text, re.M):
        slug = re.sub(r"[^\w\- ]", "", heading.strip().lower()).replace(" ", "-")
        n = seen.get(slug, 0)
        seen[slug] = n + 1
        out.add(slug if n == 0 else f"{slug}-{n}")
    return out


def links(path):
    with open(path) as f:
        text = FENCE.sub("", f.read())
    return [m for m in LINK.findall(text) if not re.match(r"[a-z]+:", m)]


class Links(unittest.TestCase):
    def test_slug(self):
        with open(os.path.join(ROOT, "README.md")) as f:
            self.assertIn("## Building and testing", f.read())
        self.assertIn("building-and-testing", anchors(os.path.join(ROOT, "README.md")))

    def test_every_link_resolves(self):
        bad = []
        for doc in documents():
            for link in links(doc):
                target, _, anchor = link.partition("#")
                path = os.path.normpath(os.path.join(os.path.dirname(doc), target)) if target \
                    else doc
                where = f"{os.path.relpath(doc, ROOT)}: {link}"
                if not os.path.exists(path):
                    bad.append(f"{where}: no such file")
                elif anchor and path.endswith(".md") and anchor not in anchors(path):
                    bad.append(f"{where}: no such heading")
        self.assertEqual(bad, [])

    def test_every_document_is_linked_from_the_readme(self):
        readme = os.path.join(ROOT, "README.md")
        named = {os.path.normpath(os.path.join(ROOT, l.partition("#")[0])) for l in links(readme)}
        for doc in documents()[1:]:
            self.assertIn(os.path.normpath(doc), named, os.path.relpath(doc, ROOT))


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])
