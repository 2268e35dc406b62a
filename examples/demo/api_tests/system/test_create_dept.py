"""POST /admin-api/system/dept/create, written as the velkin-gen-script skill says."""
import json
from pathlib import Path

import pytest
import yaml

from conftest import assert_response
from demo_records import client_for, create_dept

HERE = Path(__file__).resolve().parent
CASES = yaml.safe_load((HERE / "testdata" / "create_dept.yaml").read_text(encoding="utf-8"))
DOC = json.loads((HERE.parents[1] / ".velkin" / "system_create_dept.json").read_text(encoding="utf-8"))
API = DOC["apis"][0]
HINTS = DOC["test_cases"][0].get("assertion_hints")


@pytest.fixture
def parent_dept(api_session):
    """The upstream department the new one hangs under, made fresh."""
    return create_dept(api_session)


@pytest.mark.parametrize("case", CASES, ids=[c["case_id"] for c in CASES])
def test_create_dept(case, api_session, unauth_session, invalid_token_api, env, parent_dept):
    client = client_for(case, api_session, unauth_session, invalid_token_api)
    body = {"parentId": parent_dept, **(case.get("body") or {})}
    resp = client.request(API["method"], API["path"], params=case.get("params"), json=body)
    hints = HINTS if case["test_type"] == "positive" else None
    assert_response(resp, env["response_contract"], case["expected"], API["response"], hints=hints)
