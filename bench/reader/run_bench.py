#!/usr/bin/env python3
"""Package reader benchmark: kestpack's reader commands against the 7z command, each side a whole
process, warmed up, in one run.

For packages of each size (default 10 MiB and 1 GiB, the same entries in each; see
make_packages.py) it measures
  - kestpack info PACKAGE            against  7z l PACKAGE (target: at most 1.10)
  - kestpack unpack PACKAGE FOLDER   against  7z x -y -oFOLDER PACKAGE (target: at most 1.05)
(both unpacks write a fresh folder every run) and prints the best wall time of every side, the
ratios and how the item-file read scales from the smallest to the largest package (target: about
the same time).

Usage: run_bench.py [--build BUILD] [--work DIR] [--sizes-mib 10,1024] [--files 64] [--reps 3]
                    [--reps-info 40] [--format 7z|zip] [--method lzma|copy] [--info-only]
                    [--tmpdir DIR] [--keep]
BUILD is the build folder holding bin/kestpack (default: <repository>/build). The packages are
made once in WORK and kept there when WORK is given.
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.dirname(HERE))
import benchlib  # noqa: E402
import make_packages  # noqa: E402


def run(command, env):
    """One process; its wall time in seconds."""
    errors = tempfile.TemporaryFile()
    actions = [(os.POSIX_SPAWN_OPEN, 1, os.devnull, os.O_WRONLY, 0),
               (os.POSIX_SPAWN_DUP2, errors.fileno(), 2)]
    program = shutil.which(command[0], path=env.get("PATH")) if os.sep not in command[0] else command[0]
    start = time.perf_counter()
    pid = os.posix_spawn(program, command, env, file_actions=actions)
    _, status = os.waitpid(pid, 0)
    elapsed = time.perf_counter() - start
    if os.waitstatus_to_exitcode(status) != 0:
        errors.seek(0)
        raise SystemExit("failed: %s\n%s" % (" ".join(command), errors.read().decode(errors="replace")))
    errors.close()
    return elapsed


def measure(commands, env, reps, prepare=lambda: None):
    """A warm-up run of every command, then the commands take turns reps times; the best time of
    each, in seconds."""
    for command in commands.values():
        prepare()
        run(command, env)
    times = {name: [] for name in commands}
    for _ in range(reps):
        for name, command in commands.items():
            prepare()
            times[name].append(run(command, env))
    return {name: min(t) for name, t in times.items()}


def report(label, ours, theirs, target):
    ratio = ours / theirs
    print("%-20s ours %10.2f ms | 7z %10.2f ms | x%.3f (target %.2f) %s" % (
        label, ours * 1000, theirs * 1000, ratio, target, "ok" if ratio <= target else "OVER TARGET"))
    sys.stdout.flush()
    return ratio <= target


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    benchlib.add_common_arguments(parser)
    parser.add_argument("--sizes-mib", default="10,1024")
    parser.add_argument("--files", type=int, default=64)
    parser.add_argument("--reps", type=int, default=3, help="measured turns of the unpacks")
    parser.add_argument("--reps-info", type=int, default=40, help="measured turns of the item-file reads")
    parser.add_argument("--format", choices=("7z", "zip"), default="7z")
    parser.add_argument("--method", choices=("lzma", "copy"), default="lzma")
    parser.add_argument("--info-only", action="store_true", help="measure the item-file reads alone")
    parser.add_argument("--tmpdir", default=None,
                        help="the temporary folder kestpack reads item files in (default: one in WORK); a file "
                             "system mounted with 'discard' makes every removal of a folder cost milliseconds")
    args = parser.parse_args()

    kestpack = os.path.join(os.path.abspath(args.build), "bin", "kestpack")
    benchlib.require_programs((kestpack,), "the target kestpack")

    sizes = [int(s) for s in args.sizes_mib.split(",")]
    with benchlib.scratch_folder(args, "kest-reader-bench-") as work:
        packages = {}
        for size in sizes:
            path = os.path.join(work, "packages", "Bench%dMiB.ppkx" % size)
            if not os.path.exists(path):
                os.makedirs(os.path.dirname(path), exist_ok=True)
                path = make_packages.make_package(os.path.dirname(path), size, args.files, args.format, args.method)
            packages[size] = path
            print("package %s: %.1f MiB, %d data files" % (os.path.basename(path), os.path.getsize(path) / 2 ** 20,
                                                           args.files))
            benchlib.warm_page_cache(path)

        env = benchlib.kestpack_env(work)
        if args.tmpdir:
            os.makedirs(args.tmpdir, exist_ok=True)
            env["TMPDIR"] = os.path.abspath(args.tmpdir)
        run([kestpack, "register"], env)

        ok = True
        # The item-file reads are short: many turns, and the sizes interleaved, so that the load
        # of the machine weighs on every figure alike.
        commands = {}
        for size in sizes:
            commands[("ours", size)] = [kestpack, "info", packages[size]]
            commands[("7z", size)] = ["7z", "l", packages[size]]
        best = measure(commands, env, args.reps_info)
        reads = {size: best[("ours", size)] for size in sizes}
        for size in sizes:
            ok &= report("info, %d MiB" % size, best[("ours", size)], best[("7z", size)], 1.10)

        ours = os.path.join(work, "unpacked-ours")
        theirs = os.path.join(work, "unpacked-7z")

        def fresh():
            shutil.rmtree(ours, ignore_errors=True)
            shutil.rmtree(theirs, ignore_errors=True)

        for size in sizes if not args.info_only else ():
            best = measure({"ours": [kestpack, "unpack", packages[size], ours],
                            "7z": ["7z", "x", "-y", "-bd", "-bso0", "-bsp0", "-o" + theirs, packages[size]]},
                           env, args.reps, fresh)
            ok &= report("unpack, %d MiB" % size, best["ours"], best["7z"], 1.05)
            fresh()
        small, large = min(sizes), max(sizes)
        if small != large:
            scale = reads[large] / reads[small]
            print("item-file read, %d MiB against %d MiB: x%.3f %s" % (large, small, scale,
                                                                       "ok" if scale <= 1.2 else "GROWS WITH SIZE"))
            ok &= scale <= 1.2
        print("all within target" if ok else "some figures over target")
        return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
