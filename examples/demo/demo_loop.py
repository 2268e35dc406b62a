"""Runs velkin's whole loop on the demo, the way an agent following the
bundled skills would:

record the baseline (in process) -> velkin init -> analyze deps ->
detect-login -> analyze convert (--gen-env) -> credentials moved to
env.local.yaml -> the tests of examples/demo/api_tests, run by pytest against
the demo backend with recording on -> HTML run report -> analyze diff ->
velkin validate -> cases export

and ends with a short summary. Exit status 0 when the tests passed and the
project validated.

Needs the velkin binary (--velkin) and the velkin Python package on
PYTHONPATH (the staged build/python directory).
"""
from __future__ import annotations

import argparse
import json
import os
import re
import shutil
import subprocess
import sys
from collections import Counter
from pathlib import Path

import yaml

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
from demo_backend import API, running_server  # noqa: E402
from record_demo import record  # noqa: E402

SESSION = "1"
CONVERT = [("POST", API + "/system/dept/create"), ("GET", API + "/system/user/page"),
           ("POST", API + "/system/user/create"), ("DELETE", API + "/system/user/1001")]


class Loop:
    def __init__(self, velkin: str, project: Path):
        self.velkin = str(Path(velkin).resolve())
        self.project = project
        self.env = dict(os.environ)
        # The run report is rendered by `velkin`, and `velkin validate` collects
        # with the first python3 on PATH: both must be the ones of this loop.
        self.env["PATH"] = os.pathsep.join([str(Path(self.velkin).parent), str(Path(sys.executable).parent),
                                            self.env.get("PATH", "")])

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


def move_credentials(tests_dir: Path, base_url: str) -> None:
    """What the velkin-detect-login skill prescribes: the login step's user
    name and password and the role accounts leave env.yaml for env.local.yaml,
    which also points the run at the live backend."""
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
    accounts = auth.pop("accounts", [])
    env_path.write_text(yaml.safe_dump(env, allow_unicode=True, sort_keys=False), encoding="utf-8")
    local = {"base_url": base_url, "auth": {"steps": overlay_steps, "accounts": accounts}}
    (tests_dir / "env.local.yaml").write_text(yaml.safe_dump(local, allow_unicode=True, sort_keys=False),
                                              encoding="utf-8")


def issue_counts(repair: dict) -> Counter:
    counts: Counter = Counter()
    for endpoint in repair.get("endpoints_with_issues", []):
        for call in endpoint.get("calls", []):
            counts.update(issue["kind"] if isinstance(issue, dict) and "kind" in issue else str(issue)
                          for issue in call.get("issues", []))
    counts["missing_in_run"] = len(repair.get("missing_in_run", []))
    return counts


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

    method, path = CONVERT[0]
    loop.step(f"velkin analyze convert -s {SESSION} --path {path} --method {method} --gen-env api_tests/env.yaml")
    loop.velkin_cmd("analyze", "convert", "-s", SESSION, "--path", path, "--method", method,
                    "--gen-env", "api_tests/env.yaml")
    for method, path in CONVERT:
        loop.step(f"velkin analyze convert -s {SESSION} --path {path} --method {method}")
        loop.velkin_cmd("analyze", "convert", "-s", SESSION, "--path", path, "--method", method)

    tests_dir = project / "api_tests"
    with running_server() as server:
        loop.step("credentials to env.local.yaml; tests written from the documents")
        move_credentials(tests_dir, server.base_url)
        shutil.copytree(HERE / "api_tests", tests_dir, dirs_exist_ok=True)
        print(f"env.local.yaml points at {server.base_url}; tests: "
              + ", ".join(str(p.relative_to(project)) for p in sorted(tests_dir.rglob("test_*.py"))))

        loop.step("pytest (recording on)")
        pytest_run = loop.run(sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", cwd=tests_dir,
                              check=False)

    reports = sorted((project / ".velkin").glob("report-run-*.html"))
    loop.step(f"velkin analyze diff --baseline-session {SESSION}")
    repair_path = project / ".velkin" / "repair_report.json"
    loop.velkin_cmd("analyze", "diff", "--baseline-session", SESSION, "--output", str(repair_path))
    repair = json.loads(repair_path.read_text(encoding="utf-8"))

    loop.step("velkin validate")
    validate = loop.velkin_cmd("validate", check=False)

    loop.step("velkin cases export --format markdown")
    cases_md = project / "cases.md"
    loop.velkin_cmd("cases", "export", "--format", "markdown", "--output", str(cases_md))

    summary = re.findall(r"^=*\s*(\d+ \w+.*) in [\d.]+s", pytest_run.stdout, re.M)
    counts = issue_counts(repair)
    print("\n== summary")
    print(f"tests:          {summary[-1] if summary else 'no pytest summary'}")
    print(f"run report:     {reports[-1] if reports else 'not rendered'}")
    print(f"repair report:  {repair_path} ("
          + ", ".join(f"{kind} {n}" for kind, n in sorted(counts.items())) + ")")
    print(f"validate:       {'OK' if validate.returncode == 0 else 'FAIL'}")
    print(f"cases export:   {cases_md}")
    return 0 if pytest_run.returncode == 0 and validate.returncode == 0 and reports else 1


if __name__ == "__main__":
    raise SystemExit(main())
