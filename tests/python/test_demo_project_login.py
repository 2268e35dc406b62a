"""A project generated on the demo recording logs in with what detect-login
wrote: the demo backend wants the bearer token of the JSON login, the session
cookie that login sets and the CSRF token of the step after it, all at once.
The generated project is run by a real pytest against a live demo backend."""
from __future__ import annotations

from pathlib import Path

import pytest
import requests

API = "/admin-api/system"

# Tests of the generated project; each asserts on the business code of the demo envelope.
PROJECT_TESTS = f'''
API = "{API}"


def code_of(resp):
    assert resp.status_code == 200, resp.text
    return resp.json()["code"]


def test_default_role_reads(api):
    assert code_of(api.get(API + "/auth/get-permission-info")) == 0


def test_default_role_writes(api):
    resp = api.post(API + "/dept/create", json={{"name": "QA", "parentId": 100, "sort": 1, "status": 0}})
    assert code_of(resp) == 0


def test_each_role_logs_in_as_itself(api_as):
    viewer = api_as("viewer")
    assert code_of(viewer.get(API + "/user/page", params={{"pageNo": 1, "pageSize": 10}})) == 0
    assert code_of(viewer.post(API + "/dept/create", json={{"name": "X", "parentId": 100}})) == 403
    assert code_of(api_as("admin").get(API + "/role/simple-list")) == 0


def test_invalid_token_is_refused(invalid_token_api):
    assert code_of(invalid_token_api.get(API + "/auth/get-permission-info")) == 401


def test_anonymous_is_refused(anon_api):
    assert code_of(anon_api.get(API + "/auth/get-permission-info")) == 401
'''

@pytest.fixture(scope="module")
def project(generated_demo_project):
    """init + detect-login --write-env + convert on a copy of the demo recording."""
    root = generated_demo_project("login-demo", (("POST", API + "/dept/create"), ("GET", API + "/user/page")))
    (root / "api_tests" / "test_demo_login.py").write_text(PROJECT_TESTS, encoding="utf-8")
    return root


@pytest.fixture
def run_project(run_generated_tests, point_at_backend):
    def run(project: Path, base_url: str, admin_password: str):
        """pytest on the generated project, its env.local.yaml pointing at the live backend."""
        point_at_backend(project, base_url, admin_password)
        return run_generated_tests(project, "test_demo_login.py")

    return run


def test_written_login_chain_has_no_extraction_on_the_login_step(project):
    yaml = pytest.importorskip("yaml")
    steps = yaml.safe_load((project / "api_tests" / "env.yaml").read_text(encoding="utf-8"))["auth"]["steps"]
    assert [s["name"] for s in steps] == ["login", "csrf"]
    assert "extract" not in steps[0] and "inject_as" not in steps[0]
    assert steps[1]["extract"] == {"from": "body", "name": "data.csrfToken"}
    assert steps[1]["inject_as"] == {"header": "X-CSRF-Token"}


def test_generated_project_runs_authenticated(project, backend, run_project):
    done = run_project(project, backend.base_url, "Admin@123")
    assert done.returncode == 0, done.stdout + done.stderr
    assert "5 passed" in done.stdout, done.stdout


def test_failed_login_is_reported_as_such(project, backend, run_project):
    done = run_project(project, backend.base_url, "wrong")
    assert done.returncode != 0
    assert "auth step 'login' failed" in done.stdout, done.stdout


# ---- the runtime's token and cookie handling, without a generated project ----

def _response(body: bytes, headers=None, status=200):
    resp = requests.Response()
    resp.status_code = status
    resp._content = body
    resp.headers.update(headers or {})
    resp.encoding = "utf-8"
    return resp


@pytest.mark.parametrize("resp, extract, expected", [
    (_response(b'{"data": {"csrfToken": "c1"}}'), {"from": "body", "name": "data.csrfToken"}, "c1"),
    (_response(b"{}", {"X-CSRF-Token": "h1"}), {"from": "header", "name": "X-CSRF-Token"}, "h1"),
    (_response(b'<meta name="_csrf" content="m1"><input type="hidden" name="_csrf" value="i1">'),
     {"from": "header", "name": "_csrf"}, "m1"),
    (_response(b"<form><input value='i2' type='hidden' name='csrf_token'></form>"),
     {"from": "header", "name": "csrf_token"}, "i2"),
    (_response(b'<input name="other" value="x">'), {"from": "header", "name": "csrf_token"}, None),
    (_response(b"not json"), {"from": "body", "name": "data.csrfToken"}, None),
])
def test_token_extraction(runtime, resp, extract, expected):
    assert runtime._extract_token(resp, extract) == expected


@pytest.mark.parametrize("steps, expected", [
    # Login without extraction: the bearer default; the CSRF step its own header.
    ([{"name": "login"}, {"name": "csrf", "extract": {"from": "body", "name": "t"}, "inject_as": {"header": "X-T"}}],
     [{"header": "Authorization", "template": "Bearer {token}"}, {"header": "X-T"}]),
    # A login that says how to inject keeps it.
    ([{"name": "login", "inject_as": {"header": "Token"}}], [{"header": "Token"}]),
    # No step named login: the first one is the login.
    ([{"name": "sign-in"}, {"name": "page"}], [{"header": "Authorization", "template": "Bearer {token}"}, {}]),
    # A login that extracts without injecting sends nothing.
    ([{"name": "login", "extract": {"from": "body", "name": "t"}}], [{}]),
])
def test_token_injection(runtime, steps, expected):
    index = runtime._login_step_index(steps)
    assert [runtime._token_injection(s, i == index) for i, s in enumerate(steps)] == expected
