"""Request normalisation shared by the in-process and proxy recorders.

Both recorders pass every exchange through these operations, so rows captured
in process equal rows captured through the proxy field by field.
"""
from velkin._native import normalize as _core

host_with_port = _core.host_with_port
normalize_host_name = _core.normalize_host_name
normalize_allowed_hosts = _core.normalize_allowed_hosts
host_allowed = _core.host_allowed
is_browser_noise = _core.is_browser_noise
should_record = _core.should_record
flatten_query_params = _core.flatten_query_params
filter_request_headers = _core.filter_request_headers
extract_response_headers = _core.extract_response_headers
parse_request_body = _core.parse_request_body
parse_response_body = _core.parse_response_body
is_textual_content_type = _core.is_textual_content_type

__all__ = [
    "host_with_port",
    "normalize_host_name",
    "normalize_allowed_hosts",
    "host_allowed",
    "is_browser_noise",
    "should_record",
    "flatten_query_params",
    "filter_request_headers",
    "extract_response_headers",
    "parse_request_body",
    "parse_response_body",
    "is_textual_content_type",
]
