"""The generated project's runtime as a test writer uses it: the api_session
and unauth_session fixtures, assert_response on a case's expectations, and a
browser session imported by `velkin auth import` into env.local.yaml."""
from __future__ import annotations

import json
import sqlite3
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path

import pytest
import requests

API = "/admin-api/system"


# ---- the runtime module on its own ---------------------------------------------

def _response(body, status=200):
    resp = requests.Response()
    resp.status_code = status
    resp._content = body if isinstance(body, bytes) else json.dumps(body, ensure_ascii=False).encode("utf-8")
    resp.encoding = "utf-8"
    resp.url = "http://api.test/x"
    return resp


CONTRACT = {"success": {"type": "business_code", "code_path": "code", "success_value": 0}, "data_path": "data"}
RECORD = _response({"code": 0, "msg": "", "data": {"id": 7, "name": "QA", "flag": True, "tags": ["a"],
                                                   "owner": {"id": 1}, "note": None}})
PAGE = _response({"code": 0, "data": {"list": [{"id": 1, "name": "a"}, {"id": 2, "name": "b"}], "total": 2}})
EMPTY_PAGE = _response({"code": 0, "data": {"list": [], "total": 0}})
REFUSED = _response({"code": 401, "msg": "账号未登录", "data": None})
TEXT_CODE = _response({"code": "0", "data": []})
NOT_JSON = _response(b"<html>gateway error</html>", status=502)

# (response, expected, passes): each assertion key holding and failing.
ASSERT_CASES = [
    (RECORD, {"status_code": 200}, True),
    (RECORD, {"status_code": "200"}, True),
    (RECORD, {"status_code": 201}, False),
    (RECORD, {"status_code_not": 500}, True),
    (RECORD, {"status_code_not": 200}, False),
    (RECORD, {"status_code_in": [200, 201]}, True),
    (RECORD, {"status_code_in": [400, 401]}, False),
    (NOT_JSON, {"status_code_not_in": [200, 201]}, True),
    (NOT_JSON, {"status_code_not_in": [500, 502]}, False),
    (RECORD, {"code": 0}, True),
    (TEXT_CODE, {"code": 0}, True),
    (RECORD, {"code": 1}, False),
    (NOT_JSON, {"code": 0}, False),
    (REFUSED, {"code_not": 0}, True),
    (NOT_JSON, {"code_not": 0}, True),
    (RECORD, {"code_not": 0}, False),
    (REFUSED, {"data": None}, True),
    (PAGE, {"data": {"list": [{"id": 1, "name": "a"}, {"id": 2, "name": "b"}], "total": 2}}, True),
    (RECORD, {"data": {"id": 7}}, False),
    (RECORD, {"data_truthy": True}, True),
    (REFUSED, {"data_truthy": True}, False),
    (TEXT_CODE, {"data_truthy": True}, False),
    (REFUSED, {"data_truthy": False}, True),
    (REFUSED, {"body_contains": "未登录"}, True),
    (RECORD, {"body_contains": ["QA", "owner"]}, True),
    (RECORD, {"body_contains": "nope"}, False),
    (RECORD, {"data_fields": ["id", "owner.id", "note"]}, True),
    (RECORD, {"data_fields": "owner.name"}, False),
    (RECORD, {"data_fields": {"name": "QA", "owner.id": 1, "tags.0": "a"}}, True),
    (RECORD, {"data_fields": {"name": "X"}}, False),
    (PAGE, {"data_fields": ["list.id", "total"]}, True),
    (PAGE, {"data_fields": ["list.code"]}, False),
    (EMPTY_PAGE, {"data_fields": ["list.id"]}, False),
    (RECORD, {"data_field_types": {"id": "int", "name": "string", "tags": "array", "owner": "object",
                                   "flag": "boolean", "note": "null"}}, True),
    (RECORD, {"data_field_types": {"id": ["String", "Long"], "owner.id": "integer"}}, True),
    (RECORD, {"data_field_types": {"id": "string"}}, False),
    (RECORD, {"data_field_types": {"flag": "int"}}, False),
    (RECORD, {"data_field_types": {"id": "no-such-type"}}, False),
    (RECORD, {"data_field_types": {"missing": "int"}}, False),
    (PAGE, {"data_field_types": {"list.id": "int", "list.name": "str"}}, True),
    (RECORD, {"data_contains_keys": ["id", "name", "note"]}, True),
    (RECORD, {"data_contains_keys": ["id", "nope"]}, False),
    (REFUSED, {"data_contains_keys": ["id"]}, False),
    (_response({"code": 0, "data": [{"a": 1}, {"a": 2}]}), {"data_contains_keys": ["a"]}, True),
    (_response({"code": 0, "data": [{"a": 1}, {"b": 2}]}), {"data_contains_keys": ["a"]}, False),
    (_response({"code": 0, "data": {"a.b": 1}}), {"data_contains_keys": ["a.b"]}, True),
    (RECORD, {"data_matches": {"name": "^Q", "id": r"^\d+$", "flag": "^true$"}}, True),
    (RECORD, {"data_matches": {"name": "^X"}}, False),
    (RECORD, {"data_matches": {"note": ".*"}}, False),
    (RECORD, {"data_matches": {"name": "("}}, False),
    (PAGE, {"data_matches": {"list.name": "^[ab]$"}}, True),
    (PAGE, {"data_matches": {"list.name": "^a$"}}, False),
    # Keys that assert nothing are notes for the reader.
    (RECORD, {"desc_hint": "whatever", "skip_schema": False}, True),
]


@pytest.mark.parametrize("resp, expected, passes", ASSERT_CASES,
                         ids=[f"{sorted(c[1])[0]}-{i}" for i, c in enumerate(ASSERT_CASES)])
def test_assert_response_keys(runtime, resp, expected, passes):
    if passes:
        runtime.assert_response(resp, CONTRACT, expected)
    else:
        with pytest.raises(AssertionError):
            runtime.assert_response(resp, CONTRACT, expected)


ENVELOPE = {"wrapper": "CommonResult", "data_type": "Object"}
BODY_SCHEMA = {"type": "object", "required": ["code", "data"],
               "properties": {"code": {"type": "integer", "enum": [0]},
                              "data": {"type": "object", "properties": {"tags": {"type": "array", "items": {"type": "string"}}}}}}

# (response, schema, expected, passes)
SCHEMA_CASES = [
    (RECORD, ENVELOPE, {}, True),
    (RECORD, {"response": ENVELOPE}, {}, True),
    (PAGE, {"wrapper": "CommonResult", "data_type": "List"}, {}, False),
    (TEXT_CODE, {"wrapper": "CommonResult", "data_type": "List"}, {}, True),
    (_response({"code": 0, "msg": "ok"}), {"wrapper": "CommonResult", "data_type": "Boolean"}, {}, False),
    (_response({"code": 0, "data": 5}), {"wrapper": "CommonResult", "data_type": "Double"}, {}, True),
    (_response({"code": 0, "data": True}), {"wrapper": "CommonResult", "data_type": "Long"}, {}, False),
    # A null data says nothing of the recorded type; an error answer is not the recorded success.
    (_response({"code": 0, "data": None}), {"wrapper": "CommonResult", "data_type": "List"}, {}, True),
    (REFUSED, {"wrapper": "CommonResult", "data_type": "List"}, {}, True),
    (RECORD, BODY_SCHEMA, {}, True),
    (_response({"code": 0, "data": {"tags": ["a", 1]}}), BODY_SCHEMA, {}, False),
    (_response({"code": 0}), BODY_SCHEMA, {}, False),
    (REFUSED, BODY_SCHEMA, {}, False),
    (REFUSED, BODY_SCHEMA, {"skip_schema": True}, True),
    (PAGE, {"wrapper": "CommonResult", "data_type": "List"}, {"skip_schema": 1}, True),
    (NOT_JSON, BODY_SCHEMA, {"status_code": 502}, False),
    (RECORD, None, {}, True),
    (RECORD, {"type": "record"}, {}, False),
]


@pytest.mark.parametrize("resp, schema, expected, passes", SCHEMA_CASES)
def test_assert_response_schema(runtime, resp, schema, expected, passes):
    if passes:
        runtime.assert_response(resp, CONTRACT, expected, schema)
    else:
        with pytest.raises(AssertionError):
            runtime.assert_response(resp, CONTRACT, expected, schema)


def test_assert_response_lists_every_failure_and_returns_the_data(runtime):
    with pytest.raises(AssertionError) as failed:
        runtime.assert_response(REFUSED, CONTRACT, {"status_code": 201, "code": 0, "data_truthy": True})
    message = str(failed.value)
    assert "status_code: HTTP 200" in message and "code: business code 401" in message
    assert "data_truthy" in message and "账号未登录" in message
    assert runtime.assert_response(PAGE, CONTRACT, {"code": 0})["total"] == 2
    # Where the contract puts code and data.
    other = {"success": {"type": "business_code", "code_path": "status"}, "data_path": "result.items"}
    resp = _response({"status": "ok", "result": {"items": [1, 2]}})
    assert runtime.assert_response(resp, other, {"code": "ok", "data": [1, 2]}) == [1, 2]


# A blueprint's assertion_hints, passed as the document gives them.
RECORD_HINTS = {"data_path": "data", "stable_keys": ["id", "name", "flag"],
                "field_types": {"id": "integer", "name": "string", "flag": "boolean"}, "data_truthy": True}
BARE = _response({"id": 7, "name": "QA"})   # no envelope: the hints' data_path is ""

HINT_CASES = [
    (RECORD, RECORD_HINTS, {}, True),
    (RECORD, {**RECORD_HINTS, "stable_keys": ["id", "owner_id"]}, {}, False),
    (RECORD, {**RECORD_HINTS, "field_types": {"id": "string"}}, {}, False),
    (EMPTY_PAGE, {"data_path": "data", "data_truthy": False}, {}, True),
    (REFUSED, {"data_path": "data", "data_truthy": True}, {}, False),
    (BARE, {"data_path": "", "stable_keys": ["id", "name"], "field_types": {"id": "integer"}}, {}, True),
    # The case's own expectation wins over the hint of the same key.
    (RECORD, {**RECORD_HINTS, "stable_keys": ["owner_id"]}, {"data_contains_keys": ["id"]}, True),
]


@pytest.mark.parametrize("resp, hints, expected, passes", HINT_CASES)
def test_assert_response_takes_assertion_hints(runtime, resp, hints, expected, passes):
    if passes:
        runtime.assert_response(resp, CONTRACT, expected, hints=hints)
    else:
        with pytest.raises(AssertionError):
            runtime.assert_response(resp, CONTRACT, expected, hints=hints)


def test_assert_response_refuses_an_expectation_it_cannot_read(runtime):
    with pytest.raises(TypeError):
        runtime.assert_response(RECORD, CONTRACT, ["status_code", 200])
    with pytest.raises(TypeError):
        runtime.assert_response(RECORD, CONTRACT, {"data_field_types": ["id"]})


# ---- session state without a server ------------------------------------------------

MANUAL_ENV = {
    "auth": {"type": "manual_session", "token_ttl_seconds": 1800, "default_role": "admin",
             "headers": {"Authorization": "Bearer t0k3n", "X-CSRF-Token": "c5rf", "tenant-id": 1},
             "header_mode": "replace", "cookies": {"SESSION": "s1", "lang": "zh"},
             "steps": [{"name": "login", "path": "/must/not/run"}]},
}


class _Captured(Exception):
    pass


def _sent(client, **kwargs):
    """The request the client would send, without sending it."""
    captured = {}

    def send(prepared, **_):
        captured["request"] = prepared
        raise _Captured

    client.send = send
    with pytest.raises(_Captured):
        client.post("/upload", **kwargs)
    return captured["request"]


def test_imported_session_replaces_the_login(runtime):
    pool = runtime.SessionPool("http://api.test", runtime.Authenticator(MANUAL_ENV, "http://api.test"))
    client = pool.get()
    assert client.role == "admin"
    assert client.headers["Authorization"] == "Bearer t0k3n" and client.headers["tenant-id"] == "1"
    assert client.cookies.get("SESSION") == "s1" and client.cookies.get("lang") == "zh"
    assert pool.get(role="admin") is client and client(role="admin") is client
    # One browser session was imported: another role cannot borrow it.
    with pytest.raises(pytest.skip.Exception, match="viewer"):
        client(role="viewer")
    pool.close()


@pytest.mark.parametrize("ttl, restored", [(0, True), (1800, False)])
def test_session_state_is_reapplied_after_its_ttl(runtime, ttl, restored):
    env = {"auth": dict(MANUAL_ENV["auth"], token_ttl_seconds=ttl)}
    pool = runtime.SessionPool("http://api.test", runtime.Authenticator(env, "http://api.test"))
    client = pool.get()
    client.cookies.set("SESSION", "rotated")
    client.headers["Authorization"] = "Bearer other"
    assert pool.get() is client
    assert (client.cookies.get("SESSION") == "s1") is restored
    assert (client.headers["Authorization"] == "Bearer t0k3n") is restored
    pool.close()


def test_invalid_token_of_an_imported_session(runtime):
    headers, cookies = runtime.Authenticator(MANUAL_ENV, "http://api.test").invalid_state()
    assert headers == {"Authorization": "Bearer invalid-token", "X-CSRF-Token": "invalid-token", "tenant-id": "1"}
    assert dict(cookies) == {"SESSION": "invalid-token", "lang": "invalid-token"}


@pytest.mark.parametrize("kwargs, content_type", [
    ({"files": {"f": ("a.txt", b"x")}}, "multipart/form-data; boundary="),
    ({"data": {"a": "1"}}, "application/x-www-form-urlencoded"),
    ({"json": {"a": 1}}, "application/json"),
    ({"data": "raw"}, "text/csv"),
    ({"json": {"a": 1}, "headers": {"content-type": "application/vnd.x+json"}}, "application/vnd.x+json"),
])
def test_a_session_content_type_does_not_mislabel_a_body(runtime, kwargs, content_type):
    # A browser request imported as the session state often carries its own Content-Type.
    client = runtime.ApiClient("http://api.test")
    client.headers["Content-Type"] = "text/csv"
    assert _sent(client, **kwargs).headers["Content-Type"].startswith(content_type)


def test_an_unauthenticated_session_has_no_roles(runtime):
    with pytest.raises(TypeError, match="api_session"):
        runtime.ApiClient("http://api.test", role="anonymous")(role="admin")


# ---- a generated project against the live demo backend ------------------------------

PROJECT_TESTS = f'''
import json
from pathlib import Path

import pytest

from conftest import assert_response

API = "{API}"
DOC = next(p for p in (Path(__file__).resolve().parents[1] / ".velkin").glob("*.json")
           if "apis" in json.loads(p.read_text(encoding="utf-8")))
SCHEMA = json.loads(DOC.read_text(encoding="utf-8"))["apis"][0]["response"]


def test_default_session(api_session):
    resp = api_session.get(API + "/auth/get-permission-info")
    data = assert_response(resp, None, {{"status_code": 200, "code": 0, "data_truthy": True,
                                       "data_contains_keys": ["user", "roles", "permissions"],
                                       "data_field_types": {{"user.id": "int", "roles": "list"}}}})
    assert data["roles"] == ["super_admin"]


def test_session_of_a_role(api_session):
    viewer = api_session(role="viewer")
    assert viewer.role == "viewer" and api_session(role="viewer") is viewer
    resp = viewer.get(API + "/auth/get-permission-info")
    assert_response(resp, None, {{"code": 0, "data_fields": {{"roles.0": "readonly", "user.id": 2}}}})
    assert_response(viewer.post(API + "/dept/create", json={{"name": "X", "parentId": 100}}), None,
                    {{"status_code": 200, "code": 403, "body_contains": "没有该操作权限"}})
    assert_response(api_session(role="admin").post(API + "/dept/create", json={{"name": "QA", "parentId": 100}}),
                    None, {{"code": 0, "data_field_types": {{"": "int"}}}})


def test_page_schema(api_session):
    resp = api_session.get(API + "/user/page", params={{"pageNo": 1, "pageSize": 10}})
    assert_response(resp, None, {{"code": 0, "data_fields": ["list.id", "total"],
                                "data_matches": {{"list.username": "^[a-z]+$"}}}}, SCHEMA)


def test_schema_mismatch_fails(api_session):
    resp = api_session.get(API + "/role/simple-list")
    with pytest.raises(AssertionError, match="schema"):
        assert_response(resp, None, {{"code": 0}}, {{"wrapper": "CommonResult", "data_type": "Object"}})


def test_unauthenticated(unauth_session):
    assert unauth_session.role == "anonymous"
    assert_response(unauth_session.get(API + "/auth/get-permission-info"), None,
                    {{"status_code": 200, "code": 401, "data": None, "code_not": 0}})


def test_invalid_token(invalid_token_api):
    assert_response(invalid_token_api.get(API + "/auth/get-permission-info"), None, {{"code": 401}})
'''

@pytest.fixture(scope="module")
def project(generated_demo_project):
    """init + detect-login --write-env + one converted call on a copy of the demo recording."""
    root = generated_demo_project("runtime-demo", (("GET", API + "/user/page"),))
    (root / "api_tests" / "test_runtime.py").write_text(PROJECT_TESTS, encoding="utf-8")
    return root


def _actors(project: Path):
    """Actor of each recorded call of the latest run session, by test name."""
    with sqlite3.connect(project / ".velkin" / "recordings.db") as conn:
        session = conn.execute("SELECT max(id) FROM sessions WHERE name LIKE 'run-%'").fetchone()[0]
        rows = conn.execute("SELECT test_id, actor FROM api_calls WHERE session_id = ?", (session,)).fetchall()
    return {(test.rsplit("::", 1)[-1] if test else None, actor) for test, actor in rows}


def test_api_session_and_unauth_session_against_the_backend(project, backend, run_generated_tests, point_at_backend):
    point_at_backend(project, backend.base_url)
    done = run_generated_tests(project, "test_runtime.py")
    assert done.returncode == 0, done.stdout + done.stderr
    assert "6 passed" in done.stdout, done.stdout
    actors = _actors(project)
    assert ("test_session_of_a_role", "viewer") in actors and ("test_session_of_a_role", "admin") in actors
    assert ("test_unauthenticated", "anonymous") in actors and ("test_default_session", "admin") in actors


MANUAL_TESTS = f'''
from conftest import assert_response

API = "{API}"


def test_imported_session_reads_and_writes(api_session, api):
    assert api is api_session
    assert_response(api_session.get(API + "/auth/get-permission-info"), None,
                    {{"code": 0, "data_fields": {{"roles.0": "super_admin"}}}})
    # The write needs the session cookie and the CSRF header of the imported session.
    assert_response(api_session.post(API + "/dept/create", json={{"name": "QA", "parentId": 100}}), None, {{"code": 0}})


def test_another_role_has_no_imported_session(api_session):
    api_session(role="viewer")


def test_invalid_token(invalid_token_api):
    assert_response(invalid_token_api.get(API + "/auth/get-permission-info"), None, {{"code": 401}})


def test_unauthenticated(unauth_session):
    assert not unauth_session.cookies
    assert_response(unauth_session.get(API + "/auth/get-permission-info"), None, {{"code": 401}})
'''


def _browser_login(base_url: str):
    """What a user copies from the browser after logging in: token, cookie, CSRF token."""
    with requests.Session() as browser:
        browser.headers["tenant-id"] = "1"
        login = browser.post(base_url + API + "/auth/login", json={"username": "admin", "password": "Admin@123"}).json()
        token = login["data"]["accessToken"]
        csrf = browser.get(base_url + API + "/auth/csrf-token", headers={"Authorization": "Bearer " + token}).json()
        return token, browser.cookies["DEMO_SESSION"], csrf["data"]["csrfToken"]


def test_imported_browser_session_against_the_backend(project, backend, velkin, run_generated_tests):
    yaml = pytest.importorskip("yaml")
    token, session_cookie, csrf = _browser_login(backend.base_url)
    local = project / "api_tests" / "env.local.yaml"
    velkin("auth", "import", "--url", backend.base_url + API + "/auth/get-permission-info",
           "--header", "Authorization: Bearer " + token, "--header", "X-CSRF-Token: " + csrf,
           "--header", "Content-Type: application/json", "--cookie", "DEMO_SESSION=" + session_cookie,
           "--output", str(local), cwd=project)
    overlay = yaml.safe_load(local.read_text(encoding="utf-8"))
    assert overlay["auth"]["type"] == "manual_session" and overlay["auth"]["header_mode"] == "replace"
    # The recorded base URL stays in env.yaml; the user points the run at the live backend.
    overlay["base_url"] = backend.base_url
    overlay["auth"]["default_role"] = "admin"
    local.write_text(yaml.safe_dump(overlay, allow_unicode=True, sort_keys=False), encoding="utf-8")
    (project / "api_tests" / "test_manual.py").write_text(MANUAL_TESTS, encoding="utf-8")

    logins = backend.state.logins
    done = run_generated_tests(project, "test_manual.py")
    assert done.returncode == 0, done.stdout + done.stderr
    assert "3 passed, 1 skipped" in done.stdout, done.stdout
    assert "没有角色 'viewer' 的会话" in done.stdout, done.stdout
    assert backend.state.logins == logins  # no login step ran


# ---- a generated project against a backend with its own success code -----------------
# The answers of a backend whose success code is 200 and whose login answer
# holds its token at the top level; /getInfo echoes the caller's bearer header.

TOKEN = "eyJhbGciOiJIUzUxMiJ9.eyJsb2dpbl91c2VyX2tleSI6ImxpdmUifQ.c2lnbmF0dXJl"
PASSWORD_HASH = "$2a$10$7JB720yubVSZvUI0rEqK/.VqGOZTH.ulu33dHOiBE8ByOhJIrdAu2"


class _SuccessCode200(BaseHTTPRequestHandler):
    def _answer(self, body):
        data = json.dumps(body).encode("utf-8")
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_POST(self):
        sent = json.loads(self.rfile.read(int(self.headers.get("Content-Length") or 0)) or b"{}")
        if sent.get("password") == "admin123":
            self._answer({"code": 200, "msg": "操作成功", "token": TOKEN})
        else:
            self._answer({"code": 500, "msg": "用户不存在/密码错误"})

    def do_GET(self):
        if self.headers.get("Authorization") != "Bearer " + TOKEN:
            self._answer({"code": 401, "msg": "认证失败"})
        elif self.path.startswith("/getInfo"):
            self._answer({"code": 200, "msg": "操作成功", "echo": self.headers.get("Authorization"),
                          "user": {"userName": "admin", "password": PASSWORD_HASH}, "form": "user=a&pwd=" + TOKEN})
        else:
            self._answer({"code": 200, "msg": "操作成功", "rows": [], "total": 0})

    def log_message(self, *args):
        pass


@pytest.fixture(scope="module")
def code_200_backend():
    server = ThreadingHTTPServer(("127.0.0.1", 0), _SuccessCode200)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    yield f"http://127.0.0.1:{server.server_address[1]}"
    server.shutdown()
    server.server_close()
    thread.join()


LOGIN_ANSWER = _response({"code": 0, "data": {"accessToken": TOKEN, "user": {"id": 1, "password": "p1"}}})


@pytest.mark.parametrize("expected", [
    {"data": {"accessToken": "other"}},
    {"data_fields": {"accessToken": "other", "user.password": "other"}},
    {"data_field_types": {"accessToken": "int", "user": "list"}},
    {"data_matches": {"accessToken": "^x", "user.password": "^x"}},
    {"code": 1},
], ids=lambda expected: next(iter(expected)))
def test_a_failed_assertion_shows_no_credential_of_the_response(runtime, expected):
    with pytest.raises(AssertionError) as failed:
        runtime.assert_response(LOGIN_ANSWER, CONTRACT, expected)
    message = str(failed.value)
    assert "***" in message and TOKEN[:20] not in message and "p1" not in message, message


HTTP_STATUS = {"success": {"type": "http_status", "success_value": 200}, "data_path": ""}

# (answer, HTTP status, contract, what the message says); "failed" only where the backend said so.
LOGIN_MISMATCHES = [
    ({"code": 200, "msg": "ok", "token": TOKEN}, 200, CONTRACT,
     "auth step 'login': the answer (HTTP 200) holds a token at 'token', not at env.yaml's "
     "response_contract.token_path 'data.accessToken', and business code 200 at 'code'"),
    ({"code": 200, "data": {"jwt": TOKEN}}, 200, CONTRACT, "holds a token at 'data.jwt'"),
    ({"code": 500, "msg": "密码错误"}, 200, CONTRACT,
     "auth step 'login' failed: HTTP 200, business code 500 at 'code', not the success_value 0"),
    ({"msg": "ok"}, 200, CONTRACT, "auth step 'login': the answer (HTTP 200) holds no token at token_path "
     "'data.accessToken', and no business code at 'code'"),
    ({"error": "unauthorized", "password": "p1"}, 401, CONTRACT, "auth step 'login' failed: HTTP 401"),
    ({"access_token": TOKEN}, 201, HTTP_STATUS, "holds a token at 'access_token'"),
]


@pytest.mark.parametrize("answer, status, contract, says", LOGIN_MISMATCHES)
def test_login_mismatch_says_what_did_not_match(runtime, answer, status, contract, says):
    message = runtime._login_mismatch("login", _response(answer, status), contract, "data.accessToken")
    assert says in message, message
    assert ("failed" in message) is ("failed" in says), message
    assert TOKEN not in message and "p1" not in message, message


CODE_200_TESTS = '''
from conftest import assert_response


def test_logged_in(api_session):
    assert_response(api_session.get("/system/user/list"), None, {"code": 200})


def test_info_expects_another_code(api_session):
    assert_response(api_session.get("/getInfo"), None, {"code": 0})


def test_viewer_logs_in(api_session):
    api_session(role="viewer").get("/system/user/list")
'''


def test_failure_messages_name_the_mismatch_and_show_no_credential(velkin, tmp_path, code_200_backend,
                                                                   run_generated_tests):
    yaml = pytest.importorskip("yaml")
    velkin("init", cwd=tmp_path)
    env_path = tmp_path / "api_tests" / "env.yaml"
    env = yaml.safe_load(env_path.read_text(encoding="utf-8"))
    # As detect-login --write-env leaves it: the recorded login without an
    # extraction of its own, the scaffold's response contract.
    env["base_url"] = code_200_backend
    env["auth"]["steps"] = [{"name": "login", "method": "POST", "path": "/login",
                             "body": {"username": "admin", "password": "admin123", "code": "", "uuid": ""}}]
    env["auth"]["accounts"] = [{"role": "admin", "username": "admin", "password": "admin123"},
                               {"role": "viewer", "username": "ry", "password": "wrong-ry"}]
    env["auth"]["default_role"] = "admin"
    env["record"]["enabled"] = False
    env_path.write_text(yaml.safe_dump(env, allow_unicode=True, sort_keys=False), encoding="utf-8")
    (tmp_path / "api_tests" / "test_code_200.py").write_text(CODE_200_TESTS, encoding="utf-8")

    done = run_generated_tests(tmp_path, "test_code_200.py")
    shown = done.stdout + done.stderr
    assert "3 errors" in shown, shown
    assert TOKEN not in shown and TOKEN[:20] not in shown, shown
    # The backend said it succeeded: the message names what env.yaml expects instead.
    assert "auth step 'login' failed" not in shown, shown
    assert ("auth step 'login': the answer (HTTP 200) holds a token at 'token', not at env.yaml's "
            "response_contract.token_path 'data.accessToken', and business code 200 at 'code' where env.yaml's "
            "response_contract.success.success_value is 0") in shown, shown
    assert '"token": "***"' in shown, shown

    # The contract set as the message says: the login succeeds, a wrong password fails by its code.
    env["response_contract"]["success"]["success_value"] = 200
    env["response_contract"]["token_path"] = "token"
    env_path.write_text(yaml.safe_dump(env, allow_unicode=True, sort_keys=False), encoding="utf-8")
    done = run_generated_tests(tmp_path, "test_code_200.py")
    shown = done.stdout + done.stderr
    assert "2 failed, 1 passed" in shown, shown
    assert "auth step 'login' failed: HTTP 200, business code 500 at 'code', not the success_value 200" in shown, shown
    assert "code: business code 200, expected 0" in shown, shown
    for secret in (TOKEN, TOKEN[:20], PASSWORD_HASH, "wrong-ry"):
        assert secret not in shown, (secret, shown)
    # The bearer header echoed whole, the token inside a text, a password member.
    assert '"echo": "***"' in shown and "pwd=***" in shown and '"password": "***"' in shown, shown
