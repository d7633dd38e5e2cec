#!/usr/bin/env python3
"""Writes the sample project: documents, data files, a SQLite mobile geodatabase, a raster and a model.

Run from anywhere: python3 samples/make_sample.py. It rewrites samples/City and samples/data
in place; the output is deterministic, so a second run changes no byte.
"""

import json
import os
import sqlite3
import struct
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
CITY = os.path.join(HERE, "City")
DATA = os.path.join(HERE, "data")
RELEASE = 370
VERSION = "V3.7.0"


def write_text(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8", newline="\n") as f:
        f.write(text)


def write_bytes(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def write_json(path, obj):
    write_text(path, json.dumps(obj, indent=2, ensure_ascii=False) + "\n")


def bbox(points):
    xs = [p[0] for p in points]
    ys = [p[1] for p in points]
    return {"xmin": min(xs), "ymin": min(ys), "xmax": max(xs), "ymax": max(ys)}


# ---- data ----------------------------------------------------------------------------------------

ROADS = [
    ("Main Street", [(8.530, 47.370), (8.545, 47.372), (8.560, 47.375)]),
    ("River Road", [(8.528, 47.360), (8.540, 47.366), (8.552, 47.368)]),
    ("Hill Lane", [(8.548, 47.378), (8.551, 47.384)]),
]
PARKS = [("Lindenhof", 8.5405, 47.3730), ("Rieter", 8.5300, 47.3610), ("Platzspitz", 8.5410, 47.3790)]
BUS = [("Central", 8.5440, 47.3770), ("Bellevue", 8.5450, 47.3670), ("Stadelhofen", 8.5480, 47.3660)]
TRAM = [("Paradeplatz", 8.5390, 47.3700), ("Rennweg", 8.5390, 47.3740)]
PARCELS = [
    (1, "A-101", 8.531, 47.361, 8.534, 47.363),
    (2, "A-102", 8.535, 47.362, 8.538, 47.364),
    (3, "B-201", 8.541, 47.370, 8.545, 47.373),
]
OWNERS = [(1, 1, "City of Sample"), (2, 2, "Riverside Trust"), (3, 3, "Hill Cooperative")]


def write_roads():
    features = [
        {"type": "Feature", "properties": {"name": n}, "geometry": {"type": "LineString", "coordinates": [list(c) for c in cs]}}
        for n, cs in ROADS
    ]
    write_json(os.path.join(DATA, "roads.geojson"), {"type": "FeatureCollection", "features": features})
    return bbox([c for _, cs in ROADS for c in cs])


def write_points(path, rows):
    write_text(path, "name,x,y\n" + "".join(f"{n},{x:.4f},{y:.4f}\n" for n, x, y in rows))
    return bbox([(x, y) for _, x, y in rows])


def write_geodatabase():
    path = os.path.join(DATA, "city.geodatabase")
    for p in (path, path + "-journal", path + "-wal"):
        if os.path.exists(p):
            os.remove(p)
    db = sqlite3.connect(path)
    db.execute("PRAGMA journal_mode = DELETE")
    db.execute("CREATE TABLE parcels (id INTEGER PRIMARY KEY, code TEXT, xmin REAL, ymin REAL, xmax REAL, ymax REAL)")
    db.execute("CREATE TABLE owners (id INTEGER PRIMARY KEY, parcel INTEGER REFERENCES parcels(id), owner TEXT)")
    db.executemany("INSERT INTO parcels VALUES (?, ?, ?, ?, ?, ?)", PARCELS)
    db.executemany("INSERT INTO owners VALUES (?, ?, ?)", OWNERS)
    # The street network: one edge per segment of each road, and the network built from them.
    db.execute("CREATE TABLE streets (id INTEGER PRIMARY KEY, road TEXT, x1 REAL, y1 REAL, x2 REAL, y2 REAL)")
    edges = [(n, a[0], a[1], b[0], b[1]) for n, cs in ROADS for a, b in zip(cs, cs[1:])]
    db.executemany("INSERT INTO streets VALUES (?, ?, ?, ?, ?, ?)", [(i + 1,) + e for i, e in enumerate(edges)])
    db.execute("CREATE TABLE KEST_Networks (name TEXT UNIQUE COLLATE NOCASE, sources TEXT, "
               "prepared INTEGER NOT NULL DEFAULT 0)")
    db.execute("INSERT INTO KEST_Networks (name, sources) VALUES ('StreetNetwork', 'streets')")
    db.commit()
    db.execute("VACUUM")
    db.close()
    return {"xmin": min(p[2] for p in PARCELS), "ymin": min(p[3] for p in PARCELS),
            "xmax": max(p[4] for p in PARCELS), "ymax": max(p[5] for p in PARCELS)}


def write_png(path, width, height, pixel):
    raw = b"".join(b"\x00" + bytes(pixel(x, y) for x in range(width)) for y in range(height))

    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body) & 0xFFFFFFFF)

    png = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 0, 0, 0, 0))
    png += chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b"")
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(png)


# ---- documents -----------------------------------------------------------------------------------

def layer(uri, name, kind, path=None, dataset=None, extent=None, **more):
    d = {"uri": uri, "type": "layer", "kind": kind, "name": name}
    if path:
        d["dataSource"] = {"path": path}
        if dataset:
            d["dataSource"]["dataset"] = dataset
    if extent:
        d["spatialReference"] = 4326
        d["extent"] = extent
    d.update(more)
    return d


def main():
    roads = write_roads()
    parks = write_points(os.path.join(DATA, "parks.csv"), PARKS)
    bus = write_points(os.path.join(DATA, "bus", "stops.csv"), BUS)
    tram = write_points(os.path.join(DATA, "tram", "stops.csv"), TRAM)
    parcels = write_geodatabase()
    write_png(os.path.join(DATA, "elevation.png"), 32, 32, lambda x, y: (x * 5 + y * 3) % 256)
    elevation = {"xmin": 8.525, "ymin": 47.355, "xmax": 8.565, "ymax": 47.385}
    stops = {"xmin": min(bus["xmin"], tram["xmin"]), "ymin": min(bus["ymin"], tram["ymin"]),
             "xmax": max(bus["xmax"], tram["xmax"]), "ymax": max(bus["ymax"], tram["ymax"])}
    city = {"xmin": 8.525, "ymin": 47.355, "xmax": 8.565, "ymax": 47.385}

    downtown_metadata = {
        "dataIdInfo/idCitation/resTitle": "Downtown",
        "dataIdInfo/idPurp": "Streets, parks and parcels of the old town.",
        "dataIdInfo/idAbs": "A small sample map of a fictional old town.",
        "dataIdInfo/searchKeys": "sample, streets, parcels",
        "dataIdInfo/idCredit": "Sample data made by the sample script.",
        "dataIdInfo/resConst/Consts/useLimit": "Free to use for tests.",
    }
    definitions = [
        layer("kest:layer/roads", "Roads", "feature", "../data/roads.geojson", extent=roads,
              description="Main roads of the old town.", credits="Sample data"),
        layer("kest:layer/parks", "Parks", "feature", "../data/parks.csv", extent=parks),
        layer("kest:layer/parcels", "Parcels", "feature", "../data/city.geodatabase", "parcels", parcels),
        layer("kest:layer/elevation", "Elevation", "raster", "../data/elevation.png", extent=elevation),
        {"uri": "kest:table/owners", "type": "table", "name": "Parcel owners",
         "dataSource": {"path": "../data/city.geodatabase", "dataset": "owners"}},
        layer("kest:layer/stops", "Transit stops", "group", extent=stops,
              sublayers=["kest:layer/bus", "kest:layer/tram"]),
        layer("kest:layer/bus", "Bus stops", "feature", "../data/bus/stops.csv", extent=bus),
        layer("kest:layer/tram", "Tram stops", "feature", "../data/tram/stops.csv", extent=tram),
    ]
    downtown = {"uri": "kest:map/downtown", "name": "Downtown", "viewingMode": "map", "spatialReference": 4326,
                "extent": city, "metadata": downtown_metadata,
                "layers": ["kest:layer/roads", "kest:layer/parks", "kest:layer/parcels", "kest:layer/elevation"],
                "tables": ["kest:table/owners"]}
    transit = {"uri": "kest:map/transit", "name": "Transit", "viewingMode": "map", "spatialReference": 4326,
               "extent": city, "layers": ["kest:layer/stops", "kest:layer/roads"]}

    project = {
        "type": "KestProject", "version": VERSION, "release": RELEASE,
        "metadata": {"dataIdInfo/idCitation/resTitle": "City", "dataIdInfo/idPurp": "The sample project."},
        "maps": [downtown, transit],
        "definitions": definitions,
        "items": [
            {"type": "Map", "name": "Downtown", "map": "kest:map/downtown", "metadata": downtown_metadata},
            {"type": "Map", "name": "Transit", "map": "kest:map/transit"},
            {"type": "GP", "name": "CityTools", "path": "toolboxes/CityTools.ttbx", "default": True},
            {"type": "Folder", "name": "data", "path": "../data"},
        ],
        "defaultToolbox": {"path": "toolboxes/CityTools.ttbx"},
    }
    write_json(os.path.join(CITY, "City.tprx"), project)

    by_uri = {d["uri"]: d for d in definitions}
    write_json(os.path.join(CITY, "Downtown.mapx"), {
        "type": "KestMap", "version": VERSION, "release": RELEASE, "metadata": downtown_metadata,
        "maps": [downtown],
        "definitions": [by_uri[u] for u in downtown["layers"] + downtown["tables"]],
    })
    write_json(os.path.join(CITY, "Transit.lyrx"), {
        "type": "KestLayerFile", "version": VERSION, "release": RELEASE,
        "layers": ["kest:layer/stops"],
        "definitions": [by_uri["kest:layer/stops"], by_uri["kest:layer/bus"], by_uri["kest:layer/tram"]],
    })
    write_json(os.path.join(CITY, "toolboxes", "CityTools.ttbx"), {
        "type": "KestToolbox", "version": VERSION, "release": RELEASE, "name": "CityTools",
        "tools": [{"name": "BufferRoads", "script": {"path": "scripts/buffer.py"}}],
    })
    # A small deep-learning model beside the toolbox: its definition and its weights.
    write_json(os.path.join(CITY, "toolboxes", "TreeCanopy.emd"), {
        "type": "KestModel", "name": "TreeCanopy", "framework": "none",
        "files": [{"path": "TreeCanopy.weights"}],
    })
    write_bytes(os.path.join(CITY, "toolboxes", "TreeCanopy.weights"),
                struct.pack("<16f", *[((i * 37) % 17 - 8) / 8.0 for i in range(16)]))
    write_text(os.path.join(CITY, "toolboxes", "scripts", "buffer.py"),
               '"""Buffers the roads of the sample (a stand-in tool script)."""\n\nDISTANCE_METRES = 25\n')
    write_json(os.path.join(CITY, "locators", "Streets", "Streets.loc"), {
        "type": "KestLocator", "version": VERSION, "release": RELEASE, "name": "Streets", "role": "Address",
        "files": [{"path": "Streets.lox"}, {"path": "../../../data/roads.geojson"}],
    })
    write_text(os.path.join(CITY, "locators", "Streets", "Streets.lox"),
               "".join(f"{n.lower()}\t{cs[0][0]:.4f}\t{cs[0][1]:.4f}\n" for n, cs in ROADS))


if __name__ == "__main__":
    main()
