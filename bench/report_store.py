"""Generated recording stores for the run-report and run-diff benchmarks and
the report's browser test.

A store holds one baseline session and one run session whose calls look like
an admin backend's traffic: JSON bodies of 1-5 KB with Chinese text, request
and response headers, query strings, and a realistic outcome mix (mostly
passing tests, some failures with tracebacks, errors, skips, calls of tests
without an outcome row and a few calls outside any test). The same seed and
size always give the same rows.

The schema comes from the velkin binary itself (dependency detection, which
writes the store, creates a missing one), so the rows land in exactly the
tables the tool reads.
"""
import json
import os
import random
import sqlite3
import subprocess

STAMP = "2026-01-01T10:00:00"
HOST = "admin.example.test"
RESOURCES = ["users", "orders", "products", "roles", "tenants", "invoices", "warehouses", "coupons",
             "audit-logs", "departments", "suppliers", "shipments"]
WORDS = ["订单", "用户", "商品", "库存", "发货", "退款", "审核", "备注", "仓库", "优惠券", "alpha", "beta",
         "gamma", "delta", "状态", "部门"]


def create_store(velkin_binary, db_path):
    """An empty store at db_path with the tool's own schema."""
    if os.path.exists(db_path):
        os.remove(db_path)
    # No session yet: the command only creates the store.
    subprocess.run([velkin_binary, "analyze", "deps", "-s", "1", "--db", db_path],
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False)
    if not os.path.exists(db_path):
        raise RuntimeError("velkin did not create the store at " + db_path)


def _item(rng, n):
    return {
        "id": rng.randrange(1, 10 ** 6),
        "name": rng.choice(WORDS) + "-" + str(n),
        "title": " ".join(rng.choice(WORDS) for _ in range(rng.randrange(2, 6))),
        "price": round(rng.uniform(1, 5000), 2),
        "enabled": rng.random() < 0.8,
        "tags": [rng.choice(WORDS) for _ in range(rng.randrange(0, 4))],
        "createdAt": "2025-12-%02dT%02d:%02d:00" % (rng.randrange(1, 29), rng.randrange(24), rng.randrange(60)),
        "remark": None if rng.random() < 0.5 else rng.choice(WORDS) * rng.randrange(1, 4),
    }


def _response_body(rng, ok):
    if not ok:
        return {"code": rng.choice([400, 401, 403, 500, 1001]), "msg": rng.choice(
            ["参数错误", "无权限", "token invalid", "服务器异常", "记录不存在"]), "data": None}
    # 1-5 KB: items of about 200 bytes each.
    items = [_item(rng, n) for n in range(rng.randrange(4, 24))]
    return {"code": 0, "msg": "成功", "data": {"list": items, "total": len(items) * 7, "pageNo": 1,
                                                "pageSize": len(items)}}


def _headers(rng, role):
    return {
        "Authorization": "Bearer eyJhbGciOiJIUzI1NiJ9." + "%032x" % rng.getrandbits(128),
        "Content-Type": "application/json;charset=UTF-8",
        "X-Tenant-Id": str(rng.choice([1, 1, 1, 2])),
        "User-Agent": "python-requests/2.31.0",
        "Accept": "application/json",
        "X-Role": role,
    }


def _call(rng, session_id, seq, method, resource, test_id, actor, status):
    item_id = rng.randrange(1, 5000)
    path = "/api/v1/%s" % resource if method in ("GET", "POST") and rng.random() < 0.6 else \
        "/api/v1/%s/%d" % (resource, item_id)
    query = {"pageNo": 1, "pageSize": 20, "keyword": rng.choice(WORDS)} if method == "GET" else None
    body = None
    if method in ("POST", "PUT", "PATCH"):
        body = {"name": rng.choice(WORDS) + str(item_id), "remark": rng.choice(WORDS),
                "items": [{"skuId": rng.randrange(1, 900), "qty": rng.randrange(1, 9)}
                          for _ in range(rng.randrange(1, 4))]}
        if rng.random() < 0.1:
            body["extra"] = rng.choice(WORDS)
    response = _response_body(rng, 200 <= status < 300 and rng.random() < 0.95)
    dumps = lambda v: json.dumps(v, ensure_ascii=False)
    # What the server sent: compact, sometimes with ASCII escapes.
    verbatim = lambda v: json.dumps(v, ensure_ascii=rng.random() < 0.3, separators=(",", ":"))
    return (session_id, seq, STAMP, method, "https", HOST, path,
            dumps(query) if query else None,
            "application/json" if body is not None else None,
            dumps(_headers(rng, actor or "anon")),
            dumps(body) if body is not None else None,
            verbatim(body) if body is not None else None,
            status, dumps(response), verbatim(response),
            dumps({"Content-Type": "application/json", "Set-Cookie": "sid=%016x" % rng.getrandbits(64),
                   "X-Trace-Id": "%016x" % rng.getrandbits(64)}),
            "application/json", rng.randrange(3, 900), test_id, actor)


INSERT_CALL = (
    "INSERT INTO api_calls (session_id, seq, timestamp, method, scheme, host, path, query_params, "
    "request_content_type, request_headers, request_body, request_body_text, status_code, response_body, "
    "response_body_text, response_headers, content_type, duration_ms, test_id, actor) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)")
INSERT_OUTCOME = ("INSERT INTO test_outcomes (session_id, test_id, outcome, when_phase, duration_ms, longrepr, "
                  "timestamp) VALUES (?, ?, ?, ?, ?, ?, ?)")

TRACEBACK = ("def test_case(api_session):\n    resp = api_session.post(url, json=payload)\n"
             ">       assert resp.json()[\"code\"] == 0\nE       AssertionError: assert 500 == 0\n"
             "E        +  where 500 = <built-in method get of dict object at 0x7f>('code')\n\n"
             "tests/%s/test_%s.py:%d: AssertionError")


def fill(db_path, run_calls, seed=7, baseline_calls=None):
    """Adds a baseline session and a run session of `run_calls` calls; returns
    (baseline id, run id). The baseline has a fifth as many calls (at least
    50) over most of the same endpoints."""
    rng = random.Random(seed)
    baseline_calls = baseline_calls if baseline_calls is not None else max(50, run_calls // 5)
    con = sqlite3.connect(db_path)
    cur = con.cursor()
    cur.execute("INSERT INTO sessions (name, base_url, role, created_at) VALUES (?, ?, ?, ?)",
                ("baseline-admin", "https://" + HOST, "admin", "2026-01-01 09:00:00"))
    baseline = cur.lastrowid
    cur.execute("INSERT INTO sessions (name, base_url, role, created_at) VALUES (?, ?, ?, ?)",
                ("run-%d" % run_calls, "https://" + HOST, None, "2026-01-01 10:00:00"))
    run = cur.lastrowid

    methods = ["GET", "GET", "GET", "POST", "PUT", "DELETE", "PATCH"]
    rows = []
    for seq in range(1, baseline_calls + 1):
        # The baseline never reached the last two resources' writes: the run's
        # calls there are "not in baseline".
        resource = rng.choice(RESOURCES[:-2])
        rows.append(_call(rng, baseline, seq, rng.choice(methods), resource, None, "admin",
                          rng.choice([200, 200, 200, 201, 400])))
    cur.executemany(INSERT_CALL, rows)

    rows, outcomes = [], []
    seq = 0
    test_no = 0
    while seq < run_calls:
        test_no += 1
        resource = rng.choice(RESOURCES)
        module = "tests/%s/test_%s.py" % (resource.replace("-", "_"), rng.choice(["crud", "query", "perm"]))
        test_id = "%s::Test%s::test_case_%d" % (module, resource.title().replace("-", ""), test_no)
        roll = rng.random()
        outcome = ("passed" if roll < 0.78 else "failed" if roll < 0.88 else "error" if roll < 0.92
                   else "skipped" if roll < 0.96 else "unknown")
        if rng.random() < 0.02:
            test_id = None   # calls recorded outside any test
        calls = 0 if outcome == "skipped" else rng.randrange(1, 6)
        for _ in range(min(calls, run_calls - seq)):
            seq += 1
            status = 200 if outcome == "passed" else rng.choice([200, 400, 404, 500, 302])
            rows.append(_call(rng, run, seq, rng.choice(methods), resource, test_id,
                              rng.choice(["admin", "admin", "viewer", None]), status))
        if test_id is None or outcome == "unknown":
            continue
        for phase in ("setup", "call", "teardown"):
            phase_outcome, longrepr = "passed", None
            if outcome == "error" and phase == "setup":
                phase_outcome, longrepr = "error", "fixture 'tenant' failed: " + rng.choice(WORDS)
            elif outcome == "failed" and phase == "call":
                phase_outcome = "failed"
                longrepr = TRACEBACK % (resource, resource, rng.randrange(10, 400))
            elif outcome == "skipped" and phase == "setup":
                phase_outcome, longrepr = "skipped", "Skipped: 依赖的接口未就绪"
            outcomes.append((run, test_id, phase_outcome, phase, rng.randrange(0, 400), longrepr, STAMP))
            if phase_outcome in ("error", "skipped"):
                break
    cur.executemany(INSERT_CALL, rows)
    cur.executemany(INSERT_OUTCOME, outcomes)
    con.commit()
    con.close()
    return baseline, run


def add_hostile_session(db_path):
    """A run session whose recorded values try to run script in the page;
    returns its id."""
    con = sqlite3.connect(db_path)
    cur = con.cursor()
    cur.execute("INSERT INTO sessions (name, base_url, role, created_at) VALUES (?, ?, ?, ?)",
                ("run-<script>window.__pwned=1</script>", "javascript:window.__pwned=2",
                 None, "2026-01-02 10:00:00"))
    sid = cur.lastrowid
    evil = "</script><script>window.__pwned=3</script><img src=x onerror=\"window.__pwned=4\">"
    test_id = "tests/test_x.py::test_<img src=x onerror=window.__pwned=5>"
    body = {"msg": evil, "data": {"html": "<svg onload=window.__pwned=6>", "link": "javascript:window.__pwned=7"}}
    for seq, path in enumerate(["javascript:window.__pwned=8", "/api/" + evil, "/ok\" onmouseover=\"x"], 1):
        cur.execute(INSERT_CALL, (sid, seq, STAMP, "GET", "https", HOST, path, json.dumps({"q": evil}),
                                  None, json.dumps({"X-Evil": evil}), None, None, 200,
                                  json.dumps(body, ensure_ascii=False), evil, None, "text/html", 5, test_id, None))
    cur.execute(INSERT_OUTCOME, (sid, test_id, "failed", "call", 3, evil, STAMP))
    con.commit()
    con.close()
    return sid


def add_long_path_call(db_path, session_id, length, test_id):
    """One call of `session_id`, bound to `test_id`, whose path is `length`
    characters long; returns the path."""
    path = "/api/v1/" + "segment" * (length // 7)  # no break opportunity
    path = path[:length]
    con = sqlite3.connect(db_path)
    seq = con.execute("SELECT COALESCE(MAX(seq), 0) + 1 FROM api_calls WHERE session_id = ?", (session_id,)).fetchone()[0]
    con.execute(INSERT_CALL, (session_id, seq, STAMP, "GET", "https", HOST, path, None, None, None, None, None, 200,
                              json.dumps({"code": 0}), None, None, "application/json", 3, test_id, None))
    con.commit()
    con.close()
    return path
