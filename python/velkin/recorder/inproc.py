"""The in-process recorder that a recorded pytest run drives.

The recorder lives in the compiled core (velkin._native); this module is its
import path for the generated project's conftest.
"""
from velkin._native import inproc as _core

InProcessRecorder = _core.InProcessRecorder
DatabaseError = _core.DatabaseError
_to_str_dict = _core._to_str_dict
_coerce_request_body_text = _core._coerce_request_body_text
_safe_response_text = _core._safe_response_text

__all__ = ["InProcessRecorder", "DatabaseError"]
