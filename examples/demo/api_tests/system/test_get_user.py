"""GET /admin-api/system/user/{user_id}, written as the velkin-gen-script skill
says. Its document has a folder of its own (.velkin/get): the DELETE of the
same path writes a document of the same name."""
import json
from pathlib import Path

import pytest
import yaml

from conftest import assert_response
from demo_records import client_for, dept, user  # noqa: F401 (dept and user are fixtures)

HERE = Path(__file__).resolve().parent
CASES = yaml.safe_load((HERE / "testdata" / "get_user.yaml").read_text(encoding="utf-8"))
DOC = json.loads((HERE.parents[1] / ".velkin" / "get" / "system_user.json").read_text(encoding="utf-8"))
API = DOC["apis"][0]
HINTS = DOC["test_cases"][0].get("assertion_hints")


@pytest.mark.parametrize("case", CASES, ids=[c["case_id"] for c in CASES])
def test_get_user(case, api_session, unauth_session, invalid_token_api, env, user):
    client = client_for(case, api_session, unauth_session, invalid_token_api)
    params = {"user_id": user, **(case.get("params") or {})}
    for step in case.get("setup_steps") or []:
        assert_response(api_session.request(step["method"], step["path"].format(**params)), None, {"code": 0})
    resp = client.request(API["method"], API["path"].format(**params))
    hints = HINTS if case["test_type"] == "positive" else None
    assert_response(resp, env["response_contract"], case["expected"], API["response"], hints=hints)
