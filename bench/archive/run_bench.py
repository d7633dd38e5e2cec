#!/usr/bin/env python3
"""Archive benchmark: the package writer and reader against the 7z command, each side a process.

Generates a folder of mixed content (incompressible bytes and text-like data, a few thousand
files), then measures in one run, with everything warmed up first:
  - the writer (7z package)  against  7z a -t7z -m0=LZMA -md=22 -ms=off
  - the writer (zip package) against  7z a -tzip -mx=0
  - ExtractAll of the 7z package against 7z x  (and of the zip package, for reference)
It prints the wall time and peak memory (getrusage of each process) of every run and the ratios.
Targets: every time ratio at most 1.05, peak memory at most 1.2 times the command's.

Usage: run_bench.py [--build BUILD] [--work DIR] [--size-mib 512] [--files 3000] [--reps 3]
                    [--reps-7z 1] [--keep]
BUILD is the build folder holding bin/archive_bench_driver (default: <repository>/build).
"""
import argparse
import os
import random
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))
import benchlib  # noqa: E402

WORDS = ("parcel boundary road river survey layer feature field value geometry point line polygon "
         "north east south west elevation contour station owner zone district map scale legend "
         "index tile cache package locator address street city county state code date time").split()


def text_pool(rng, size):
    """Text-like bytes: CSV-ish lines of words and numbers."""
    out = []
    total = 0
    while total < size:
        line = "%d,%s,%s,%.3f,%.3f,%s\n" % (
            rng.randrange(1000000), rng.choice(WORDS), " ".join(rng.choice(WORDS) for _ in range(rng.randrange(2, 9))),
            rng.uniform(-180, 180), rng.uniform(-90, 90), rng.choice(WORDS).upper())
        out.append(line)
        total += len(line)
    return "".join(out).encode()[:size]


def generate(root, size_mib, count, seed=20240601):
    """Writes about size_mib MiB in count files below root: half random bytes, half text."""
    rng = random.Random(seed)
    total = size_mib << 20
    pool = text_pool(rng, 8 << 20)
    # A few large files, the rest up to 1 MiB.
    sizes = benchlib.file_sizes(rng, total, count, [min(16 << 20, total // 32)] * 8, 20)
    folders = ["."] + ["d%02d/s%d" % (i, j) for i in range(20) for j in range(3)]
    written = 0
    for i, size in enumerate(sizes):
        folder = os.path.join(root, folders[i % len(folders)])
        os.makedirs(folder, exist_ok=True)
        incompressible = i % 2 == 0
        name = "f%05d.%s" % (i, "bin" if incompressible else "txt")
        with open(os.path.join(folder, name), "wb") as f:
            benchlib.write_data(f, rng, size, incompressible, pool)
        written += size
    return written, len(sizes)


def measure(runner, command, cwd=None):
    """Runs command as one process through the runner; returns (seconds, peak KiB, cpu seconds)."""
    proc = subprocess.run([runner] + command, cwd=cwd, capture_output=True, text=True)
    if proc.returncode != 0:
        raise SystemExit("failed (%d): %s\n%s" % (proc.returncode, " ".join(command), proc.stderr))
    seconds, peak, cpu = proc.stdout.split()
    return float(seconds), int(peak), float(cpu)


def compare(runner, label, ours, theirs, reps, prepare, warmups=None):
    """One warm-up run per side (or the given lighter ones), then the sides alternate reps times;
    each side's best time and highest peak are compared."""
    results = {"ours": [], "7z": []}
    for command, cwd, output in warmups or (ours, theirs):
        prepare(output)
        measure(runner, command, cwd)
    for _ in range(reps):
        for side, (command, cwd, output) in (("ours", ours), ("7z", theirs)):
            prepare(output)
            results[side].append(measure(runner, command, cwd))
    best = {side: min(r[0] for r in runs) for side, runs in results.items()}
    peak = {side: max(r[1] for r in runs) for side, runs in results.items()}
    t_ratio = best["ours"] / best["7z"]
    m_ratio = peak["ours"] / peak["7z"]
    within = t_ratio <= 1.05 and m_ratio <= 1.2
    print("%-30s ours %8.2f s %7.1f MiB | 7z %8.2f s %7.1f MiB | time x%.3f memory x%.3f %s" % (
        label, best["ours"], peak["ours"] / 1024, best["7z"], peak["7z"] / 1024, t_ratio, m_ratio,
        "ok" if within else "OVER TARGET"))
    for side in ("ours", "7z"):
        print("    %-4s runs: %s" % (side, ", ".join("%.2f s (cpu %.2f s) / %.1f MiB" % (t, c, m / 1024)
                                                   for t, m, c in results[side])))
    sys.stdout.flush()
    return within


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    benchlib.add_common_arguments(parser)
    parser.add_argument("--size-mib", type=int, default=512)
    parser.add_argument("--files", type=int, default=3000)
    parser.add_argument("--reps", type=int, default=3, help="measured runs per side (zip and extraction)")
    parser.add_argument("--reps-7z", type=int, default=1, help="measured runs per side (7z compression)")
    args = parser.parse_args()

    build = os.path.abspath(args.build)
    driver = os.path.join(build, "bin", "archive_bench_driver")
    runner = os.path.join(build, "bin", "archive_bench_run")
    benchlib.require_programs((driver, runner), "the targets archive_bench_driver and archive_bench_run")

    with benchlib.scratch_folder(args, "kest-archive-bench-") as work:
        stage = os.path.join(work, "stage")
        if not os.path.isdir(stage):
            size, count = generate(stage, args.size_mib, args.files)
            print("generated %d files, %.1f MiB in %s" % (count, size / 2 ** 20, stage))
        benchlib.warm_page_cache(stage)

        out = lambda name: os.path.join(work, name)
        quiet = ["-bd", "-bso0", "-bsp0"]
        # The LZMA runs take minutes each: they warm up on a small folder of the same kind.
        small = os.path.join(work, "warm")
        if not os.path.isdir(small):
            generate(small, 16, 40, seed=7)
        pack7z = lambda folder, archive: [driver, "pack7z", folder, archive]
        cli7z = ["7z", "a", "-t7z", "-m0=LZMA", "-md=22", "-ms=off"] + quiet
        ok = True
        ok &= compare(runner, "write 7z (LZMA:22, not solid)",
                      (pack7z(stage, out("ours.7z")), None, out("ours.7z")),
                      (cli7z + [out("theirs.7z"), "."], stage, out("theirs.7z")),
                      args.reps_7z, benchlib.remove,
                      warmups=[(pack7z(small, out("warm.7z")), None, out("warm.7z")),
                               (cli7z + [out("warm.7z"), "."], small, out("warm.7z"))])
        ok &= compare(runner, "write zip (stored)",
                      ([driver, "packzip", stage, out("ours.zip")], None, out("ours.zip")),
                      (["7z", "a", "-tzip", "-mx=0"] + quiet + [out("theirs.zip"), "."], stage, out("theirs.zip")),
                      args.reps, benchlib.remove)
        for kind in ("7z", "zip"):
            archive = out("ours." + kind)
            ok &= compare(runner, "ExtractAll of the %s package" % kind,
                          ([driver, "extract", archive, out("x-ours")], None, out("x-ours")),
                          (["7z", "x", "-y"] + quiet + ["-o" + out("x-theirs"), archive], None, out("x-theirs")),
                          args.reps, benchlib.remove)
        print("all within target" if ok else "some figures over target")
        return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
