"""Generated recording stores with one large response body, for the
large-body benchmark.

A store holds one baseline session of an admin backend's order flow: a login,
a list call whose response body is the large one, then reads, updates and
writes that take ids from it, so dependency detection has real links to find.
The large body has one of two shapes:
  - "orders": a page of order records with a nested customer, line items,
    amounts, Chinese text and timestamps (about 600 bytes a record);
  - "dense": a stock grid of small flat records of one-digit counts (about
    100 bytes each), the most values and mappings a body of that size holds.
The same seed, size and shape always give the same rows.
"""
import json
import random
import sqlite3

import report_store

HOST = "admin.example.test"
STAMP = "2026-01-01T10:00:%02d"
CITIES = ["上海", "北京", "深圳", "杭州", "成都", "武汉", "Suzhou", "Nanjing"]
STATUSES = ["CREATED", "PAID", "SHIPPED", "DONE", "CANCELLED"]
WORDS = ["订单", "用户", "商品", "库存", "发货", "退款", "审核", "备注", "仓库", "优惠券", "alpha", "beta",
         "gamma", "delta", "状态", "部门", "express", "fragile"]


def _record(rng, n):
    order_id = 100000 + n
    return {
        "id": order_id,
        "orderNo": "SO%08d%04d" % (order_id, rng.randrange(10000)),
        "status": rng.choice(STATUSES),
        "amount": round(rng.uniform(1, 20000), 2),
        "discount": rng.choice([0, 0.5, 5, 12.75]),
        "paid": rng.random() < 0.7,
        "customer": {
            "customerId": rng.randrange(1, 50000),
            "name": rng.choice(WORDS) + rng.choice(WORDS),
            "phone": "1%010d" % rng.randrange(10 ** 10),
            "address": {"city": rng.choice(CITIES), "street": "%d号 %s路" % (rng.randrange(1, 999), rng.choice(WORDS)),
                        "zip": "%06d" % rng.randrange(10 ** 6)},
        },
        "items": [{"skuId": rng.randrange(1, 90000), "name": " ".join(rng.choice(WORDS) for _ in range(3)),
                   "qty": rng.randrange(1, 9), "price": round(rng.uniform(1, 999), 2)}
                  for _ in range(rng.randrange(1, 5))],
        "tags": [rng.choice(WORDS) for _ in range(rng.randrange(0, 3))],
        "createdAt": "2025-12-%02dT%02d:%02d:%02d" % (rng.randrange(1, 29), rng.randrange(24), rng.randrange(60),
                                                      rng.randrange(60)),
        "remark": None if rng.random() < 0.4 else "".join(rng.choice(WORDS) for _ in range(rng.randrange(1, 6))),
    }


def _grid_record(rng, n):
    # Short names and one-digit counts, as a compact stock grid sends them.
    entry = {"id": 100000 + n, "sku": rng.randrange(10000, 99999)}
    for name in "wbqnxioasrfcd":
        entry[name] = rng.randrange(10)
    entry["ok"] = rng.random() < 0.9
    return entry


SHAPES = {"orders": _record, "dense": _grid_record}


def large_body(size_bytes, seed=11, shape="orders"):
    """An {code, msg, data} envelope around a page of records of `shape`
    whose compact JSON text is about `size_bytes` long (never less)."""
    rng = random.Random(seed)
    make = SHAPES[shape]
    records, total = [], 0
    while total < size_bytes:
        record = make(rng, len(records))
        records.append(record)
        total += len(json.dumps(record, ensure_ascii=False, separators=(",", ":")).encode("utf-8")) + 1
    return {"code": 0, "msg": "成功", "data": {"list": records, "total": len(records), "pageNo": 1,
                                               "pageSize": len(records)}}


def _envelope(data):
    return {"code": 0, "msg": "成功", "data": data}


def _order_calls(body, token):
    """(method, path, query, request body, response body) of the order flow."""
    records = body["data"]["list"]
    first, second = records[0], records[len(records) // 2]
    return [
        ("POST", "/api/auth/login", None, {"username": "admin", "password": "Adm1n-pass"},
         _envelope({"token": token, "userId": 7})),
        ("GET", "/api/v1/orders", {"pageNo": 1, "pageSize": len(records)}, None, body),
        ("GET", "/api/v1/orders/%d" % first["id"], None, None, _envelope(first)),
        ("GET", "/api/v1/customers/%d" % first["customer"]["customerId"], None, None,
         _envelope(first["customer"])),
        ("PUT", "/api/v1/orders/%d" % second["id"], None,
         {"id": second["id"], "orderNo": second["orderNo"], "status": "SHIPPED", "remark": "加急"},
         _envelope(True)),
        ("POST", "/api/v1/shipments", None,
         {"orderId": second["id"], "orderNo": second["orderNo"], "skuId": second["items"][0]["skuId"],
          "city": second["customer"]["address"]["city"]},
         _envelope({"shipmentId": 880001, "orderId": second["id"]})),
        ("GET", "/api/v1/shipments/880001", None, None, _envelope({"shipmentId": 880001, "status": "CREATED"})),
        ("DELETE", "/api/v1/orders/%d" % first["id"], None, None, _envelope(None)),
    ]


def _grid_calls(body, token):
    """The same flow over the stock grid; the update sets a count outside the
    grid's one-digit ones."""
    records = body["data"]["list"]
    first, second = records[0], records[len(records) // 2]
    return [
        ("POST", "/api/auth/login", None, {"username": "admin", "password": "Adm1n-pass"},
         _envelope({"token": token, "userId": 7})),
        ("GET", "/api/v1/stock/moves", {"pageNo": 1, "pageSize": len(records)}, None, body),
        ("GET", "/api/v1/stock/moves/%d" % first["id"], None, None, _envelope(first)),
        ("GET", "/api/v1/skus/%d" % first["sku"], None, None, _envelope({"skuId": first["sku"], "name": "商品"})),
        ("PUT", "/api/v1/stock/moves/%d" % second["id"], None,
         {"id": second["id"], "skuId": second["sku"], "q": 120}, _envelope(True)),
        ("POST", "/api/v1/stock/checks", None, {"moveId": second["id"], "skuId": second["sku"]},
         _envelope({"checkId": 880001, "moveId": second["id"]})),
        ("GET", "/api/v1/stock/checks/880001", None, None, _envelope({"checkId": 880001, "status": "CREATED"})),
        ("DELETE", "/api/v1/stock/moves/%d" % first["id"], None, None, _envelope(None)),
    ]


def fill(db_path, size_bytes, seed=11, shape="orders"):
    """Adds the session; returns (session id, id of the large call, the large
    body's JSON text as stored). The store must exist (report_store.create_store)."""
    body = large_body(size_bytes, seed, shape)
    token = "eyJhbGciOiJIUzI1NiJ9.%032x" % random.Random(seed).getrandbits(128)
    calls = (_grid_calls if shape == "dense" else _order_calls)(body, token)
    con = sqlite3.connect(db_path)
    cur = con.cursor()
    cur.execute("INSERT INTO sessions (name, base_url, role, created_at) VALUES (?, ?, ?, ?)",
                ("baseline-orders", "https://" + HOST, "admin", "2026-01-01 09:00:00"))
    session = cur.lastrowid
    large_text, large_id = None, None
    headers = json.dumps({"Authorization": "Bearer " + token, "Content-Type": "application/json;charset=UTF-8",
                          "X-Tenant-Id": "1", "Accept": "application/json"})
    for seq, (method, path, query, request, response) in enumerate(calls, 1):
        # As the recorder stores a JSON answer: the parsed body in its own
        # spelling, and the text as the server sent it (compact here).
        response_text = json.dumps(response, ensure_ascii=False, separators=(",", ":"))
        cur.execute(report_store.INSERT_CALL, (
            session, seq, STAMP % seq, method, "https", HOST, path,
            json.dumps(query) if query else None,
            "application/json" if request is not None else None,
            headers if seq > 1 else json.dumps({"Content-Type": "application/json"}),
            json.dumps(request, ensure_ascii=False) if request is not None else None,
            json.dumps(request, ensure_ascii=False, separators=(",", ":")) if request is not None else None,
            200, json.dumps(response, ensure_ascii=False), response_text,
            json.dumps({"Content-Type": "application/json"}), "application/json", 12, None, "admin"))
        if response is body:
            large_text, large_id = response_text, cur.lastrowid
    con.commit()
    con.close()
    return session, large_id, large_text
