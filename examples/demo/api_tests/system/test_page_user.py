"""GET /admin-api/system/user/page, written as the velkin-gen-script skill says."""
import json
from pathlib import Path

import pytest
import yaml

from conftest import assert_response
from demo_records import client_for, create_dept, create_user

HERE = Path(__file__).resolve().parent
CASES = yaml.safe_load((HERE / "testdata" / "page_user.yaml").read_text(encoding="utf-8"))
DOC = json.loads((HERE.parents[1] / ".velkin" / "system_page_user.json").read_text(encoding="utf-8"))
API = DOC["apis"][0]
HINTS = DOC["test_cases"][0].get("assertion_hints")


@pytest.fixture(scope="module")
def dept_with_user(api_as):
    """A department with one member, made once for the module (api_as: the
    function-scoped api_session cannot serve a module-scoped fixture)."""
    admin = api_as("admin")
    dept_id = create_dept(admin)
    create_user(admin, dept_id)
    return dept_id


@pytest.mark.parametrize("case", CASES, ids=[c["case_id"] for c in CASES])
def test_page_user(case, api_session, unauth_session, invalid_token_api, env, dept_with_user):
    client = client_for(case, api_session, unauth_session, invalid_token_api)
    params = {**(case.get("params") or {}), "deptId": dept_with_user}
    resp = client.request(API["method"], API["path"], params=params)
    hints = HINTS if case["test_type"] == "positive" else None
    assert_response(resp, env["response_contract"], case["expected"], API["response"], hints=hints)
