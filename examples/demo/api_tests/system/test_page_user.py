"""GET /admin-api/system/user/page, written as the velkin-gen-script skill says."""
import json
from pathlib import Path

import pytest
import yaml

from conftest import assert_response

HERE = Path(__file__).resolve().parent
CASES = yaml.safe_load((HERE / "testdata" / "page_user.yaml").read_text(encoding="utf-8"))
DOC = json.loads((HERE.parents[1] / ".velkin" / "system_page_user.json").read_text(encoding="utf-8"))
API = DOC["apis"][0]
HINTS = DOC["test_cases"][0].get("assertion_hints")


@pytest.mark.parametrize("case", CASES, ids=[c["case_id"] for c in CASES])
def test_page_user(case, api_session, unauth_session, env):
    client = api_session if case.get("requires_auth", True) else unauth_session
    resp = client.request(API["method"], API["path"], params=case.get("params"))
    hints = HINTS if case["test_type"] == "positive" else None
    assert_response(resp, env["response_contract"], case["expected"], API["response"], hints=hints)

