#!/usr/bin/env python3
"""Tile package benchmark: a tile package of a few thousand tiles against its floor, each side a
process.

Generates a map of one town (a grid of parcel polygons and a street network in GeoJSON), then
measures, with everything warmed up first:
  - ours:  the tile package (classic layout, exploded PNG tiles) through the packaging object
  - floor: the host's cooker alone drawing the same tiles of the same map into a folder, plus
           7z a -tzip -mx=0 of that cache folder
It prints the wall time and peak memory (getrusage of each process) of every run, the number of
tiles and the ratio of the best times. Target: ours at most 1.10 times the floor. The compact
layout (bundles in one zip) is measured the same way for reference.

Usage: run_bench.py [--build BUILD] [--work DIR] [--low 5] [--high 17] [--reps 3] [--keep]
BUILD is the build folder holding bin/tiles_bench_driver and bin/archive_bench_run.
"""
import argparse
import json
import os
import random
import sys
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "archive"))
import benchlib  # noqa: E402
from run_bench import measure  # noqa: E402  (the archive benchmark's process measurement)

# The town: a box in WGS 1984 of about 6 by 7 km.
WEST, SOUTH, EAST, NORTH = 8.50, 47.34, 8.58, 47.40


def generate(folder, seed=20240607):
    """Writes Town.mapx with its parcels and streets (deterministic) into folder."""
    rng = random.Random(seed)
    os.makedirs(folder, exist_ok=True)
    parcels, streets = [], []
    columns, rows = 40, 30
    dx, dy = (EAST - WEST) / columns, (NORTH - SOUTH) / rows
    for i in range(columns):
        for j in range(rows):
            if rng.random() < 0.15:
                continue
            x0, y0 = WEST + i * dx + dx * 0.1, SOUTH + j * dy + dy * 0.1
            x1, y1 = x0 + dx * rng.uniform(0.5, 0.8), y0 + dy * rng.uniform(0.5, 0.8)
            parcels.append({"type": "Feature", "properties": {"id": i * rows + j}, "geometry": {
                "type": "Polygon", "coordinates": [[[x0, y0], [x1, y0], [x1, y1], [x0, y1], [x0, y0]]]}})
    for k in range(60):
        y = SOUTH + (NORTH - SOUTH) * rng.random()
        line = [[WEST + (EAST - WEST) * t / 20, y + dy * rng.uniform(-1, 1)] for t in range(21)]
        streets.append({"type": "Feature", "properties": {"id": k}, "geometry": {"type": "LineString",
                                                                               "coordinates": line}})
    for name, features in (("parcels", parcels), ("streets", streets)):
        with open(os.path.join(folder, name + ".geojson"), "w") as f:
            json.dump({"type": "FeatureCollection", "features": features}, f)
    extent = {"xmin": WEST, "ymin": SOUTH, "xmax": EAST, "ymax": NORTH}
    layer = lambda name: {"uri": "kest:layer/" + name, "type": "layer", "kind": "feature", "name": name.title(),
                          "dataSource": {"path": name + ".geojson"}, "spatialReference": 4326, "extent": extent}
    document = {"type": "KestMap", "maps": [{"uri": "kest:map/town", "name": "Town", "viewingMode": "map",
                                              "spatialReference": 4326, "extent": extent,
                                              "layers": ["kest:layer/parcels", "kest:layer/streets"]}],
                "definitions": [layer("parcels"), layer("streets")]}
    with open(os.path.join(folder, "Town.mapx"), "w") as f:
        json.dump(document, f, indent=2)
    return os.path.join(folder, "Town.mapx")


def compare(runner, label, ours, floor, reps):
    """One warm-up round, then the sides alternate reps times; each side's best time and highest
    peak are compared. ours is one step, floor a list of steps whose times add up; a step is
    (prepare, command, cwd)."""
    def run(steps):
        total, peak = 0.0, 0
        for prepare, command, cwd in steps:
            prepare()
            seconds, kib, _ = measure(runner, command, cwd)
            total += seconds
            peak = max(peak, kib)
        return total, peak

    run([ours])
    run(floor)
    results = {"ours": [], "floor": []}
    for _ in range(reps):
        results["ours"].append(run([ours]))
        results["floor"].append(run(floor))
    best = {side: min(t for t, _ in runs) for side, runs in results.items()}
    peak = {side: max(m for _, m in runs) for side, runs in results.items()}
    ratio = best["ours"] / best["floor"]
    print("%-28s ours %7.2f s %7.1f MiB | floor %7.2f s %7.1f MiB | time x%.3f %s" % (
        label, best["ours"], peak["ours"] / 1024, best["floor"], peak["floor"] / 1024, ratio,
        "ok" if ratio <= 1.10 else "OVER TARGET"))
    for side in ("ours", "floor"):
        print("    %-5s runs: %s" % (side, ", ".join("%.2f s / %.1f MiB" % (t, m / 1024) for t, m in results[side])))
    sys.stdout.flush()
    return ratio <= 1.10


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    benchlib.add_common_arguments(parser)
    parser.add_argument("--low", type=int, default=5)
    parser.add_argument("--high", type=int, default=17)
    parser.add_argument("--reps", type=int, default=3)
    args = parser.parse_args()

    build = os.path.abspath(args.build)
    driver = os.path.join(build, "bin", "tiles_bench_driver")
    runner = os.path.join(build, "bin", "archive_bench_run")
    benchlib.require_programs((driver, runner), "the targets tiles_bench_driver and archive_bench_run")

    with benchlib.scratch_folder(args, "kest-tiles-bench-") as work:
        # The driver keeps its registry, application data and temporary files below work.
        os.environ.update(benchlib.kestpack_env(work))
        town = generate(os.path.join(work, "town"))
        benchlib.warm_page_cache(os.path.join(work, "town"))
        out = lambda name: os.path.join(work, name)
        levels = [str(args.low), str(args.high)]
        quiet = ["-bd", "-bso0", "-bsp0"]

        def fresh_cache():
            benchlib.remove(out("cache"))
            os.makedirs(out("cache"))

        cook = (fresh_cache, [driver, "cook", town, out("cache")] + levels, None)
        zip_floor = (lambda: benchlib.remove(out("floor.zip")),
                     ["7z", "a", "-tzip", "-mx=0"] + quiet + [out("floor.zip"), "Town"], out("cache"))
        ok = compare(runner, "classic tile package",
                     (lambda: benchlib.remove(out("Town.tpk")), [driver, "package", town, out("Town.tpk")] + levels, None),
                     [cook, zip_floor], args.reps)
        with zipfile.ZipFile(out("Town.tpk")) as z:
            tiles = sum(1 for n in z.namelist() if n.endswith(".png") and "/_alllayers/" in n)
        print("    %d tiles of levels %s to %s; package %.1f MiB, floor zip %.1f MiB" % (
            tiles, args.low, args.high, os.path.getsize(out("Town.tpk")) / 2 ** 20,
            os.path.getsize(out("floor.zip")) / 2 ** 20))
        compare(runner, "compact tile package (ref.)",
                (lambda: benchlib.remove(out("Town.tpkx")),
                 [driver, "package", town, out("Town.tpkx")] + levels + ["compact"], None),
                [cook, zip_floor], args.reps)
        print("within target" if ok else "over target")
        return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
