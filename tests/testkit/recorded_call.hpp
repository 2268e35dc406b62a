// A recorded call as the store hands it out, for the analysers' tests.
#pragma once

#include <cstdint>
#include <string>

#include "support/pyjson.hpp"

namespace velkin::testkit {

// A recorded call on `host` as the store hands it out; `extra` members override.
inline Json recorded_call(const std::string& host, int64_t id, const std::string& method, const std::string& path,
                          const Json& extra) {
  Json c = Json::object();
  c["id"] = id;
  c["session_id"] = 1;
  c["seq"] = id;
  c["method"] = method;
  c["scheme"] = "http";
  c["host"] = host;
  c["path"] = path;
  c["query_params"] = nullptr;
  c["request_headers"] = nullptr;
  c["request_body"] = nullptr;
  c["status_code"] = 200;
  c["response_body"] = nullptr;
  c["response_body_text"] = nullptr;
  c["actor"] = nullptr;
  for (const auto& [k, v] : extra.items()) c[k] = v;
  return c;
}

}  // namespace velkin::testkit
