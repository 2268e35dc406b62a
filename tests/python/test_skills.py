"""The bundled agent skills agree with the system they drive: `skills install`
installs the right ones, every command line a skill shows parses with the
options the command really has, and every document key, env.yaml key, file
name, fixture, helper and helper argument a skill names exists in what the
commands write and the runtime defines."""
from __future__ import annotations

import inspect
import json
import re
import shlex
import subprocess
from pathlib import Path

import pytest

from conftest import BINARY, SOURCE_DIR

SKILLS_DIR = SOURCE_DIR / "data" / "bundled_skills"
SHIPPED = ["velkin-backend-enrich", "velkin-detect-login", "velkin-gen-script", "velkin-import-keyclip"]
INSTALLED = [name for name in SHIPPED if name != "velkin-import-keyclip"]
API = "/admin-api/system"


def skill_text(name: str) -> str:
    return (SKILLS_DIR / name / "SKILL.md").read_text(encoding="utf-8")


def run_velkin(*args, cwd=None):
    return subprocess.run([BINARY, *args], cwd=cwd, capture_output=True, text=True, timeout=60,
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


# ---- command lines ------------------------------------------------------------------

def command_lines(text: str):
    """Every `velkin ...` command line of a skill: lines of code blocks and
    inline code, placeholders filled with a sample value."""
    found = re.findall(r"^\s*(velkin [^\n`]+)$", text, re.M) + re.findall(r"`(velkin [^`]+)`", text)
    return [re.sub(r"<[^>]+>", "1", line.split(" #")[0].strip()) for line in found]


def command_words():
    listing = run_velkin("--help").stdout
    return [line.split("  ")[1].strip().split() for line in listing.splitlines()
            if line.startswith("  ") and len(line.split("  ")) > 1 and line.split("  ")[1].strip()]


@pytest.mark.parametrize("skill", SHIPPED)
def test_every_command_line_a_skill_shows_parses(skill):
    if not BINARY:
        pytest.skip("VELKIN_BINARY is not set")
    known = command_words()
    lines = command_lines(skill_text(skill))
    assert lines, skill
    for line in lines:
        argv = shlex.split(line)[1:]
        if argv[:1] == ["record"]:
            # Not in this build: the skill must say so, and the command does.
            assert "not included in this build" in skill_text(skill), line
            assert run_velkin(*argv).returncode == 2
            continue
        words = max((w for w in known if argv[:len(w)] == w), key=len, default=None)
        assert words, f"{skill}: {line!r} names no velkin command"
        help_text = run_velkin(*words, "--help").stdout
        for option in [a.split("=")[0] for a in argv[len(words):] if a.startswith("--")]:
            assert re.search(rf"(^|[\s\[(]){re.escape(option)}\b", help_text), f"{skill}: {line!r}: {option}"


# ---- names a skill uses ----------------------------------------------------------------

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


@pytest.fixture(scope="module")
def written(generated_demo_project, velkin):
    """What the commands write and print on the demo recording: the analysis
    documents, env.yaml with role accounts, an imported env.local.yaml, the
    JSON of detect-login and validate, and the names the repair report and the
    enrichment write and the values detect-login and the dependency
    bindings can take (their source's string literals)."""
    yaml = pytest.importorskip("yaml")
    root = generated_demo_project("skills", (("POST", API + "/dept/create"), ("GET", API + "/user/page"),
                                             ("DELETE", API + "/user/1001")))
    (root / "api_tests" / "env.yaml").unlink()
    velkin("init", cwd=root)
    velkin("analyze", "deps", "-s", "1", cwd=root)
    velkin("analyze", "convert", "-s", "1", "--path", API + "/dept/create", "--method", "POST", cwd=root)
    velkin("analyze", "convert", "-s", "1", "--path", API + "/user/create", "--method", "POST", "--gen-env",
           "api_tests/env.yaml", cwd=root)
    docs = {p.name: json.loads(p.read_text(encoding="utf-8")) for p in (root / ".velkin").glob("*.json")}
    env = yaml.safe_load((root / "api_tests" / "env.yaml").read_text(encoding="utf-8"))
    velkin("auth", "import", "--url", "http://127.0.0.1:1" + API + "/user/page", "--header",
           "Authorization: Bearer t", "--cookie", "SID=1", "--output", "imported.yaml", cwd=root)
    imported = yaml.safe_load((root / "imported.yaml").read_text(encoding="utf-8"))
    outputs = [json.loads(velkin("detect-login", "-s", "1", "--json", cwd=root).stdout),
               json.loads(run_velkin("validate", "--json", cwd=root).stdout)]
    literals = set()
    for source in ("analyzer/skewglass.cpp", "analyzer/backend_enrich/merge.cpp", "analyzer/blueprinter_deps.cpp",
                   "analyzer/authscout.cpp"):
        literals |= set(re.findall(r'"(\w+)"', (SOURCE_DIR / "src" / source).read_text(encoding="utf-8")))
    names = {
        "doc": set().union(*(key_paths(d) for d in docs.values())),
        "env": key_paths(env) | key_paths(imported),
        "output": set().union(*(key_paths(o) for o in outputs)),
        "literal": literals,
    }
    return root, docs, names


# Words a skill may use that name nothing velkin writes: pytest, Python, Java
# and shell words, sample values and the recorder's Python names.
OTHER_WORDS = {"requests", "recorder.attach(session, role=\"admin\")", "velkin", "***", "velkin.yaml",
               "velkin.recorder.inproc.InProcessRecorder", "record_demo.py", "\"__TODO_USERNAME__\"",
               "\"__TODO_PASSWORD__\"", "\"\"", "\"backend\"", "\"llm\"", "@RequestMapping", "@GetMapping",
               "@PostMapping", "@PutMapping", "@DeleteMapping", "@PreAuthorize", "@RequestBody", "@NotNull",
               "@NotBlank", "@NotEmpty", "@Size", "@Length", "resp.json()", "from conftest import ...",
               "grep -rn '\"/create\"' --include=*.java", "DELETE /admin-api/system/user/{id}",
               "code: 1002004002", "code_not: 0", "requires_auth: false", "run-<time>", "run-",
               "/user/1001", "/user/{id}"}


def runtime_names(runtime):
    fixtures = {name for name, obj in vars(runtime).items() if hasattr(obj, "_pytestfixturefunction")}
    functions = {name for name, obj in vars(runtime).items() if inspect.isfunction(obj) and not name.startswith("_")}
    return fixtures, functions


def leaves(paths):
    return {re.split(r"[.\[]", p.rstrip("]").rstrip("[0123456789"))[-1] for p in paths} | \
        {p.rsplit(".", 1)[-1].split("[")[0] for p in paths}


def check_token(token, *, docs, names, runtime, root):
    """None when `token` names something that exists, else why not."""
    fixtures, functions = runtime_names(runtime)
    if token in OTHER_WORDS or token.startswith(("velkin ", "--", "__TODO")):
        return None
    if re.fullmatch(r"[\w.]+: \w+", token):   # key: value
        token = token.split(":")[0]
    call = re.fullmatch(r"(\w+)\((.*)\)", token)
    if call:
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
    if token.startswith(("apis[0]", "test_cases")):
        if token in names["doc"]:
            return None
        # Keys the enrichment adds to an api and its _enrich object.
        leaf = token.rsplit(".", 1)[-1]
        return None if leaf in names["literal"] else "no such document key"
    if re.fullmatch(r"(auth|base_url|record|response_contract|common_headers|test_strategy)(\.[\w\[\]]+)*", token):
        return None if re.sub(r"\[\d+\]", "[]", token) in names["env"] else "no such env.yaml key"
    if token.startswith("env["):
        key = re.fullmatch(r'env\["(\w+)"\]', token)
        return None if key and key.group(1) in names["env"] else "no such env.yaml block"
    if "/" in token or token.endswith((".json", ".yaml", ".html", ".py", ".db")):
        return check_file_pattern(token, docs, root)
    if re.fullmatch(r"[A-Za-z_][\w-]*", token):
        known = (fixtures | functions | set(runtime.ASSERTION_KEYS) | {"contract", "expected", "schema", "hints"}
                 | leaves(names["doc"] | names["env"] | names["output"]) | names["literal"])
        return None if token in known else "unknown name"
    return "cannot tell what this names"


def check_file_pattern(token, docs, root):
    if token.startswith(".velkin/<module>_"):
        # A document name pattern holds when it gives the name of some written
        # document from that document's module and endpoint name (action, resource).
        for filename, doc in docs.items():
            api = doc["apis"][0]
            words = api["name"].split()
            values = {"module": api["module"], "action": words[0], "resource": words[-1]}
            if re.sub(r"<(\w+)>", lambda m: values.get(m.group(1), "?"), token) == ".velkin/" + filename:
                return None
        return "names no written document"
    pattern = re.sub(r"<[^>]+>", "X", token)
    written = {".velkin/plans/requirement_matrix.json", ".velkin/plans/test_strategy.json",
               ".velkin/plans/quality_review.json", ".velkin/recordings.db", "api_tests/env.yaml",
               "api_tests/conftest.py", ".velkin/system_create_dept.json", "api_tests/", ".velkin/"}
    # Written by runs, enrichment, import or by the agent itself.
    elsewhere = {"api_tests/env.local.yaml", ".velkin/enrich_report.json", ".velkin/backend_index/",
                 ".velkin/X.enriched.json", ".velkin/report-run-X.html", ".velkin/repair_report.json",
                 "api_tests/X/testdata/X.yaml", "api_tests/X/test_X.py"}
    if pattern in written:
        return None if (root / pattern).exists() else "not written"
    return None if pattern in elsewhere else "unknown file"


@pytest.mark.parametrize("skill", SHIPPED)
def test_every_name_a_skill_uses_exists(skill, written, runtime):
    root, docs, names = written
    # Inline code only: code blocks are command lines (checked above) and
    # examples (the demo runs a test file written the same way).
    prose = re.sub(r"```.*?```", "", skill_text(skill), flags=re.S)
    problems = []
    for token in re.findall(r"`([^`\n]+)`", prose):
        why = check_token(token, docs=docs, names=names, runtime=runtime, root=root)
        if why:
            problems.append(f"{token}: {why}")
    assert not problems, f"{skill}:\n" + "\n".join(problems)


# ---- examples a skill shows ----------------------------------------------------------------

def code_blocks(text: str, language: str):
    return re.findall(rf"```{language}\n(.*?)```", text, re.S)


def test_the_gen_script_example_runs(generated_demo_project, backend, point_at_backend, run_generated_tests):
    """The catalog and script of the gen-script skill, put where it says,
    pass against the demo backend."""
    root = generated_demo_project("skill-example", (("POST", API + "/dept/create"),))
    point_at_backend(root, backend.base_url)
    text = skill_text("velkin-gen-script")
    catalog = next(b for b in code_blocks(text, "yaml") if b.startswith("- case_id:"))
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
