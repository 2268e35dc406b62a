"""What the in-process recorder costs the rest of the machine: the store's
write lock, the journal, memory, a full disk and a crash, each through real
requests against a loopback server."""
from __future__ import annotations

import json
import os
import signal
import socket
import sqlite3
import subprocess
import sys
import textwrap
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import pytest
import requests

from conftest import HANG_SECONDS
from velkin.recorder.inproc import InProcessRecorder


class _Handler(BaseHTTPRequestHandler):
    """GET /kb/N answers a JSON page of about N KB; anything else a small one."""
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def _answer(self):
        length = int(self.headers.get("Content-Length") or 0)
        if length:
            self.rfile.read(length)
        kb = int(self.path.split("/kb/", 1)[1].split("?")[0]) if "/kb/" in self.path else 0
        payload = json.dumps({"code": 0, "msg": "ok", "data": {"blob": "x" * (kb * 1024)}}).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(payload)))
        self.end_headers()
        self.wfile.write(payload)
        self.wfile.flush()
        with self.server.lock:
            self.server.answered += 1

    do_GET = do_POST = _answer


class _Server(ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, *args):
        super().__init__(*args)
        self.lock = threading.Lock()
        self.answered = 0
        self.connections = 0   # open connections, each served by its own thread

    def process_request(self, request, client_address):
        with self.lock:
            self.connections += 1
        super().process_request(request, client_address)

    def process_request_thread(self, request, client_address):
        try:
            super().process_request_thread(request, client_address)
        finally:
            with self.lock:
                self.connections -= 1

    def get_request(self):
        sock, addr = super().get_request()
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        return sock, addr

    def handle_error(self, request, client_address):
        pass   # a client killed in the middle of an exchange is what the crash test does


@pytest.fixture
def server():
    srv = _Server(("127.0.0.1", 0), _Handler)
    thread = threading.Thread(target=srv.serve_forever, kwargs={"poll_interval": 0.1}, daemon=True)
    thread.start()
    srv.base = f"http://127.0.0.1:{srv.server_address[1]}"
    yield srv
    srv.shutdown()
    srv.server_close()


@pytest.fixture
def store(tmp_path):
    return str(tmp_path / ".velkin" / "recordings.db")


def count_rows(store, table="api_calls"):
    conn = sqlite3.connect(store)
    try:
        return conn.execute(f"SELECT COUNT(*) FROM {table}").fetchone()[0]
    finally:
        conn.close()


def wait_until(condition, what):
    """Waits for a condition; the deadline only catches a hang."""
    deadline = time.monotonic() + HANG_SECONDS
    while not condition():
        assert time.monotonic() < deadline, f"{what} within {HANG_SECONDS} s"
        time.sleep(0.02)


def run_child(tmp_path, source, *args, timeout=HANG_SECONDS):
    script = tmp_path / "child.py"
    script.write_text(textwrap.dedent(source))
    return subprocess.run([sys.executable, str(script), *map(str, args)], capture_output=True, text=True,
                          timeout=timeout)


def test_an_idle_recorder_never_holds_the_write_lock(server, store):
    rec = InProcessRecorder(store, "run-idle")
    sid = rec.start()
    http = requests.Session()
    rec.attach(http)
    for i in range(5):
        http.get(f"{server.base}/api/a/{i}")
    # A second host that does not change the business base URL: its row is
    # written at once and, before the idle commit, left the transaction open.
    http.get(server.base.replace("127.0.0.1", "localhost") + "/api/other")
    # Without the idle commit the lock would never come: the time-out only
    # catches that hang, as the recorder's writer, of the lowest priority,
    # may wait long for a CPU on a busy machine.
    other = sqlite3.connect(store, timeout=HANG_SECONDS, isolation_level=None)
    other.execute("BEGIN IMMEDIATE")   # fails with "database is locked" after the busy timeout
    other.execute("INSERT INTO sessions (name) VALUES ('baseline')")
    other.execute("COMMIT")
    stored = lambda: other.execute("SELECT COUNT(*) FROM api_calls WHERE session_id = ?", (sid,)).fetchone()[0]
    wait_until(lambda: stored() >= 6, "six rows stored")
    assert stored() == 6
    other.close()
    rec.close()
    assert rec.failure_count == 0


def test_the_journal_stays_near_its_bound(server, store):
    rec = InProcessRecorder(store, "run-wal")
    rec.start()
    http = requests.Session()
    rec.attach(http)
    largest = 0
    for i in range(3000):
        http.get(f"{server.base}/api/kb/4?i={i}")
        if i % 100 == 0 and os.path.exists(store + "-wal"):
            largest = max(largest, os.path.getsize(store + "-wal"))
    rec.close()
    assert count_rows(store) == 3000
    # Every row holds its 4 KB body twice (decoded and as text): without
    # checkpoints the journal would reach 29 MB. At 8 MB a checkpoint runs
    # beside the writer, at 16 MB the writer runs one itself.
    assert largest <= 20 * 1024 * 1024
    assert rec.failure_count == 0


RSS_CHILD = r'''
import os, resource, sys, requests
from velkin.recorder.inproc import InProcessRecorder

store, url, count, phase = sys.argv[1], sys.argv[2], int(sys.argv[3]), os.open(sys.argv[4], os.O_WRONLY)
http = requests.Session()
for _ in range(3):
    http.get(url)
bare = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
rec = InProcessRecorder(store, "run-big")
rec.start()
rec.attach(http)
# The host's first exchange is written and committed at once. From here on
# the writer has no cause to write before the queued bodies reach the bound
# (no new host, no idle commit): a write into the held store fails once its
# busy timeout has passed.
http.get(url)
rec._current_base_url
rec._idle_commit = float(sys.argv[5])

def recording(response, *args, **kwargs):
    response.content   # read whole before the recorder's hook runs
    os.pwrite(phase, b"r", 0)

http.hooks["response"].insert(0, recording)
print("started", flush=True)
sys.stdin.readline()
for i in range(count):
    http.get(url, params={"i": i})
    os.pwrite(phase, b"-", 0)
rec.close()
peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
print(bare // 1024, peak // 1024, rec.failure_count, flush=True)
'''


def main_thread_sleeps(pid):
    """Whether the first thread of process `pid` sleeps in the kernel, waiting."""
    with open(f"/proc/{pid}/stat", encoding="ascii", errors="replace") as f:
        stat = f.read()
    return stat[stat.rindex(")") + 2] == "S"   # the state follows the parenthesised name


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="reads a thread's state from /proc")
def test_large_bodies_keep_memory_bounded(server, store, tmp_path):
    script = tmp_path / "child.py"
    script.write_text(textwrap.dedent(RSS_CHILD))
    phase = tmp_path / "phase"   # "r" while the recorder's hook has a response
    phase.write_bytes(b"-")
    child = subprocess.Popen([sys.executable, str(script), store, f"{server.base}/api/kb/4096", "100", phase,
                              str(HANG_SECONDS)],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline().strip() == "started"
        # Another writer holds the store: the exchanges keep coming until the
        # queued bodies reach the bound and a capture waits for the writer,
        # its thread asleep in the recorder's hook. Without the bound every
        # exchange is queued and the child ends.
        other = sqlite3.connect(store, isolation_level=None)
        other.execute("BEGIN IMMEDIATE")
        child.stdin.write("go\n")
        child.stdin.flush()
        wait_until(lambda: child.poll() is not None or (phase.read_bytes() == b"r" and main_thread_sleeps(child.pid)),
                   "a capture waiting for room, or the child's end,")
        captures_waited = child.poll() is None
        other.execute("ROLLBACK")
        other.close()
        out, _ = child.communicate(timeout=HANG_SECONDS)
    finally:
        if child.poll() is None:
            child.kill()
    assert captures_waited, "no capture waited while the store was held"
    assert child.returncode == 0
    bare_mb, peak_mb, failures = map(int, out.split())
    # 100 bodies of 4 MB: queued without a byte bound, those that come while
    # the store is held would take hundreds of MB.
    assert peak_mb - bare_mb < 150, out
    assert failures == 0
    assert count_rows(store) == 101


DISK_FULL_CHILD = r'''
import resource, signal, sys, requests
from velkin.recorder.inproc import InProcessRecorder

store, url = sys.argv[1], sys.argv[2]
rec = InProcessRecorder(store, "run-full")
rec.start()
http = requests.Session()
rec.attach(http)
# Past the limit a write fails with EFBIG instead of ending the process.
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
resource.setrlimit(resource.RLIMIT_FSIZE, (1 << 20, 1 << 20))
for i in range(300):
    http.get(url, params={"i": i})
    if i % 10 == 9:
        rec.record_test_outcome(test_id=f"t.py::test_{i}", outcome="passed", when_phase="call")
rec.close()
'''


def test_a_full_disk_names_its_cause(server, store, tmp_path):
    proc = run_child(tmp_path, DISK_FULL_CHILD, store, f"{server.base}/api/kb/8")
    assert proc.returncode == 0, proc.stderr
    summary, cause = proc.stderr.splitlines()[-2:]
    assert summary.startswith("[velkin] in-process recorder reported ")
    assert summary.endswith("some api_calls rows may be missing. Re-run with logging enabled "
                            "(e.g. `pytest --log-cli-level=ERROR`) to see the underlying tracebacks.")
    assert cause.startswith("[velkin] first error: ")
    assert "DatabaseError: " in cause
    assert "database or disk is full" in cause or "disk I/O error" in cause
    assert cause.endswith("test outcome row(s) were lost too.")


CRASH_CHILD = r'''
import sys, threading, requests
from velkin.recorder.inproc import InProcessRecorder

store, base, threads = sys.argv[1], sys.argv[2], int(sys.argv[3])
rec = InProcessRecorder(store, "run-crash")
rec.start()

def work(n):
    http = requests.Session()
    rec.attach(http)
    for i in range(100000):
        http.post(f"{base}/api/t{n}/{i}", json={"n": n, "i": i, "pad": "p" * 200})

for n in range(threads):
    threading.Thread(target=work, args=(n,), daemon=True).start()
print("running", flush=True)
threading.Event().wait()
'''


def test_a_crash_loses_at_most_two_batches_and_the_exchanges_in_flight(server, store, tmp_path):
    threads, batch = 8, 20
    worst = 0
    for attempt in range(4):
        db = tmp_path / f"crash{attempt}.db"
        script = tmp_path / "crash.py"
        script.write_text(textwrap.dedent(CRASH_CHILD))
        child = subprocess.Popen([sys.executable, str(script), str(db), server.base, str(threads)],
                                 stdout=subprocess.PIPE, text=True)
        try:
            assert child.stdout.readline().strip() == "running"
            # Killed at a different point of a batch each time, once some
            # batches are stored, however fast the machine runs the child.
            wanted = 3 * batch + 17 * attempt
            wait_until(lambda: count_rows(str(db)) >= wanted, f"{wanted} rows stored")
        finally:
            child.send_signal(signal.SIGKILL)
            child.wait(timeout=HANG_SECONDS)
            child.stdout.close()
        # Answers already on their way are counted too: each connection's
        # thread ends once the killed child's socket is closed.
        wait_until(lambda: server.connections == 0, "the killed child's connections closed")
        with server.lock:
            answered, server.answered = server.answered, 0
        stored = count_rows(str(db))
        assert stored > 0
        worst = max(worst, answered - stored)
    # At most two batches not yet committed (queued, with the writer, or
    # written since the last commit), and one exchange per thread between the
    # server's answer and the queue.
    assert worst <= 2 * batch + threads, worst


LARGEST_INTERVAL_CHILD = '''
import sqlite3, sys
import requests
from velkin.recorder.inproc import InProcessRecorder

store, base = sys.argv[1], sys.argv[2]
rec = InProcessRecorder(store, "run-x", commit_interval=sys.maxsize)
rec.start()
http = requests.Session()
rec.attach(http)
for i in range(30):
    http.get(f"{base}/n/{i}").raise_for_status()
rec.record_test_outcome(test_id="t::a", outcome="passed", when_phase="call")
reader = sqlite3.connect(store)
print(reader.execute("SELECT COUNT(*) FROM api_calls").fetchone()[0], flush=True)
reader.close()
rec.close()
'''


def test_the_largest_commit_interval_commits_at_the_flush_points(server, store, tmp_path):
    # A child process: a capture that waits for good ends at the hang limit.
    child = run_child(tmp_path, LARGEST_INTERVAL_CHILD, store, server.base)
    assert child.returncode == 0, child.stderr
    assert child.stdout.split() == ["30"]
    assert count_rows(store) == 30


def threads_in_timed_sleep():
    """Threads of this process sleeping for a set time, as SQLite's busy wait
    does (Linux: the system call each thread is in)."""
    count = 0
    for tid in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{tid}/syscall") as f:
                number = f.read().split()[0]
        except (OSError, IndexError):
            continue
        count += number in ("35", "230")   # nanosleep, clock_nanosleep
    return count


@pytest.mark.skipif(not os.path.exists("/proc/self/task"), reason="reads the threads' system calls from /proc")
def test_a_bad_outcome_argument_leaves_other_threads_running_while_the_store_is_busy(server, store):
    rec = InProcessRecorder(store, "run-busy")
    rec.start()
    http = requests.Session()
    rec.attach(http)
    blocker = sqlite3.connect(store, isolation_level=None, check_same_thread=False)
    blocker.execute("BEGIN IMMEDIATE")
    # A new host pair is written at once: the writer waits for the store,
    # holding the recorder's lock, up to the store's busy timeout.
    http.get(f"{server.base}/a").raise_for_status()
    wait_until(lambda: threads_in_timed_sleep() > 0, "the writer waiting for the store")

    entered = threading.Event()

    class TestId:
        def __str__(self):
            entered.set()
            return "t::busy"

    def end_the_transaction():
        entered.wait()
        blocker.rollback()   # needs the interpreter lock while the outcome below waits

    helper = threading.Thread(target=end_the_transaction)
    helper.start()
    # An argument the store cannot take: the failure path waits for the
    # recorder's lock, which the writer holds until the store is free.
    rec.record_test_outcome(test_id=TestId(), outcome="passed", when_phase="call", duration_ms="soon")
    helper.join()
    # The helper ran meanwhile, so the writer's insert got the store in time:
    # the bad argument is the only failure.
    assert rec.failure_count == 1
    rec.close()
    blocker.close()
    assert count_rows(store) == 1
