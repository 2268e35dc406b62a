"""A small admin-style backend for the demo recording (standard library only).

JSON answers come in a {code, msg, data} envelope with code 0 on success and
HTTP status 200 also for business errors, as such backends usually do. Every
business call needs an access token from the JSON login, the CSRF token handed
out after login, and the tenant header. The role "viewer" may read but not
write. A few static assets are served too; recorders are expected to drop them.

The server listens on a free loopback port and stops by itself when the
driving script leaves the `running_server()` block, or after `idle_timeout`
seconds without requests when started on its own. `renamed_fields` makes a
changed copy of the backend: every JSON member of that name is answered under
its new name, as after a careless refactoring of a response class.
"""
from __future__ import annotations

import argparse
import contextlib
import hashlib
import json
import socket
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlsplit

API = "/admin-api"
TENANT_HEADER = "tenant-id"
TENANT_ID = "1"
CSRF_HEADER = "X-CSRF-Token"

ACCOUNTS = {
    "admin": {"password": "Admin@123", "role": "super_admin", "userId": 1, "nickname": "管理员"},
    "viewer": {"password": "Viewer@123", "role": "readonly", "userId": 2, "nickname": "只读用户"},
}

STATIC = {
    "/": ("text/html; charset=utf-8", b"<!doctype html><title>Demo Admin</title><script src='/static/js/app.js'></script>"),
    "/index.html": ("text/html; charset=utf-8", b"<!doctype html><title>Demo Admin</title>"),
    "/static/js/app.js": ("application/javascript", b"console.log('demo admin');\n//# sourceMappingURL=app.js.map"),
    "/static/js/app.js.map": ("application/json", b'{"version": 3, "sources": ["app.ts"], "mappings": ""}'),
    "/static/css/app.css": ("text/css", b"body { font-family: sans-serif; }"),
    "/favicon.ico": ("image/x-icon", b"\x00\x00\x01\x00"),
}


def _token(kind: str, *parts: object) -> str:
    return hashlib.sha256(("|".join([kind, *map(str, parts)])).encode()).hexdigest()[:32]


class DemoState:
    """In-memory data of one server run; ids count up from fixed starts."""

    def __init__(self) -> None:
        self.lock = threading.Lock()
        self.logins = 0
        self.tokens: dict[str, str] = {}          # access token -> user name
        self.sessions: dict[str, str] = {}        # session cookie -> user name
        self.csrf: dict[str, str] = {}            # session cookie -> csrf token
        self.next_dept = 100
        self.depts: dict[int, dict] = {
            100: {"id": 100, "name": "总部", "parentId": 0, "sort": 0, "status": 0, "leaderUserId": 1},
        }
        self.users: dict[int, dict] = {
            1: {"id": 1, "username": "admin", "nickname": "管理员", "deptId": 100, "mobile": "13800000001",
                "email": "admin@example.com", "sex": 1, "status": 0},
            2: {"id": 2, "username": "viewer", "nickname": "只读用户", "deptId": 100, "mobile": "13800000002",
                "email": "viewer@example.com", "sex": 2, "status": 0},
        }
        self.next_user = 1000
        self.roles: dict[int, dict] = {
            301: {"id": 301, "name": "超级管理员", "code": "super_admin", "status": 0},
            302: {"id": 302, "name": "测试工程师", "code": "tester", "status": 0},
            303: {"id": 303, "name": "只读访客", "code": "readonly", "status": 0},
        }


def _renamed(value, names: dict):
    if not names:
        return value
    if isinstance(value, dict):
        return {names.get(k, k): _renamed(v, names) for k, v in value.items()}
    if isinstance(value, list):
        return [_renamed(v, names) for v in value]
    return value


def _ok(data):
    return {"code": 0, "msg": "success", "data": data}


def _fail(code: int, msg: str):
    return {"code": code, "msg": msg, "data": None}


class Handler(BaseHTTPRequestHandler):
    server_version = "DemoAdmin/1.0"
    protocol_version = "HTTP/1.1"

    # ---- plumbing -------------------------------------------------------------
    def log_message(self, format, *args):  # noqa: A002 - quiet server
        pass

    def _state(self) -> DemoState:
        return self.server.state  # type: ignore[attr-defined]

    def _send(self, status: int, body: bytes, content_type: str, headers: dict | None = None) -> None:
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        for name, value in (headers or {}).items():
            self.send_header(name, value)
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def _json(self, payload, headers: dict | None = None) -> None:
        body = json.dumps(payload, ensure_ascii=False).encode("utf-8")
        self._send(200, body, "application/json;charset=UTF-8", headers)

    def _body(self):
        length = int(self.headers.get("Content-Length") or 0)
        raw = self.rfile.read(length) if length else b""
        ctype = (self.headers.get("Content-Type") or "").lower()
        if "json" in ctype:
            try:
                return json.loads(raw.decode("utf-8") or "null")
            except ValueError:
                return None
        if "x-www-form-urlencoded" in ctype:
            return {k: v[0] for k, v in parse_qs(raw.decode("utf-8"), keep_blank_values=True).items()}
        return raw.decode("utf-8", "replace")

    def _cookie(self, name: str) -> str | None:
        for part in (self.headers.get("Cookie") or "").split(";"):
            key, _, value = part.strip().partition("=")
            if key == name:
                return value
        return None

    def _user(self) -> str | None:
        auth = self.headers.get("Authorization") or ""
        if not auth.startswith("Bearer "):
            return None
        return self._state().tokens.get(auth[len("Bearer "):])

    # ---- dispatch ---------------------------------------------------------------
    def do_GET(self):
        self._dispatch()

    def do_POST(self):
        self._dispatch()

    def do_PUT(self):
        self._dispatch()

    def do_DELETE(self):
        self._dispatch()

    def _dispatch(self) -> None:
        self.server.touch()  # type: ignore[attr-defined]
        url = urlsplit(self.path)
        query = {k: v[0] for k, v in parse_qs(url.query, keep_blank_values=True).items()}
        body = self._body() if self.command in ("POST", "PUT") else None
        if url.path in STATIC and self.command == "GET":
            ctype, content = STATIC[url.path]
            self._send(200, content, ctype, {"Cache-Control": "max-age=3600"})
            return
        if not url.path.startswith(API + "/"):
            self._send(404, b"Not Found", "text/plain; charset=utf-8")
            return
        path = url.path[len(API):]
        state = self._state()
        with state.lock:
            payload, headers = self._route(state, self.command, path, query, body)
        self._json(_renamed(payload, self.server.renamed_fields), headers)  # type: ignore[attr-defined]

    def _route(self, state: DemoState, method: str, path: str, query: dict, body):
        if self.headers.get(TENANT_HEADER) != TENANT_ID:
            return _fail(400, "租户标识未传递或无效"), None
        if (method, path) == ("POST", "/system/auth/login"):
            return self._login(state, body)
        user = self._user()
        if user is None:
            return _fail(401, "账号未登录"), None
        session = self._cookie("DEMO_SESSION")
        if (method, path) == ("GET", "/system/auth/csrf-token"):
            if session not in state.sessions:
                return _fail(401, "会话已过期"), None
            token = state.csrf.setdefault(session, _token("csrf", session))
            return _ok({"csrfToken": token, "headerName": CSRF_HEADER}), None
        if self.headers.get(CSRF_HEADER) != state.csrf.get(session or ""):
            return _fail(403, "CSRF 校验失败"), None
        account = ACCOUNTS[user]
        if method != "GET" and account["role"] == "readonly":
            return _fail(403, "没有该操作权限"), None
        if (method, path) == ("GET", "/system/auth/get-permission-info"):
            me = state.users[account["userId"]]
            return _ok({"user": {"id": me["id"], "nickname": me["nickname"], "deptId": me["deptId"]},
                        "roles": [account["role"]],
                        "permissions": ["system:dept:query", "system:user:query"] +
                        (["system:dept:create", "system:user:create"] if account["role"] != "readonly" else [])}), None
        if (method, path) == ("GET", "/system/role/simple-list"):
            return _ok([{"id": r["id"], "name": r["name"]} for r in state.roles.values()]), None
        if path.startswith("/system/dept/"):
            return self._dept(state, method, path[len("/system/dept/"):], query, body), None
        if path.startswith("/system/user/"):
            return self._user_api(state, method, path[len("/system/user/"):], query, body), None
        return _fail(404, "接口不存在"), None

    def _login(self, state: DemoState, body):
        if not isinstance(body, dict):
            return _fail(400, "请求参数不正确"), None
        username, password = body.get("username"), body.get("password")
        account = ACCOUNTS.get(username or "")
        if account is None or account["password"] != password:
            return _fail(1002000000, "登录失败，账号密码不正确"), None
        state.logins += 1
        access = _token("access", username, state.logins)
        session = _token("session", username, state.logins)
        state.tokens[access] = username
        state.sessions[session] = username
        data = {"userId": account["userId"], "accessToken": access,
                "refreshToken": _token("refresh", username, state.logins), "expiresTime": 1893456000000}
        return _ok(data), {"Set-Cookie": f"DEMO_SESSION={session}; Path=/; HttpOnly"}

    # ---- departments -------------------------------------------------------------
    def _dept(self, state: DemoState, method: str, action: str, query: dict, body):
        if (method, action) == ("POST", "create"):
            if not isinstance(body, dict) or not body.get("name"):
                return _fail(400, "部门名称不能为空")
            parent = int(body.get("parentId") or 0)
            if parent and parent not in state.depts:
                return _fail(1002004001, "父级部门不存在")
            state.next_dept += 1
            dept = {"id": state.next_dept, "name": body["name"], "parentId": parent, "sort": int(body.get("sort") or 0),
                    "status": int(body.get("status") or 0), "leaderUserId": body.get("leaderUserId")}
            state.depts[dept["id"]] = dept
            return _ok(dept["id"])
        if (method, action) == ("GET", "get"):
            dept = state.depts.get(int(query.get("id") or 0))
            return _ok(dept) if dept else _fail(1002004002, "部门不存在")
        if (method, action) == ("GET", "list"):
            name = query.get("name") or ""
            items = [d for d in state.depts.values() if name in d["name"]]
            return _ok(items)
        if (method, action) == ("PUT", "update"):
            dept = state.depts.get(int((body or {}).get("id") or 0))
            if dept is None:
                return _fail(1002004002, "部门不存在")
            dept.update({k: body[k] for k in ("name", "parentId", "sort", "status", "leaderUserId") if k in body})
            return _ok(True)
        if (method, action) == ("DELETE", "delete"):
            dept_id = int(query.get("id") or 0)
            if dept_id not in state.depts:
                return _fail(1002004002, "部门不存在")
            if any(d["parentId"] == dept_id for d in state.depts.values()):
                return _fail(1002004003, "存在子部门，无法删除")
            del state.depts[dept_id]
            return _ok(True)
        return _fail(404, "接口不存在")

    # ---- users ---------------------------------------------------------------------------
    def _user_api(self, state: DemoState, method: str, action: str, query: dict, body):
        if (method, action) == ("POST", "create"):
            if not isinstance(body, dict) or not body.get("username") or not body.get("password"):
                return _fail(400, "用户账号和密码不能为空")
            if any(u["username"] == body["username"] for u in state.users.values()):
                return _fail(1002003000, "用户账号已经存在")
            if int(body.get("deptId") or 0) not in state.depts:
                return _fail(1002004002, "部门不存在")
            role_ids = body.get("roleIds") or []
            if not isinstance(role_ids, list) or any(r not in state.roles for r in role_ids):
                return _fail(1002002000, "角色不存在")
            state.next_user += 1
            user = {"id": state.next_user, "username": body["username"], "nickname": body.get("nickname", ""),
                    "deptId": int(body["deptId"]), "mobile": body.get("mobile", ""), "email": body.get("email", ""),
                    "sex": int(body.get("sex") or 0), "status": 0, "roleIds": list(role_ids)}
            state.users[user["id"]] = user
            return _ok(user["id"])
        if (method, action) == ("GET", "page"):
            page_no = max(int(query.get("pageNo") or 1), 1)
            page_size = max(int(query.get("pageSize") or 10), 1)
            items = [u for u in state.users.values()
                     if (not query.get("deptId") or u["deptId"] == int(query["deptId"]))
                     and (query.get("username") or "") in u["username"]]
            start = (page_no - 1) * page_size
            return _ok({"list": items[start:start + page_size], "total": len(items),
                        "pageNo": page_no, "pageSize": page_size})
        if (method, action) == ("PUT", "update"):
            user = state.users.get(int((body or {}).get("id") or 0))
            if user is None:
                return _fail(1002003001, "用户不存在")
            user.update({k: body[k] for k in ("nickname", "deptId", "mobile", "email", "sex") if k in body})
            return _ok(True)
        if (method, action) == ("PUT", "update-password"):
            form = body if isinstance(body, dict) else {}
            user = state.users.get(int(form.get("id") or 0))
            if user is None:
                return _fail(1002003001, "用户不存在")
            if len(form.get("password") or "") < 6:
                return _fail(400, "密码长度为 6-16 位")
            return _ok(True)
        if action.isdigit():
            user_id = int(action)
            if method == "GET":
                user = state.users.get(user_id)
                return _ok(user) if user else _fail(1002003001, "用户不存在")
            if method == "DELETE":
                if state.users.pop(user_id, None) is None:
                    return _fail(1002003001, "用户不存在")
                return _ok(True)
        return _fail(404, "接口不存在")


class DemoServer(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, idle_timeout: float | None = None, renamed_fields: dict | None = None):
        super().__init__(("127.0.0.1", 0), Handler)
        self.state = DemoState()
        self.renamed_fields = dict(renamed_fields or {})
        self.idle_timeout = idle_timeout
        self._last = time.monotonic()

    def get_request(self):
        sock, addr = super().get_request()
        # Without it Nagle's algorithm and delayed ACKs stall keep-alive requests.
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        return sock, addr

    def touch(self) -> None:
        self._last = time.monotonic()

    def service_actions(self) -> None:
        if self.idle_timeout is not None and time.monotonic() - self._last > self.idle_timeout:
            threading.Thread(target=self.shutdown, daemon=True).start()

    @property
    def base_url(self) -> str:
        host, port = self.server_address[:2]
        return f"http://{host}:{port}"


@contextlib.contextmanager
def running_server(idle_timeout: float = 300.0, renamed_fields: dict | None = None):
    """Serves in a background thread; stops when the block ends."""
    server = DemoServer(idle_timeout=idle_timeout, renamed_fields=renamed_fields)
    thread = threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.2}, daemon=True)
    thread.start()
    try:
        yield server
    finally:
        server.shutdown()
        server.server_close()
        thread.join(timeout=5)


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description="Demo admin backend on a free loopback port.")
    parser.add_argument("--idle-timeout", type=float, default=60.0,
                        help="stop after this many seconds without requests (default 60)")
    args = parser.parse_args(argv)
    server = DemoServer(idle_timeout=args.idle_timeout)
    print(server.base_url, flush=True)
    try:
        server.serve_forever(poll_interval=0.5)
    finally:
        server.server_close()
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
