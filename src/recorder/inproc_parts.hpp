#pragma once
// What only inproc.cpp, the recorder's tests and the fuzz harnesses use: the
// URL split of the capture, the store seam and the summary line. Callers use
// inproc.hpp.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "recorder/db.hpp"
#include "recorder/inproc.hpp"

namespace velkin::inproc {

// A URL's parts as the capture reads them.
struct UrlParts {
  std::string scheme;    // lower case, "" when absent
  std::string hostname;  // lower case, "" when absent
  std::optional<int64_t> port;
  std::string path;
  std::string query;
};

// Splits a URL as urllib.parse.urlsplit does and reads host name and port as
// its result's properties do. Throws UrlError for a bad port.
UrlParts split_url(std::string_view url);

// The store operations the recorder uses. The default forwards to velkin::db;
// tests override single operations to make them fail.
class RecorderStore {
 public:
  virtual ~RecorderStore() = default;
  virtual db::Connection open(const std::string& db_path);
  virtual int64_t create_session(db::Connection& conn, const std::string& name, const std::optional<std::string>& role);
  virtual void insert_api_call(db::Connection& conn, int64_t session_id, int64_t seq, const db::ApiCallFields& call);
  virtual void commit(db::Connection& conn);
  virtual void update_session_base_url(db::Connection& conn, int64_t session_id, const std::string& base_url);
  virtual void insert_test_outcome(db::Connection& conn, int64_t session_id, const db::TestOutcomeFields& outcome);
  virtual void close(db::Connection& conn);
  // A passive checkpoint of the journal; true when every journal page was
  // copied into the store (a reader's old snapshot can hold some back).
  virtual bool checkpoint(db::Connection& conn);
};

}  // namespace velkin::inproc
