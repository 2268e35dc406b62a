"""The bundled agent skills tell only what is true of the system they drive,
checked on the demo. Claims are found in the skills themselves, so a new one
is checked without editing this file:

- every line of a shell block runs, placeholders filled with sample values,
  in a copy of the project that the demo loop leaves (baseline, documents,
  tests, recorded runs);
- every `velkin ...` command named inline parses with the options the command
  has, and every option named inline is an option of some command;
- every other inline name (document key, env.yaml key, file, fixture,
  helper and its arguments, endpoint, report kind) exists in what the
  skills' own commands write and print on the demo, in the generated
  project's runtime, or in the code;
- a skill sends the reader only to skills that `skills install` installs;
- the example catalog, script and overlay do what the skills say.
"""
from __future__ import annotations

import ast
import inspect
import json
import re
import shlex
import shutil
import sqlite3
import subprocess
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path

import pytest
import requests

from conftest import BINARY, HANG_SECONDS, SOURCE_DIR, load_demo_module, velkin_env

SKILLS_DIR = SOURCE_DIR / "data" / "bundled_skills"
SHIPPED = ["velkin-backend-enrich", "velkin-detect-login", "velkin-gen-script", "velkin-import-keyclip"]
INSTALLED = [name for name in SHIPPED if name != "velkin-import-keyclip"]
API = "/admin-api/system"


def skill_text(name: str) -> str:
    return (SKILLS_DIR / name / "SKILL.md").read_text(encoding="utf-8")


def code_blocks(text: str, language: str):
    return re.findall(rf"```{language}\n(.*?)```", text, re.S)


def shell_lines(text: str):
    return [line for block in code_blocks(text, "bash") for line in block.splitlines() if line.strip()]


def inline_code(text: str):
    prose = re.sub(r"```.*?```", "", text, flags=re.S)
    # A span broken over two lines would escape the checks.
    assert not [line for line in prose.splitlines() if line.count("`") % 2], "inline code broken over lines"
    return re.findall(r"`([^`\n]+)`", prose)


def run_velkin(*args, cwd=None):
    return subprocess.run([BINARY, *args], cwd=cwd, capture_output=True, text=True, timeout=HANG_SECONDS,
                          stdin=subprocess.DEVNULL)


def test_the_package_ships_one_skill_per_workflow():
    assert sorted(p.name for p in SKILLS_DIR.iterdir() if (p / "SKILL.md").is_file()) == SHIPPED
    for name in SHIPPED:
        front = skill_text(name).split("---")[1]
        assert f"name: {name}\n" in front and "description: " in front


def test_skills_install_installs_all_but_the_excluded_one(velkin, tmp_path):
    target = tmp_path / "skills"
    done = velkin("skills", "install", "--dir", str(target), cwd=tmp_path)
    assert sorted(p.name for p in target.iterdir()) == INSTALLED, done.stdout
    for name in INSTALLED:
        assert (target / name / "SKILL.md").read_text(encoding="utf-8") == skill_text(name)
    assert "velkin-import-keyclip" not in done.stdout


@pytest.mark.parametrize("skill", INSTALLED)
def test_an_installed_skill_sends_the_reader_only_to_installed_skills(skill):
    named = set(re.findall(r"/(velkin-[\w-]+)", skill_text(skill)))
    assert named <= set(INSTALLED), named - set(INSTALLED)


# ---- shell blocks: every line runs on the demo ---------------------------------------

@pytest.fixture(scope="module")
def samples(finished_demo):
    """Values for the placeholders of the skills' commands: ids of the demo
    recording (the successful call of each endpoint a skill converts)."""
    project, _ = finished_demo
    calls = load_demo_module("demo_loop").successful_calls(project / ".velkin" / "recordings.db", "1")

    def first(method, pattern):
        return str(next(c[0] for c in calls if c[1] == method and re.fullmatch(API + pattern, c[2])))

    return {"id": "1", "admin-id": "1", "viewer-id": "1", "token": "t",
            "call id": first("POST", "/dept/create"), "GET call id": first("GET", r"/user/\d+"),
            "DELETE call id": first("DELETE", r"/user/\d+")}


def filled(line: str, samples: dict) -> str:
    def sample(match):
        if match.group(1) not in samples:
            pytest.fail(f"no sample value for <{match.group(1)}> in {line!r}: add one to `samples`")
        return samples[match.group(1)]

    return re.sub(r"<([^<>]+)>", sample, line)


@pytest.fixture(scope="module")
def demo_copy(finished_demo, backend, tmp_path_factory):
    """A fresh copy of the finished demo project: env.local.yaml points at
    the live demo backend, an empty Java backend lies at ../backend and a
    request copied from the browser in request.txt."""
    yaml = pytest.importorskip("yaml")
    project, done = finished_demo
    assert done.returncode == 0, done.stdout[-2000:] + done.stderr[-2000:]

    def make(name: str) -> Path:
        root = tmp_path_factory.mktemp(re.sub(r"\W+", "-", name)[:40]) / "project"
        shutil.copytree(project, root)
        (root.parent / "backend").mkdir()
        local_path = root / "api_tests" / "env.local.yaml"
        local = yaml.safe_load(local_path.read_text(encoding="utf-8"))
        local["base_url"] = backend.base_url
        local_path.write_text(yaml.safe_dump(local, allow_unicode=True), encoding="utf-8")
        (root / "request.txt").write_text(f"curl '{backend.base_url}{API}/user/page' -H 'Authorization: Bearer t' "
                                          "-H 'Cookie: DEMO_SESSION=s'\n", encoding="utf-8")
        return root

    return make


def run_line(line: str, cwd: Path):
    return subprocess.run(["bash", "-c", line], cwd=cwd, env=velkin_env(), capture_output=True, text=True,
                          timeout=HANG_SECONDS, stdin=subprocess.DEVNULL)


@pytest.fixture(scope="module")
def shell_runs(samples, demo_copy):
    """skill -> [(command, finished process, project copy)]: every line of the
    skill's shell blocks, placeholders filled, run in a copy of its own."""
    runs = {}
    for skill in SHIPPED:
        runs[skill] = []
        for line in shell_lines(skill_text(skill)):
            command = filled(line, samples)
            root = demo_copy(f"{skill}-{command}")
            runs[skill].append((command, run_line(command, root), root))
    return runs


@pytest.mark.parametrize("skill", SHIPPED)
def test_every_command_a_skill_shows_runs_on_the_demo(skill, shell_runs):
    assert shell_runs[skill], skill
    failures = []
    for command, done, _ in shell_runs[skill]:
        if shlex.split(command)[:3] == ["velkin", "record", "start"]:
            # Not in this build: the skill must say so, and the command does.
            assert "not included in this build" in skill_text(skill), command
            assert done.returncode == 2, done.stderr
        elif done.returncode != 0:
            failures.append(f"{command}\n  exit {done.returncode}: {(done.stderr or done.stdout)[-600:]}")
    assert not failures, f"{skill}:\n" + "\n".join(failures)


@pytest.mark.parametrize("skill", SHIPPED)
def test_what_a_skill_says_an_option_prints_goes_where_it_says(skill, shell_runs):
    """A sentence "`--x` prints ... on standard output" (or error) holds for
    the shell line that uses --x: that stream carries it (JSON when the
    sentence says JSON), and "(nothing on standard output)" holds too."""
    claims = re.findall(r"`(--[\w-]+)` prints ([^.]*?) on standard (output|error)( \(nothing on standard output\))?",
                        re.sub(r"\s+", " ", skill_text(skill)))
    for option, what, stream, nothing_else in claims:
        done = next(done for command, done, _ in shell_runs[skill] if re.search(rf"{option}\b", command))
        shown = done.stdout if stream == "output" else done.stderr
        assert done.returncode == 0 and shown.strip(), (option, done.stderr)
        if "JSON" in what:
            json.loads(shown)
        if nothing_else:
            assert done.stdout == "", (option, done.stdout)


def test_the_query_of_the_store_lists_the_first_success_of_each_method_and_path(samples, demo_copy):
    query, = [line for line in shell_lines(skill_text("velkin-gen-script")) if "sqlite3" in line]
    root = demo_copy("query")
    done = run_line(filled(query, samples), root)
    assert done.returncode == 0, done.stderr
    listed = [ast.literal_eval(row) for row in done.stdout.splitlines()]
    with sqlite3.connect(str(root / ".velkin" / "recordings.db")) as conn:
        rows = conn.execute("SELECT id, actor, method, path, status_code, response_body FROM api_calls "
                            "WHERE session_id = 1 ORDER BY id").fetchall()
    first_success = {}
    for call_id, actor, method, path, status, body in rows:
        if 200 <= status < 300 and json.loads(body or "null") and json.loads(body).get("code") == 0:
            first_success.setdefault((method, path), (call_id, actor, method, path))
    assert listed == sorted(first_success.values())
    # The endpoint that the viewer was refused before the admin's success is
    # listed with the admin's call.
    assert (int(samples["DELETE call id"]), "admin", "DELETE", API + "/user/1001") in listed


# ---- commands and options named inline ---------------------------------------------------

def command_words():
    listing = run_velkin("--help").stdout
    return [line.split("  ")[1].strip().split() for line in listing.splitlines()
            if line.startswith("  ") and len(line.split("  ")) > 1 and line.split("  ")[1].strip()]


@pytest.fixture(scope="module")
def options():
    """command words -> the options its help lists; every command's."""
    if not BINARY:
        pytest.skip("VELKIN_BINARY is not set")
    return {tuple(words): set(re.findall(r"(?<![\w-])(--?[a-z][\w-]*)", run_velkin(*words, "--help").stdout))
            for words in command_words()}


@pytest.mark.parametrize("skill", SHIPPED)
def test_every_command_and_option_named_inline_exists(skill, options):
    all_options = set().union(*options.values())
    problems = []
    for token in inline_code(skill_text(skill)):
        if token.startswith("velkin "):
            argv = shlex.split(re.sub(r"<[^>]+>", "1", token))[1:]
            words = max((w for w in options if list(w) == argv[:len(w)]), key=len, default=None)
            if argv[:2] == ["record", "start"]:
                # Not in this build: the skill must say so, and the command does.
                assert "not included in this build" in skill_text(skill), token
                assert run_velkin(*argv).returncode == 2
                continue
            if words is None:
                problems.append(f"{token}: names no velkin command")
                continue
            problems += [f"{token}: {a} is no option of it" for a in argv[len(words):]
                         if a.startswith("-") and a.split("=")[0] not in options[words]]
        elif re.fullmatch(r"--?[a-z][\w-]*", token) and token not in all_options:
            problems.append(f"{token}: no velkin command has this option")
    assert not problems, f"{skill}:\n" + "\n".join(problems)


# ---- names a skill uses ------------------------------------------------------------------

def key_paths(value, prefix=""):
    """Every key path of a JSON value: apis[0].params.query, test_cases[].id, ..."""
    paths = set()
    if isinstance(value, dict):
        for key, item in value.items():
            path = f"{prefix}.{key}" if prefix else key
            paths.add(path)
            paths |= key_paths(item, path)
    elif isinstance(value, list):
        for index, item in enumerate(value):
            for form in (f"{prefix}[]", f"{prefix}[{index}]"):
                paths.add(form)
                paths |= key_paths(item, form)
    return paths


def source_literals(*places):
    """The identifier-like string literals of the named analyser sources (a
    file, or every source of a module's folder, below src/analyzer)."""
    literals = set()
    for place in places:
        path = SOURCE_DIR / "src" / "analyzer" / place
        files = sorted(path.glob("*.cpp")) if path.is_dir() else [path]
        # A source moved elsewhere must fail here, not shrink the names quietly.
        assert files and all(f.is_file() for f in files), path
        for source in files:
            literals |= set(re.findall(r'"(\w+)"', source.read_text(encoding="utf-8")))
    return literals


@pytest.fixture(scope="module")
def written(finished_demo, shell_runs, velkin):
    """What the skills may name: what the demo and the skills' own shell
    lines leave in the project (every copy they ran in) and print, the
    scaffold's env.yaml, and names in the code."""
    yaml = pytest.importorskip("yaml")
    roots = [finished_demo[0]] + [root for runs in shell_runs.values() for _, _, root in runs]
    docs, envs = {}, [yaml.safe_load((SOURCE_DIR / "data" / "templates" / "env.yaml").read_text(encoding="utf-8"))]
    for index, root in enumerate(roots):
        for path in (root / ".velkin").rglob("*.json"):
            doc = json.loads(path.read_text(encoding="utf-8"))
            if isinstance(doc, dict) and "apis" in doc:
                docs[f"{index}/{path.relative_to(root / '.velkin').as_posix()}"] = doc
        envs += [yaml.safe_load(p.read_text(encoding="utf-8")) for p in root.glob("api_tests/env*.yaml")]
    root = finished_demo[0]
    outputs = [json.loads(velkin("detect-login", "-s", "1", "--json", cwd=root).stdout),
               json.loads(run_velkin("validate", "--json", cwd=root).stdout)]
    names = {
        "doc": set().union(*(key_paths(d) for d in docs.values())),
        "env": set().union(*(key_paths(e) for e in envs)),
        "output": set().union(*(key_paths(o) for o in outputs)),
        # The names the repair report, the enrichment, the bindings, the
        # login detection and the validator write, and the variables they read.
        "literal": source_literals("skewglass/skewglass.cpp", "backend_enrich/merge.cpp",
                                   "blueprinter/deps.cpp", "authscout/authscout.cpp", "suitecheck",
                                   "keyclip/overlay.cpp"),
        "text": "".join(done.stdout + done.stderr for runs in shell_runs.values() for _, done, _ in runs),
    }
    return roots, docs, names


# Words a skill may use that name nothing velkin writes: pytest, Python, Java
# and shell words, sample values and the recorder's Python names.
OTHER_WORDS = {"requests", "recorder.attach(session, role=\"admin\")", "velkin", "***", "velkin.yaml",
               "velkin.recorder.inproc.InProcessRecorder", "record_demo.py", "\"__TODO_USERNAME__\"",
               "\"__TODO_PASSWORD__\"", "\"\"", "\"backend\"", "\"llm\"", "@RequestMapping", "@GetMapping",
               "@PostMapping", "@PutMapping", "@DeleteMapping", "@PreAuthorize", "@RequestBody", "@NotNull",
               "@NotBlank", "@NotEmpty", "@Size", "@Length", "resp.json()", "from conftest import ...",
               "grep -rn '\"/create\"' --include=*.java", "code: 1002004002", "code_not: 0",
               "requires_auth: false", "run-<time>", "run-", "/user/1001", "/user/{id}", "\"/user/10001\""}


def runtime_names(runtime):
    fixtures = {name for name, obj in vars(runtime).items() if hasattr(obj, "_pytestfixturefunction")}
    functions = {name for name, obj in vars(runtime).items() if inspect.isfunction(obj) and not name.startswith("_")}
    return fixtures, functions


def leaves(paths):
    return {re.split(r"[.\[]", p.rstrip("]").rstrip("[0123456789"))[-1] for p in paths} | \
        {p.rsplit(".", 1)[-1].split("[")[0] for p in paths}


def recorded_endpoint(method, template, roots):
    pattern = re.sub(r"\\\{\w+\\\}", "[^/]+", re.escape(template))
    with sqlite3.connect(str(roots[0] / ".velkin" / "recordings.db")) as conn:
        paths = [p for (p,) in conn.execute("SELECT path FROM api_calls WHERE session_id = 1 AND method = ?",
                                            (method,))]
    return any(re.fullmatch(pattern, p) for p in paths)


def check_token(token, *, docs, names, runtime, roots, shell):
    """None when `token` names something that exists, else why not."""
    fixtures, functions = runtime_names(runtime)
    if token in OTHER_WORDS or token.startswith(("velkin ", "-", "__TODO")) or token in shell:
        return None  # commands and options: the test above; words of a shell block: run there
    if re.fullmatch(r"[\w.]+: \w+", token):   # key: value
        token = token.split(":")[0]
    endpoint = re.fullmatch(r"(GET|POST|PUT|DELETE|PATCH) (/\S+)", token)
    if endpoint:
        return None if recorded_endpoint(*endpoint.groups(), roots) else "not recorded in the demo"
    call = re.fullmatch(r"(\w+)\((.*)\)", token)
    if call and token not in names["text"]:
        name, args = call.groups()
        if name in ("api_session", "api_as"):
            target = runtime.ApiClient.__call__ if name == "api_session" else runtime.SessionPool.get
            named = re.findall(r"(\w+)=", args)
            params = inspect.signature(target).parameters
            return None if all(n in params for n in named) else f"{name} takes no {named}"
        if name not in functions:
            return f"no helper {name}"
        params = inspect.signature(getattr(runtime, name)).parameters
        given = [a.strip() for a in args.split(",") if re.fullmatch(r"\s*\w+\s*", a)]
        missing = [n for n in given if n not in params]
        return f"{name} has no argument {missing}" if missing else None
    if call:
        return None   # a label of a command's output, such as collect(root)
    key = re.fullmatch(r'API(?:\["(\w+)"\]|\.get\("(\w+)"[^)]*\))', token)
    if key:   # a script's read of apis[0] (API = DOC["apis"][0]); what it gives: test_the_document_notes_hold
        return None if f"apis[0].{key.group(1) or key.group(2)}" in names["doc"] else "no such document key"
    if token.startswith(("apis[0]", "test_cases")):
        if token in names["doc"]:
            return None
        # Keys the enrichment adds to an api and its _enrich object.
        leaf = token.rsplit(".", 1)[-1]
        return None if leaf in names["literal"] else "no such document key"
    if re.fullmatch(r"(auth|base_url|record|request|response_contract|common_headers|test_strategy)(\.[\w\[\]]+)*",
                    token):
        return None if re.sub(r"\[\d+\]", "[]", token) in names["env"] else "no such env.yaml key"
    if token.startswith("env["):
        key = re.fullmatch(r'env\["(\w+)"\]', token)
        return None if key and key.group(1) in names["env"] else "no such env.yaml block"
    if "/" in token or token.endswith((".json", ".yaml", ".html", ".py", ".db")):
        return check_file_pattern(token, docs, roots)
    if re.fullmatch(r"[A-Za-z_][\w-]*", token):
        known = (fixtures | functions | set(runtime.ASSERTION_KEYS) | {"contract", "expected", "schema", "hints"}
                 | leaves(names["doc"] | names["env"] | names["output"]) | names["literal"])
        return None if token in known else "unknown name"
    return "cannot tell what this names"


def check_file_pattern(token, docs, roots):
    """A file or folder the demo has after the skills' commands ran; <...>
    stands for any name part, and a bare file name may lie in any folder."""
    if token.startswith(".velkin/<module>_"):
        # A document name pattern holds when it gives the name of some written
        # document from that document's module and endpoint name (action, resource).
        for filename, doc in docs.items():
            api = doc["apis"][0]
            words = api["name"].split()
            values = {"module": api["module"], "action": words[0], "resource": words[-1]}
            if re.sub(r"<(\w+)>", lambda m: values.get(m.group(1), "?"), token) == ".velkin/" + Path(filename).name:
                return None
        return "names no written document"
    pattern = re.sub(r"<[^>]+>", "*", token).rstrip("/")
    for root in roots:
        if next(iter(root.glob(pattern) if "/" in token else root.rglob(pattern)), None):
            return None
    return "no such file in the demo project"


@pytest.mark.parametrize("skill", SHIPPED)
def test_every_name_a_skill_uses_exists(skill, written, runtime):
    roots, docs, names = written
    text = skill_text(skill)
    shell = "\n".join(block for language in ("bash", "python", "yaml") for block in code_blocks(text, language))
    problems = []
    for token in inline_code(text):
        why = check_token(token, docs=docs, names=names, runtime=runtime, roots=roots, shell=shell)
        if why:
            problems.append(f"{token}: {why}")
    assert not problems, f"{skill}:\n" + "\n".join(problems)


# ---- examples a skill shows ----------------------------------------------------------------

def test_the_gen_script_example_runs(generated_demo_project, backend, point_at_backend, run_generated_tests):
    """The catalog and script of the gen-script skill, put where it says,
    pass against the demo backend."""
    root = generated_demo_project("skill-example", (("POST", API + "/dept/create"),))
    point_at_backend(root, backend.base_url)
    text = skill_text("velkin-gen-script")
    catalog = next(b for b in code_blocks(text, "yaml") if "- case_id:" in b)
    script, = code_blocks(text, "python")
    module = root / "api_tests" / "system"
    (module / "testdata").mkdir(parents=True)
    (module / "testdata" / "create_dept.yaml").write_text(catalog, encoding="utf-8")
    (module / "test_create_dept.py").write_text(script, encoding="utf-8")
    done = run_generated_tests(root, "system")
    assert done.returncode == 0, done.stdout + done.stderr
    assert f"{catalog.count('- case_id:')} passed" in done.stdout, done.stdout


def test_the_detect_login_overlay_example_fills_in_env_yaml(generated_demo_project, velkin, runtime):
    yaml = pytest.importorskip("yaml")
    root = generated_demo_project("skill-overlay", ())
    env = yaml.safe_load((root / "api_tests" / "env.yaml").read_text(encoding="utf-8"))
    overlay, = [yaml.safe_load(b) for b in code_blocks(skill_text("velkin-detect-login"), "yaml")]
    merged = runtime._overlay(env, overlay, Path("env.local.yaml"))
    login = next(step for step in merged["auth"]["steps"] if step["name"] == "login")
    assert login["body"]["password"] == "the real password" and login["path"] == API + "/auth/login"
    assert [a["role"] for a in merged["auth"]["accounts"]] == ["viewer"]


# ---- what the gen-script skill says of document names and keys -----------------------------

def prose(text: str) -> str:
    return re.sub(r"\s+", " ", re.sub(r"```.*?```", "", text, flags=re.S))


class _Answers(BaseHTTPRequestHandler):
    """A REST-style backend: every call succeeds."""

    def _answer(self):
        self.rfile.read(int(self.headers.get("Content-Length") or 0))
        data = b'{"code": 200, "msg": "ok"}'
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    do_GET = do_POST = do_PUT = do_DELETE = _answer

    def log_message(self, *args):
        pass


def test_every_method_of_one_path_writes_the_document_the_skill_names(velkin, tmp_path):
    """Each "POST /a, GET /a/1 ... all write a.json" of the skill holds for a
    recording of those calls, and a folder per method keeps every one."""
    inproc = pytest.importorskip("velkin.recorder.inproc")
    call = r"(?:GET|POST|PUT|DELETE|PATCH) /[^\s,`]+"
    claims = [(re.findall(call, calls), name) for calls, name in
              re.findall(rf"((?:{call}(?:, | and ))+{call}) (?:all|both) write (\w+\.json)",
                         prose(skill_text("velkin-gen-script")))]
    assert len(claims) >= 2 and any(len(calls) >= 4 for calls, _ in claims), claims
    (tmp_path / "velkin.yaml").write_text("", encoding="utf-8")
    server = ThreadingHTTPServer(("127.0.0.1", 0), _Answers)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    try:
        recorder = inproc.InProcessRecorder(str(tmp_path / ".velkin" / "recordings.db"), "baseline")
        recorder.start()
        client = requests.Session()
        recorder.attach(client, role="admin")
        for calls, _ in claims:
            for method, path in (text.split(" ", 1) for text in calls):
                body = None if method in ("GET", "DELETE") else {"name": "QA"}
                client.request(method, f"http://127.0.0.1:{server.server_address[1]}{path}", json=body,
                               timeout=HANG_SECONDS)
        recorder.close()
    finally:
        server.shutdown()
        server.server_close()
        thread.join()
    with sqlite3.connect(str(tmp_path / ".velkin" / "recordings.db")) as conn:
        call_ids = iter([row[0] for row in conn.execute("SELECT id FROM api_calls ORDER BY seq")])
    for calls, name in claims:
        for text in calls:
            method = text.split(" ")[0].lower()
            velkin("analyze", "convert", "-s", "1", "--call-id", str(next(call_ids)), "-o", f"out/{name}/{method}",
                   cwd=tmp_path)
            written = sorted(p.name for p in (tmp_path / "out" / name / method).glob("*.json"))
            assert written == [name], (text, written)
        # A folder per method: each method's document is kept.
        kept = {json.loads(p.read_text(encoding="utf-8"))["apis"][0]["method"]
                for p in (tmp_path / "out" / name).glob(f"*/{name}")}
        assert kept == {text.split(" ")[0] for text in calls}, (name, kept)


def test_the_document_notes_hold(written):
    """apis[0].actor is null for the endpoint the skill names, which more than
    one role called; the read the skill gives for body_schema works where the
    plain one raises KeyError."""
    roots, docs, _ = written
    text = prose(skill_text("velkin-gen-script"))
    method, template = re.search(r"null when more than one role made them, as for the demo's `(\w+) ([^`]+)`",
                                 text).groups()
    pattern = re.sub(r"\\\{\w+\\\}", "[^/]+", re.escape(template))
    named = [d["apis"][0] for d in docs.values()
             if d["apis"][0]["method"] == method and re.fullmatch(pattern, d["apis"][0]["path"])]
    assert named and all(api["actor"] is None for api in named), named
    with sqlite3.connect(str(roots[0] / ".velkin" / "recordings.db")) as conn:
        rows = conn.execute("SELECT path, actor FROM api_calls WHERE session_id = 1 AND method = ?", (method,))
        actors = {}
        for path, actor in rows:
            if re.fullmatch(pattern, path):
                actors.setdefault(path, set()).add(actor)
    assert any(len(roles) > 1 for roles in actors.values()), actors

    plain, safe = re.search(r"so `(API\[[^`]+\])` raises KeyError there; read it as `(API\.get\([^`]+\))`",
                            text).groups()
    without = [d["apis"][0] for d in docs.values() if "body_schema" not in d["apis"][0]]
    with_body = [d["apis"][0] for d in docs.values() if "body_schema" in d["apis"][0]]
    assert {api["method"] for api in without} >= {"GET", "DELETE"} and with_body
    assert all(api["method"] not in ("GET", "DELETE") for api in with_body)
    for api in without:
        with pytest.raises(KeyError):
            eval(plain, {"API": api})
        assert eval(safe, {"API": api}) == {}
    for api in with_body:
        assert eval(safe, {"API": api}) == eval(plain, {"API": api}) == api["body_schema"]
