"""Runtime of the generated API test project (managed by `velkin upgrade`).

Reads env.yaml with env.local.yaml laid over it, builds authenticated HTTP
client sessions per role (fixtures `api_session`, `api_session(role=...)` and
`unauth_session`), checks responses against a case's expectations
(`assert_response`), and, when `record.enabled` is true, records every
exchange and test outcome of the run into the recording store and renders the
HTML run report at the end. Edit env.yaml, not this file: `velkin upgrade`
replaces it (leaving a .bak copy beside it).
"""
from __future__ import annotations

import datetime as _dt
import json
import os
import re
import shutil
import subprocess
import sys
import threading
import time
from pathlib import Path
from typing import Any, Dict, Optional
from urllib.parse import unquote_plus

import pytest
import requests
import yaml

HERE = Path(__file__).resolve().parent


def _find_project_root(start: Path) -> Path:
    for d in [start, *start.parents]:
        if (d / "velkin.yaml").is_file():
            return d
    return start.parent


PROJECT_ROOT = _find_project_root(HERE)


# ---- configuration -----------------------------------------------------------

def _deep_merge(base: Dict[str, Any], over: Dict[str, Any]) -> Dict[str, Any]:
    out = dict(base)
    for key, value in (over or {}).items():
        if isinstance(value, dict) and isinstance(out.get(key), dict):
            out[key] = _deep_merge(out[key], value)
        else:
            out[key] = value
    return out


def _merge_steps(steps: Any, over: Any, path: Path) -> Any:
    """env.local.yaml's auth.steps laid over env.yaml's, step by step name: an
    overlay step ({name: login, body: {password: ...}}) fills in the members
    of env.yaml's step of that name and leaves the others as they are."""
    if not isinstance(steps, list) or not isinstance(over, list):
        return over
    merged = list(steps)
    for entry in over:
        name = entry.get("name") if isinstance(entry, dict) else None
        index = next((i for i, step in enumerate(merged)
                      if isinstance(step, dict) and name is not None and step.get("name") == name), None)
        if index is None:
            raise pytest.UsageError(f"{path}: auth.steps names step {name!r}, but env.yaml has no step of that "
                                    "name; an overlay step only fills in a step of env.yaml by its name")
        merged[index] = _deep_merge(merged[index], entry)
    return merged


def _merge_accounts(accounts: Any, over: Any) -> Any:
    """env.local.yaml's auth.accounts laid over env.yaml's, account by role; a
    role env.yaml does not list is added."""
    if not isinstance(accounts, list) or not isinstance(over, list):
        return over
    merged = list(accounts)
    for entry in over:
        role = entry.get("role") if isinstance(entry, dict) else None
        index = next((i for i, account in enumerate(merged)
                      if isinstance(account, dict) and role is not None and account.get("role") == role), None)
        if index is None:
            merged.append(entry)
        else:
            merged[index] = _deep_merge(merged[index], entry)
    return merged


def _overlay(env: Dict[str, Any], local: Dict[str, Any], path: Path) -> Dict[str, Any]:
    """env.local.yaml over env.yaml: mappings merge member by member, auth.steps
    by step name and auth.accounts by role, anything else is replaced."""
    merged = _deep_merge(env, local)
    auth, local_auth = env.get("auth"), local.get("auth")
    if isinstance(auth, dict) and isinstance(local_auth, dict):
        for key, merge in (("steps", lambda a, b: _merge_steps(a, b, path)), ("accounts", _merge_accounts)):
            if key in local_auth and key in auth:
                merged["auth"][key] = merge(auth[key], local_auth[key])
    return merged


def load_env() -> "MaskedEnv":
    """env.yaml with env.local.yaml (local credentials, not committed) laid over it."""
    env: Dict[str, Any] = {}
    for name in ("env.yaml", "env.local.yaml"):
        path = HERE / name
        if path.is_file():
            data = yaml.safe_load(path.read_text(encoding="utf-8")) or {}
            if not isinstance(data, dict):
                raise pytest.UsageError(f"{path} must hold a mapping")
            env = _overlay(env, data, path) if env else data
    return MaskedEnv(env)


# ---- credentials in what is shown ------------------------------------------------
# One rule with the rest of velkin: a header is a credential by its name; a
# body, query or account member by its name, with everything below it; a form
# field by its decoded name. velkin's own code and these functions answer one
# table of cases alike.

MASK = "***"
_CREDENTIAL_HEADERS = ("authorization", "proxy-authorization", "cookie", "set-cookie")
_CREDENTIAL_HEADER_PARTS = ("token", "secret", "passw", "pwd", "session", "api-key", "apikey", "csrf", "xsrf")
_CREDENTIAL_MEMBER_PARTS = ("passw", "pwd", "secret", "token")


def is_credential_header(name: Any) -> bool:
    lowered = str(name).strip().lower()
    return lowered in _CREDENTIAL_HEADERS or any(part in lowered for part in _CREDENTIAL_HEADER_PARTS)


def is_credential_member(name: Any) -> bool:
    """A name holding passw, pwd, secret or token, or a bare "pass" as the whole
    name or its camel or snake suffix ("userPass", "db_pass"); "passed",
    "passRate" and "compass" are no credentials."""
    text = str(name)
    lowered = text.lower()
    return (any(part in lowered for part in _CREDENTIAL_MEMBER_PARTS) or lowered == "pass"
            or lowered.endswith(("_pass", "-pass")) or text.endswith("Pass"))


def masked_members(value: Any, under_credential: bool = False) -> Any:
    """A copy of a JSON value whose every non-empty scalar below a credential
    member is "***"; keys and their order are kept."""
    if isinstance(value, dict):
        return {k: masked_members(v, under_credential or is_credential_member(k)) for k, v in value.items()}
    if isinstance(value, list):
        return [masked_members(v, under_credential) for v in value]
    return MASK if under_credential and value else value


def masked_form_text(text: str) -> str:
    """A form-encoded text with the non-empty value of every credential field
    "***"; everything else is kept as it is."""
    if "=" not in text:
        return text
    pieces = []
    for piece in text.split("&"):
        name, eq, value = piece.partition("=")
        pieces.append(f"{name}={MASK}" if eq and value and is_credential_member(unquote_plus(name)) else piece)
    return "&".join(pieces)


def header_secrets(name: Any, value: Any) -> list:
    """What a shown text must not hold of a credential header: its value and,
    for one with a scheme ("Bearer eyJ..."), the token after the scheme."""
    text = "" if value is None else str(value)
    if not text or not is_credential_header(name):
        return []
    secrets = [text]
    blank = text.find(" ")
    if blank >= 0 and text[blank:].strip():
        secrets.append(text[blank:].strip())
    return secrets


def shown_body(resp: requests.Response, limit: int, secrets: tuple = ()) -> str:
    """The response text as a message quotes it: credential members of a JSON
    or form body masked, and every credential header value the request sent
    (an echoed bearer token) and each of `secrets` "***"; then cut to `limit`
    characters, so that a cut never leaves the start of a secret."""
    text = resp.text
    try:
        body = json.loads(text)
    except ValueError:
        text = masked_form_text(text)
    else:
        shown = masked_members(body)
        if shown != body:
            text = json.dumps(shown, ensure_ascii=False)
    request = resp.request
    hidden = [secret for name, value in (request.headers.items() if request is not None else ())
              for secret in header_secrets(name, value)]
    hidden.extend(str(secret) for secret in secrets if secret not in (None, ""))
    for secret in sorted(hidden, key=len, reverse=True):
        text = text.replace(secret, MASK)
    return text[:limit]


def shown_value(path: Any, value: Any) -> Any:
    """A value of a response as a message shows it: masked as below a
    credential member when a step of its dotted path names one."""
    under = any(is_credential_member(step) for step in str(path or "").split(".") if step)
    return masked_members(value, under)


def masked(value: Any, key: Any = None) -> Any:
    """A copy of a configuration value with its credential values replaced by
    "***": header mappings by header name, cookies all, other members by name."""
    if isinstance(value, dict):
        if key in ("headers", "common_headers"):
            return {k: MASK if is_credential_header(k) else masked(v, k) for k, v in value.items()}
        if key == "cookies":
            return {k: MASK for k in value}
        return {k: (masked_members(v, True) if isinstance(v, (dict, list)) else MASK) if is_credential_member(k)
                else masked(v, k) for k, v in value.items()}
    if isinstance(value, list):
        return [masked(item, key) for item in value]
    return value


class MaskedEnv(dict):
    """The project's configuration. Its text form (what pytest shows of the
    `env` fixture in a failure, and so what reaches the run report) hides the
    credentials; reading it gives the real values."""

    def __repr__(self) -> str:
        return repr(masked(dict(self)))

    __str__ = __repr__


# Dumping the configuration on purpose writes it as the plain mapping it is.
yaml.SafeDumper.add_representer(MaskedEnv, yaml.representer.SafeRepresenter.represent_dict)

ENV = load_env()


def dig(data: Any, dotted: str, default: Any = None) -> Any:
    """Value at a dotted path ("data.list.0.id"); `default` when any step is missing."""
    cur = data
    for part in [p for p in str(dotted or "").split(".") if p]:
        if isinstance(cur, dict) and part in cur:
            cur = cur[part]
        elif isinstance(cur, list) and part.lstrip("-").isdigit() and -len(cur) <= int(part) < len(cur):
            cur = cur[int(part)]
        else:
            return default
    return cur


def safe_json(resp: requests.Response) -> Any:
    """The response body as JSON, or None when it is not JSON (never raises)."""
    try:
        return resp.json()
    except ValueError:
        return None


def is_success(resp: requests.Response, contract: Optional[Dict[str, Any]] = None) -> bool:
    """Success as env.yaml's response_contract defines it."""
    contract = contract if contract is not None else (ENV.get("response_contract") or {})
    success = contract.get("success") or {}
    if success.get("type") == "business_code":
        body = safe_json(resp)
        code = dig(body, success.get("code_path") or "code")
        return code is not None and str(code) == str(success.get("success_value", 0))
    return resp.status_code == int(success.get("success_value") or 200)


def data_of(resp: requests.Response) -> Any:
    body = safe_json(resp)
    path = (ENV.get("response_contract") or {}).get("data_path") or ""
    return dig(body, path) if path else body


# ---- HTTP client ---------------------------------------------------------------

_ABSOLUTE_URL_RE = re.compile(r"^[a-zA-Z][a-zA-Z0-9+.-]*://")


def _has_header(headers: Any, name: str) -> bool:
    return any(str(key).lower() == name for key in (headers or {}))


class ApiClient(requests.Session):
    """A requests session bound to base_url, with the project's common headers.

    A client handed out by `api_session` is also callable: `api_session(role="admin")`
    gives the logged-in client of that role."""

    def __init__(self, base_url: str, role: Optional[str] = None):
        super().__init__()
        self.base_url = base_url.rstrip("/")
        self.role = role
        self._pool: Optional["SessionPool"] = None
        req = ENV.get("request") or {}
        self.verify = bool(req.get("verify_ssl", False))
        self.timeout = float(req.get("timeout_seconds") or 15)
        proxy = req.get("proxy") or {}
        if proxy.get("enabled"):
            url = f"{proxy.get('scheme', 'http')}://{proxy.get('host', '127.0.0.1')}:{proxy.get('port', 8080)}"
            self.proxies = {"http": url, "https": url}
        for name, value in (ENV.get("common_headers") or {}).items():
            self.headers[str(name)] = str(value)

    def __call__(self, role: Optional[str] = None) -> "ApiClient":
        if self._pool is None:
            raise TypeError(f"the {self.role or 'anonymous'} session has no roles to switch to; use api_session(role=...)")
        return self._pool.get(role)

    def request(self, method, url, *args, **kwargs):  # type: ignore[override]
        if not _ABSOLUTE_URL_RE.match(str(url)):
            url = self.base_url + "/" + str(url).lstrip("/")
        kwargs.setdefault("timeout", self.timeout)
        if self._body_sets_content_type(kwargs):
            # A session-wide Content-Type (copied from a browser request or from
            # common_headers) would mislabel this body and, for files, drop the
            # multipart boundary: let requests describe the body it builds.
            headers = dict(kwargs.get("headers") or {})
            headers["Content-Type"] = None
            kwargs["headers"] = headers
        return super().request(method, url, *args, **kwargs)

    def _body_sets_content_type(self, kwargs: Dict[str, Any]) -> bool:
        if "content-type" not in self.headers or _has_header(kwargs.get("headers"), "content-type"):
            return False
        data = kwargs.get("data")
        return bool(kwargs.get("files")) or kwargs.get("json") is not None or (
            isinstance(data, (dict, list, tuple)) and bool(data))


def _fill(text: Any, values: Dict[str, Any]) -> Any:
    if not isinstance(text, str):
        return text
    return re.sub(r"\{(\w+)\}", lambda m: str(values.get(m.group(1), m.group(0))), text)


# A login step names no extraction of its own: its access token sits where
# response_contract.token_path says and goes out as a bearer header.
DEFAULT_TOKEN_PATH = "data.accessToken"
DEFAULT_TOKEN_INJECTION = {"header": "Authorization", "template": "Bearer {token}"}
DEFAULT_TOKEN_TTL_SECONDS = 1800.0
INVALID_TOKEN = "invalid-token"

_HTML_TAG_RE = re.compile(r"<(?:meta|input)\b[^>]*>", re.IGNORECASE)
_HTML_ATTR_RE = re.compile(r"""([\w:-]+)\s*=\s*(?:"([^"]*)"|'([^']*)')""")


def _login_step_index(steps) -> int:
    """The step named "login", else the first one."""
    for index, step in enumerate(steps):
        if str(step.get("name") or "").strip().lower() == "login":
            return index
    return 0


def _token_injection(step: Dict[str, Any], is_login: bool) -> Dict[str, Any]:
    inject = step.get("inject_as") or {}
    if not inject and is_login and not step.get("extract"):
        return dict(DEFAULT_TOKEN_INJECTION)
    return inject


def _html_field(text: str, name: str) -> Optional[str]:
    """Value of a <meta name=...> or hidden <input name=...> of a page."""
    for tag in _HTML_TAG_RE.finditer(text or ""):
        attrs = {m.group(1).lower(): m.group(2) if m.group(2) is not None else m.group(3)
                 for m in _HTML_ATTR_RE.finditer(tag.group(0))}
        if attrs.get("name") == name:
            value = attrs.get("content", attrs.get("value"))
            if value is not None:
                return value
    return None


def _extract_token(resp: requests.Response, extract: Dict[str, Any]) -> Any:
    name = str(extract.get("name") or "")
    if extract.get("from") == "header":
        # The name is a response header, or a form field of the page handed out.
        value = resp.headers.get(name)
        return value if value is not None else _html_field(resp.text, name)
    return dig(safe_json(resp), name)


# Where a login answer may hold its token when token_path names no value.
_TOKEN_KEYS = ("accessToken", "access_token", "token", "jwt", "idToken", "id_token")


def _token_place(body: Any, data_path: str) -> Optional[str]:
    """The dotted path of a token-like member of a login answer, top level or
    one level into its data; None when it has none."""
    scopes = [("", body)]
    if data_path and isinstance(body, dict):
        scopes.insert(0, (data_path + ".", dig(body, data_path)))
    for prefix, scope in scopes:
        if isinstance(scope, dict):
            for key in _TOKEN_KEYS:
                if scope.get(key) not in (None, ""):
                    return prefix + key
    return None


def _login_mismatch(name: Any, resp: requests.Response, contract: Dict[str, Any], token_path: str) -> str:
    """Why a login answer gave no session: what it holds against env.yaml's
    response_contract. "failed" only where the backend said so: an HTTP error,
    or a business code other than the success value and no token."""
    success = contract.get("success") or {}
    body = safe_json(resp)
    status = resp.status_code
    place = _token_place(body, _data_path(contract) or "data")
    # A token under a name the rule does not know ("jwt") is still a token.
    shown = f"body: {shown_body(resp, 200, (dig(body, place),) if place else ())}"
    if status >= 400:
        return f"auth step {name!r} failed: HTTP {status}; {shown}"
    token = (f"a token at {place!r}, not at env.yaml's response_contract.token_path {token_path!r}" if place
             else f"no token at token_path {token_path!r}")
    if success.get("type") == "business_code":
        code_path = _code_path(contract)
        code = dig(body, code_path, _MISSING)
        expected = success.get("success_value", 0)
        if code is not _MISSING and place is None:
            return (f"auth step {name!r} failed: HTTP {status}, business code {code!r} at {code_path!r}, not the "
                    f"success_value {expected!r} of env.yaml's response_contract, and {token}; {shown}")
        found = "no business code" if code is _MISSING else f"business code {code!r}"
        verdict = f"{found} at {code_path!r} where env.yaml's response_contract.success.success_value is {expected!r}"
    else:
        verdict = f"env.yaml's response_contract.success.success_value is {success.get('success_value') or 200!r}"
    return (f"auth step {name!r}: the answer (HTTP {status}) holds {token}, and {verdict}: set response_contract "
            f"in env.yaml to what the backend answers; {shown}")


def _invalid_header_value(name: str, value: str) -> Optional[str]:
    """The same header carrying a token that no server accepts; None for a
    header that carries no credential."""
    lowered = name.lower()
    if lowered == "authorization":
        scheme, _, token = value.partition(" ")
        return f"{scheme} {INVALID_TOKEN}" if token else INVALID_TOKEN
    if "token" in lowered or "csrf" in lowered or "xsrf" in lowered:
        return INVALID_TOKEN
    return None


class Authenticator:
    """Gives each role its session state: the headers and cookies of a login
    through env.yaml's auth steps (`multi_step`), or those imported from a browser
    into env.local.yaml (`manual_session`, no login is run). The state is kept for
    auth.token_ttl_seconds and then made again."""

    def __init__(self, env: Dict[str, Any], base_url: str):
        self.env = env
        self.base_url = base_url
        self._cache: Dict[str, Any] = {}
        self._lock = threading.Lock()

    def auth(self) -> Dict[str, Any]:
        auth = self.env.get("auth") or {}
        return auth if isinstance(auth, dict) else {}

    def auth_type(self) -> str:
        return str(self.auth().get("type") or "none").strip().lower()

    def ttl(self) -> float:
        value = self.auth().get("token_ttl_seconds")
        if value in (None, ""):
            return DEFAULT_TOKEN_TTL_SECONDS
        try:
            return max(0.0, float(value))
        except (TypeError, ValueError):
            raise pytest.UsageError(f"auth.token_ttl_seconds must be a number of seconds, got {value!r}") from None

    def accounts(self) -> Dict[str, Dict[str, Any]]:
        return {str(a.get("role")): a for a in self.auth().get("accounts") or [] if isinstance(a, dict)}

    def default_role(self) -> Optional[str]:
        return self.auth().get("default_role")

    def login(self, role: Optional[str]):
        """(headers, cookies) of a logged-in session of `role`."""
        __tracebackhide__ = True
        kind = self.auth_type()
        if kind == "manual_session":
            return self._imported_state(role)
        if kind != "multi_step":
            return {}, requests.cookies.RequestsCookieJar()
        ttl = self.ttl()
        key = role or ""
        with self._lock:
            cached = self._cache.get(key)
            if not (cached and time.time() - cached[0] < ttl):
                headers, cookies = self._run_steps(self.auth().get("steps") or [], role)
                cached = self._cache[key] = (time.time(), headers, cookies)
            return dict(cached[1]), cached[2].copy()

    def headers_for(self, role: Optional[str]) -> Dict[str, str]:
        return self.login(role)[0]

    def apply(self, client: requests.Session, role: Optional[str]) -> None:
        """Puts the role's session state on the client, replacing cookies it
        gathered since (a re-applied state starts clean)."""
        __tracebackhide__ = True
        headers, cookies = self.login(role)
        client.headers.update(headers)
        client.cookies.clear()
        client.cookies.update(cookies)

    def invalid_state(self):
        """(headers, cookies) that look like a session but hold a token no
        server accepts."""
        cookies = requests.cookies.RequestsCookieJar()
        if self.auth_type() == "manual_session":
            headers = {}
            for name, value in self._imported_headers().items():
                invalid = _invalid_header_value(name, value)
                headers[name] = value if invalid is None else invalid
            for name in self._imported_cookies():
                cookies.set(name, INVALID_TOKEN)
            return headers, cookies
        headers = {}
        steps = self.auth().get("steps") or []
        login_index = _login_step_index(steps)
        for index, step in enumerate(steps):
            inject = _token_injection(step, index == login_index)
            if inject.get("header"):
                headers[str(inject["header"])] = _fill(inject.get("template") or "{token}", {"token": INVALID_TOKEN})
        return headers, cookies

    def _imported_headers(self) -> Dict[str, str]:
        headers = self.auth().get("headers") or {}
        return {str(name): "" if value is None else str(value) for name, value in headers.items()}

    def _imported_cookies(self) -> Dict[str, str]:
        cookies = self.auth().get("cookies") or {}
        return {str(name): "" if value is None else str(value) for name, value in cookies.items()}

    def _imported_state(self, role: Optional[str]):
        # One browser session was imported: it is the default role's.
        default = self.default_role()
        if role and default and role != default:
            pytest.skip(f"env.local.yaml 导入的 manual_session 是默认角色 {default!r} 的会话，"
                        f"没有角色 {role!r} 的会话（auth.type=manual_session 不跑登录）")
        cookies = requests.cookies.RequestsCookieJar()
        for name, value in self._imported_cookies().items():
            cookies.set(name, value)
        # header_mode "replace": the imported headers stand in for what the
        # login chain would have sent, over the common headers of the same name.
        return self._imported_headers(), cookies

    def _account(self, role: Optional[str]) -> Dict[str, Any]:
        """The account of `role`; the login step's own credentials serve the
        default role (and a run without roles)."""
        __tracebackhide__ = True
        accounts = self.accounts()
        if role in accounts:
            return accounts[role]
        if not role or role == self.default_role():
            return {}
        declared = ", ".join(repr(r) for r in accounts) or "none"
        pytest.fail(f"no account for role {role!r} (declared roles: {declared}): add one to auth.accounts "
                    f"(role, username, password) in env.local.yaml, or in env.yaml without the password",
                    pytrace=False)

    def _run_steps(self, steps, role: Optional[str]):
        __tracebackhide__ = True
        account = self._account(role)
        contract = self.env.get("response_contract") or {}
        token_path = str(contract.get("token_path") or DEFAULT_TOKEN_PATH)
        login_index = _login_step_index(steps)
        headers: Dict[str, str] = {}
        values: Dict[str, Any] = {}
        # One session for the whole chain: cookies set by the login go with the
        # next steps. It is recorded like the tests' clients, as the role's calls.
        client = _new_session(self.base_url, role=role or self.default_role())
        try:
            for index, step in enumerate(steps):
                path = str(step.get("path") or "")
                if not path or path.startswith("__TODO"):
                    pytest.skip("env.yaml auth.steps 还没有配置登录步骤（运行 velkin analyze convert --gen-env）")
                if step.get("base_url") and not _ABSOLUTE_URL_RE.match(path):
                    path = str(step["base_url"]).rstrip("/") + "/" + path.lstrip("/")
                body = dict(step.get("body") or {})
                for field in ("username", "password"):
                    if field in body and account.get(field):
                        body[field] = account[field]
                for field, value in body.items():
                    if isinstance(value, str) and value.startswith("__TODO"):
                        name = step.get("name")
                        pytest.fail(f"auth step {name!r}: body.{field} is still {value!r}; put the real value in "
                                    f"env.local.yaml (auth.steps: - name: {name} / body: {field}: ...) or in an "
                                    "auth.accounts entry of the role", pytrace=False)
                client.headers.update(headers)
                method = str(step.get("method") or "POST").upper()
                if step.get("body_type") == "form":
                    resp = client.request(method, path, data=body)
                else:
                    resp = client.request(method, path, json=body or None)
                name = step.get("name")
                extract = step.get("extract") or {}
                is_login = index == login_index
                if extract:
                    token = _extract_token(resp, extract)
                    if token is None:
                        raise AssertionError(f"auth step {name!r} gave no token: HTTP {resp.status_code}")
                elif is_login:
                    token = dig(safe_json(resp), token_path)
                    if token is None:
                        if not is_success(resp, contract):
                            raise AssertionError(_login_mismatch(name, resp, contract, token_path))
                        continue  # a cookie session: its cookies are all there is
                else:
                    continue
                values["token"] = token
                inject = _token_injection(step, is_login)
                if inject.get("header"):
                    headers[str(inject["header"])] = _fill(inject.get("template") or "{token}", values)
            return headers, client.cookies.copy()
        finally:
            client.close()


def _new_session(base_url: str, role: Optional[str] = None) -> ApiClient:
    """Every client of the tests is made here, so the run recorder sees its
    calls, tagged with the role."""
    client = ApiClient(base_url, role=role)
    if _RECORDER is not None:
        _RECORDER.attach(client, role=role)
    return client


class SessionPool:
    """One logged-in client per role for the whole run; a client whose session
    state is older than the TTL gets it applied again when handed out."""

    def __init__(self, base_url: str, authenticator: Authenticator):
        self.base_url = base_url
        self.authenticator = authenticator
        self._clients: Dict[Optional[str], Any] = {}

    def get(self, role: Optional[str] = None) -> ApiClient:
        __tracebackhide__ = True
        role = role or self.authenticator.default_role()
        entry = self._clients.get(role)
        if entry is None:
            client = _new_session(self.base_url, role)
            try:
                self.authenticator.apply(client, role)
            except BaseException:
                client.close()
                raise
            client._pool = self
            self._clients[role] = [client, time.time()]
            return client
        client, applied = entry
        if time.time() - applied >= self.authenticator.ttl():
            self.authenticator.apply(client, role)
            entry[1] = time.time()
        return client

    def close(self) -> None:
        for client, _ in self._clients.values():
            client.close()
        self._clients.clear()


# ---- assertions ------------------------------------------------------------------

# The keys of a case's `expected` mapping that assert_response checks; other keys
# beside them are notes for the reader and are ignored.
ASSERTION_KEYS = (
    "status_code", "status_code_not", "status_code_in", "status_code_not_in",
    "code", "code_not", "data", "data_truthy", "body_contains", "skip_schema",
    "data_fields", "data_field_types", "data_contains_keys", "data_matches",
)

_MISSING = object()

_NUMBER = (int, float)
# Type names as tests write them: JSON schema, Python, and the names of the
# analysis documents (body_schema "int"/"double", response "Long"/"Double"/...).
_TYPE_NAMES: Dict[str, tuple] = {}
for _names, _types in (
    (("string", "str", "text"), (str,)),
    (("int", "integer", "long"), (int,)),
    (("double", "float", "number", "decimal"), _NUMBER),
    (("boolean", "bool"), (bool,)),
    (("array", "list"), (list,)),
    (("object", "dict", "map", "mapping"), (dict,)),
    (("null", "none", "void"), (type(None),)),
):
    for _name in _names:
        _TYPE_NAMES[_name] = _types


def _is_type(value: Any, type_name: Any) -> bool:
    types = _TYPE_NAMES.get(str(type_name).strip().lower())
    if types is None:
        raise ValueError(f"unknown type name {type_name!r}")
    if isinstance(value, bool) and bool not in types:
        return False  # true is no number here, as in JSON
    return isinstance(value, types)


def _same(actual: Any, expected: Any) -> bool:
    """Equal values; a scalar also matches the same scalar written as text
    (a code of "0" in the body and 0 in the catalog)."""
    if actual == expected:
        return True
    scalars = (str, int, float)
    return (isinstance(actual, scalars) and isinstance(expected, scalars)
            and not isinstance(actual, bool) and not isinstance(expected, bool)
            and str(actual) == str(expected))


def _as_status(value: Any) -> Any:
    try:
        return int(value)
    except (TypeError, ValueError):
        return value


def _as_list(value: Any) -> list:
    if isinstance(value, (list, tuple, set)):
        return list(value)
    return [value]


def _text_of(value: Any) -> str:
    return value if isinstance(value, str) else json.dumps(value, ensure_ascii=False)


def _code_path(contract: Dict[str, Any]) -> str:
    success = contract.get("success") or {}
    return str(success.get("code_path") or "code")


def _data_path(contract: Dict[str, Any]) -> str:
    return str(contract.get("data_path", "data") or "")


def _field_values(data: Any, path: str) -> list:
    """Values at a dotted path of the data. A list met on the way stands for its
    records: the path goes on in each of them (list.id of a page gives the id of
    every row), unless the next step is an index."""
    found = [data]
    for part in [p for p in str(path).split(".") if p]:
        step = []
        for cur in found:
            if isinstance(cur, list) and not part.lstrip("-").isdigit():
                step.extend(dig(item, part, _MISSING) for item in cur)
            else:
                step.append(dig(cur, part, _MISSING))
        found = step
    return found


def _check_fields(data: Any, fields: Any, check, failures: list, key: str) -> None:
    """Runs check(path, value, arg) on the values of each field; a missing field
    or a list without records fails."""
    items = fields.items() if isinstance(fields, dict) else [(f, None) for f in _as_list(fields)]
    for path, arg in items:
        values = _field_values(data, str(path))
        if not values:
            failures.append(f"{key}: data is an empty list, no record to check {path!r} on")
            continue
        for value in values:
            if value is _MISSING:
                failures.append(f"{key}: data has no field {path!r}")
                break
            problem = check(path, value, arg)
            if problem:
                failures.append(f"{key}: {problem}")
                break


def _check_type(path, value, type_names):
    try:
        if any(_is_type(value, name) for name in _as_list(type_names)):
            return None
    except ValueError as exc:
        return f"{path!r}: {exc}"
    return f"{path!r} is {type(value).__name__} {shown_value(path, value)!r}, expected {type_names!r}"


def _check_match(path, value, pattern):
    if value is None:
        return f"{path!r} is null, expected to match {pattern!r}"
    try:
        found = re.search(str(pattern), _text_of(value))
    except re.error as exc:
        return f"{path!r}: bad pattern {pattern!r}: {exc}"
    return None if found else f"{path!r} = {shown_value(path, value)!r} does not match {pattern!r}"


def _check_value(path, value, expected):
    return None if _same(value, expected) else f"{path!r} = {shown_value(path, value)!r}, expected {expected!r}"


def _json_schema_failures(value: Any, schema: Dict[str, Any], where: str, failures: list) -> None:
    """The structural part of JSON schema: type, required, properties, items, enum."""
    kinds = schema.get("type")
    if kinds is not None:
        problem = _check_type(where, value, kinds)
        if problem:
            failures.append(f"schema: {problem}")
            return
    if "enum" in schema and not any(_same(value, v) for v in _as_list(schema["enum"])):
        failures.append(f"schema: {where} = {shown_value(where, value)!r} is none of {schema['enum']!r}")
    if isinstance(value, dict):
        for name in schema.get("required") or []:
            if name not in value:
                failures.append(f"schema: {where} has no required member {name!r}")
        for name, sub in (schema.get("properties") or {}).items():
            if name in value and isinstance(sub, dict):
                _json_schema_failures(value[name], sub, f"{where}.{name}", failures)
    items = schema.get("items")
    if isinstance(value, list) and isinstance(items, dict):
        for index, item in enumerate(value):
            _json_schema_failures(item, items, f"{where}.{index}", failures)


# Response data types of the analysis documents; "Void" (a null data) says
# nothing about the type the data has when there is some.
_RESPONSE_DATA_TYPES = {"Boolean": "boolean", "Long": "int", "Double": "double",
                        "String": "string", "List": "list", "Object": "object"}


def _schema_failures(resp, body: Any, schema: Any, contract: Dict[str, Any]) -> list:
    if not schema:
        return []
    if not isinstance(schema, dict):
        raise TypeError(f"schema must be a mapping, got {type(schema).__name__}")
    if isinstance(schema.get("response"), dict):
        schema = schema["response"]  # an endpoint entry of the analysis document
    failures: list = []
    if "wrapper" in schema or "data_type" in schema:
        # Recorded from a successful call: an error answer has its own shape.
        if not is_success(resp, contract):
            return []
        wrapped = schema.get("wrapper") == "CommonResult"
        if wrapped and not (isinstance(body, dict) and "code" in body and ("data" in body or "result" in body)):
            failures.append("schema: body is not the common envelope with code and data")
            return failures
        expected_type = _RESPONSE_DATA_TYPES.get(str(schema.get("data_type")))
        if wrapped and expected_type:
            data = body.get("data", body.get("result"))
            if data is not None and not _is_type(data, expected_type):
                failures.append(f"schema: data is {type(data).__name__}, expected {schema.get('data_type')}")
        return failures
    _json_schema_failures(body, schema, "body", failures)
    return failures


def expected_from_hints(hints: Optional[Dict[str, Any]]) -> Dict[str, Any]:
    """A case blueprint's assertion_hints as assert_response expectations:
    stable_keys -> data_contains_keys, field_types -> data_field_types,
    data_truthy -> data_truthy (data_path is read by assert_response itself)."""
    if not hints:
        return {}
    if not isinstance(hints, dict):
        raise TypeError(f"hints must be a mapping, got {type(hints).__name__}")
    expected: Dict[str, Any] = {}
    if hints.get("stable_keys"):
        expected["data_contains_keys"] = list(hints["stable_keys"])
    if hints.get("field_types"):
        expected["data_field_types"] = dict(hints["field_types"])
    if hints.get("data_truthy"):
        expected["data_truthy"] = True
    return expected


def assert_response(resp: requests.Response, contract: Optional[Dict[str, Any]] = None,
                    expected: Optional[Dict[str, Any]] = None, schema: Any = None,
                    hints: Optional[Dict[str, Any]] = None) -> Any:
    """Checks a response against a case's `expected` mapping and the response
    schema; every failed check is listed in one AssertionError.

    contract: env.yaml's response_contract, env["response_contract"] (None: the
    project's); it says where the business code and the data sit. schema: the
    endpoint's `response` of the analysis document ({wrapper, data_type}), the
    endpoint entry holding it, or a JSON schema of the body; None checks no
    structure. hints: a case blueprint's `assertion_hints` as the document gives
    them; they add to `expected` (which wins on the same key) and their
    data_path says where the data sits. Returns the data field."""
    __tracebackhide__ = True
    contract = contract if contract is not None else (ENV.get("response_contract") or {})
    expected = expected or {}
    if not isinstance(expected, dict):
        raise TypeError(f"expected must be a mapping, got {type(expected).__name__}")
    if hints:
        expected = {**expected_from_hints(hints), **expected}
        if isinstance(hints.get("data_path"), str):
            contract = {**contract, "data_path": hints["data_path"]}
    body = safe_json(resp)
    data_path = _data_path(contract)
    data = dig(body, data_path) if data_path else body
    code = dig(body, _code_path(contract), _MISSING)
    status = resp.status_code
    failures: list = []

    if "status_code" in expected and status != _as_status(expected["status_code"]):
        failures.append(f"status_code: HTTP {status}, expected {expected['status_code']!r}")
    if "status_code_not" in expected and status == _as_status(expected["status_code_not"]):
        failures.append(f"status_code_not: HTTP {status}, expected any other status")
    if "status_code_in" in expected and status not in [_as_status(v) for v in _as_list(expected["status_code_in"])]:
        failures.append(f"status_code_in: HTTP {status}, expected one of {expected['status_code_in']!r}")
    if "status_code_not_in" in expected and status in [_as_status(v) for v in _as_list(expected["status_code_not_in"])]:
        failures.append(f"status_code_not_in: HTTP {status}, expected none of {expected['status_code_not_in']!r}")
    shown_code = None if code is _MISSING else code
    if "code" in expected and (code is _MISSING or not _same(code, expected["code"])):
        failures.append(f"code: business code {shown_code!r}, expected {expected['code']!r}")
    if "code_not" in expected and code is not _MISSING and _same(code, expected["code_not"]):
        failures.append(f"code_not: business code {shown_code!r}, expected any other code")
    if "data" in expected and data != expected["data"]:
        failures.append(f"data: {shown_value(data_path, data)!r}, expected {expected['data']!r}")
    if bool(expected.get("data_truthy")) and not data:
        failures.append(f"data_truthy: data is empty ({shown_value(data_path, data)!r})")
    if "body_contains" in expected:
        for piece in _as_list(expected["body_contains"]):
            if _text_of(piece) not in resp.text:
                failures.append(f"body_contains: body has no {_text_of(piece)!r}")
    if "data_fields" in expected:
        check = _check_value if isinstance(expected["data_fields"], dict) else (lambda p, v, a: None)
        _check_fields(data, expected["data_fields"], check, failures, "data_fields")
    if "data_field_types" in expected:
        _check_fields(data, _as_mapping(expected["data_field_types"], "data_field_types"), _check_type,
                      failures, "data_field_types")
    if "data_contains_keys" in expected:
        _check_keys(data, expected["data_contains_keys"], failures)
    if "data_matches" in expected:
        patterns = expected["data_matches"]
        if isinstance(patterns, dict):
            _check_fields(data, patterns, _check_match, failures, "data_matches")
        else:
            problem = _check_match("data", data, patterns)
            if problem:
                failures.append(f"data_matches: {problem}")
    if not bool(expected.get("skip_schema")):
        failures.extend(_schema_failures(resp, body, schema, contract))

    if failures:
        request = resp.request
        where = f"{request.method} {request.url}" if request is not None else resp.url
        raise AssertionError("\n".join([f"{where} -> HTTP {status}", *failures, f"body: {shown_body(resp, 500)}"]))
    return data


def _as_mapping(value: Any, key: str) -> Dict[str, Any]:
    if not isinstance(value, dict):
        raise TypeError(f"expected.{key} must map field paths to values, got {type(value).__name__}")
    return value


def _check_keys(data: Any, keys: Any, failures: list) -> None:
    """Exact member names (no dotted paths) of the data, or of every record of
    a list of records."""
    records = data if isinstance(data, list) else [data]
    if not records:
        failures.append("data_contains_keys: data is an empty list, no record to check")
        return
    for record in records:
        if not isinstance(record, dict):
            failures.append(f"data_contains_keys: data is {type(record).__name__}, not an object")
            return
        missing = [k for k in _as_list(keys) if k not in record]
        if missing:
            failures.append(f"data_contains_keys: data has no {', '.join(map(repr, missing))}")
            return


# ---- recording -------------------------------------------------------------------

_RECORDER = None
_RUN_NAME: Optional[str] = None


def _record_cfg() -> Dict[str, Any]:
    cfg = ENV.get("record") or {}
    return cfg if isinstance(cfg, dict) else {}


def _current_test_id() -> Optional[str]:
    current = os.environ.get("PYTEST_CURRENT_TEST")
    return current.rsplit(" (", 1)[0] if current else None


_RECORDING_TRIED = False


def _store_path(cfg: Dict[str, Any]) -> Path:
    db = Path(cfg.get("db_path") or ".velkin/recordings.db")
    return db if db.is_absolute() else PROJECT_ROOT / db


def _start_recording() -> None:
    """Starts the run's recorder, once. Recording never breaks a test run: a
    recorder that cannot be loaded or a store that cannot be opened switches
    recording off for the run with one warning on standard error."""
    global _RECORDER, _RUN_NAME, _RECORDING_TRIED
    if _RECORDING_TRIED:
        return
    _RECORDING_TRIED = True
    cfg = _record_cfg()
    if not cfg.get("enabled"):
        return
    try:
        from velkin.recorder.inproc import InProcessRecorder
    except ImportError as exc:
        print(f"[velkin] recording off: {exc}", file=sys.stderr)
        return
    db = _store_path(cfg)
    run_name = "run-" + _dt.datetime.now().strftime("%Y%m%d-%H%M%S")
    try:
        recorder = InProcessRecorder(
            str(db),
            run_name,
            filter_prefixes=tuple(cfg.get("filter_prefixes") or ()),
            test_id_provider=_current_test_id,
        )
        recorder.start()
    except Exception as exc:  # the documented guard: the tests run unrecorded
        print(f"[velkin] recording off: cannot open the recording store {db}: {exc}", file=sys.stderr)
        return
    _RECORDER, _RUN_NAME = recorder, run_name


def pytest_runtest_logstart(nodeid, location):
    # Started with the first test, not with the session: a run that executes
    # no test (a collect-only run such as `velkin validate` makes, or one that
    # selects nothing) leaves no run session and renders no report.
    _start_recording()


def pytest_runtest_logreport(report):
    if _RECORDER is None:
        return
    if report.when != "call" and report.outcome == "passed":
        return
    # pytest counts a failure outside the test body (a fixture, a teardown) as
    # an error, not as a failed test; the run report does the same.
    outcome = "error" if report.when != "call" and report.failed else report.outcome
    _RECORDER.record_test_outcome(
        test_id=report.nodeid,
        outcome=outcome,
        when_phase=report.when,
        duration_ms=int(report.duration * 1000),
        longrepr=str(report.longrepr) if report.longrepr else None,
    )


def pytest_sessionfinish(session, exitstatus):
    global _RECORDER
    if _RECORDER is None:
        return
    recorder, _RECORDER = _RECORDER, None
    recorder.close()
    velkin = shutil.which("velkin")
    if not velkin:
        return
    out = PROJECT_ROOT / ".velkin" / f"report-{_RUN_NAME}.html"
    cmd = [velkin, "analyze", "report", "--db", recorder.db_path, "-o", str(out)]
    if _record_cfg().get("open_report"):
        cmd.append("--open")
    try:
        subprocess.run(cmd, cwd=str(PROJECT_ROOT), check=False)
    except OSError as exc:
        print(f"[velkin] report not rendered: {exc}", file=sys.stderr)


# ---- fixtures --------------------------------------------------------------------
# Tests use api_session (the default role's client; api_session(role="admin") for
# another role) and unauth_session (no login). api, api_as, anon_api and
# invalid_token_api are the same clients under their earlier names.

@pytest.fixture(scope="session")
def env() -> Dict[str, Any]:
    return ENV


@pytest.fixture(scope="session")
def base_url(env) -> str:
    url = str(env.get("base_url") or "").rstrip("/")
    if not url:
        pytest.skip("env.yaml has no base_url")
    return url


@pytest.fixture(scope="session")
def authenticator(env, base_url) -> Authenticator:
    return Authenticator(env, base_url)


@pytest.fixture(scope="session")
def session_pool(base_url, authenticator):
    pool = SessionPool(base_url, authenticator)
    yield pool
    pool.close()


@pytest.fixture
def api_session(session_pool) -> ApiClient:
    """The default role's logged-in client; call it with role=... for another role."""
    return session_pool.get()


@pytest.fixture
def unauth_session(base_url):
    """A client that never logged in."""
    client = _new_session(base_url, role="anonymous")
    yield client
    client.close()


@pytest.fixture(scope="session")
def api_as(session_pool):
    """Factory: api_as("admin") gives a logged-in client of that role."""
    return session_pool.get


@pytest.fixture
def api(api_session) -> ApiClient:
    return api_session


@pytest.fixture
def anon_api(unauth_session):
    return unauth_session


@pytest.fixture
def invalid_token_api(base_url, authenticator):
    """A client that shows a token, but one the server cannot accept."""
    client = _new_session(base_url, role="invalid_token")
    headers, cookies = authenticator.invalid_state()
    client.headers.update(headers)
    client.cookies.update(cookies)
    yield client
    client.close()
