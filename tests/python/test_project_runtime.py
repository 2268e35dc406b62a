"""The generated project's runtime as a test writer uses it: the api_session
and unauth_session fixtures and a browser session imported by `velkin auth
import` into env.local.yaml."""
from __future__ import annotations

import importlib.util
import json
import os
import sys
from pathlib import Path

import pytest
import requests

SOURCE_DIR = Path(os.environ.get("VELKIN_SOURCE_DIR", Path(__file__).resolve().parents[2]))
BINARY = os.environ.get("VELKIN_BINARY", "")
API = "/admin-api/system"

sys.path.insert(0, str(SOURCE_DIR / "examples" / "demo"))


# ---- the runtime module on its own ---------------------------------------------

def _load_runtime():
    spec = importlib.util.spec_from_file_location("velkin_project_runtime_f", SOURCE_DIR / "data" / "templates" / "conftest.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


@pytest.fixture(scope="module")
def runtime():
    pytest.importorskip("yaml")
    return _load_runtime()


def _response(body, status=200):
    resp = requests.Response()
    resp.status_code = status
    resp._content = body if isinstance(body, bytes) else json.dumps(body, ensure_ascii=False).encode("utf-8")
    resp.encoding = "utf-8"
    resp.url = "http://api.test/x"
    return resp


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


