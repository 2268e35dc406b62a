"""The in-process recorder driven through real requests sessions."""
from __future__ import annotations

import gc
import json
import logging
import os
import signal
import socket
import sqlite3
import subprocess
import sys
import textwrap
import threading
import time
import weakref
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import pytest
import requests

from conftest import HANG_SECONDS
from velkin.recorder import _normalize
from velkin.recorder.inproc import (
    InProcessRecorder,
    _coerce_request_body_text,
    _safe_response_text,
    _to_str_dict,
)


class _Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def _answer(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        if self.path.startswith("/raw?"):
            query = dict(p.split("=", 1) for p in self.path.split("?", 1)[1].split("&"))
            ctype = requests.utils.unquote(query["ct"])
            payload = bytes.fromhex(query["hex"])
        elif self.path.startswith("/asset.png"):
            ctype, payload = "image/png", b"\x89PNG\r\n"
        elif self.path.startswith("/text"):
            ctype, payload = "text/plain; charset=utf-8", "纯文本 reply".encode()
        else:
            ctype = "application/json"
            payload = json.dumps({"code": 0, "msg": "ok", "data": {"len": len(body)}}).encode()
        self.send_response(200)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(payload)))
        self.end_headers()
        self.wfile.write(payload)

    do_GET = do_POST = do_PUT = do_DELETE = _answer


class _Server(ThreadingHTTPServer):
    daemon_threads = True

    def get_request(self):
        sock, addr = super().get_request()
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        return sock, addr


@pytest.fixture(scope="module")
def base_url():
    server = _Server(("127.0.0.1", 0), _Handler)
    thread = threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.1}, daemon=True)
    thread.start()
    yield f"http://127.0.0.1:{server.server_address[1]}"
    server.shutdown()
    server.server_close()


@pytest.fixture
def store(tmp_path):
    return str(tmp_path / ".velkin" / "recordings.db")


def rows(store, session_id=None):
    conn = sqlite3.connect(store)
    conn.row_factory = sqlite3.Row
    try:
        sql = "SELECT * FROM api_calls" + (" WHERE session_id = ?" if session_id else "") + " ORDER BY seq"
        return [dict(r) for r in conn.execute(sql, (session_id,) if session_id else ())]
    finally:
        conn.close()


def loads(text):
    return None if text is None else json.loads(text)


# ---- rows of real exchanges ----------------------------------------------------------

BODY_CASES = [
    # (id, request kwargs, request_content_type, request_body, request_body_text)
    ("json", {"json": {"name": "张三", "age": 3}}, "application/json", {"name": "张三", "age": 3},
     '{"name": "\\u5f20\\u4e09", "age": 3}'),
    ("form", {"data": {"a": "1", "b": "x y"}}, "application/x-www-form-urlencoded", {"a": "1", "b": "x y"},
     "a=1&b=x+y"),
    ("text", {"data": "plain words", "headers": {"Content-Type": "text/plain"}}, "text/plain", "plain words",
     "plain words"),
    ("bytes-not-utf8", {"data": b"\xff\xfeok", "headers": {"Content-Type": "text/plain"}}, "text/plain",
     "\ufffd\ufffdok", "\ufffd\ufffdok"),
    ("no-body", {}, None, None, None),
]


@pytest.mark.parametrize("case", BODY_CASES, ids=[c[0] for c in BODY_CASES])
def test_request_bodies_are_stored_decoded(base_url, store, case):
    _, kwargs, ctype, body, body_text = case
    rec = InProcessRecorder(store, "run-bodies")
    sid = rec.start()
    http = requests.Session()
    rec.attach(http, role="admin")
    http.post(base_url + "/api/items", **kwargs)
    rec.close()
    (row,) = rows(store, sid)
    assert row["request_content_type"] == ctype
    assert loads(row["request_body"]) == body
    assert row["request_body_text"] == body_text
    assert row["actor"] == "admin"
    assert row["method"] == "POST"
    assert row["path"] == "/api/items"


def test_exchanges_in_a_row_each_store_only_their_own_parts(base_url, store):
    # Each thread's captures fill the buffers of exchanges already written:
    # nothing of one exchange may show up in the next, whatever it lacks.
    big = {"blob": "y" * 100_000}
    steps = BODY_CASES + [("big", {"json": big}, "application/json", big, json.dumps(big))] + BODY_CASES[::-1]
    answers = [  # path, content type, response_body_text
        ("/text", "text/plain; charset=utf-8", "纯文本 reply"),
        ("/raw?ct=application%2Foctet-stream&hex=0001ff", "application/octet-stream", None),
        ("/api/items", "application/json", None),
    ]
    rec = InProcessRecorder(store, "run-in-a-row")
    sid = rec.start()
    http = requests.Session()
    rec.attach(http)
    for i, (_, kwargs, *_) in enumerate(steps):
        http.post(base_url + answers[i % 3][0], **kwargs)
        assert rec.failure_count == 0  # waits for the writer: the next capture gets this one's buffers
    rec.close()
    stored = rows(store, sid)
    assert len(stored) == len(steps)
    for i, (row, (name, _, ctype, body, body_text)) in enumerate(zip(stored, steps)):
        path, response_ctype, response_text = answers[i % 3]
        assert (row["path"], row["request_content_type"], loads(row["request_body"]), row["request_body_text"]) == (
            path.split("?")[0], ctype, body, body_text), name
        assert row["content_type"] == response_ctype, name
        if path == "/api/items":
            assert loads(row["response_body"])["code"] == 0, name
        else:
            assert row["response_body_text"] == response_text, name


QUERY_CASES = [
    ("/api/list", None, None),
    ("/api/list?page=1&size=10", None, {"page": "1", "size": "10"}),
    ("/api/list", {"tag": ["a", "b"], "q": "中 文"}, {"tag": ["a", "b"], "q": "中 文"}),
    ("/api/list?flag&empty=", None, {"flag": "", "empty": ""}),
]


@pytest.mark.parametrize("path,params,expected", QUERY_CASES)
def test_query_strings_are_flattened(base_url, store, path, params, expected):
    rec = InProcessRecorder(store, "run-query")
    sid = rec.start()
    http = requests.Session()
    rec.attach(http)
    http.get(base_url + path, params=params)
    rec.close()
    (row,) = rows(store, sid)
    assert loads(row["query_params"]) == expected
    assert row["path"] == "/api/list"


def test_response_side_and_host_pair(base_url, store):
    rec = InProcessRecorder(store, "run-rsp", include_browser_noise=True)
    sid = rec.start()
    http = requests.Session()
    rec.attach(http)
    http.get(base_url + "/api/one")
    http.get(base_url + "/text")
    http.get(base_url + "/asset.png")
    rec.close()
    json_row, text_row, png_row = rows(store, sid)
    host = base_url.split("://", 1)[1]
    assert json_row["host"] == host and json_row["scheme"] == "http"
    assert loads(json_row["response_body"]) == {"code": 0, "msg": "ok", "data": {"len": 0}}
    assert json_row["content_type"] == "application/json"
    assert loads(json_row["response_headers"])["Content-Type"] == "application/json"
    assert loads(text_row["response_body"]) == "纯文本 reply"
    assert png_row["response_body"] is None and png_row["response_body_text"] is None
    assert [r["seq"] for r in (json_row, text_row, png_row)] == [1, 2, 3]
    conn = sqlite3.connect(store)
    assert conn.execute("SELECT base_url FROM sessions WHERE id = ?", (sid,)).fetchone()[0] == base_url
    conn.close()


def test_browser_noise_is_dropped_by_default(base_url, store):
    rec = InProcessRecorder(store, "run-noise")
    sid = rec.start()
    http = requests.Session()
    rec.attach(http)
    for path in ("/static/app.js", "/favicon.ico", "/asset.png", "/api/real"):
        http.get(base_url + path)
    rec.close()
    assert [(r["seq"], r["path"]) for r in rows(store, sid)] == [(1, "/api/real")]


# ---- batching, threads, lifecycle ---------------------------------------------------------


def test_batches_become_visible_to_other_connections_every_third_row(base_url, store):
    rec = InProcessRecorder(store, "run-batch", commit_interval=3)
    assert rec._idle_commit == 0.05
    rec._idle_commit = 3600   # no idle commit on a slow machine between a request and the count
    sid = rec.start()
    http = requests.Session()
    rec.attach(http)
    # The first row is committed by the base-URL write, then every third row.
    # The recorder's writer commits just after the request that completes a
    # batch, so a count that should have grown is waited for (the deadline
    # only catches a hang; a busy machine may keep the writer waiting for a CPU).
    expected = [1, 1, 1, 4, 4, 4, 7]
    seen = []
    for i in range(7):
        http.get(f"{base_url}/api/n/{i}")
        deadline = time.monotonic() + HANG_SECONDS
        while len(rows(store, sid)) < expected[i] and time.monotonic() < deadline:
            time.sleep(0.005)
        seen.append(len(rows(store, sid)))
    assert seen == expected
    rec.record_test_outcome(test_id="t::x", outcome="passed", when_phase="call")
    rec.close()
    assert len(rows(store, sid)) == 7


def test_threads_recording_at_once_get_distinct_sequence_numbers(base_url, store):
    rec = InProcessRecorder(store, "run-threads", commit_interval=5)
    sid = rec.start()

    def worker(n):
        http = requests.Session()
        rec.attach(http, role=f"r{n}")
        for i in range(40):
            http.get(f"{base_url}/api/t{n}/{i}")

    threads = [threading.Thread(target=worker, args=(n,)) for n in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    rec.close()
    stored = rows(store, sid)
    assert [r["seq"] for r in stored] == list(range(1, 161))
    assert {r["actor"] for r in stored} == {"r0", "r1", "r2", "r3"}
    assert rec.failure_count == 0


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs fork")
def test_a_forked_child_records_nothing_and_never_blocks(base_url, store):
    rec = InProcessRecorder(store, "run-fork")
    sid = rec.start()
    http = requests.Session()
    rec.attach(http)
    http.get(base_url + "/api/parent/1")
    pid = os.fork()
    if pid == 0:   # the child: requests, an outcome and close must all return
        try:
            for i in range(30):
                http.get(f"{base_url}/api/child/{i}")
            rec.record_test_outcome(test_id="t::child", outcome="passed", when_phase="call")
            rec.close()
            os._exit(0 if rec.failure_count == 0 else 3)
        finally:
            os._exit(4)
    deadline = time.monotonic() + HANG_SECONDS
    while True:   # a hung child fails the test instead of the whole run
        done, status = os.waitpid(pid, os.WNOHANG)
        if done or time.monotonic() > deadline:
            break
        time.sleep(0.05)
    if not done:
        os.kill(pid, signal.SIGKILL)
        os.waitpid(pid, 0)
        pytest.fail(f"the forked child did not finish within {HANG_SECONDS} s")
    assert os.waitstatus_to_exitcode(status) == 0
    http.get(base_url + "/api/parent/2")
    rec.close()
    assert [r["path"] for r in rows(store, sid)] == ["/api/parent/1", "/api/parent/2"]


def test_attach_needs_an_open_recorder(store):
    rec = InProcessRecorder(store, "run-attach")
    message = "InProcessRecorder.start() must be called before attach()"
    with pytest.raises(RuntimeError, match=message.replace("(", r"\(").replace(")", r"\)")):
        rec.attach(requests.Session())
    rec.start()
    http = requests.Session()
    rec.attach(http)
    rec.attach(http, role="")
    assert len(http.hooks["response"]) == 2
    rec.close()
    with pytest.raises(RuntimeError):
        rec.attach(requests.Session())


def test_roles_bound_at_attach(base_url, store):
    rec = InProcessRecorder(store, "run-roles", role="admin")
    assert rec.role == "admin"
    sid = rec.start()
    default, empty, other = requests.Session(), requests.Session(), requests.Session()
    rec.attach(default)
    rec.attach(empty, role="")
    rec.attach(other, role="viewer")
    for http in (default, empty, other):
        http.get(base_url + "/api/who")
    rec.close()
    assert [r["actor"] for r in rows(store, sid)] == ["admin", "", "viewer"]
    assert InProcessRecorder(store, "x", role="").role is None


def _another_programs_database(path):
    other = sqlite3.connect(path)
    other.execute("CREATE TABLE sessions (id TEXT PRIMARY KEY, data BLOB, expires INTEGER)")
    other.commit()
    other.close()
    return path


@pytest.mark.parametrize("make, message", [
    (lambda tmp: tmp, "unable to open database file"),  # a directory is no store
    (lambda tmp: _another_programs_database(tmp / "app.db"), "is not a velkin recording store"),
], ids=["directory", "another program's database"])
def test_start_raises_store_errors_and_stays_closed(tmp_path, make, message):
    path = make(tmp_path)
    before = {p.name: p.read_bytes() for p in tmp_path.iterdir()}
    rec = InProcessRecorder(str(path), "run-x")
    with pytest.raises(sqlite3.DatabaseError, match=message) as raised:
        rec.start()
    assert str(path) in str(raised.value)
    assert rec.conn is None and rec.session_id is None
    assert {p.name: p.read_bytes() for p in tmp_path.iterdir()} == before
    with pytest.raises(RuntimeError):
        rec.attach(requests.Session())


def test_start_logs_and_close_is_quiet_without_failures(store, caplog, capsys):
    caplog.set_level(logging.INFO, logger="velkin.recorder.inproc")
    rec = InProcessRecorder(store, "run-log")
    sid = rec.start()
    assert rec.start() == sid
    rec.close()
    rec.close()
    assert [r.getMessage() for r in caplog.records] == [
        f"inproc recording session #{sid} (run-log) -> {store} (role=-)"
    ]
    assert capsys.readouterr().err == ""
    assert rec.conn is None and rec.session_id == sid


# ---- failures ----------------------------------------------------------------------------------


class _Obj:
    def __init__(self, **kw):
        self.__dict__.update(kw)


def _fake_response(url, method="GET"):
    return _Obj(request=_Obj(url=url, method=method, headers={}, body=None), headers={}, status_code=200,
                text="", elapsed=None)


def test_hook_failures_are_counted_and_printed_once(store, capsys, caplog):
    rec = InProcessRecorder(store, "run-fail")
    rec.start()
    http = requests.Session()
    rec.attach(http)
    hook = http.hooks["response"][0]
    bad = _fake_response("http://h:99999/x", method="POST")
    assert hook(bad, "extra", timeout=3) is bad
    assert hook(_fake_response("http://h:8o/y")) is not None
    assert rec.failure_count == 2
    err = capsys.readouterr().err
    assert err.startswith(
        "[velkin] in-process recorder FAILED on POST http://h:99999/x\n"
        "            ValueError: Port out of range 0-65535\n"
        "            (further errors will be counted but not printed; see DEBUG log for tracebacks)\n")
    assert err.count("FAILED on") == 1
    messages = [r.getMessage() for r in caplog.records if r.levelno == logging.ERROR]
    assert messages == ["inproc recorder failed for POST http://h:99999/x", "inproc recorder failed for GET http://h:8o/y"]
    rec.close()
    assert capsys.readouterr().err == (
        "[velkin] in-process recorder reported 2 error(s) during this run; some api_calls rows may be missing. "
        "Re-run with logging enabled (e.g. `pytest --log-cli-level=ERROR`) to see the underlying tracebacks.\n"
        "[velkin] first error: inproc recorder failed for POST http://h:99999/x: ValueError: Port out of range "
        "0-65535; no test outcome rows were lost.\n")


def test_outcome_arguments_the_store_cannot_take_are_counted_not_raised(store, caplog):
    rec = InProcessRecorder(store, "run-outcome-args")
    sid = rec.start()
    rec.record_test_outcome(test_id="t::big", outcome="passed", when_phase="call", duration_ms=10**30)
    rec.record_test_outcome(test_id="t::text", outcome="passed", when_phase="call", duration_ms="soon")
    rec.record_test_outcome(test_id="t::ok", outcome="passed", when_phase="call", duration_ms=-5)
    assert rec.failure_count == 2
    messages = [r.getMessage() for r in caplog.records if r.levelno == logging.ERROR]
    assert messages == ["failed to record test outcome t::big/call", "failed to record test outcome t::text/call"]
    assert "too large" in str(caplog.records[-2].exc_info[1])
    rec.close()
    conn = sqlite3.connect(store)
    assert conn.execute("SELECT test_id, duration_ms FROM test_outcomes WHERE session_id = ?", (sid,)).fetchall() \
        == [("t::ok", -5)]
    conn.close()


def test_the_hook_never_raises_into_the_client(store, capsys):
    rec = InProcessRecorder(store, "run-guard")
    rec.start()
    http = requests.Session()
    rec.attach(http)
    hook = http.hooks["response"][0]
    no_request = _Obj(headers={}, status_code=200)
    assert hook(no_request) is no_request
    assert rec.failure_count == 1
    assert "FAILED on ? ?" in capsys.readouterr().err
    rec.close()
    assert hook(_fake_response("http://h:99999/x")) is not None   # after close: nothing, not counted
    assert rec.failure_count == 1
    # Called as requests calls it; a call without the response is the caller's error.
    response = _fake_response("http://h/x")
    assert hook(response, timeout=None, verify=True, proxies={}, stream=False, cert=None) is response
    with pytest.raises(TypeError):
        hook()


def test_the_hook_keeps_its_recorder_alive(store):
    rec = InProcessRecorder(store, "run-owner")
    sid = rec.start()
    http = requests.Session()
    rec.attach(http)
    owner = weakref.ref(rec)
    del rec
    gc.collect()
    assert owner() is not None, "the recorder went with the test's last reference"
    response = _fake_response("http://h/x")
    assert http.hooks["response"][0](response) is response
    owner().close()
    assert [r["path"] for r in rows(store, sid)] == ["/x"]


def test_store_failures_are_counted_without_the_first_failure_block(base_url, store, capsys, caplog):
    rec = InProcessRecorder(store, "run-trigger")
    sid = rec.start()
    conn = sqlite3.connect(store)
    conn.execute("CREATE TRIGGER refuse BEFORE INSERT ON api_calls WHEN NEW.path = '/boom' "
                 "BEGIN SELECT RAISE(ABORT, 'refused by trigger'); END")
    conn.commit()
    conn.close()
    http = requests.Session()
    rec.attach(http)
    http.get(base_url + "/api/ok")
    http.get(base_url + "/boom")
    http.get(base_url + "/api/after")
    http.hooks["response"][0](_fake_response("http://h:99999/x"))
    assert rec.failure_count == 2
    assert "FAILED on" not in capsys.readouterr().err
    errors = [r for r in caplog.records if r.levelno == logging.ERROR]
    assert errors[0].getMessage() == "failed to insert inproc api_call row"
    assert "refused by trigger" in str(errors[0].exc_info[1])
    rec.close()
    assert [(r["seq"], r["path"]) for r in rows(store, sid)] == [(1, "/api/ok"), (3, "/api/after")]


def test_responses_without_request_or_url_are_skipped(store):
    rec = InProcessRecorder(store, "run-skip")
    sid = rec.start()
    rec._record(_Obj(request=None), actor=None)
    rec._record(_fake_response(""), actor=None)
    rec.close()
    assert rows(store, sid) == [] and rec.failure_count == 0 and rec._seq == 0


def test_failing_test_id_provider_stores_null(base_url, store):
    def provider():
        raise LookupError("no current test")

    rec = InProcessRecorder(store, "run-tid", test_id_provider=provider)
    sid = rec.start()
    http = requests.Session()
    rec.attach(http)
    http.get(base_url + "/api/x")
    rec.close()
    assert rows(store, sid)[0]["test_id"] is None and rec.failure_count == 0


# ---- the three readers -----------------------------------------------------------------------------

TO_STR_DICT_CASES = [
    (None, {}),
    ({"A": "1", "B": None, "C": ["a", "b"], "D": b"\xe9t\xe9"}, {"A": "1", "B": "", "C": "a, b", "D": "été"}),
    ([("k", 1), ("", "dropped"), ("only-one",), ("x", "y", "z"), (b"bk", (None, b"v", 2))],
     {"k": "1", "bk": ", v, 2"}),
    ([("dup", "1"), ("other", "2"), ("dup", "3")], {"dup": "3", "other": "2"}),
    (42, {}),
    (requests.structures.CaseInsensitiveDict({"Content-Type": "x/y"}), {"Content-Type": "x/y"}),
]


@pytest.mark.parametrize("headers,expected", TO_STR_DICT_CASES)
def test_to_str_dict(headers, expected):
    result = _to_str_dict(headers)
    assert result == expected and list(result) == list(expected)


class _BadItems:
    def items(self):
        raise OSError("broken mapping")


def test_to_str_dict_of_a_failing_mapping_is_empty():
    assert _to_str_dict(_BadItems()) == {}


@pytest.mark.parametrize("body,expected", [
    (None, None), ("text", "text"), (b"caf\xc3\xa9", "café"), (bytearray(b"\xff"), "\ufffd"),
    (iter([b"chunk"]), None), (12, None),
])
def test_coerce_request_body_text(body, expected):
    assert _coerce_request_body_text(body) == expected


class _TextProbe:
    def __init__(self, text="body"):
        self.reads = 0
        self._text = text

    @property
    def text(self):
        self.reads += 1
        if isinstance(self._text, Exception):
            raise self._text
        return self._text


@pytest.mark.parametrize("ctype,expected,reads", [
    ("", "body", 1), (None, "body", 1), ("Application/JSON", "body", 1), ("text/csv", "body", 1),
    ("application/xhtml+xml", "body", 1), ("image/png", None, 0), ("application/octet-stream", None, 0),
])
def test_safe_response_text_reads_only_textual_bodies(ctype, expected, reads):
    probe = _TextProbe()
    assert _safe_response_text(probe, ctype) == expected
    assert probe.reads == reads


def test_safe_response_text_of_an_unreadable_body_is_none():
    assert _safe_response_text(_TextProbe(UnicodeDecodeError("utf-8", b"", 0, 1, "bad")), "text/html") is None


RAW_BODIES = [
    ("application/json", "7b2261223a2022c3a9227d"),                 # UTF-8 by requests' JSON default
    ("text/html; charset=utf-8", "3c703ec3a93c2f703eff"),           # invalid byte replaced
    ("text/html", "3c703ee93c2f703e"),                              # no charset: ISO-8859-1
    ("text/plain; charset=gbk", "c4e3bac3"),                        # another codec
    ("application/json", ""),                                       # empty body
]


@pytest.mark.parametrize("ctype,hex_body", RAW_BODIES)
def test_response_text_is_what_requests_decodes(base_url, ctype, hex_body):
    response = requests.get(f"{base_url}/raw?ct={requests.utils.quote(ctype)}&hex={hex_body}")
    assert _safe_response_text(response, ctype) == response.text


def test_stored_response_text_is_what_requests_decodes(base_url, store):
    rec = InProcessRecorder(store, "run-raw")
    sid = rec.start()
    http = requests.Session()
    rec.attach(http)
    texts = [http.get(f"{base_url}/raw?ct={requests.utils.quote(ctype)}&hex={hex_body}").text
             for ctype, hex_body in RAW_BODIES]
    rec.close()
    assert [r["response_body_text"] for r in rows(store, sid)] == texts


def test_normalize_module_is_importable():
    assert _normalize.host_with_port("API.example.com", 443) == "api.example.com"
    assert _normalize.should_record("h", "/app.js", [], False, []) is False
    assert _normalize.parse_request_body('{"a": 1}', "application/json") == ({"a": 1}, '{"a": 1}')


# ---- outcomes through pytest's own hooks ------------------------------------------------------------

CONFTEST = '''
import os, threading, socket, json
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
import pytest, requests
from velkin.recorder.inproc import InProcessRecorder

class H(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def log_message(self, *a): pass
    def do_GET(self):
        payload = json.dumps({"code": 0, "data": {"path": self.path}}).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(payload)))
        self.end_headers()
        self.wfile.write(payload)

_current = {"id": None}
_rec = None
_server = None

def pytest_sessionstart(session):
    global _rec, _server
    _server = ThreadingHTTPServer(("127.0.0.1", 0), H)
    threading.Thread(target=_server.serve_forever, daemon=True).start()
    _rec = InProcessRecorder(os.environ["VELKIN_TEST_STORE"], "run-20240501-093000",
                             test_id_provider=lambda: _current["id"])
    _rec.start()

def pytest_runtest_setup(item):
    _current["id"] = item.nodeid

def pytest_runtest_logreport(report):
    longrepr = str(report.longrepr) if report.failed else None
    _rec.record_test_outcome(test_id=report.nodeid, outcome=report.outcome, when_phase=report.when,
                             duration_ms=int(report.duration * 1000), longrepr=longrepr)

def pytest_sessionfinish(session, exitstatus):
    _rec.close()
    _server.shutdown()

@pytest.fixture
def api_session():
    http = requests.Session()
    _rec.attach(http, role="admin")
    http.base = "http://127.0.0.1:%d" % _server.server_address[1]
    return http
'''

TESTS = '''
def test_passes(api_session):
    assert api_session.get(api_session.base + "/api/ok").json()["code"] == 0

def test_fails(api_session):
    api_session.get(api_session.base + "/api/before-failure")
    assert 1 == 2, "deliberate"
'''


def test_outcomes_recorded_through_pytest_hooks(tmp_path):
    project = tmp_path / "api_tests"
    project.mkdir()
    (project / "conftest.py").write_text(textwrap.dedent(CONFTEST))
    (project / "test_sample.py").write_text(textwrap.dedent(TESTS))
    store = tmp_path / ".velkin" / "recordings.db"
    env = dict(__import__("os").environ, VELKIN_TEST_STORE=str(store))
    proc = subprocess.run([sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", str(project)],
                          cwd=tmp_path, env=env, capture_output=True, text=True, timeout=HANG_SECONDS)
    assert proc.returncode == 1, proc.stdout + proc.stderr
    assert "in-process recorder" not in proc.stderr
    conn = sqlite3.connect(store)
    (sid, name), = conn.execute("SELECT id, name FROM sessions").fetchall()
    assert name == "run-20240501-093000"
    outcomes = conn.execute(
        "SELECT test_id, when_phase, outcome, longrepr FROM test_outcomes WHERE session_id = ? ORDER BY id",
        (sid,)).fetchall()
    calls = conn.execute("SELECT path, test_id, actor FROM api_calls WHERE session_id = ? ORDER BY seq",
                         (sid,)).fetchall()
    conn.close()
    phases = [(t.split("::")[-1], w, o) for t, w, o, _ in outcomes]
    assert phases == [
        ("test_passes", "setup", "passed"), ("test_passes", "call", "passed"), ("test_passes", "teardown", "passed"),
        ("test_fails", "setup", "passed"), ("test_fails", "call", "failed"), ("test_fails", "teardown", "passed"),
    ]
    assert "deliberate" in outcomes[4][3]
    assert [(p, t.split("::")[-1], a) for p, t, a in calls] == [
        ("/api/ok", "test_passes", "admin"), ("/api/before-failure", "test_fails", "admin")]


# ---- the demo recording ------------------------------------------------------------------------------


def test_demo_recording_is_a_two_role_baseline(demo_project, demo_store):
    assert (demo_project / "velkin.yaml").is_file()
    conn = sqlite3.connect(demo_store)
    (sid, name, base_url), = conn.execute("SELECT id, name, base_url FROM sessions").fetchall()
    calls = conn.execute("SELECT method, path, actor, request_headers FROM api_calls WHERE session_id = ? "
                         "ORDER BY seq", (sid,)).fetchall()
    conn.close()
    assert not name.lower().startswith("run-")
    assert base_url.startswith("http://127.0.0.1:")
    assert {a for _, _, a, _ in calls} == {"admin", "viewer"}
    paths = [p for _, p, _, _ in calls]
    assert not [p for p in paths if p.endswith((".js", ".css", ".ico", ".map", ".html"))]
    assert "/admin-api/system/auth/login" in paths and "/admin-api/system/auth/csrf-token" in paths
    business = [json.loads(h) for m, p, _, h in calls if "/auth/" not in p]
    assert all(h.get("tenant-id") == "1" for h in business)
