"""Shared fixtures of the Python test suite."""
from __future__ import annotations

import importlib.util
import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

SOURCE_DIR = Path(os.environ.get("VELKIN_SOURCE_DIR") or Path(__file__).resolve().parents[2])
BINARY = os.environ.get("VELKIN_BINARY", "")

sys.path.insert(0, str(SOURCE_DIR / "examples" / "demo"))   # demo_backend

# What a child process or a wait is given before it counts as hung. A run
# that takes a second on an idle machine takes minutes under the sanitizers
# beside a full CPU load (a bare pytest start took two, the demo loop more
# than ten), and a limit is only there to end a hang. Under the sanitizers
# (their runtime preloaded) everything takes about four times as long. ctest
# gives each test file twice as long.
HANG_SECONDS = 900 * (4 if "libclang_rt.asan" in os.environ.get("LD_PRELOAD", "") else 1)

# A test that cannot run for want of something (PyYAML, the built binary)
# fails naming it: ctest counts a file of skips as passed. A developer who
# lacks it may skip such tests with VELKIN_ALLOW_MISSING_DEPS=1, never in CI
# (CI=true). A skip by a skip or skipif mark (a platform) stays a skip.
ALLOW_MISSING_DEPS = (os.environ.get("VELKIN_ALLOW_MISSING_DEPS") == "1"
                      and os.environ.get("CI", "") in ("", "0", "false"))


def missing_dependency(reason: str) -> str:
    return f"missing dependency: {reason} (VELKIN_ALLOW_MISSING_DEPS=1 skips the tests that need it, outside CI)"


def marked_skip_reasons(item) -> set:
    marks = [*item.iter_markers("skip"), *item.iter_markers("skipif")]
    return {m.kwargs.get("reason", m.args[0] if m.name == "skip" and m.args else None) for m in marks}


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    report = (yield).get_result()
    if ALLOW_MISSING_DEPS or not report.skipped or call.excinfo is None:
        return
    if call.excinfo.errisinstance(pytest.skip.Exception) and call.excinfo.value.msg not in marked_skip_reasons(item):
        report.outcome = "failed"
        report.longrepr = missing_dependency(call.excinfo.value.msg)


@pytest.hookimpl(hookwrapper=True)
def pytest_make_collect_report(collector):
    report = (yield).get_result()
    if not ALLOW_MISSING_DEPS and report.skipped:
        report.outcome = "failed"
        report.longrepr = missing_dependency(report.longrepr[2] if isinstance(report.longrepr, tuple) else
                                             str(report.longrepr))


@pytest.fixture(scope="session")
def demo_project(tmp_path_factory) -> Path:
    """A demo project folder (velkin.yaml, .velkin/recordings.db) holding the
    demo baseline recording, made once per test run."""
    project = tmp_path_factory.mktemp("demo") / "demo-project"
    load_demo_module("record_demo").record(project)
    return project


@pytest.fixture(scope="session")
def demo_store(demo_project) -> Path:
    """The store file of the demo recording."""
    return demo_project / ".velkin" / "recordings.db"


def velkin_env() -> dict:
    """The environment of a user with velkin installed: the binary on PATH,
    its Python package importable, and this Python (which has pytest) for
    the generated project's runs and for `velkin validate`."""
    env = dict(os.environ)
    env["PATH"] = os.pathsep.join([str(Path(BINARY).parent), str(Path(sys.executable).parent), env.get("PATH", "")])
    env["PYTHONPATH"] = os.pathsep.join(p for p in (str(Path(BINARY).parent / "python"), env.get("PYTHONPATH")) if p)
    env["VELKIN_PYTHON"] = sys.executable
    return env


def load_demo_module(name: str):
    """A script of examples/demo as a module, under a name no test module shadows."""
    path = SOURCE_DIR / "examples" / "demo" / f"{name}.py"
    spec = importlib.util.spec_from_file_location(f"velkin_demo_{name}", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


@pytest.fixture(scope="session")
def finished_demo(tmp_path_factory):
    """The loop that scripts/demo runs, run once: (project folder, finished
    process). The project holds the baseline, the converted documents (two in
    folders of their own), the demo's tests, two recorded runs with their
    reports and repair reports, and the case export."""
    if not BINARY:
        pytest.skip("VELKIN_BINARY is not set")
    project = tmp_path_factory.mktemp("loop") / "demo-project"
    done = subprocess.run([sys.executable, str(SOURCE_DIR / "examples" / "demo" / "demo_loop.py"),
                           "--velkin", BINARY, "--project", str(project)],
                          env=velkin_env(), capture_output=True, text=True, timeout=HANG_SECONDS)
    return project, done


@pytest.fixture(scope="session")
def velkin():
    """Runs the velkin binary in a folder and returns the finished process;
    a non-zero exit fails the test."""
    if not BINARY:
        pytest.skip("VELKIN_BINARY is not set")

    def run(*args, cwd):
        done = subprocess.run([BINARY, *args], cwd=cwd, capture_output=True, text=True, timeout=HANG_SECONDS,
                              stdin=subprocess.DEVNULL)
        assert done.returncode == 0, (args, done.stdout, done.stderr)
        return done

    return run


@pytest.fixture(scope="session")
def generated_demo_project(tmp_path_factory, demo_project, velkin):
    """Makes a generated project on a copy of the demo recording: init,
    detect-login --write-env and a conversion of each (method, path) given."""

    def make(name: str, calls) -> Path:
        root = tmp_path_factory.mktemp(name) / "project"
        shutil.copytree(demo_project, root)
        velkin("init", cwd=root)
        velkin("detect-login", "-s", "1", "--write-env", cwd=root)
        for method, path in calls:
            velkin("analyze", "convert", "-s", "1", "--path", path, "--method", method, cwd=root)
        return root

    return make


@pytest.fixture(scope="session")
def run_generated_tests():
    """pytest (this interpreter, velkin's Python package on the path) in a
    generated project's api_tests folder."""

    def run(project: Path, *args: str):
        env = dict(os.environ)
        env["PYTHONPATH"] = os.pathsep.join(p for p in (str(Path(BINARY).parent / "python"), env.get("PYTHONPATH")) if p)
        return subprocess.run([sys.executable, "-m", "pytest", "-q", "-rs", "-p", "no:cacheprovider", *args],
                              cwd=project / "api_tests", env=env, capture_output=True, text=True, timeout=HANG_SECONDS)

    return run


@pytest.fixture(scope="session")
def point_at_backend():
    """Writes a generated project's env.local.yaml: the live backend's base URL,
    the demo accounts (the admin password can be given wrong on purpose) and a
    request time-out that only catches a hang."""

    def write(project: Path, base_url: str, admin_password: str = "Admin@123") -> None:
        (project / "api_tests" / "env.local.yaml").write_text(
            f'base_url: "{base_url}"\n'
            "auth:\n"
            "  accounts:\n"
            f'    - role: "admin"\n      username: "admin"\n      password: "{admin_password}"\n'
            '    - role: "viewer"\n      username: "viewer"\n      password: "Viewer@123"\n'
            '  default_role: "admin"\n'
            # The template's 15 s per request is for a real backend; a request
            # to this one waits only until it counts as hung.
            "request:\n"
            f"  timeout_seconds: {HANG_SECONDS}\n",
            encoding="utf-8")

    return write


@pytest.fixture(scope="session")
def backend():
    """The demo backend, serving on loopback for the whole run."""
    demo_backend = pytest.importorskip("demo_backend")
    # No idle stop: on a busy machine the tests between two that use the
    # backend can take longer than any idle time, and a stopped server still
    # accepts connections, so every later request would wait out its time-out.
    with demo_backend.running_server(idle_timeout=None) as server:
        yield server


@pytest.fixture(scope="session")
def runtime():
    """The generated project's runtime (the conftest template) as a module."""
    pytest.importorskip("yaml")
    spec = importlib.util.spec_from_file_location("velkin_project_runtime",
                                                  SOURCE_DIR / "data" / "templates" / "conftest.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module
