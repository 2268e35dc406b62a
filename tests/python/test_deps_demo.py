"""`velkin analyze deps` on the demo recording: the ids that the demo backend
creates must be found flowing into the calls that read, change and delete
those records."""
from __future__ import annotations

import json
import os
import sqlite3
import subprocess
import sys
from pathlib import Path

import pytest

from conftest import HANG_SECONDS

SOURCE_DIR = Path(os.environ.get("VELKIN_SOURCE_DIR", Path(__file__).resolve().parents[2]))
BINARY = os.environ.get("VELKIN_BINARY", "")

sys.path.insert(0, str(SOURCE_DIR / "examples" / "demo"))


@pytest.fixture(scope="module")
def demo(tmp_path_factory):
    if not BINARY:
        pytest.skip("VELKIN_BINARY is not set")
    record_demo = pytest.importorskip("record_demo")
    project = tmp_path_factory.mktemp("deps-demo")
    store, session_id = record_demo.record(project)
    done = subprocess.run([BINARY, "analyze", "deps", "-s", str(session_id), "--json"], cwd=project,
                          capture_output=True, text=True, timeout=HANG_SECONDS)
    assert done.returncode == 0, done.stderr
    with sqlite3.connect(str(store)) as conn:
        conn.row_factory = sqlite3.Row
        calls = {row["id"]: dict(row) for row in conn.execute(
            "SELECT id, seq, method, path, query_params, request_body, response_body FROM api_calls "
            "WHERE session_id = ? ORDER BY seq", (session_id,))}
        stored = [dict(row) for row in conn.execute(
            "SELECT target_call_id, source_call_id, target_field, source_field, matched_value FROM param_links "
            "WHERE session_id = ?", (session_id,))]
    return json.loads(done.stdout), calls, stored


def links_into(links, calls, method, path_end, field):
    return [l for l in links
            if calls[l["target_call_id"]]["method"] == method
            and calls[l["target_call_id"]]["path"].endswith(path_end)
            and l["target_field"] == field]


def created_ids(calls, path_end):
    """The ids that the create calls of a resource answered with."""
    ids = set()
    for call in calls.values():
        if call["method"] == "POST" and call["path"].endswith(path_end):
            body = json.loads(call["response_body"] or "null")
            if isinstance(body, dict) and body.get("code") == 0:
                ids.add(body["data"])
    return ids


def test_created_ids_flow_into_get_update_and_delete(demo):
    links, calls, _ = demo
    dept_ids = created_ids(calls, "/dept/create")
    user_ids = created_ids(calls, "/user/create")
    assert dept_ids and user_ids

    expectations = [
        ("GET", "/dept/get", "id", dept_ids),
        ("PUT", "/dept/update", "id", dept_ids),
        ("POST", "/user/create", "deptId", dept_ids),
        ("DELETE", "/dept/delete", "id", dept_ids),
        ("GET", "/user/%d" % min(user_ids), "path[3]", user_ids),
        ("PUT", "/user/update", "id", user_ids),
        ("DELETE", "/user/%d" % min(user_ids), "path[3]", user_ids),
    ]
    for method, path_end, field, ids in expectations:
        found = links_into(links, calls, method, path_end, field)
        assert found, (method, path_end, field)
        for link in found:
            assert int(link["matched_value"]) in ids, link
            assert calls[link["source_call_id"]]["seq"] < calls[link["target_call_id"]]["seq"], link


def test_the_user_create_names_the_department_create_and_the_role_list(demo):
    links, calls, _ = demo
    first_create = min((l for l in links_into(links, calls, "POST", "/user/create", "deptId")),
                       key=lambda l: calls[l["target_call_id"]]["seq"])
    source = calls[first_create["source_call_id"]]
    assert (source["method"], first_create["source_field"]) == ("POST", "data")
    assert source["path"].endswith("/dept/create")
    assert first_create["confidence"] == 1.0

    (role_link,) = links_into(links, calls, "POST", "/user/create", "roleIds[0]")
    assert calls[role_link["source_call_id"]]["path"].endswith("/role/simple-list")


def test_stored_links_are_the_printed_ones(demo):
    links, _, stored = demo
    assert sorted((l["target_call_id"], l["source_call_id"], l["target_field"], l["source_field"]) for l in links) \
        == sorted((r["target_call_id"], r["source_call_id"], r["target_field"], r["source_field"]) for r in stored)
