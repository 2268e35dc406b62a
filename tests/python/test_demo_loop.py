"""The demo's whole loop, as scripts/demo runs it: baseline to run report,
repair report, validation and export, ending in a summary."""
from __future__ import annotations

import json
import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

from conftest import BINARY, SOURCE_DIR

API = "/admin-api/system"


@pytest.fixture(scope="module")
def loop(tmp_path_factory):
    if not BINARY:
        pytest.skip("VELKIN_BINARY is not set")
    project = tmp_path_factory.mktemp("loop") / "demo-project"
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in (str(Path(BINARY).parent / "python"), env.get("PYTHONPATH")) if p)
    done = subprocess.run([sys.executable, str(SOURCE_DIR / "examples" / "demo" / "demo_loop.py"),
                           "--velkin", BINARY, "--project", str(project)],
                          env=env, capture_output=True, text=True, timeout=600)
    return project, done


def test_the_loop_passes_and_ends_with_a_summary(loop):
    project, done = loop
    assert done.returncode == 0, done.stdout[-4000:] + done.stderr[-4000:]
    summary = done.stdout.split("\n== summary\n", 1)[1]
    assert re.search(r"^tests: +\d+ passed$", summary, re.M), summary
    report = re.search(r"^run report: +(\S+)$", summary, re.M).group(1)
    assert Path(report).is_file() and Path(report).parent == project / ".velkin"
    assert re.search(r"^repair report: +\S+ \(.*missing_in_run \d+.*\)$", summary, re.M), summary
    assert "validate:       OK" in summary
    tests_passed = int(re.search(r"^tests: +(\d+) passed$", summary, re.M).group(1))
    cases = (project / "cases.md").read_text(encoding="utf-8")
    assert f"- Total cases: {tests_passed}" in cases   # one catalog case per test
    assert "| TC-SYSTEM-CREATE_DEPT-001 |" in cases and "| TC-SYSTEM-PAGE_USER-003 |" in cases


def test_the_run_is_recorded_as_the_baseline_was(loop):
    """Login and CSRF calls are recorded, and calls of the default role carry
    it: the repair report holds neither missing login calls nor a mismatched
    actor for them. (Calls of unauth_session and invalid_token_api differ from
    the baseline's actor on purpose.)"""
    project, _ = loop
    repair = json.loads((project / ".velkin" / "repair_report.json").read_text(encoding="utf-8"))
    missing = {entry["path_template"] for entry in repair["missing_in_run"]}
    assert not {API + "/auth/login", API + "/auth/csrf-token"} & missing, missing
    mismatched = [issue["detail"] for entry in repair["endpoints_with_issues"] for call in entry["calls"]
                  for issue in call["issues"] if issue["kind"] == "actor_mismatch"]
    assert all(re.search(r"run actor='(anonymous|invalid_token)'", d) for d in mismatched), mismatched
    assert len(mismatched) >= 1   # the unauthenticated cases did run
