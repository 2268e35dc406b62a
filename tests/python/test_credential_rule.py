"""The generated project's runtime masks by velkin's one credential rule: it
gives the answers of the table that velkin's own code is held to
(tests/credential_rule_test.cpp)."""
from __future__ import annotations

import json

import pytest

from conftest import SOURCE_DIR

CASES = json.loads((SOURCE_DIR / "tests" / "shared" / "credential_cases.json").read_text(encoding="utf-8"))


@pytest.mark.parametrize("name, credential", CASES["header_names"])
def test_header_names(runtime, name, credential):
    assert runtime.is_credential_header(name) is credential


@pytest.mark.parametrize("name, credential", CASES["member_names"])
def test_member_names(runtime, name, credential):
    assert runtime.is_credential_member(name) is credential


@pytest.mark.parametrize("value, shown", CASES["json_values"])
def test_json_values(runtime, value, shown):
    assert json.dumps(runtime.masked_members(value)) == json.dumps(shown)


@pytest.mark.parametrize("text, shown", CASES["form_texts"])
def test_form_texts(runtime, text, shown):
    assert runtime.masked_form_text(text) == shown


@pytest.mark.parametrize("name, value, secrets", CASES["header_secrets"])
def test_header_secrets(runtime, name, value, secrets):
    assert runtime.header_secrets(name, value) == secrets
