#!/usr/bin/env python3
"""Large response bodies: analyze deps and analyze convert beside json.loads.

    bench/bigbody_bench.py --velkin build/velkin [--reference OLD/velkin]
                           [--sizes 1,10,50] [--shapes orders,dense] [--repeat 3] [--json FILE]

For each shape and size (MiB of the large body's text) it generates one store
(bench/bigbody_store.py: an order flow whose list call answers with the large
body, a page of order records or a dense grid of small records), then, repeated and alternating in one run, times `velkin analyze deps`
and `velkin analyze convert` of the large call with each build, and
/usr/bin/python3 reading the body from a file and running json.loads on it.
Each is a whole process: wall seconds, CPU seconds (user + system) and peak
RSS. It prints medians, each velkin median divided by json.loads' median, and
peak RSS divided by the body's size. With --reference it also prints the
reference's medians and checks that both builds stored the same links and
wrote the same documents and sidecars, byte for byte.
Needs GNU time (/usr/bin/time, Debian package time).
"""
import argparse
import filecmp
import json
import os
import shutil
import sqlite3
import statistics
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import bigbody_store  # noqa: E402
import report_store  # noqa: E402
from report_bench import builds_of, run_measured, side_by_side_arguments  # noqa: E402

MIB = 1024 * 1024
LOADS = "import json, sys\nwith open(sys.argv[1], 'rb') as f:\n    json.loads(f.read())\n"


def stored_links(db):
    con = sqlite3.connect(db)
    try:
        return con.execute("SELECT target_call_id, source_call_id, target_location, target_field, source_field, "
                           "matched_value, confidence FROM param_links ORDER BY id").fetchall()
    finally:
        con.close()


def same_tree(a, b):
    """Both folders hold the same files with the same bytes."""
    cmp = filecmp.dircmp(a, b)
    if cmp.left_only or cmp.right_only or cmp.funny_files:
        return False
    _, mismatch, errors = filecmp.cmpfiles(a, b, cmp.common_files, shallow=False)
    return not mismatch and not errors and all(same_tree(os.path.join(a, d), os.path.join(b, d))
                                               for d in cmp.common_dirs)


def bench_size(builds, shape, mib, repeat, work):
    template = os.path.join(work, "template-%s-%d.db" % (shape, mib))
    report_store.create_store(builds["new"], template)
    session, large_call, body = bigbody_store.fill(template, mib * MIB, shape=shape)
    body_path = os.path.join(work, "body-%s-%d.json" % (shape, mib))
    with open(body_path, "w", encoding="utf-8") as f:
        f.write(body)
    body_mb = os.path.getsize(body_path) / MIB
    stores, outputs = {}, {}
    for name in builds:
        stores[name] = os.path.join(work, "%s-%s-%d.db" % (name, shape, mib))
        shutil.copyfile(template, stores[name])
        outputs[name] = os.path.join(work, "%s-%s-%d-out" % (name, shape, mib))
    os.remove(template)

    figures = {name: {key: [] for key in ("deps_s", "deps_cpu_s", "deps_mb", "convert_s", "convert_cpu_s",
                                          "convert_mb")} for name in builds}
    figures["json.loads"] = {"loads_s": [], "loads_cpu_s": [], "loads_mb": []}
    for _ in range(repeat):
        # One after another in each round: the machine's load drifts.
        for name, binary in builds.items():
            for key, argv in (
                    ("deps", [binary, "analyze", "deps", "--db", stores[name], "-s", str(session)]),
                    ("convert", [binary, "analyze", "convert", "--db", stores[name], "-s", str(session),
                                 "--call-id", str(large_call), "-o", outputs[name]])):
                wall, rss, cpu = run_measured(argv)
                figures[name][key + "_s"].append(wall)
                figures[name][key + "_cpu_s"].append(cpu)
                figures[name][key + "_mb"].append(rss)
        wall, rss, cpu = run_measured(["/usr/bin/python3", "-c", LOADS, body_path])
        figures["json.loads"]["loads_s"].append(wall)
        figures["json.loads"]["loads_cpu_s"].append(cpu)
        figures["json.loads"]["loads_mb"].append(rss)

    results = {"shape": shape, "body_mib": body_mb, "figures": figures}
    if "reference" in builds:
        results["same_output"] = {
            "links": stored_links(stores["new"]) == stored_links(stores["reference"]),
            "documents": same_tree(outputs["new"], outputs["reference"]),
        }
    results["links"] = len(stored_links(stores["new"]))
    return results


def summary(mib, results):
    body = results["body_mib"]
    figures = results["figures"]
    loads = {key: statistics.median(values) for key, values in figures["json.loads"].items()}
    lines = ["== %s body of %.1f MiB (%d links stored)" % (results["shape"], body, results["links"]),
             "  %-22s wall %8.3f s  cpu %8.3f s  peak %8.1f MiB (%.1fx the body)" % (
                 "json.loads", loads["loads_s"], loads["loads_cpu_s"], loads["loads_mb"], loads["loads_mb"] / body)]
    for name in ("new", "reference"):
        if name not in figures:
            continue
        for command in ("deps", "convert"):
            wall = statistics.median(figures[name][command + "_s"])
            cpu = statistics.median(figures[name][command + "_cpu_s"])
            peak = statistics.median(figures[name][command + "_mb"])
            lines.append("  %-22s wall %8.3f s  cpu %8.3f s  peak %8.1f MiB (%.1fx the body)   "
                         "vs json.loads: wall %.2fx  cpu %.2fx" % (
                             "%s %s" % (name, command), wall, cpu, peak, peak / body, wall / loads["loads_s"],
                             cpu / loads["loads_cpu_s"]))
    lines.append("  (medians of %d runs)" % len(figures["json.loads"]["loads_s"]))
    if "same_output" in results:
        lines.append("  same output as the reference: %s" % json.dumps(results["same_output"]))
    return "\n".join(lines)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    side_by_side_arguments(parser, "1,10,50")  # MiB of the large body
    parser.add_argument("--shapes", default="orders,dense",
                        help="bodies of order records, a dense grid of small records, or both")
    args = parser.parse_args()
    builds = builds_of(args)
    everything = {}
    with tempfile.TemporaryDirectory(prefix="velkin-bigbody-bench-") as work:
        for shape in args.shapes.split(","):
            for mib in (int(s) for s in args.sizes.split(",")):
                results = bench_size(builds, shape, mib, args.repeat, work)
                everything["%s-%d" % (shape, mib)] = results
                print(summary(mib, results), flush=True)
    if args.json:
        with open(args.json, "w") as f:
            json.dump(everything, f, indent=2)
    if any(not all(r.get("same_output", {}).values()) for r in everything.values()):
        sys.exit(1)


if __name__ == "__main__":
    main()
