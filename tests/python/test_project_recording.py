"""A generated project recording its runs: what a run records (outcomes as
pytest counts them, the login calls, no credentials in what is shown), what
a run that executes no test leaves (nothing), a store that cannot be opened
(the tests still run), and credentials kept in env.local.yaml. Each run is a
real pytest in a subprocess against the live demo backend."""
from __future__ import annotations

import json
import os
import shutil
import sqlite3
import subprocess
import sys
import tempfile
from pathlib import Path

import pytest

from conftest import BINARY, HANG_SECONDS

API = "/admin-api/system"
PASSWORD = "Admin@123"

MIXED_TESTS = f'''
import pytest

from conftest import assert_response

API = "{API}"


def test_reads(api_session):
    assert_response(api_session.get(API + "/auth/get-permission-info"), None, {{"code": 0}})


def test_viewer_reads(api_session):
    assert_response(api_session(role="viewer").get(API + "/user/page", params={{"pageNo": 1}}), None, {{"code": 0}})


def test_role_without_account(api_session):
    api_session(role="auditor")


def test_failure_shows_env(api_session, env):
    assert_response(api_session.get(API + "/auth/get-permission-info"), env["response_contract"], {{"code": 1}})


def test_env_in_a_message(env):
    pytest.fail(f"unexpected configuration: {{env}}")


@pytest.fixture
def broken():
    raise RuntimeError("fixture broke")


def test_setup_error(broken):
    pass
'''


def _velkin_env(package: Path | None = None) -> dict:
    env = dict(os.environ)
    build = str(Path(BINARY).parent)
    package_dir = str(package) if package else os.path.join(build, "python")
    env["PYTHONPATH"] = os.pathsep.join(p for p in (package_dir, env.get("PYTHONPATH")) if p)
    # `velkin` renders the report; `velkin validate` collects with the first python3 on PATH.
    env["PATH"] = os.pathsep.join([build, os.path.dirname(sys.executable), env.get("PATH", "")])
    return env


def run_pytest(project: Path, *args: str, user=None, package: Path | None = None):
    """`package`: the folder the velkin package is imported from, if not the build's."""
    return subprocess.run([sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", *args],
                          cwd=project / "api_tests", env=_velkin_env(package), capture_output=True, text=True,
                          timeout=HANG_SECONDS, user=user)


def run_sessions(project: Path):
    with sqlite3.connect(project / ".velkin" / "recordings.db") as conn:
        return conn.execute("SELECT id, name FROM sessions WHERE name LIKE 'run-%' ORDER BY id").fetchall()


def latest_run(project: Path):
    """(outcome rows, call rows) of the newest run session."""
    with sqlite3.connect(project / ".velkin" / "recordings.db") as conn:
        session = conn.execute("SELECT max(id) FROM sessions WHERE name LIKE 'run-%'").fetchone()[0]
        outcomes = conn.execute("SELECT test_id, outcome, when_phase, longrepr FROM test_outcomes "
                                "WHERE session_id = ? ORDER BY id", (session,)).fetchall()
        calls = conn.execute("SELECT method, path, actor FROM api_calls WHERE session_id = ? ORDER BY seq",
                             (session,)).fetchall()
    return session, outcomes, calls


@pytest.fixture(scope="module")
def mixed_run(generated_demo_project, backend, point_at_backend):
    """One recorded run of passing, failing and erroring tests."""
    root = generated_demo_project("recording-mixed", (("GET", API + "/user/page"),))
    point_at_backend(root, backend.base_url)
    (root / "api_tests" / "test_mixed.py").write_text(MIXED_TESTS, encoding="utf-8")
    done = run_pytest(root, "test_mixed.py")
    return root, done


def test_outcomes_are_recorded_as_pytest_counts_them(mixed_run):
    root, done = mixed_run
    assert "3 failed, 2 passed, 1 error" in done.stdout, done.stdout + done.stderr
    _, outcomes, _ = latest_run(root)
    recorded = {(test.rsplit("::", 1)[-1], outcome, phase) for test, outcome, phase, _ in outcomes}
    assert recorded == {("test_reads", "passed", "call"), ("test_viewer_reads", "passed", "call"),
                        ("test_role_without_account", "failed", "call"),
                        ("test_failure_shows_env", "failed", "call"), ("test_env_in_a_message", "failed", "call"),
                        ("test_setup_error", "error", "setup")}


def test_a_role_without_an_account_fails_with_its_name(mixed_run):
    root, done = mixed_run
    assert "no account for role 'auditor'" in done.stdout, done.stdout
    assert "auth.accounts" in done.stdout and "env.local.yaml" in done.stdout
    _, _, calls = latest_run(root)
    assert "auditor" not in {actor for _, _, actor in calls}   # no login was tried for it


def test_shown_failures_mask_credentials_and_point_at_the_test(mixed_run):
    root, done = mixed_run
    _, outcomes, _ = latest_run(root)
    longrepr = next(text for test, _, _, text in outcomes if test.endswith("test_failure_shows_env"))
    in_message = next(text for test, _, _, text in outcomes if test.endswith("test_env_in_a_message"))
    assert "'password': '***'" in in_message, in_message
    # The traceback ends at the test's own line, not inside the runtime.
    assert "conftest.py" not in longrepr, longrepr
    assert "test_mixed.py:" in longrepr
    reports = list((root / ".velkin").glob("report-run-*.html"))
    assert len(reports) == 1, reports
    for shown in (done.stdout, longrepr, in_message, reports[0].read_text(encoding="utf-8")):
        assert PASSWORD not in shown and "Viewer@123" not in shown


def test_login_calls_are_recorded_with_their_role(mixed_run, velkin):
    root, _ = mixed_run
    _, _, calls = latest_run(root)
    logins = [(path, actor) for method, path, actor in calls if path.startswith(API + "/auth/")
              and path != API + "/auth/get-permission-info"]
    assert (API + "/auth/login", "admin") in logins and (API + "/auth/csrf-token", "admin") in logins
    assert (API + "/auth/login", "viewer") in logins
    velkin("analyze", "diff", "--baseline-session", "1", "-o", ".velkin/repair.json", cwd=root)
    report = json.loads((root / ".velkin" / "repair.json").read_text(encoding="utf-8"))
    missing = {entry["path_template"] for entry in report["missing_in_run"]}
    assert not {API + "/auth/login", API + "/auth/csrf-token"} & missing, missing


@pytest.mark.parametrize("how", ["collect-only", "no test selected", "velkin validate"])
def test_a_run_that_executes_no_test_records_nothing(generated_demo_project, backend, point_at_backend, velkin,
                                                     how):
    root = generated_demo_project("recording-idle", ())
    point_at_backend(root, backend.base_url)
    (root / "api_tests" / "test_mixed.py").write_text(MIXED_TESTS, encoding="utf-8")
    before = run_sessions(root)
    if how == "velkin validate":
        subprocess.run([BINARY, "validate"], cwd=root, env=_velkin_env(), capture_output=True, timeout=HANG_SECONDS)
    else:
        args = ["--collect-only"] if how == "collect-only" else ["-k", "no_such_test"]
        run_pytest(root, *args)
    assert run_sessions(root) == before
    assert not list((root / ".velkin").glob("report-*.html"))


def _unopenable_store(root: Path, kind: str, scratch: Path):
    """Makes the project's store impossible to open; returns the project, the
    user to run pytest as and the folder to import velkin from. A read-only
    directory stops no root, so root runs that case as nobody, on copies that
    nobody can read: the build may sit in a folder only root can enter (a
    clone in a private temporary folder)."""
    if kind == "store directory is a file":
        shutil.rmtree(root / ".velkin")
        (root / ".velkin").write_text("not a directory", encoding="utf-8")
        return root, None, None
    if kind == "another program's database":
        store = root / ".velkin" / "recordings.db"
        store.unlink(missing_ok=True)
        other = sqlite3.connect(store)
        other.execute("CREATE TABLE sessions (id TEXT PRIMARY KEY, data BLOB, expires INTEGER)")
        other.commit()
        other.close()
        return root, None, None
    user = package = None
    if os.geteuid() == 0:
        scratch.chmod(0o755)
        root = Path(shutil.copytree(root, scratch / "project"))
        package = Path(shutil.copytree(Path(BINARY).parent / "python", scratch / "python"))
        for path in [root, *root.rglob("*"), package, *package.rglob("*")]:
            path.chmod(0o755 if path.is_dir() else 0o644)
        user = "nobody"
    (root / ".velkin").chmod(0o555)
    return root, user, package


@pytest.mark.parametrize("kind", ["read-only store directory", "store directory is a file",
                                  "another program's database"])
def test_a_store_that_cannot_be_opened_leaves_the_tests_running(generated_demo_project, backend, point_at_backend,
                                                                kind):
    root = generated_demo_project("recording-store", ())
    point_at_backend(root, backend.base_url)
    (root / "api_tests" / "test_reads.py").write_text(MIXED_TESTS.split("def test_role_without_account")[0],
                                                      encoding="utf-8")
    scratch = Path(tempfile.mkdtemp(prefix="velkin-store-"))
    try:
        root, user, package = _unopenable_store(root, kind, scratch)
        store = root / ".velkin" / "recordings.db"
        before = store.read_bytes() if store.is_file() else None
        done = run_pytest(root, user=user, package=package)
        after = store.read_bytes() if store.is_file() else None
    finally:
        if (root / ".velkin").is_dir():
            (root / ".velkin").chmod(0o755)
        shutil.rmtree(scratch)
    assert done.returncode == 0, done.stdout + done.stderr
    assert "2 passed" in done.stdout
    warnings = [line for line in done.stderr.splitlines() if "[velkin]" in line]
    assert len(warnings) == 1, done.stderr
    assert "recording off" in warnings[0] and str(root / ".velkin" / "recordings.db") in warnings[0]
    assert "INTERNALERROR" not in done.stdout + done.stderr
    assert after == before


def test_credentials_can_live_in_env_local_yaml(generated_demo_project, backend, velkin):
    """What the detect-login skill prescribes: the password leaves env.yaml for
    an overlay step of the same name in env.local.yaml; validate then finds no
    credential and the login still works."""
    yaml = pytest.importorskip("yaml")
    root = generated_demo_project("recording-local-credentials", ())
    env_yaml = root / "api_tests" / "env.yaml"
    env_yaml.write_text(env_yaml.read_text(encoding="utf-8").replace(f'"{PASSWORD}"', '"__TODO_PASSWORD__"'),
                        encoding="utf-8")
    local = root / "api_tests" / "env.local.yaml"
    (root / "api_tests" / "test_reads.py").write_text(MIXED_TESTS.split("def test_viewer_reads")[0],
                                                      encoding="utf-8")

    local.write_text(f'base_url: "{backend.base_url}"\n', encoding="utf-8")
    done = run_pytest(root)
    assert done.returncode != 0
    assert "body.password is still '__TODO_PASSWORD__'" in done.stdout, done.stdout

    local.write_text(yaml.safe_dump({"base_url": backend.base_url, "auth": {
        "steps": [{"name": "login", "body": {"password": PASSWORD}}]}}), encoding="utf-8")
    done = run_pytest(root)
    assert done.returncode == 0 and "1 passed" in done.stdout, done.stdout + done.stderr
    validated = subprocess.run([BINARY, "validate", "--json"], cwd=root, env=_velkin_env(), capture_output=True,
                               text=True, timeout=HANG_SECONDS)
    report = json.loads(validated.stdout)
    assert report["checks"]["env_secrets"]["ok"], report["checks"]["env_secrets"]


# ---- the overlay and the masked text form, on the runtime module ---------------------

ENV_AUTH = {"auth": {"type": "multi_step",
                     "steps": [{"name": "login", "path": "/login", "body": {"username": "admin", "password": "x"}},
                               {"name": "csrf", "path": "/csrf"}],
                     "accounts": [{"role": "admin", "username": "admin", "password": "x"}]}}


@pytest.mark.parametrize("local, steps, accounts", [
    # A step override fills in the step of that name; the others stay.
    ({"auth": {"steps": [{"name": "login", "body": {"password": "real"}}]}},
     [{"name": "login", "path": "/login", "body": {"username": "admin", "password": "real"}},
      {"name": "csrf", "path": "/csrf"}], None),
    # Accounts merge by role; a new role is added.
    ({"auth": {"accounts": [{"role": "admin", "password": "real"}, {"role": "viewer", "username": "v"}]}},
     None, [{"role": "admin", "username": "admin", "password": "real"}, {"role": "viewer", "username": "v"}]),
    # An imported browser session leaves the login chain alone.
    ({"auth": {"type": "manual_session", "headers": {"Authorization": "Bearer t"}}}, None, None),
])
def test_overlay_merges_steps_by_name_and_accounts_by_role(runtime, local, steps, accounts):
    merged = runtime._overlay(ENV_AUTH, local, Path("env.local.yaml"))
    assert merged["auth"]["steps"] == (steps or ENV_AUTH["auth"]["steps"])
    assert merged["auth"]["accounts"] == (accounts or ENV_AUTH["auth"]["accounts"])
    assert ENV_AUTH["auth"]["steps"][0]["body"]["password"] == "x"   # env.yaml's mapping is not changed


def test_overlay_step_must_name_a_step_of_env_yaml(runtime):
    with pytest.raises(pytest.UsageError, match="'signin'"):
        runtime._overlay(ENV_AUTH, {"auth": {"steps": [{"name": "signin", "body": {}}]}}, Path("env.local.yaml"))


def test_env_text_form_masks_credentials(runtime):
    yaml = pytest.importorskip("yaml")
    env = runtime.MaskedEnv({
        "common_headers": {"tenant-id": "1", "X-Api-Key": "k1", "Authorization": "Bearer t1", "X-Session-Id": "s1"},
        "auth": {"steps": [{"name": "login", "body": {"username": "admin", "password": "p1", "userPwd": "p2"}}],
                 "accounts": [{"role": "viewer", "username": "v", "password": "p3"}],
                 "headers": {"X-CSRF-Token": "c1", "Accept": "a"}, "cookies": {"JSESSIONID": "j1", "lang": "zh"},
                 "token_ttl_seconds": 1800},
        "test_data": {"tenant_id": 1, "client_secret": "s2", "access_token": "t2", "session": "not-a-header"},
    })
    shown = repr(env)
    for secret in ("k1", "t1", "s1", "p1", "p2", "p3", "c1", "j1", "zh", "s2", "t2"):
        assert f"'{secret}'" not in shown and f"{secret}'" not in shown, (secret, shown)
    for kept in ("'tenant-id': '1'", "'username': 'admin'", "'Accept': 'a'", "'session': 'not-a-header'"):
        assert kept in shown, (kept, shown)
    assert str(env) == shown
    assert "p1" in yaml.safe_dump(env) and json.loads(json.dumps(env)) == env   # written on purpose: real values
    assert env["auth"]["steps"][0]["body"]["password"] == "p1"   # reading gives the real value
