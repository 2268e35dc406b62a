// Compiled once: the tests that build calls need not parse the store's code.
#include "testkit/recorded_call.hpp"

#include <utility>

#include "testkit/scratch.hpp"

namespace velkin::testkit {

// Only the fields a call needs to be stored get a value here; the setters below overwrite them and
// return the same object, so calls chain.
RecordedCall::RecordedCall(std::string_view method, std::string_view path, std::string_view host) {
  row.method = method;
  row.host = host;
  row.path = path;
  row.status_code = 200;
  row.timestamp = std::string(RECORDED_AT);
}

RecordedCall& RecordedCall::status(int64_t code) {
  row.status_code = code;
  return *this;
}
RecordedCall& RecordedCall::scheme(std::string_view scheme) {
  row.scheme = scheme;
  return *this;
}
RecordedCall& RecordedCall::query(Json params) {
  row.query_params = std::move(params);
  return *this;
}
RecordedCall& RecordedCall::headers(Json request_headers) {
  row.request_headers = std::move(request_headers);
  return *this;
}
RecordedCall& RecordedCall::content_type(Json request_content_type) {
  row.request_content_type = std::move(request_content_type);
  return *this;
}
RecordedCall& RecordedCall::request(Json body) {
  row.request_body = std::move(body);
  return *this;
}
RecordedCall& RecordedCall::response(Json body) {
  row.response_body = std::move(body);
  return *this;
}
RecordedCall& RecordedCall::at(std::string timestamp) {
  row.timestamp = std::move(timestamp);
  return *this;
}
RecordedCall& RecordedCall::test_id(Json id) {
  row.test_id = std::move(id);
  return *this;
}
RecordedCall& RecordedCall::actor(Json who) {
  row.actor = std::move(who);
  return *this;
}

// The row is inserted under placeholder session 1 and seq 0, read back, then given the caller's
// numbers, so json(7) yields id 7, session_id 1 and seq 7 whatever rowid the store chose.
Json RecordedCall::json(int64_t id, const Json& overrides, int64_t session_id, std::optional<int64_t> seq) const {
  // One store in memory per thread, emptied after each read: the record is
  // what the store's own write and read make of the row.
  thread_local db::Connection store = [] {
    db::Connection conn = db::init_db(":memory:");
    db::create_session(conn, "testkit");
    return conn;
  }();
  // A copy, because this method is const and the commit flag must not leak into the caller's row.
  db::ApiCallFields stored = row;
  stored.commit = true;
  const int64_t rowid = db::insert_api_call(store, 1, 0, stored);
  Json record = db::get_api_call(store, rowid);
  store.execute("DELETE FROM api_calls");
  store.commit();
  record["id"] = id;
  record["session_id"] = session_id;
  record["seq"] = seq.value_or(id);
  // Applied last, so an override also wins over the id, session_id and seq set just above.
  for (const auto& [key, value] : overrides.items()) record[key] = value;
  return record;
}

// Defined here to keep ScratchDir out of the header; the destructor must therefore stay in this
// file, where the type is complete.
struct SeededStore::Scratch {
  ScratchDir dir{"velkin_store"};
};

// Members initialise in declaration order: path_ reads scratch_ and conn_ opens path_, so
// reordering the fields would break this.
SeededStore::SeededStore()
    : scratch_(std::make_unique<Scratch>()), path_(scratch_->dir.str() + "/rec.db"), conn_(db::init_db(path_)) {}

// scratch_ stays null, so the database file outlives this object.
SeededStore::SeededStore(const std::string& db_path) : path_(db_path), conn_(db::init_db(path_)) {}

// The connection closes before its scratch folder goes.
SeededStore::~SeededStore() { conn_.close(); }

int64_t SeededStore::session(std::string_view name, std::string_view base_url) {
  session_ = db::create_session(conn_, name, base_url);
  seq_ = 0;
  return session_;
}

// The increment comes first, so calls after session() get seq 1, 2, 3; until then session_ is 0.
int64_t SeededStore::add(const RecordedCall& call) { return db::insert_api_call(conn_, session_, ++seq_, call.row); }

}  // namespace velkin::testkit
