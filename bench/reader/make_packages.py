#!/usr/bin/env python3
"""Writes project packages of a given size that all hold the same entries: kestinfo/item.pkinfo
and kestinfo/iteminfo.xml as the item-file writers write them, a project document and a data
folder whose files (mostly incompressible, some text-like) share the size between them.

Usage: make_packages.py OUTPUT-FOLDER [--sizes-mib 10,1024] [--files 64] [--format 7z|zip]
                        [--method lzma|copy]
Writes OUTPUT-FOLDER/Bench<size>MiB.ppkx for each size, compressed by the 7z command (7z:
not solid, like the package writer; LZMA at its fastest level, or no compression).
"""
import argparse
import os
import random
import shutil
import subprocess
import sys

WORDS = ("parcel boundary road river survey layer feature field value geometry point line polygon "
         "north east south west elevation contour station owner zone district map scale legend").split()

PKINFO = """<?xml version="1.0" encoding="UTF-8"?>
<?xml-stylesheet type="text/xsl" href="https://www.kest.example/home/pkinfostylesheet.xsl"?>
<pkinfo Culture="en-US">
<ID>{id}</ID>
<name>{name}</name>
<version>13.7</version>
<size>-1</size>
<created/>
<type>Project Package</type>
<servable>false</servable>
<packagelocation/>
<pkinfolocation/>
</pkinfo>
"""

ITEMINFO = """<?xml version="1.0" encoding="UTF-8"?>
<KEST_ItemInformation Culture="en-US">
<name>{name}</name>
<guid>{id}</guid>
<version>1.0</version>
<snippet>Benchmark package</snippet>
<description>Generated data of {size} MiB</description>
<summary>Benchmark package</summary>
<title>{name}</title>
<tags>bench</tags>
<thumbnail>thumbnail/thumbnail.png</thumbnail>
<accessinformation/>
<licenseinfo/>
</KEST_ItemInformation>
"""


def text_pool(rng, size):
    out = []
    total = 0
    while total < size:
        line = "%d,%s,%s,%.3f,%.3f\n" % (rng.randrange(1000000), rng.choice(WORDS),
                                         " ".join(rng.choice(WORDS) for _ in range(rng.randrange(2, 9))),
                                         rng.uniform(-180, 180), rng.uniform(-90, 90))
        out.append(line)
        total += len(line)
    return "".join(out).encode()[:size]


def stage_package(stage, name, item_id, size_mib, files, seed):
    rng = random.Random(seed)
    pool = text_pool(rng, 4 << 20)
    os.makedirs(os.path.join(stage, "kestinfo"), exist_ok=True)
    os.makedirs(os.path.join(stage, "p30", "data"), exist_ok=True)
    with open(os.path.join(stage, "kestinfo", "item.pkinfo"), "w") as f:
        f.write(PKINFO.format(id=item_id, name=name))
    with open(os.path.join(stage, "kestinfo", "iteminfo.xml"), "w") as f:
        f.write(ITEMINFO.format(id=item_id, name=name, size=size_mib))
    with open(os.path.join(stage, "p30", name + ".tprx"), "w") as f:
        f.write('{"type": "KestProject", "maps": []}\n')
    # Every fourth file is text, holding a twelfth of the bytes; the rest does not compress, so that
    # the package comes out at about the size asked for.
    total = size_mib << 20
    texts = [i for i in range(files) if i % 4 == 3]
    text_each = total // 12 // max(1, len(texts))
    binary_each = (total - text_each * len(texts)) // (files - len(texts))
    for i in range(files):
        text = i % 4 == 3
        path = os.path.join(stage, "p30", "data", "part%03d.%s" % (i, "csv" if text else "bin"))
        with open(path, "wb") as f:
            left = text_each if text else binary_each
            while left > 0:
                piece = min(left, 8 << 20)
                if not text:
                    f.write(os.urandom(piece))
                else:
                    start = rng.randrange(len(pool) - piece) if piece < len(pool) else 0
                    chunk = pool[start:start + piece]
                    while len(chunk) < piece:
                        chunk += pool[:piece - len(chunk)]
                    f.write(chunk)
                left -= piece


def make_package(output, size_mib, files, fmt, method):
    name = "Bench%dMiB" % size_mib
    package = os.path.join(output, name + ".ppkx")
    stage = os.path.join(output, name + ".stage")
    shutil.rmtree(stage, ignore_errors=True)
    if os.path.exists(package):
        os.remove(package)
    stage_package(stage, name, "5A1E0000-0000-4000-8000-%012d" % size_mib, size_mib, files, seed=size_mib)
    if fmt == "7z":
        compression = ["-m0=LZMA", "-mx=1"] if method == "lzma" else ["-m0=Copy"]
        options = ["-t7z", "-ms=off"] + compression
    else:
        options = ["-tzip", "-mx=1" if method == "lzma" else "-mx=0"]
    subprocess.run(["7z", "a", "-bd", "-bso0", "-bsp0"] + options + [package, "."], cwd=stage, check=True)
    shutil.rmtree(stage)
    return package


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("output")
    parser.add_argument("--sizes-mib", default="10,1024")
    parser.add_argument("--files", type=int, default=64)
    parser.add_argument("--format", choices=("7z", "zip"), default="7z")
    parser.add_argument("--method", choices=("lzma", "copy"), default="lzma")
    args = parser.parse_args()
    os.makedirs(args.output, exist_ok=True)
    for size in (int(s) for s in args.sizes_mib.split(",")):
        package = make_package(args.output, size, args.files, args.format, args.method)
        print("%s: %.1f MiB" % (package, os.path.getsize(package) / 2 ** 20))
    return 0


if __name__ == "__main__":
    sys.exit(main())
