#!/usr/bin/env python3
"""Project package benchmark: `kestpack project` on a generated project with SIZE MiB of data,
against the floor of doing the same work with standard tools: copying the data into a staging
folder and compressing it with `7z a -t7z -m0=LZMA -md=22 -ms=off`.

Both sides run as whole processes, each measured by a fresh child of this script (wall time, and
peak memory and CPU time from getrusage(RUSAGE_CHILDREN), which covers every process the side
starts). Both sides are warmed up first on a small project of the same kind; the page cache holds
the data. Targets: time ratio at most 1.10, peak memory at most 1.2 times the floor's.

Usage: run_bench.py [--build BUILD] [--work DIR] [--size-mib 512] [--files 1000] [--reps 1] [--keep]
BUILD is the build folder holding bin/kestpack and lib/libkestGeoprocessing.so (default:
<repository>/build).
"""
import argparse
import json
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.dirname(HERE))
import benchlib  # noqa: E402
import gen_project  # noqa: E402

# Run in a fresh interpreter per measurement, so that RUSAGE_CHILDREN holds that one run alone.
MEASURE = r"""
import json, resource, subprocess, sys, time
start = time.monotonic()
code = subprocess.run(sys.argv[1:], stdout=subprocess.DEVNULL).returncode
seconds = time.monotonic() - start
usage = resource.getrusage(resource.RUSAGE_CHILDREN)
print(json.dumps({"code": code, "seconds": seconds, "peak_kib": usage.ru_maxrss,
                  "cpu": usage.ru_utime + usage.ru_stime}))
"""

SEVEN_ZIP = ["7z", "a", "-t7z", "-m0=LZMA", "-md=22", "-ms=off", "-bd", "-bso0", "-bsp0"]


def measure(command, env):
    proc = subprocess.run([sys.executable, "-c", MEASURE] + command, env=env, capture_output=True, text=True)
    if proc.returncode != 0:
        raise SystemExit("measuring failed: %s\n%s" % (" ".join(command), proc.stderr))
    result = json.loads(proc.stdout)
    if result["code"] != 0:
        raise SystemExit("failed (%d): %s" % (result["code"], " ".join(command)))
    return result


class Sides:
    """The two commands for one generated project below root."""

    def __init__(self, kestpack, root, project, out):
        self.kestpack = kestpack
        self.project = project
        self.data = os.path.join(root, "data")
        self.out = out
        self.package = os.path.join(out, "Bench.ppkx")
        self.stage = os.path.join(out, "floor-stage")
        self.archive = os.path.join(out, "floor.7z")

    def prepare(self):
        benchlib.remove(self.out)
        os.makedirs(self.out)

    def ours(self):
        return [self.kestpack, "project", self.project, self.package]

    def floor(self):
        # sh -c SCRIPT sh DATA STAGE ARCHIVE 7z...: the 7z command is what follows the three.
        script = 'data="$1"; stage="$2"; archive="$3"; shift 3; mkdir -p "$stage/p30" && ' \
                 'cp -r "$data" "$stage/commondata" && cd "$stage" && "$@" "$archive" .'
        return ["sh", "-c", script, "sh", self.data, self.stage, self.archive] + SEVEN_ZIP


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    benchlib.add_common_arguments(parser)
    parser.add_argument("--size-mib", type=int, default=512)
    parser.add_argument("--files", type=int, default=1000)
    parser.add_argument("--reps", type=int, default=1, help="measured runs per side")
    args = parser.parse_args()

    build = os.path.abspath(args.build)
    kestpack = os.path.join(build, "bin", "kestpack")
    benchlib.require_programs((kestpack,), "the target kestpack")

    with benchlib.scratch_folder(args, "kest-project-bench-") as work:
        env = benchlib.kestpack_env(work)
        subprocess.run([kestpack, "register"], env=env, check=True, stdout=subprocess.DEVNULL)
        big_root, warm_root = os.path.join(work, "big"), os.path.join(work, "warm")
        big_project = os.path.join(big_root, "Bench", "Bench.tprx")
        if not os.path.exists(big_project):
            _, size, count = gen_project.generate(big_root, args.size_mib, args.files)
            print("generated %d data files, %.1f MiB, in %s" % (count, size / 2 ** 20, big_root))
        warm_project = os.path.join(warm_root, "Bench", "Bench.tprx")
        if not os.path.exists(warm_project):
            gen_project.generate(warm_root, 16, 40, seed=7)
        benchlib.warm_page_cache(big_root)
        sys.stdout.flush()

        big = Sides(kestpack, big_root, big_project, os.path.join(work, "out"))
        warm = Sides(kestpack, warm_root, warm_project, os.path.join(work, "out"))
        for command in (warm.ours, warm.floor):
            warm.prepare()
            measure(command(), env)

        runs = {"ours": [], "floor": []}
        for _ in range(args.reps):
            for side, command in (("ours", big.ours), ("floor", big.floor)):
                big.prepare()
                runs[side].append(measure(command(), env))
                if side == "ours" and subprocess.run(["7z", "t", big.package], stdout=subprocess.DEVNULL).returncode:
                    raise SystemExit("7z does not accept the package")
        best = {s: min(r["seconds"] for r in rs) for s, rs in runs.items()}
        peak = {s: max(r["peak_kib"] for r in rs) for s, rs in runs.items()}
        t_ratio = best["ours"] / best["floor"]
        m_ratio = peak["ours"] / peak["floor"]
        within = t_ratio <= 1.10 and m_ratio <= 1.2
        print("project package %d MiB: kestpack %.2f s %.1f MiB | floor %.2f s %.1f MiB | time x%.3f memory x%.3f %s"
              % (args.size_mib, best["ours"], peak["ours"] / 1024, best["floor"], peak["floor"] / 1024, t_ratio,
                 m_ratio, "ok" if within else "OVER TARGET"))
        for side, rs in runs.items():
            print("    %-5s runs: %s" % (side, ", ".join("%.2f s (cpu %.2f s) / %.1f MiB" % (
                r["seconds"], r["cpu"], r["peak_kib"] / 1024) for r in rs)))
        return 0 if within else 1


if __name__ == "__main__":
    sys.exit(main())
