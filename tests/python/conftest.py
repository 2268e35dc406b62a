"""Shared fixtures of the Python test suite."""
from __future__ import annotations

import importlib.util
import os
from pathlib import Path

import pytest

SOURCE_DIR = Path(os.environ.get("VELKIN_SOURCE_DIR") or Path(__file__).resolve().parents[2])


def _load_record_demo():
    path = SOURCE_DIR / "examples" / "demo" / "record_demo.py"
    spec = importlib.util.spec_from_file_location("velkin_record_demo", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


@pytest.fixture(scope="session")
def demo_project(tmp_path_factory) -> Path:
    """A demo project folder (velkin.yaml, .velkin/recordings.db) holding the
    demo baseline recording, made once per test run."""
    project = tmp_path_factory.mktemp("demo") / "demo-project"
    _load_record_demo().record(project)
    return project


@pytest.fixture(scope="session")
def demo_store(demo_project) -> Path:
    """The store file of the demo recording."""
    return demo_project / ".velkin" / "recordings.db"
