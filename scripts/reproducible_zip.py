#!/usr/bin/env python3
"""Packs a folder into a zip that depends only on the files' names and bytes:
entries sorted, every time stamp the given one, fixed permissions, no extra
fields.

    reproducible_zip.py <folder> <zip> <seconds since 1970>

The zip holds the folder itself (its name) and everything below it.
"""
import os
import sys
import time
import zipfile


def entries(folder):
    base = os.path.dirname(os.path.abspath(folder))
    for parent, dirs, files in os.walk(folder):
        dirs.sort()
        yield os.path.relpath(parent, base).replace(os.sep, "/") + "/", None
        for name in sorted(files):
            path = os.path.join(parent, name)
            yield os.path.relpath(path, base).replace(os.sep, "/"), path


def main():
    folder, output, epoch = sys.argv[1], sys.argv[2], int(sys.argv[3])
    # A zip's time is a local date and time from 1980 on; UTC is taken.
    stamp = time.gmtime(max(epoch, 315532800))[:6]
    with zipfile.ZipFile(output + ".part", "w") as archive:
        for name, path in sorted(entries(folder)):
            info = zipfile.ZipInfo(name, stamp)
            info.create_system = 3
            if path is None:
                info.external_attr = (0o40755 << 16) | 0x10
                archive.writestr(info, b"")
                continue
            info.external_attr = 0o100644 << 16
            info.compress_type = zipfile.ZIP_DEFLATED
            with open(path, "rb") as data:
                archive.writestr(info, data.read(), compresslevel=9)
    os.replace(output + ".part", output)


if __name__ == "__main__":
    main()
