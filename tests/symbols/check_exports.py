#!/usr/bin/env python3
"""Fails when a library or program of ours exports a dynamic symbol that the 7-Zip library exports.

7z.so resolves its own Windows look-alike functions (SysAllocString, VariantClear, GetLastError...)
and its C++ classes through the global scope, so any such name exported by something loaded before
it would be called in place of its own code.

Usage: check_exports.py <7z.so> <build-folder>
"""
import os
import subprocess
import sys


def exported(path):
    out = subprocess.run(["nm", "-D", "--defined-only", path], capture_output=True, text=True)
    if out.returncode != 0:
        raise SystemExit(f"nm failed on {path}: {out.stderr.strip()}")
    names = set()
    for line in out.stdout.splitlines():
        parts = line.split()
        if len(parts) >= 3:
            names.add(parts[2].split("@")[0])
    return names


def is_elf(path):
    try:
        with open(path, "rb") as f:
            return f.read(4) == b"\x7fELF"
    except OSError:
        return False


def main():
    if len(sys.argv) != 3:
        raise SystemExit(__doc__)
    seven_zip, build = sys.argv[1], sys.argv[2]
    theirs = exported(seven_zip)
    # A library that hides everything would make this check pass for the wrong reason.
    for expected in ("CreateObject", "SysAllocString", "VariantClear", "GetLastError"):
        if expected not in theirs:
            raise SystemExit(f"{seven_zip} does not export {expected}: not the library this check expects")
    ours = []
    for folder in ("lib", "bin"):
        top = os.path.join(build, folder)
        for root, _dirs, files in os.walk(top):
            for name in sorted(files):
                path = os.path.join(root, name)
                if os.path.isfile(path) and not os.path.islink(path) and is_elf(path):
                    ours.append(path)
    if not any(os.path.basename(p).startswith("libkestplatform") for p in ours):
        raise SystemExit("libkestplatform.so not found in the build folder")
    clashes = []
    for path in ours:
        common = exported(path) & theirs
        for name in sorted(common):
            clashes.append(f"{os.path.relpath(path, build)}: {name}")
    if clashes:
        print("Symbols exported by both 7z.so and our binaries:")
        print("\n".join(clashes))
        return 1
    print(f"checked {len(ours)} binaries against {len(theirs)} symbols of {seven_zip}: no clash")
    return 0


if __name__ == "__main__":
    sys.exit(main())
