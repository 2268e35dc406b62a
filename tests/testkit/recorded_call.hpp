// Recorded calls for tests, built once for both sides of the store: the row
// the recorders insert (db::ApiCallFields) and the record the analysers read
// back for it (every api_calls column in the store's order, the JSON columns
// decoded). A change to the row's shape is made in the store alone.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "recorder/db.hpp"
#include "support/value.hpp"

namespace velkin::testkit {

// The time every kit call was recorded at unless told otherwise.
inline constexpr std::string_view RECORDED_AT = "2024-05-01T09:30:00";

// One recorded exchange: status 200, scheme http, host `host`, RECORDED_AT.
// The setters cover what tests set most; anything else is set on `row`.
class RecordedCall {
 public:
  RecordedCall(std::string_view method, std::string_view path, std::string_view host = "app.local");

  RecordedCall& status(int64_t code);
  RecordedCall& scheme(std::string_view scheme);
  RecordedCall& query(Json params);
  RecordedCall& headers(Json request_headers);
  RecordedCall& content_type(Json request_content_type);
  RecordedCall& request(Json body);
  RecordedCall& response(Json body);
  RecordedCall& at(std::string timestamp);
  RecordedCall& test_id(Json id);
  RecordedCall& actor(Json who);

  // The record db::get_api_call gives for `row` stored as call `id` of
  // session `session_id` at `seq` (by default the id), read back through the store's
  // own code; `overrides` members then replace or add members, for shapes no
  // recorder stores.
  Json json(int64_t id, const Json& overrides = Json::object(), int64_t session_id = 1,
            std::optional<int64_t> seq = std::nullopt) const;

  db::ApiCallFields row;
};

// A store with sessions and calls written through the store's own code, at
// `db_path` (created with its folders) or in a scratch folder of its own.
class SeededStore {
 public:
  SeededStore();
  explicit SeededStore(const std::string& db_path);
  ~SeededStore();
  SeededStore(const SeededStore&) = delete;
  SeededStore& operator=(const SeededStore&) = delete;

  const std::string& path() const { return path_; }
  db::Connection& conn() { return conn_; }

  // Starts a session; the calls added next belong to it, from seq 1 on.
  int64_t session(std::string_view name = "baseline", std::string_view base_url = "");
  // Adds the call at the current session's next seq; returns its id.
  int64_t add(const RecordedCall& call);
  // Closes the connection; what was added stays committed.
  void close() { conn_.close(); }

 private:
  struct Scratch;
  std::unique_ptr<Scratch> scratch_;  // only when no path was given
  std::string path_;
  db::Connection conn_;
  int64_t session_ = 0;
  int64_t seq_ = 0;
};

}  // namespace velkin::testkit
