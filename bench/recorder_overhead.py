"""What the in-process recorder adds to a request loop.

Sends the same requests through one requests.Session to a local server, once
bare and once with an InProcessRecorder attached (default batch size), and
prints the time per exchange of each, the overhead per exchange and the ratio.
The server runs in a child process, as the backend of a real test run does,
so that it neither shares the client's interpreter lock nor its CPU time.
The two kinds alternate in short blocks and medians are reported, so a busy
machine skews both sides alike; the client process's CPU time is printed
too, as it suffers less from other load.

    PYTHONPATH=build/python /usr/bin/python3 bench/recorder_overhead.py [--requests 2000]
"""
from __future__ import annotations

import argparse
import json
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


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        self.send_response(200)
        self.send_header("Content-Type", "application/json;charset=UTF-8")
        self.send_header("Content-Length", str(len(PAYLOAD)))
        self.end_headers()
        self.wfile.write(PAYLOAD)


class Server(ThreadingHTTPServer):
    daemon_threads = True

    def get_request(self):
        sock, addr = super().get_request()
        # Nagle's algorithm with delayed ACKs would add ~40 ms to every
        # keep-alive request and drown what is measured here.
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        return sock, addr


def run_loop(http: requests.Session, url: str, count: int) -> tuple[float, float]:
    """Wall-clock and process CPU seconds of `count` requests."""
    start, cpu = time.perf_counter(), time.process_time()
    for i in range(count):
        http.get(url, params={"pageNo": 1, "pageSize": 10, "deptId": i})
    return time.perf_counter() - start, time.process_time() - cpu


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description="in-process recorder overhead per exchange")
    parser.add_argument("--requests", type=int, default=2000, help="requests per round (default 2000)")
    parser.add_argument("--rounds", type=int, default=3, help="rounds over all blocks (default 3)")
    parser.add_argument("--blocks", type=int, default=10, help="alternating blocks per round (default 10)")
    parser.add_argument("--serve", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args(argv)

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
        return measure(args, f"http://127.0.0.1:{port}/admin-api/system/user/page")
    finally:
        child.stdin.close()
        child.wait(timeout=10)


def measure(args, url: str) -> int:
    headers = {"Authorization": "Bearer " + "t" * 32, "tenant-id": "1"}
    n, blocks = args.requests, args.blocks
    per_block = max(n // blocks, 1)

    with tempfile.TemporaryDirectory() as tmp:
        store = str(Path(tmp) / ".velkin" / "recordings.db")
        recorder = InProcessRecorder(store, "run-bench")
        recorder.start()
        bare = requests.Session()
        bare.headers.update(headers)
        recorded = requests.Session()
        recorded.headers.update(headers)
        recorder.attach(recorded, role="admin")
        run_loop(bare, url, 200)       # warm-up: connections, caches
        run_loop(recorded, url, 200)
        # Short alternating blocks: drift in machine load hits both kinds alike,
        # and the median of the per-block ratios ignores the odd disturbed block.
        bare_blocks, recorded_blocks = [], []
        for _ in range(args.rounds):
            for _ in range(blocks):
                bare_blocks.append(run_loop(bare, url, per_block))
                recorded_blocks.append(run_loop(recorded, url, per_block))
        recorder.close()
        failures = recorder.failure_count

    print(f"requests:                 {per_block * blocks} per kind x {args.rounds} rounds, "
          f"in blocks of {per_block}")
    for label, index in (("wall", 0), ("cpu", 1)):
        bare_ms = statistics.median(t[index] for t in bare_blocks) / per_block * 1000
        rec_ms = statistics.median(t[index] for t in recorded_blocks) / per_block * 1000
        ratio = statistics.median(r[index] / b[index] for b, r in zip(bare_blocks, recorded_blocks))
        print(f"{label}: bare loop          {bare_ms:.3f} ms per exchange")
        print(f"{label}: with recorder      {rec_ms:.3f} ms per exchange")
        print(f"{label}: overhead           {(rec_ms - bare_ms) * 1000:.1f} us per exchange")
        print(f"{label}: ratio              {ratio:.3f} ({(ratio - 1) * 100:+.1f}%)")
    if failures:
        print(f"recorder failures:        {failures}")
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
