"""Runs velkin's whole loop on the demo, the way an agent following the
bundled skills would:

record the baseline (in process) -> velkin init -> analyze deps ->
detect-login -> env.yaml (convert --gen-env) -> the successful call of each
endpoint under test, converted by --call-id -> credentials moved to
env.local.yaml -> the tests of examples/demo/api_tests, run by pytest against
the demo backend with recording on -> HTML run report -> analyze diff ->
velkin validate -> cases export

then runs the same suite once more against a copy of the backend with one
renamed response field, and ends with a summary of each run that explains
every figure of the repair report by kind.

Exit status 0 when the first run passed with nothing left that needs
attention, the project validated, and the second run caught the renamed
field.

Needs the velkin binary (--velkin) and the velkin Python package on
PYTHONPATH (the staged build/python directory).
"""
from __future__ import annotations

import argparse
import datetime as dt
import html
import json
import os
import re
import shutil
import sqlite3
import subprocess
import sys
import time
from collections import Counter
from pathlib import Path

import yaml

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
from demo_backend import API, running_server  # noqa: E402
from record_demo import record  # noqa: E402

SESSION = "1"

# The endpoints under test: (method, path pattern, analysis folder below
# .velkin). The GET and the DELETE of one path write documents of the same
# name, so each gets a folder of its own.
TARGETS = [("POST", API + "/system/dept/create", ""), ("GET", API + "/system/user/page", ""),
           ("GET", API + r"/system/user/\d+", "get"), ("DELETE", API + r"/system/user/\d+", "delete")]

# The second run's backend answers this member under another name.
RENAMED = ("total", "totalCount")
RENAMED_IN = "GET " + API + "/system/user/page"

# Repair-report kinds that the demo's negative cases cause by design, and why.
# The report compares each run call with one baseline peer per endpoint, its
# first 2xx call: a success of the admin.
EXPECTED_FROM_NEGATIVE_CASES = {
    "code_mismatch": "negative cases get the error code they expect, where the baseline peer has 0",
    "false_positive_200": "the same negative cases: the demo backend answers errors with HTTP 200",
    "actor_mismatch": "negative cases call as anonymous, invalid_token or viewer (whose login is recorded too)",
    "missing_request_fields": "negative cases leave a required field out",
}
MISSING_IN_RUN = "recorded endpoints the demo converts no document for, so no test calls them"


class Loop:
    def __init__(self, velkin: str, project: Path):
        self.velkin = str(Path(velkin).resolve())
        self.project = project
        self.env = dict(os.environ)
        # The run report is rendered by the `velkin` on PATH; validate collects
        # with the Python that runs this loop, which has pytest.
        self.env["PATH"] = os.pathsep.join([str(Path(self.velkin).parent), self.env.get("PATH", "")])
        self.env["VELKIN_PYTHON"] = sys.executable

    def step(self, title: str) -> None:
        print(f"\n== {title}", flush=True)

    def run(self, *args: str, cwd: Path | None = None, check: bool = True, quiet: bool = False):
        done = subprocess.run(list(args), cwd=cwd or self.project, env=self.env, text=True, capture_output=True)
        if not quiet:
            sys.stdout.write(done.stdout)
        sys.stderr.write(done.stderr)
        sys.stdout.flush()
        if check and done.returncode != 0:
            raise SystemExit(f"demo loop: {' '.join(args)} failed with exit status {done.returncode}")
        return done

    def velkin_cmd(self, *args: str, **kwargs):
        return self.run(self.velkin, *args, **kwargs)


def successful_calls(store: Path, session: str) -> list[tuple[int, str, str]]:
    """(id, method, path) of the first successful call of each method and
    path, HTTP 2xx with the envelope's code 0: the query the gen-script skill
    gives."""
    with sqlite3.connect(str(store)) as conn:
        return list(conn.execute(
            "SELECT MIN(id), method, path FROM api_calls WHERE session_id = ? AND status_code BETWEEN 200 AND 299 "
            "AND CASE WHEN json_valid(response_body) THEN json_extract(response_body, '$.code') END = 0 "
            "GROUP BY method, path ORDER BY MIN(id)", (session,)))


def write_private(path: Path, text: str) -> None:
    """Credentials: readable by the owner only, as `velkin auth import` writes them."""
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    os.fchmod(fd, 0o600)  # an older file keeps its mode through O_CREAT
    with os.fdopen(fd, "w", encoding="utf-8") as out:
        out.write(text)


def move_credentials(tests_dir: Path, base_url: str) -> None:
    """What the velkin-detect-login skill prescribes: the login step's user
    name and password and the accounts' credentials leave env.yaml (the roles
    stay) for env.local.yaml, which also points the run at the live backend."""
    env_path = tests_dir / "env.yaml"
    env = yaml.safe_load(env_path.read_text(encoding="utf-8"))
    auth = env["auth"]
    overlay_steps = []
    for step in auth["steps"]:
        body = step.get("body") or {}
        secret = {k: body[k] for k in ("username", "password") if k in body}
        if secret:
            overlay_steps.append({"name": step["name"], "body": secret})
            for key in secret:
                body[key] = f"__TODO_{key.upper()}__"
    accounts = auth.get("accounts") or []
    auth["accounts"] = [{"role": account["role"]} for account in accounts]
    env_path.write_text(yaml.safe_dump(env, allow_unicode=True, sort_keys=False), encoding="utf-8")
    local = {"base_url": base_url, "auth": {"steps": overlay_steps, "accounts": accounts}}
    write_private(tests_dir / "env.local.yaml", yaml.safe_dump(local, allow_unicode=True, sort_keys=False))


def point_at(tests_dir: Path, base_url: str) -> None:
    local_path = tests_dir / "env.local.yaml"
    local = yaml.safe_load(local_path.read_text(encoding="utf-8"))
    local["base_url"] = base_url
    write_private(local_path, yaml.safe_dump(local, allow_unicode=True, sort_keys=False))


def catalog_cases(tests_dir: Path) -> dict:
    """(suite, case_id) -> catalog entry, for every catalog of the project."""
    cases = {}
    for catalog in sorted(tests_dir.glob("*/testdata/*.yaml")):
        for case in yaml.safe_load(catalog.read_text(encoding="utf-8")) or []:
            cases[(catalog.stem, str(case.get("case_id")))] = case
    return cases


def case_of_test(test_id: str | None, cases: dict):
    """The catalog entry behind a test id such as
    system/test_create_dept.py::test_create_dept[create_dept_unauth]."""
    found = re.fullmatch(r"(?:.*/)?test_(\w+)\.py::\w+\[(.+)\]", test_id or "")
    return cases.get((found.group(1), found.group(2))) if found else None


def documented_endpoints(velkin_dir: Path) -> set[tuple[str, str]]:
    """(method, path template) of every analysis document, in any folder."""
    endpoints = set()
    for path in velkin_dir.rglob("*.json"):
        try:
            api = json.loads(path.read_text(encoding="utf-8"))["apis"][0]
        except (ValueError, KeyError, IndexError, TypeError):
            continue  # sidecars, reports
        endpoints.add((str(api.get("method", "")).upper(), api.get("path")))
    return endpoints


def explain_repair_report(repair: dict, case_of_call, documented: set) -> tuple[Counter, list[str]]:
    """Splits the repair report into what the demo's design explains (counts
    by kind) and what needs attention (one line each). `case_of_call` gives
    the catalog entry of the test that made a run call, or None."""
    expected: Counter = Counter()
    attention = []
    for endpoint in repair.get("endpoints_with_issues", []):
        for call in endpoint.get("calls", []):
            case = case_of_call(call.get("run_call_id"))
            negative = case is not None and case.get("test_type") != "positive"
            for issue in call.get("issues", []):
                if negative and issue["kind"] in EXPECTED_FROM_NEGATIVE_CASES:
                    expected[issue["kind"]] += 1
                else:
                    who = f"case {case.get('case_id')}" if case else "no test case"
                    attention.append(f"{call.get('method')} {call.get('path')} (run call #{call.get('run_call_id')}, "
                                     f"{who}): {issue['kind']} {json.dumps(issue.get('detail'), ensure_ascii=False)}")
    for entry in repair.get("missing_in_run", []):
        if (entry["method"], entry["path_template"]) in documented:
            attention.append(f"{entry['method']} {entry['path_template']}: missing_in_run, converted but never tested")
        else:
            expected["missing_in_run"] += 1
    return expected, attention


class Run:
    """One pytest run of the suite with recording on, and what it left."""

    def __init__(self, loop: Loop, title: str):
        self.loop, self.title = loop, title
        self.tests_dir = loop.project / "api_tests"
        self.velkin_dir = loop.project / ".velkin"
        self.store = self.velkin_dir / "recordings.db"

    def pytest(self) -> None:
        self.loop.step(f"pytest, {self.title} (recording on)")
        self.done = self.loop.run(sys.executable, "-m", "pytest", "-q", "--tb=short", "-p", "no:cacheprovider",
                                  cwd=self.tests_dir, check=False)
        with sqlite3.connect(str(self.store)) as conn:
            self.session_id, self.session_name = conn.execute(
                "SELECT id, name FROM sessions WHERE name LIKE 'run-%' ORDER BY id DESC LIMIT 1").fetchone()
            self.test_of_call = dict(conn.execute("SELECT id, test_id FROM api_calls WHERE session_id = ?",
                                                  (self.session_id,)))
            self.failed = [t for (t,) in conn.execute(
                "SELECT DISTINCT test_id FROM test_outcomes WHERE session_id = ? AND outcome IN ('failed', 'error') "
                "ORDER BY id", (self.session_id,))]
        self.report = self.velkin_dir / f"report-{self.session_name}.html"

    def diff(self) -> None:
        self.loop.step(f"velkin analyze diff --baseline-session {SESSION} ({self.title})")
        self.repair_path = self.velkin_dir / f"repair_report-{self.session_name}.json"
        self.loop.velkin_cmd("analyze", "diff", "--baseline-session", SESSION, "--run-session", str(self.session_id),
                             "--output", str(self.repair_path))
        repair = json.loads(self.repair_path.read_text(encoding="utf-8"))
        cases = catalog_cases(self.tests_dir)
        self.expected, self.attention = explain_repair_report(
            repair, lambda call_id: case_of_test(self.test_of_call.get(call_id), cases),
            documented_endpoints(self.velkin_dir))

    def tests_line(self) -> str:
        summary = re.findall(r"^=*\s*(\d+ \w+.*?) in [\d.]+s", self.done.stdout, re.M)
        return summary[-1] if summary else "no pytest summary"

    def report_entries(self) -> list[tuple[str, str]]:
        """(anchor, failure text) of each failed test's entry in the HTML run report."""
        if not self.report.is_file():
            return []
        page = self.report.read_text(encoding="utf-8")
        return [(anchor, html.unescape(text)) for anchor, text in re.findall(
            r'<details class="test \w+" id="([^"]*)"\s+data-outcome="(?:failed|error)"(?:(?!<details).)*?'
            r'<pre class="longrepr">(.*?)</pre>', page, re.S)]

    def print_repair_summary(self) -> None:
        print(f"repair report:  {self.repair_path}")
        for kind, why in EXPECTED_FROM_NEGATIVE_CASES.items():
            if self.expected[kind]:
                print(f"  {self.expected[kind]:>3} {kind}: {why}; expected")
        if self.expected["missing_in_run"]:
            print(f"  {self.expected['missing_in_run']:>3} missing_in_run: {MISSING_IN_RUN}; expected")
        print(f"  {len(self.attention):>3} needs attention")
        for line in self.attention:
            print(f"        {line}")


def wait_for_a_new_run_name(previous: str) -> None:
    """Run sessions (and their reports) are named by the second they start in."""
    while "run-" + dt.datetime.now().strftime("%Y%m%d-%H%M%S") == previous:
        time.sleep(0.05)


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n", 1)[0])
    parser.add_argument("--velkin", required=True, help="the velkin binary")
    parser.add_argument("--project", default="demo-project", help="demo project folder (made afresh)")
    args = parser.parse_args(argv)
    project = Path(args.project).resolve()
    if project.exists():
        shutil.rmtree(project)
    loop = Loop(args.velkin, project)

    loop.step("record the demo baseline (in-process recorder)")
    store, session_id = record(project)
    print(f"recorded session #{session_id} into {store}")

    loop.step("velkin init")
    (project / "velkin.yaml").unlink()
    loop.velkin_cmd("init")

    loop.step(f"velkin analyze deps -s {SESSION}")
    loop.velkin_cmd("analyze", "deps", "-s", SESSION)

    loop.step(f"velkin detect-login -s {SESSION} --explain")
    loop.velkin_cmd("detect-login", "-s", SESSION, "--explain", quiet=True)

    loop.step("the successful call of each endpoint under test (HTTP 2xx, code 0)")
    calls = successful_calls(store, SESSION)
    targets = []
    for method, pattern, folder in TARGETS:
        call_id, _, path = next(c for c in calls if c[1] == method and re.fullmatch(pattern, c[2]))
        print(f"call #{call_id}: {method} {path}")
        targets.append((call_id, folder))

    loop.step(f"velkin analyze convert -s {SESSION} --call-id {targets[0][0]} --gen-env api_tests/env.yaml")
    loop.velkin_cmd("analyze", "convert", "-s", SESSION, "--call-id", str(targets[0][0]),
                    "--gen-env", "api_tests/env.yaml")
    for call_id, folder in targets:
        output = ["-o", f".velkin/{folder}"] if folder else []
        loop.step(f"velkin analyze convert -s {SESSION} --call-id {call_id} {' '.join(output)}".rstrip())
        loop.velkin_cmd("analyze", "convert", "-s", SESSION, "--call-id", str(call_id), *output)

    tests_dir = project / "api_tests"
    green = Run(loop, "the demo backend")
    with running_server() as server:
        loop.step("credentials to env.local.yaml; tests written from the documents")
        move_credentials(tests_dir, server.base_url)
        shutil.copytree(HERE / "api_tests", tests_dir, dirs_exist_ok=True)
        print(f"env.local.yaml points at {server.base_url}; tests: "
              + ", ".join(str(p.relative_to(project)) for p in sorted(tests_dir.rglob("test_*.py"))))
        green.pytest()
    green.diff()

    loop.step("velkin validate")
    validate = loop.velkin_cmd("validate", check=False)

    loop.step("velkin cases export --format markdown")
    cases_md = project / "cases.md"
    loop.velkin_cmd("cases", "export", "--format", "markdown", "--output", str(cases_md))

    wait_for_a_new_run_name(green.session_name)
    broken = Run(loop, f"a backend whose {RENAMED_IN} answers `{RENAMED[1]}` for `{RENAMED[0]}`")
    with running_server(renamed_fields=dict([RENAMED])) as server:
        point_at(tests_dir, server.base_url)
        broken.pytest()
    broken.diff()

    print("\n== summary: the suite against the demo backend")
    print(f"tests:          {green.tests_line()}")
    print(f"run report:     {green.report if green.report.is_file() else 'not rendered'}")
    green.print_repair_summary()
    print(f"validate:       {'OK' if validate.returncode == 0 else 'FAIL'}")
    print(f"cases export:   {cases_md}")

    print(f"\n== summary: the same suite against a copy of the backend whose {RENAMED_IN} "
          f"answers `{RENAMED[1]}` where it answered `{RENAMED[0]}`")
    print(f"tests:          {broken.tests_line()}")
    for test_id in broken.failed:
        print(f"failed:         {test_id}")
    caught = False
    for anchor, text in broken.report_entries():
        named = [line.lstrip("E").strip() for line in text.splitlines() if f"'{RENAMED[0]}'" in line]
        caught = caught or bool(named)
        print(f"run report:     {broken.report}#{anchor}")
        for line in named:
            print(f"                {line}")
    broken.print_repair_summary()
    print("        (the renamed field is not among them: the repair report compares status, business codes, request "
          "fields, headers and roles with the baseline, not response bodies)")

    green_ok = green.done.returncode == 0 and not green.attention and green.report.is_file()
    return 0 if green_ok and validate.returncode == 0 and broken.failed and caught else 1


if __name__ == "__main__":
    raise SystemExit(main())
