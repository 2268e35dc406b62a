"""The demo's whole loop, as scripts/demo runs it: baseline to run report,
repair report, validation and export, then the same suite against a backend
with a renamed response field, each run ending in a summary whose figures
are those of its repair report."""
from __future__ import annotations

import json
import os
import re
import stat
from collections import Counter
from pathlib import Path

import pytest

from conftest import load_demo_module

API = "/admin-api/system"


@pytest.fixture(scope="module")
def loop(finished_demo):
    project, done = finished_demo
    assert done.returncode == 0, done.stdout[-4000:] + done.stderr[-4000:]
    green, broken = done.stdout.split("\n== summary: ")[1:]
    return project, green, broken


def summary_field(summary: str, name: str) -> str:
    return re.search(rf"^{name}: +(.+)$", summary, re.M).group(1)


def printed_figures(summary: str) -> Counter:
    """kind -> figure of the repair-report lines, "needs attention" included."""
    return Counter({kind: int(n) for n, kind in re.findall(r"^ +(\d+) (\w+(?: attention)?)\b", summary, re.M)})


def report_figures(repair: dict) -> Counter:
    counts = Counter(issue["kind"] for endpoint in repair["endpoints_with_issues"] for call in endpoint["calls"]
                     for issue in call["issues"])
    counts["missing_in_run"] = len(repair["missing_in_run"])
    return counts


@pytest.mark.parametrize("run", ["green", "broken"])
def test_each_summary_accounts_for_every_issue_of_its_repair_report(loop, run):
    """The figures by kind and the ones that need attention add up to the
    report's own counts, kind by kind: nothing is hidden and nothing made up."""
    _, green, broken = loop
    summary = green if run == "green" else broken
    repair = json.loads(Path(summary_field(summary, "repair report")).read_text(encoding="utf-8"))
    printed = printed_figures(summary)
    assert printed.pop("needs attention") == 0, summary
    assert printed == report_figures(repair), summary
    assert {"code_mismatch", "false_positive_200", "actor_mismatch", "missing_in_run"} <= set(printed)


def test_the_green_run_passes_validates_and_exports_every_case_with_a_priority(loop, velkin):
    project, green, _ = loop
    passed = int(re.fullmatch(r"(\d+) passed", summary_field(green, "tests")).group(1))
    report = Path(summary_field(green, "run report"))
    assert report.is_file() and report.parent == project / ".velkin"
    assert summary_field(green, "validate") == "OK"
    cases = (project / "cases.md").read_text(encoding="utf-8")
    assert f"- Total cases: {passed}" in cases   # one catalog case per test
    summary = project / "summary.md"
    velkin("cases", "export", "--format", "summary", "--output", str(summary), cwd=project)
    assert "| P? |" not in summary.read_text(encoding="utf-8")


def test_the_broken_run_names_the_failing_test_and_the_report_entry_of_the_field(loop):
    _, green, broken = loop
    assert summary_field(broken, "tests") == f"1 failed, {int(summary_field(green, 'tests').split()[0]) - 1} passed"
    assert summary_field(broken, "failed") == "system/test_page_user.py::test_page_user[page_user_happy]"
    entry = re.search(r"^run report: +(\S+)#(test-\d+)\n((?: {16}.+\n)+)", broken, re.M)
    assert entry, broken
    page = Path(entry.group(1)).read_text(encoding="utf-8")
    assert f'id="{entry.group(2)}"' in page
    assert "data_contains_keys: data has no 'total'" in entry.group(3)


def test_credentials_are_written_for_the_owner_only(loop):
    project, _, _ = loop
    local = project / "api_tests" / "env.local.yaml"
    assert "Admin@123" in local.read_text(encoding="utf-8")
    if os.name == "posix":
        assert stat.S_IMODE(local.stat().st_mode) == 0o600


def test_the_run_is_recorded_as_the_baseline_was(loop):
    """Login and CSRF calls are recorded, and calls of the default role carry
    it: the actors that differ from the baseline's are those of the negative
    cases (no login, a forged token, the other role)."""
    _, green, _ = loop
    repair = json.loads(Path(summary_field(green, "repair report")).read_text(encoding="utf-8"))
    missing = {entry["path_template"] for entry in repair["missing_in_run"]}
    assert not {API + "/auth/login", API + "/auth/csrf-token"} & missing, missing
    actors = {re.search(r"run actor='(\w+)'", issue["detail"]).group(1) for entry in repair["endpoints_with_issues"]
              for call in entry["calls"] for issue in call["issues"] if issue["kind"] == "actor_mismatch"}
    assert actors == {"anonymous", "invalid_token", "viewer"}


# ---- the summary's bookkeeping, on a small report ------------------------------------------

@pytest.fixture(scope="module")
def demo_loop():
    pytest.importorskip("yaml")
    return load_demo_module("demo_loop")


def test_only_what_the_demo_design_causes_counts_as_expected(demo_loop):
    def call(call_id, *kinds):
        return {"run_call_id": call_id, "method": "POST", "path": API + "/dept/create",
                "issues": [{"kind": kind, "detail": "d"} for kind in kinds]}

    repair = {
        "endpoints_with_issues": [{"calls": [
            call(1, "code_mismatch", "false_positive_200"),   # a negative case: expected
            call(2, "code_mismatch"),                         # a positive case: attention
            call(3, "header_value_mismatch"),                 # a negative case, but not by design: attention
            call(4, "actor_mismatch"),                        # no test behind the call: attention
        ]}],
        "missing_in_run": [{"method": "GET", "path_template": API + "/dept/get", "baseline_call_ids": [9]},
                           {"method": "GET", "path_template": API + "/user/page", "baseline_call_ids": [12]}],
    }
    cases = {1: {"case_id": "n1", "test_type": "negative"}, 2: {"case_id": "p1", "test_type": "positive"},
             3: {"case_id": "n2", "test_type": "negative"}}
    documented = {("GET", API + "/user/page")}
    expected, attention = demo_loop.explain_repair_report(repair, cases.get, documented)
    assert expected == Counter({"code_mismatch": 1, "false_positive_200": 1, "missing_in_run": 1})
    assert [line.split(": ")[1].split()[0] for line in attention] == \
        ["code_mismatch", "header_value_mismatch", "actor_mismatch", "missing_in_run,"]
    assert "case p1" in attention[0] and "no test case" in attention[2]


def test_a_test_id_leads_to_its_catalog_case(demo_loop):
    cases = {("create_dept", "create_dept_unauth"): "unauth", ("page_user", "3"): "third"}
    for test_id, case in [("system/test_create_dept.py::test_create_dept[create_dept_unauth]", "unauth"),
                          ("test_page_user.py::test_page_user[3]", "third"),
                          ("system/test_create_dept.py::test_other", None), (None, None)]:
        assert demo_loop.case_of_test(test_id, cases) == case, test_id
