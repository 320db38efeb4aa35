#!/usr/bin/env python3
"""Zips an app bundle the way a Mac's own archiver does:

    tools/macos-app/zipapp.py BUNDLE.app OUT.zip

Every entry is recorded as made on Unix with its full mode in the upper half of the external
attributes, so Archive Utility and ditto restore the executable's execute bit; a symbolic link is
stored as a link (its target as the entry's data), never as a copy of what it points to, which
would break a framework's layout and its signature. Directories get their own entries, the bundle's
folder is the zip's top level, and the order is sorted, so the same bundle gives the same entries.
"""
import os
import stat
import sys
import time
import zipfile

UNIX = 3


def entry(name, st):
    info = zipfile.ZipInfo(name, time.localtime(max(st.st_mtime, 315532800))[:6])
    info.create_system = UNIX
    info.external_attr = (st.st_mode & 0xFFFF) << 16
    if stat.S_ISDIR(st.st_mode):
        info.external_attr |= 0x10  # MS-DOS directory flag, for unzip tools that only read it
    return info


def zip_bundle(bundle, out):
    bundle = os.path.abspath(bundle.rstrip("/"))
    top = os.path.basename(bundle)
    parent = os.path.dirname(bundle)
    # A ZipInfo carries its own compression: each writestr below names it.
    with zipfile.ZipFile(out, "w") as z:
        for here, dirs, files in os.walk(bundle, followlinks=False):
            dirs.sort()
            rel = os.path.relpath(here, parent)
            z.writestr(entry(rel + "/", os.lstat(here)), b"")
            # os.walk lists links to folders among dirs; they are stored as links too.
            for name in sorted(files + [d for d in dirs if os.path.islink(os.path.join(here, d))]):
                path = os.path.join(here, name)
                st = os.lstat(path)
                info = entry(os.path.join(rel, name), st)
                if stat.S_ISLNK(st.st_mode):
                    z.writestr(info, os.readlink(path).encode(), zipfile.ZIP_STORED)
                elif stat.S_ISREG(st.st_mode):
                    with open(path, "rb") as f:
                        z.writestr(info, f.read(), zipfile.ZIP_DEFLATED, 9)
                else:
                    raise SystemExit(f"zipapp: {path}: neither a file, a folder nor a link")
            dirs[:] = [d for d in dirs if not os.path.islink(os.path.join(here, d))]


def main():
    if len(sys.argv) != 3:
        raise SystemExit(__doc__)
    tmp = sys.argv[2] + ".tmp"
    zip_bundle(sys.argv[1], tmp)
    os.replace(tmp, sys.argv[2])


if __name__ == "__main__":
    main()
