"""What the in-process recorder adds to a request loop.

Sends the same requests through one requests.Session to a local server, once
bare and once with an InProcessRecorder attached (default options), and prints
for each kind of request (GETs of a JSON page, POSTs of a 1 KB JSON body) the
time per exchange of each side, the overhead per exchange and the ratio.
The server runs in a child process, as the backend of a real test run does,
so that it neither shares the client's interpreter lock nor its CPU time.
The two sides alternate in blocks and the median of the per-block ratios is
reported, so a busy machine skews both sides alike. The client process's CPU
time (the test's thread and the recorder's threads) is printed too, and the
CPU time of the test's thread alone: on a busy machine the recorder's threads
compete with everything else for CPU time, so the wall clock there moves with
their CPU time; on a quiet one it moves with the test's thread's, and that
with how often the scheduler moved the test's thread to another CPU (cold
caches there), which Linux counts and the report prints per side. With
--runs N the whole measurement is repeated and the medians of the runs'
ratios close the report.

    PYTHONPATH=build/python /usr/bin/python3 bench/recorder_overhead.py [--requests 5000] [--runs 5]

With --callgrind the load-independent figure is printed instead: the
instructions per exchange of the test's thread (recorded minus bare) and of
the recorder's threads, from the same loop run under valgrind's callgrind at
two lengths (the difference divided by the extra exchanges, so start-up and
close cancel out); PYTHONPATH picks the build measured, and bench/deps
installs valgrind.

    PYTHONPATH=build/python /usr/bin/python3 bench/recorder_overhead.py --callgrind
"""
from __future__ import annotations

import argparse
import json
import os
import re
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path

import requests

from velkin.recorder.inproc import InProcessRecorder

PAYLOAD = json.dumps({
    "code": 0, "msg": "success",
    "data": {"list": [{"id": 1000 + i, "username": f"user{i}", "nickname": f"用户{i}", "deptId": 101,
                       "status": 0, "mobile": "13900000000"} for i in range(5)],
             "total": 5, "pageNo": 1, "pageSize": 10},
}, ensure_ascii=False).encode("utf-8")
CREATED = json.dumps({"code": 0, "msg": "success", "data": 1024}).encode("utf-8")

# A form an admin backend takes: about 1 KB of JSON.
POST_BODY = {
    "username": "zhangsan", "nickname": "张三", "password": "Admin@123", "deptId": 103, "postIds": [1, 2],
    "email": "zhangsan@example.com", "mobile": "13800000000", "sex": 1, "status": 0,
    "remark": "created by the API tests " + "x" * 500,
    "roles": [{"id": 1, "name": "admin"}, {"id": 2, "name": "viewer"}],
    "address": {"province": "广东", "city": "深圳", "street": "科技园路 1 号", "zip": "518000"},
}


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def _send(self, payload: bytes):
        self.send_response(200)
        self.send_header("Content-Type", "application/json;charset=UTF-8")
        self.send_header("Content-Length", str(len(payload)))
        self.end_headers()
        self.wfile.write(payload)

    def do_GET(self):
        self._send(PAYLOAD)

    def do_POST(self):
        self.rfile.read(int(self.headers.get("Content-Length") or 0))
        self._send(CREATED)


class Server(ThreadingHTTPServer):
    daemon_threads = True

    def get_request(self):
        sock, addr = super().get_request()
        # Nagle's algorithm with delayed ACKs would add ~40 ms to every
        # keep-alive request and drown what is measured here.
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        return sock, addr


def migrations() -> int:
    """How often the scheduler has moved this thread to another CPU (Linux; 0 elsewhere)."""
    try:
        with open("/proc/thread-self/sched") as f:
            found = re.search(r"^se\.nr_migrations\s*:\s*(\d+)", f.read(), re.M)
    except OSError:
        return 0
    return int(found.group(1)) if found else 0


def run_loop(http: requests.Session, base: str, kind: str, count: int) -> tuple[float, float, float, int]:
    """Wall-clock, process CPU and this thread's CPU seconds of `count` requests of one kind,
    and how often this thread moved to another CPU meanwhile."""
    moved = migrations()
    start, cpu, thread = time.perf_counter(), time.process_time(), time.thread_time()
    if kind == "get":
        url = base + "/admin-api/system/user/page"
        for i in range(count):
            http.get(url, params={"pageNo": 1, "pageSize": 10, "deptId": i})
    else:
        url = base + "/admin-api/system/user/create"
        for _ in range(count):
            http.post(url, json=POST_BODY)
    return time.perf_counter() - start, time.process_time() - cpu, time.thread_time() - thread, migrations() - moved


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description="in-process recorder overhead per exchange")
    parser.add_argument("--requests", type=int, default=5000, help="requests per kind and side (default 5000)")
    parser.add_argument("--block", type=int, default=250, help="requests per alternating block (default 250)")
    parser.add_argument("--kinds", default="get,post", help="get, post or both (default get,post)")
    parser.add_argument("--runs", type=int, default=1, help="repeat the whole measurement (default 1)")
    parser.add_argument("--callgrind", action="store_true",
                        help="print instructions per exchange (valgrind) instead of times")
    parser.add_argument("--lengths", default="200,600", help="the two loop lengths of --callgrind (default 200,600)")
    parser.add_argument("--serve", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--loop", default="", help=argparse.SUPPRESS)  # kind,count,bare|recorded
    args = parser.parse_args(argv)

    if args.callgrind:
        return count_instructions(args)

    if args.serve:   # the child: serve until the parent closes our stdin
        server = Server(("127.0.0.1", 0), Handler)
        threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.1}, daemon=True).start()
        print(server.server_address[1], flush=True)
        sys.stdin.read()
        return 0

    child = subprocess.Popen([sys.executable, __file__, "--serve"], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, text=True)
    try:
        port = int(child.stdout.readline())
        if args.loop:
            kind, count, side = args.loop.split(",")
            loop_once(f"http://127.0.0.1:{port}", kind, int(count), side == "recorded")
            return 0
        kinds = [k for k in args.kinds.split(",") if k]
        ratios: dict[str, list[dict[str, float]]] = {k: [] for k in kinds}
        for run in range(args.runs):
            if args.runs > 1:
                print(f"== run {run + 1} of {args.runs}")
            for kind in kinds:
                ratios[kind].append(measure(args, f"http://127.0.0.1:{port}", kind))
        if args.runs > 1:
            for kind in kinds:
                for label in ("wall", "cpu", "thread"):
                    runs = [r[label] for r in ratios[kind]]
                    figures = ", ".join(f"{(r - 1) * 100:+.1f}%" for r in runs)
                    print(f"{kind}: {label} ratio per run {figures}; median {(statistics.median(runs) - 1) * 100:+.1f}%")
        return 0
    finally:
        child.stdin.close()
        child.wait(timeout=10)


def loop_once(base: str, kind: str, count: int, record: bool) -> None:
    """One side's loop, alone in this process (the --callgrind child)."""
    with tempfile.TemporaryDirectory() as tmp:
        http = requests.Session()
        http.headers.update({"Authorization": "Bearer " + "t" * 32, "tenant-id": "1"})
        recorder = None
        if record:
            recorder = InProcessRecorder(str(Path(tmp) / ".velkin" / "recordings.db"), "run-bench")
            recorder.start()
            recorder.attach(http, role="admin")
        run_loop(http, base, kind, count)
        if recorder is not None:
            recorder.close()


def callgrind_totals(command: list[str], env: dict[str, str]) -> tuple[int, int]:
    """Instructions of the main thread and of all other threads of `command`."""
    with tempfile.TemporaryDirectory() as tmp:
        subprocess.run(["valgrind", "--tool=callgrind", "--separate-threads=yes",
                        f"--callgrind-out-file={tmp}/cg.out"] + command,
                       env=env, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        main_thread = others = 0
        for path in Path(tmp).glob("cg.out*"):
            text = path.read_text(errors="replace")
            totals = re.search(r"^(?:summary|totals): (\d+)", text, re.M)
            thread = re.search(r"^thread: (\d+)", text, re.M)
            if not totals:
                continue
            if thread is None or int(thread.group(1)) == 1:
                main_thread += int(totals.group(1))
            else:
                others += int(totals.group(1))
        return main_thread, others


def count_instructions(args) -> int:
    short, long = (int(n) for n in args.lengths.split(","))
    env = dict(os.environ, PYTHONHASHSEED="0")
    for kind in [k for k in args.kinds.split(",") if k]:
        figures = {}
        for side in ("bare", "recorded"):
            at = {n: callgrind_totals([sys.executable, __file__, "--loop", f"{kind},{n},{side}"], env)
                  for n in (short, long)}
            figures[side] = [(at[long][i] - at[short][i]) / (long - short) for i in (0, 1)]
        test_thread = figures["recorded"][0] - figures["bare"][0]
        writer = figures["recorded"][1] - figures["bare"][1]
        print(f"{kind}: instructions per exchange, recorded minus bare: test thread {test_thread / 1000:.1f}k, "
              f"recorder threads {writer / 1000:.1f}k (bare test thread {figures['bare'][0] / 1000:.1f}k)")
    return 0


def measure(args, base: str, kind: str) -> dict[str, float]:
    """Prints one kind's figures; returns its median ratios by label."""
    headers = {"Authorization": "Bearer " + "t" * 32, "tenant-id": "1"}
    per_block = max(args.block, 1)
    blocks = max(args.requests // per_block, 1)

    with tempfile.TemporaryDirectory() as tmp:
        store = str(Path(tmp) / ".velkin" / "recordings.db")
        recorder = InProcessRecorder(store, "run-bench")
        recorder.start()
        bare = requests.Session()
        bare.headers.update(headers)
        recorded = requests.Session()
        recorded.headers.update(headers)
        recorder.attach(recorded, role="admin")
        run_loop(bare, base, kind, 200)       # warm-up: connections, caches
        run_loop(recorded, base, kind, 200)
        # Alternating blocks: drift in machine load hits both sides alike, and
        # the median of the per-block ratios ignores the odd disturbed block.
        # Which side goes first alternates too.
        bare_blocks, recorded_blocks = [], []
        for b in range(blocks):
            if b % 2 == 0:
                bare_blocks.append(run_loop(bare, base, kind, per_block))
                recorded_blocks.append(run_loop(recorded, base, kind, per_block))
            else:
                recorded_blocks.append(run_loop(recorded, base, kind, per_block))
                bare_blocks.append(run_loop(bare, base, kind, per_block))
        recorder.close()
        failures = recorder.failure_count

    print(f"{kind}: {per_block * blocks} requests per side in {blocks} alternating blocks of {per_block}")
    medians = {}
    for label, index in (("wall", 0), ("cpu", 1), ("thread", 2)):
        bare_ms = statistics.median(t[index] for t in bare_blocks) / per_block * 1000
        rec_ms = statistics.median(t[index] for t in recorded_blocks) / per_block * 1000
        ratio = statistics.median(r[index] / b[index] for b, r in zip(bare_blocks, recorded_blocks))
        medians[label] = ratio
        print(f"  {label}: bare {bare_ms:.3f} ms, recorded {rec_ms:.3f} ms per exchange, "
              f"overhead {(rec_ms - bare_ms) * 1000:.1f} us, ratio {ratio:.3f} ({(ratio - 1) * 100:+.1f}%)")
    # A thread moved to another CPU starts there with cold caches: the wall
    # and CPU figures above follow this count as much as the recorder's work.
    bare_moves = sum(t[3] for t in bare_blocks) / (per_block * blocks) * 1000
    rec_moves = sum(t[3] for t in recorded_blocks) / (per_block * blocks) * 1000
    print(f"  test thread moved to another CPU: bare {bare_moves:.1f}, recorded {rec_moves:.1f} per 1,000 exchanges")
    if failures:
        print(f"  recorder failures: {failures}")
    return medians


if __name__ == "__main__":
    raise SystemExit(main())
