#!/usr/bin/env python3
"""Packs a tree written by make_compare_tree into tree (c) of bench/compare.sh: each directory
of images becomes one archive, the formats taken in turn (zip, tar.gz, tar, and a zip inside
a tar), so that marked and unmarked images sit in archives as they would on a share drive.

    make_archive_tree.py SOURCE DEST
"""
import io
import os
import sys
import tarfile
import zipfile

FORMATS = ["zip", "tar.gz", "tar", "nested"]


def members(directory):
    for name in sorted(os.listdir(directory)):
        path = os.path.join(directory, name)
        if os.path.isfile(path):
            with open(path, "rb") as f:
                yield name, f.read()


def zip_bytes(items):
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
        for name, data in items:
            z.writestr(zipfile.ZipInfo(name, date_time=(2000, 1, 1, 0, 0, 0)), data,
                       zipfile.ZIP_DEFLATED)
    return out.getvalue()


def write_tar(path, mode, items):
    with tarfile.open(path, mode, format=tarfile.GNU_FORMAT) as t:
        for name, data in items:
            info = tarfile.TarInfo(name)
            info.size = len(data)
            info.mtime = 946684800
            t.addfile(info, io.BytesIO(data))


def main(source, dest):
    os.makedirs(dest, exist_ok=True)
    dirs = sorted(d for d, _, files in os.walk(source) if files)
    count = sizes = 0
    for i, d in enumerate(dirs):
        items = list(members(d))
        fmt = FORMATS[i % len(FORMATS)]
        out = os.path.join(dest, "a%05d.%s" % (i, "tar" if fmt == "nested" else fmt))
        if fmt == "zip":
            with open(out, "wb") as f:
                f.write(zip_bytes(items))
        elif fmt == "nested":
            write_tar(out, "w", [("inner.zip", zip_bytes(items))])
        else:
            write_tar(out, "w:gz" if fmt == "tar.gz" else "w", items)
        count += 1
        sizes += os.path.getsize(out)
    print("%d archives of %d images, %.1f MiB" % (count, sum(len(os.listdir(d)) for d in dirs),
                                                   sizes / 2**20))


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
