#!/usr/bin/env python3
"""Run report and run diff benchmark, side by side with a reference build.

    bench/report_bench.py --velkin build/velkin [--reference OLD/velkin]
                          [--sizes 1000,10000,50000] [--repeat 3] [--pages]

For each size it generates one store (bench/report_store.py: a baseline and
a run session, bodies of 1-5 KB), then, repeated and alternating between the
two builds in one run, times `analyze report` (wall seconds, peak RSS, CPU
seconds, page size), the same with --include-diff, and `analyze diff`. With
--pages it also times the pages in Debian's chromium (tests/browser/page_timings.mjs).
It prints medians and the reference/new ratio of each median, and checks that
both builds wrote the same page content and the same repair report.
Needs GNU time (/usr/bin/time, Debian package time).
"""
import argparse
import json
import os
import re
import statistics
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import report_store  # noqa: E402


def run_measured(argv):
    """(wall seconds, peak RSS in MB, CPU seconds) of one command, which must
    succeed. GNU time starts it: the peak RSS the kernel reports for a child
    forked straight from this (large) Python process would include Python's
    own. CPU time (user + system) moves less than wall time on a busy machine."""
    with tempfile.NamedTemporaryFile("r", suffix=".time") as figures:
        proc = subprocess.run(["/usr/bin/time", "-q", "-f", "%e %M %U %S", "-o", figures.name] + argv,
                              stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        if proc.returncode != 0:
            raise RuntimeError("%s failed: %s" % (" ".join(argv), proc.stderr))
        wall, kb, user, system = figures.read().split()
    return float(wall), int(kb) / 1024.0, float(user) + float(system)


def page_content(path):
    """The page without stylesheet, script and generation time: what both
    builds must write alike."""
    with open(path, encoding="utf-8") as f:
        page = f.read()
    page = re.sub(r"<style>.*?</style>\n</head>", "<style></style>\n</head>", page, count=1, flags=re.S)
    cut = page.rfind("<script>")
    page = page[:cut] + "<script></script>\n</body>\n</html>\n"
    return re.sub(r"报告生成于 [0-9T:-]+", "报告生成于 -", page, count=1)


def bench_size(builds, size, repeat, pages, work):
    db = os.path.join(work, "s%d.db" % size)
    report_store.create_store(builds["new"], db)
    baseline, run = report_store.fill(db, size)
    results = {name: {"report_s": [], "report_mb": [], "report_cpu_s": [], "diff_report_s": [],
                      "diff_report_mb": [], "diff_report_cpu_s": [], "diff_s": [], "diff_mb": [],
                      "diff_cpu_s": []} for name in builds}
    outputs = {}
    for _ in range(repeat):
        for name, binary in builds.items():
            r = results[name]
            page = os.path.join(work, "%s-%d.html" % (name, size))
            diff_page = os.path.join(work, "%s-%d-diff.html" % (name, size))
            report = os.path.join(work, "%s-%d.json" % (name, size))
            for key, argv in (
                    ("report", [binary, "analyze", "report", "--db", db, "--session-id", str(run), "-o", page]),
                    ("diff_report", [binary, "analyze", "report", "--db", db, "--session-id", str(run),
                                     "--baseline-session-id", str(baseline), "--include-diff", "-o", diff_page]),
                    ("diff", [binary, "analyze", "diff", "--db", db, "--baseline-session", str(baseline),
                              "--run-session", str(run), "--env-yaml", os.path.join(work, "none.yaml"),
                              "-o", report])):
                wall, rss, cpu = run_measured(argv)
                r[key + "_s"].append(wall)
                r[key + "_mb"].append(rss)
                r[key + "_cpu_s"].append(cpu)
            outputs[name] = (page, diff_page, report)
            r["html_mb"] = os.path.getsize(page) / 1e6
    if pages:
        # Alternating like the writes: the machine's load drifts over a run.
        timings = {name: [] for name in builds}
        for _ in range(repeat):
            for name in builds:
                out = subprocess.run(["node", os.path.join(HERE, "..", "tests", "browser", "page_timings.mjs"),
                                      outputs[name][1]], check=True, capture_output=True, text=True).stdout
                timings[name].append(json.loads(out.splitlines()[-1]))
        for name in builds:
            for key in timings[name][0]:
                if key != "page" and timings[name][0][key] is not None:
                    results[name]["page_" + key] = [t[key] for t in timings[name]]
    if "reference" in builds:
        same_page = all(page_content(outputs["new"][i]) == page_content(outputs["reference"][i]) for i in (0, 1))
        with open(outputs["new"][2], "rb") as a, open(outputs["reference"][2], "rb") as b:
            same_report = a.read() == b.read()
        results["same_output"] = {"pages": same_page, "repair_report": same_report}
    for name in builds:
        os.remove(outputs[name][0])
        os.remove(outputs[name][1])
    os.remove(db)
    return results


def summary(size, results, builds):
    lines = ["== %d run calls" % size]
    new = results["new"]
    keys = [k for k in new if isinstance(new[k], list)]
    for key in keys:
        med_new = statistics.median(new[key])
        line = "  %-26s new %9.3f" % (key, med_new)
        if "reference" in builds and key in results["reference"]:
            med_ref = statistics.median(results["reference"][key])
            line += "   reference %9.3f   ratio %6.2fx" % (med_ref, med_ref / med_new if med_new else float("nan"))
        lines.append(line + "   (median of %d)" % len(new[key]))
    lines.append("  %-26s new %9.1f" % ("html_mb", new["html_mb"]))
    if "same_output" in results:
        lines.append("  same output as the reference: %s" % json.dumps(results["same_output"]))
    return "\n".join(lines)


def side_by_side_arguments(parser, sizes):
    """The options of a bench that runs a build beside a reference build:
    --velkin, --reference, --sizes (default `sizes`), --repeat, --json."""
    parser.add_argument("--velkin", required=True, help="the build to measure")
    parser.add_argument("--reference", help="the build to compare with, run in the same rounds")
    parser.add_argument("--sizes", default=sizes)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--json", help="write all measurements to this file")


def builds_of(args):
    """{"new": path[, "reference": path]} from side_by_side_arguments."""
    builds = {"new": os.path.abspath(args.velkin)}
    if args.reference:
        builds["reference"] = os.path.abspath(args.reference)
    return builds


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    side_by_side_arguments(parser, "1000,10000,50000")
    parser.add_argument("--pages", action="store_true", help="also time the pages in chromium")
    args = parser.parse_args()
    builds = builds_of(args)
    everything = {}
    with tempfile.TemporaryDirectory(prefix="velkin-report-bench-") as work:
        for size in (int(s) for s in args.sizes.split(",")):
            results = bench_size(builds, size, args.repeat, args.pages, work)
            everything[size] = results
            print(summary(size, results, builds), flush=True)
    if args.json:
        with open(args.json, "w") as f:
            json.dump(everything, f, indent=2)


if __name__ == "__main__":
    main()
