"""The recorder's first exchanges arriving on several threads at once.

The first exchange of a process looks up classes of requests; while that import
runs, other threads' hooks must not deadlock waiting for it. Run in a child, so
the lookup really is the process's first.
"""
from __future__ import annotations

import subprocess
import sys
import textwrap

from conftest import HANG_SECONDS

CHILD = r'''
import sys, threading
from velkin.recorder.inproc import InProcessRecorder

class Obj:
    def __init__(self, **kw):
        self.__dict__.update(kw)

rec = InProcessRecorder(sys.argv[1], "run-first-use", commit_interval=3)
rec.start()
go = threading.Event()

def hook(n):
    go.wait()
    for i in range(40):
        request = Obj(method="POST", url=f"http://h{n}.test/api/t/{i}", headers={"A": "b"}, body=b'{"a": 1}')
        response = Obj(request=request, status_code=200, headers={"Content-Type": "application/json"},
                       content=b'{"code": 0}', text='{"code": 0}', elapsed=None, encoding="utf-8")
        rec._record(response, actor="admin")

threads = [threading.Thread(target=hook, args=(n,)) for n in range(8)]
for t in threads:
    t.start()
go.set()
for t in threads:
    t.join()
rec.close()
print(rec._seq, rec.failure_count)
'''


def test_first_exchanges_on_many_threads_do_not_deadlock(tmp_path):
    script = tmp_path / "child.py"
    script.write_text(textwrap.dedent(CHILD))
    for attempt in range(3):
        store = tmp_path / f"rec{attempt}.db"
        # A deadlock shows up as the child never ending.
        proc = subprocess.run([sys.executable, str(script), str(store)], capture_output=True, text=True,
                              timeout=HANG_SECONDS)
        assert proc.returncode == 0, proc.stderr
        assert proc.stdout.split() == ["320", "0"], proc.stdout + proc.stderr
