#!/usr/bin/env python3
"""Archive seeds for the archive fuzz target, packed from the given files.

package.zip and package.7z hold the files below kestinfo/ as a package does; hostile.zip adds
names that climb out, are absolute or carry a drive; link.zip holds a symbolic link out of the
target folder and a file written through it.
Usage: make_archive_seeds.py <out-folder> <file>...
"""
import os
import shutil
import subprocess
import sys
import tempfile
import zipfile


def main():
    out, files = sys.argv[1], sys.argv[2:]
    os.makedirs(out, exist_ok=True)
    entries = [("kestinfo/" + os.path.basename(f), open(f, "rb").read()) for f in files]

    with zipfile.ZipFile(os.path.join(out, "package.zip"), "w", zipfile.ZIP_DEFLATED) as z:
        for name, data in entries:
            z.writestr(name, data)

    with zipfile.ZipFile(os.path.join(out, "hostile.zip"), "w", zipfile.ZIP_STORED) as z:
        z.writestr(entries[0][0], entries[0][1])
        for name in ("../outside/escaped.txt", "/abs.txt", "C:/drive.txt", "a\\..\\..\\up.txt", "kestinfo/./ok.txt"):
            z.writestr(name, b"x")

    with zipfile.ZipFile(os.path.join(out, "link.zip"), "w", zipfile.ZIP_STORED) as z:
        link = zipfile.ZipInfo("link")
        link.create_system = 3  # Unix, so the mode below counts
        link.external_attr = (0o120777 << 16)
        z.writestr(link, "../outside")
        z.writestr("link/through.txt", b"x")

    # 7z packs from a folder; the archive's names are relative to it.
    target = os.path.join(out, "package.7z")
    if os.path.exists(target):
        os.remove(target)
    with tempfile.TemporaryDirectory() as stage:
        for name, data in entries:
            path = os.path.join(stage, name)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as f:
                f.write(data)
        subprocess.run([shutil.which("7z") or "7z", "a", "-t7z", "-bd", "-y", target, "kestinfo"],
                       cwd=stage, check=True, stdout=subprocess.DEVNULL)


if __name__ == "__main__":
    main()
