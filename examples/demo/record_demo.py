"""Records the demo baseline: a realistic admin session, driven as two roles.

Starts the demo backend (demo_backend.py) on a free loopback port, attaches two
requests.Session objects (roles "admin" and "viewer") to an in-process
recorder and walks through login, the CSRF-token step, departments and users
(create, get, page, update, delete) with ids taken from earlier responses.
The recording goes into <project>/.velkin/recordings.db, in a baseline session
(its name does not begin with "run-"); <project>/velkin.yaml marks the project
root. An existing store of that project is replaced, so every run gives the
same recording.

Needs the velkin package on PYTHONPATH (the staged build/python directory).
"""
from __future__ import annotations

import argparse
import sqlite3
import sys
from pathlib import Path

import requests

sys.path.insert(0, str(Path(__file__).resolve().parent))
from demo_backend import API, CSRF_HEADER, TENANT_HEADER, TENANT_ID, running_server  # noqa: E402

from velkin.recorder.inproc import InProcessRecorder  # noqa: E402

DEFAULT_SESSION_NAME = "demo-baseline"
STORE = Path(".velkin") / "recordings.db"


class Client:
    """One browser-like user of the demo backend."""

    def __init__(self, base_url: str, recorder: InProcessRecorder, role: str):
        self.base_url = base_url
        self.http = requests.Session()
        self.http.headers.update({"User-Agent": "velkin-demo/1.0", "Accept": "application/json, text/plain, */*"})
        recorder.attach(self.http, role=role)

    def asset(self, path: str) -> None:
        self.http.get(self.base_url + path, timeout=10)

    def call(self, method: str, path: str, **kwargs):
        response = self.http.request(method, self.base_url + API + path, timeout=10, **kwargs)
        response.raise_for_status()
        return response.json()

    def ok(self, method: str, path: str, **kwargs):
        payload = self.call(method, path, **kwargs)
        if payload.get("code") != 0:
            raise RuntimeError(f"{method} {path} failed: {payload}")
        return payload["data"]

    def login(self, username: str, password: str) -> None:
        self.http.headers[TENANT_HEADER] = TENANT_ID
        data = self.ok("POST", "/system/auth/login", json={"username": username, "password": password})
        self.http.headers["Authorization"] = "Bearer " + data["accessToken"]
        csrf = self.ok("GET", "/system/auth/csrf-token")
        self.http.headers[CSRF_HEADER] = csrf["csrfToken"]


def drive(base_url: str, recorder: InProcessRecorder) -> None:
    """The admin does the work first and the read-only viewer comes after, so
    the first successful call of every endpoint is the admin's; each endpoint
    is called with the same fields every time."""
    admin = Client(base_url, recorder, "admin")
    viewer = Client(base_url, recorder, "viewer")

    # The browser loads the page first; none of this is API traffic.
    for path in ("/index.html", "/static/js/app.js", "/static/css/app.css", "/favicon.ico", "/static/js/app.js.map"):
        admin.asset(path)

    # Before login the API refuses the caller.
    admin.http.headers[TENANT_HEADER] = TENANT_ID
    admin.call("GET", "/system/auth/get-permission-info")

    admin.login("admin", "Admin@123")
    admin.ok("GET", "/system/auth/get-permission-info")

    roles = admin.ok("GET", "/system/role/simple-list")
    tester_role = next(r["id"] for r in roles if r["name"] == "测试工程师")

    parent_id = admin.ok("POST", "/system/dept/create",
                         json={"name": "研发中心", "parentId": 100, "sort": 1, "status": 0})
    dept_id = admin.ok("POST", "/system/dept/create",
                       json={"name": "测试部", "parentId": parent_id, "sort": 2, "status": 0})
    # The new department gets its first member right away.
    user_id = admin.ok("POST", "/system/user/create",
                       json={"username": "tester01", "nickname": "测试一号", "password": "Tester@123",
                             "deptId": dept_id, "roleIds": [tester_role], "mobile": "13900000001",
                             "email": "tester01@example.com", "sex": 1})
    dept = admin.ok("GET", "/system/dept/get", params={"id": dept_id})
    admin.ok("GET", "/system/dept/list", params={"name": "测试", "status": 0})
    admin.ok("PUT", "/system/dept/update",
             json={"id": dept_id, "name": dept["name"] + "（质量）", "parentId": parent_id, "sort": 3, "status": 0})

    page = admin.ok("GET", "/system/user/page", params={"pageNo": 1, "pageSize": 10, "deptId": dept_id})
    assert any(u["id"] == user_id for u in page["list"])
    user = admin.ok("GET", f"/system/user/{user_id}")
    admin.ok("PUT", "/system/user/update",
             json={"id": user_id, "nickname": user["nickname"] + "A", "deptId": dept_id, "mobile": user["mobile"],
                   "email": user["email"], "sex": 2})
    admin.ok("PUT", "/system/user/update-password", data={"id": user_id, "password": "NewPass@456"})
    admin.ok("GET", "/system/user/page", params={"pageNo": 1, "pageSize": 10, "username": "tester"})

    # The user leaves; looked up once more, it is gone.
    admin.ok("DELETE", f"/system/user/{user_id}")
    admin.call("GET", f"/system/user/{user_id}")

    # The read-only role sees the department and is refused every write (the
    # role is checked before the record is looked up).
    viewer.login("viewer", "Viewer@123")
    viewer.ok("GET", "/system/auth/get-permission-info")
    viewer.ok("GET", "/system/user/page", params={"pageNo": 1, "pageSize": 10, "deptId": dept_id})
    viewer.ok("GET", "/system/dept/get", params={"id": dept_id})
    viewer.call("POST", "/system/user/create",
                json={"username": "tester02", "nickname": "越权", "password": "Tester@123", "deptId": dept_id})
    viewer.call("DELETE", f"/system/user/{user_id}")

    # Clean-up in dependency order.
    admin.ok("DELETE", "/system/dept/delete", params={"id": dept_id})
    admin.ok("DELETE", "/system/dept/delete", params={"id": parent_id})


def record(project: Path, session_name: str = DEFAULT_SESSION_NAME) -> tuple[Path, int]:
    """Records the demo into `project`; returns the store path and session id."""
    if session_name.lower().startswith("run-"):
        raise ValueError("the demo recording is a baseline: its name must not begin with 'run-'")
    project = project.resolve()
    project.mkdir(parents=True, exist_ok=True)
    marker = project / "velkin.yaml"
    if not marker.exists():
        marker.write_text("# velkin demo project (recorded by examples/demo/record_demo.py)\nname: velkin-demo\n",
                          encoding="utf-8")
    store = project / STORE
    for suffix in ("", "-wal", "-shm", "-journal"):
        Path(str(store) + suffix).unlink(missing_ok=True)
    recorder = InProcessRecorder(str(store), session_name)
    with running_server() as server:
        session_id = recorder.start()
        try:
            drive(server.base_url, recorder)
        finally:
            recorder.close()
    if recorder.failure_count:
        raise RuntimeError(f"the recorder reported {recorder.failure_count} failure(s)")
    return store, session_id


def describe(store: Path) -> str:
    """A short listing of what the store holds."""
    lines = []
    with sqlite3.connect(str(store)) as conn:
        for sid, name, base_url, count in conn.execute(
                "SELECT s.id, s.name, s.base_url, COUNT(c.id) FROM sessions s "
                "LEFT JOIN api_calls c ON c.session_id = s.id GROUP BY s.id ORDER BY s.id"):
            lines.append(f"session #{sid} {name} base_url={base_url} calls={count}")
            for seq, actor, method, path, status, body in conn.execute(
                    "SELECT seq, actor, method, path, status_code, response_body FROM api_calls "
                    "WHERE session_id = ? ORDER BY seq", (sid,)):
                code = ""
                if body and body.startswith("{"):
                    code = body.split('"code": ', 1)[-1].split(",", 1)[0] if '"code": ' in body else ""
                lines.append(f"  {seq:>3} {actor or '-':<7} {method:<6} {path} -> {status} code={code}")
    return "\n".join(lines)


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n", 1)[0])
    parser.add_argument("--project", default="demo-project", help="demo project folder (default ./demo-project)")
    parser.add_argument("--session-name", default=DEFAULT_SESSION_NAME, help="baseline session name")
    parser.add_argument("--list", action="store_true", help="print what was recorded")
    args = parser.parse_args(argv)
    store, session_id = record(Path(args.project), args.session_name)
    print(f"recorded session #{session_id} ({args.session_name}) into {store}")
    if args.list:
        print(describe(store))
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
