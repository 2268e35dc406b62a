"""Test-data generators for the generated API tests (managed by `velkin upgrade`).

Test-data catalogs name a strategy instead of a literal value, for example
`name: "{fake:name}"` or `size: "{fake:int_max}"`; `fill(value)` turns such
placeholders into concrete values. Values are unique per run where a backend
checks uniqueness (names, codes, phone numbers, e-mails).
"""
from __future__ import annotations

import itertools
import random
import re
import string
import time
from typing import Any, Callable, Dict

_RUN = time.strftime("%m%d%H%M%S")
_COUNTER = itertools.count(1)
_RNG = random.Random()


def _unique() -> str:
    return f"{_RUN}{next(_COUNTER):03d}"


def _text(n: int) -> str:
    return "".join(_RNG.choice(string.ascii_letters) for _ in range(n))


STRATEGIES: Dict[str, Callable[[], Any]] = {
    # ordinary values
    "name": lambda: f"auto_{_unique()}",
    "code": lambda: f"C{_unique()}",
    "text": lambda: _text(12),
    "email": lambda: f"auto_{_unique()}@example.com",
    "phone": lambda: "139" + _unique()[-8:].rjust(8, "0"),
    "int": lambda: _RNG.randint(1, 1000),
    "bool": lambda: _RNG.choice([True, False]),
    "date": lambda: time.strftime("%Y-%m-%d"),
    "datetime": lambda: time.strftime("%Y-%m-%d %H:%M:%S"),
    "timestamp_ms": lambda: int(time.time() * 1000),
    # boundaries
    "empty": lambda: "",
    "blank": lambda: "   ",
    "long_255": lambda: _text(255),
    "long_256": lambda: _text(256),
    "int_zero": lambda: 0,
    "int_negative": lambda: -1,
    "int_max": lambda: 2**31 - 1,
    "int_overflow": lambda: 2**31,
    "long_max": lambda: 2**63 - 1,
    # injection probes: the backend must reject or store them verbatim, never execute them
    "sql_injection": lambda: "' OR '1'='1' -- ",
    "xss": lambda: "<script>alert(1)</script>",
    "path_traversal": lambda: "../../etc/passwd",
    "unicode": lambda: "测试数据😀",
}

_PLACEHOLDER = re.compile(r"^\{fake:(\w+)\}$")


def fake(kind: str) -> Any:
    """One value of the named strategy; KeyError names the unknown kind."""
    try:
        return STRATEGIES[kind]()
    except KeyError:
        raise KeyError(f"unknown fake strategy {kind!r}; known: {', '.join(sorted(STRATEGIES))}") from None


def fill(value: Any) -> Any:
    """`value` with every "{fake:<kind>}" text replaced, recursively through lists and mappings."""
    if isinstance(value, str):
        m = _PLACEHOLDER.match(value)
        return fake(m.group(1)) if m else value
    if isinstance(value, list):
        return [fill(v) for v in value]
    if isinstance(value, dict):
        return {k: fill(v) for k, v in value.items()}
    return value
