#!/usr/bin/env python3
"""Writes a project for the project package benchmark: one map whose layers reference data files
of about SIZE MiB in all (half random bytes, half CSV-like text), as the host's documents describe
them (host/README.md).

  <root>/Bench/Bench.tprx        the project, one feature layer per data file
  <root>/data/dNN/fNNNNN.bin|csv the data, referenced as "../data/dNN/fNNNNN.<ext>"

Usage: gen_project.py ROOT [--size-mib 512] [--files 1000] [--seed N]
"""
import argparse
import json
import os
import random
import sys

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
import benchlib  # noqa: E402

WORDS = ("parcel boundary road river survey layer feature field value geometry point line polygon "
         "north east south west elevation contour station owner zone district map scale legend "
         "index tile cache package locator address street city county state code date time").split()


def text_pool(rng, size):
    """CSV-like bytes: lines of words and coordinates."""
    out, total = [], 0
    while total < size:
        line = "%d,%s,%s,%.6f,%.6f\n" % (rng.randrange(1000000), rng.choice(WORDS),
                                          " ".join(rng.choice(WORDS) for _ in range(rng.randrange(2, 9))),
                                          rng.uniform(8.4, 8.7), rng.uniform(47.3, 47.5))
        out.append(line)
        total += len(line)
    return "".join(out).encode()[:size]


def file_sizes(rng, total, count):
    """A few large files, the rest up to 4 MiB."""
    return benchlib.file_sizes(rng, total, count, [min(32 << 20, total // 16)] * 4, 22)


def generate(root, size_mib=512, count=1000, seed=20240611):
    """Writes the project and its data below root; returns (project path, bytes, files)."""
    rng = random.Random(seed)
    total = size_mib << 20
    pool = text_pool(rng, 8 << 20)
    definitions, uris = [], []
    written = 0
    for i, size in enumerate(file_sizes(rng, total, count)):
        folder = "d%02d" % (i % 25)
        incompressible = i % 2 == 0
        name = "f%05d.%s" % (i, "bin" if incompressible else "csv")
        path = os.path.join(root, "data", folder, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            benchlib.write_data(f, rng, size, incompressible, pool)
        written += size
        uri = "kest:layer/l%05d" % i
        uris.append(uri)
        x, y = rng.uniform(8.4, 8.69), rng.uniform(47.3, 47.49)
        definitions.append({"uri": uri, "type": "layer", "kind": "feature", "name": "Layer %d" % i,
                            "dataSource": {"path": "../data/%s/%s" % (folder, name)}, "spatialReference": 4326,
                            "extent": {"xmin": x, "ymin": y, "xmax": x + 0.01, "ymax": y + 0.01}})
    project = {
        "type": "KestProject", "version": "V3.7.0", "release": 370,
        "metadata": {"dataIdInfo/idCitation/resTitle": "Bench"},
        "maps": [{"uri": "kest:map/bench", "name": "Bench", "viewingMode": "map", "spatialReference": 4326,
                  "extent": {"xmin": 8.4, "ymin": 47.3, "xmax": 8.7, "ymax": 47.5},
                  "metadata": {"dataIdInfo/idAbs": "A generated project for the benchmark."},
                  "layers": uris}],
        "definitions": definitions,
        "items": [{"type": "Map", "name": "Bench", "map": "kest:map/bench"}],
    }
    project_path = os.path.join(root, "Bench", "Bench.tprx")
    os.makedirs(os.path.dirname(project_path), exist_ok=True)
    with open(project_path, "w") as f:
        json.dump(project, f, indent=1)
    return project_path, written, len(definitions)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("root")
    parser.add_argument("--size-mib", type=int, default=512)
    parser.add_argument("--files", type=int, default=1000)
    parser.add_argument("--seed", type=int, default=20240611)
    args = parser.parse_args()
    path, size, count = generate(args.root, args.size_mib, args.files, args.seed)
    print("%s: %d data files, %.1f MiB" % (path, count, size / 2 ** 20))


if __name__ == "__main__":
    main()
