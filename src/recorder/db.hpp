#pragma once
// The recording store: one SQLite file per project holding sessions, recorded
// API calls, parameter links and test outcomes. Every reader and writer of the
// store goes through this module.
//
// Transactions behave as in Python's sqlite3 module: an INSERT, UPDATE, DELETE
// or REPLACE opens a transaction when none is open, and it stays open until
// commit(); reads, pragmas and schema statements open none. Destroying or
// closing a Connection without commit() discards the open transaction, so a
// scoped connection (get_connection) never commits on its own.
//
// Records are velkin::Json mappings with their keys in column order; lists of
// records are Json arrays.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "support/error.hpp"
#include "support/paths.hpp"
#include "support/value.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace velkin::db {

// One row of a statement being stepped, read in place: nothing is copied
// unless asked, and the view is valid only until its visitor returns.
class RowView {
 public:
  RowView(sqlite3_stmt* stmt, const std::vector<std::string>& names) : stmt_(stmt), names_(&names) {}
  int size() const { return static_cast<int>(names_->size()); }
  std::string_view name(int i) const { return (*names_)[static_cast<size_t>(i)]; }
  // The position of the first column named `name`, or -1.
  int find(std::string_view name) const;
  bool is_null(int i) const;
  // The value as Connection::query() reads it.
  Json value(int i) const;
  // The bytes of a text (or blob) value as stored, not checked as UTF-8
  // (query() reads invalid bytes as U+FFFD); nullopt for null and numbers.
  std::optional<std::string_view> raw_text(int i) const;

 private:
  sqlite3_stmt* stmt_;
  const std::vector<std::string>* names_;
};

// Any error reported by SQLite, as "recording store '<absolute path>': " and
// SQLite's message (the path is left out for a store in memory), or the use of
// a closed connection ("Cannot operate on a closed database.").
struct DatabaseError : Error {
  using Error::Error;
};

inline constexpr std::string_view DEFAULT_DB_PATH = ".velkin/recordings.db";

// One column of api_calls. The schema, the upgrade of older stores, the
// insert, the column check of partial reads and the display read are all
// made from API_CALL_COLUMNS, so a column is added in one place.
struct ApiCallColumn {
  std::string_view name;
  std::string_view declaration;   // its text in CREATE TABLE; an upgrade adds it with the same text
  bool added_by_upgrade = false;  // not in the first store: an older one gains it by ALTER TABLE
  bool json = false;              // stored as one-line JSON text and decoded on read
  std::string_view verbatim{};    // the column holding the body's text as received, if any
};

inline constexpr ApiCallColumn API_CALL_COLUMNS[] = {
    {"id", "INTEGER PRIMARY KEY AUTOINCREMENT"},
    {"session_id", "INTEGER NOT NULL REFERENCES sessions(id)"},
    {"seq", "INTEGER NOT NULL"},
    {"timestamp", "TIMESTAMP NOT NULL"},
    {"method", "TEXT NOT NULL"},
    {"scheme", "TEXT NOT NULL DEFAULT 'http'"},
    {"host", "TEXT NOT NULL"},
    {"path", "TEXT NOT NULL"},
    {"query_params", "TEXT", false, true},
    {"request_content_type", "TEXT", true},
    {"request_headers", "TEXT", false, true},
    {"request_body", "TEXT", false, true, "request_body_text"},
    {"request_body_text", "TEXT", true},
    {"status_code", "INTEGER NOT NULL"},
    {"response_body", "TEXT", false, true, "response_body_text"},
    {"response_body_text", "TEXT", true},
    {"response_headers", "TEXT", true, true},
    {"content_type", "TEXT"},
    {"duration_ms", "INTEGER"},
    {"test_id", "TEXT", true},
    {"actor", "TEXT", true},
};

// The API_CALL_COLUMNS entry named `name`, or null.
constexpr const ApiCallColumn* find_api_call_column(std::string_view name) {
  for (const ApiCallColumn& column : API_CALL_COLUMNS)
    if (column.name == name) return &column;
  return nullptr;
}

// One open SQLite connection. Move-only; closes (without commit) on destruction.
// Not internally locked: a connection shared between threads must be
// serialised by its owner (the in-process recorder does so under its lock).
class Connection {
 public:
  Connection() = default;  // a closed connection
  explicit Connection(sqlite3* handle);
  ~Connection();
  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  bool is_open() const { return db_ != nullptr; }
  // True while a write transaction is open (uncommitted writes pending).
  bool in_transaction() const;

  // Runs one statement with bound parameters (null, bool, int, float, text);
  // opens a transaction first when the statement writes rows.
  void execute(std::string_view sql, const std::vector<Json>& params = {});
  // Runs one statement without reading rows; the parameters borrow their
  // texts, which must outlive the call.
  struct BindValue {
    enum class Kind { Null, Int, Float, Text, Unsupported };
    Kind kind = Kind::Null;
    int64_t int_value = 0;
    double float_value = 0;
    std::string_view text{};
    const Json* unsupported = nullptr;  // a mapping or list: refused when bound
    static BindValue null() { return {}; }
    static BindValue of(int64_t v) { return {Kind::Int, v, 0, {}, nullptr}; }
    static BindValue of(std::string_view v) { return {Kind::Text, 0, 0, v, nullptr}; }
    static BindValue of(const std::string& v) { return of(std::string_view(v)); }
    // A Json parameter as execute() binds it; the text is borrowed.
    static BindValue of(const Json& v);
  };
  void execute_bound(std::string_view sql, const BindValue* params, size_t count);
  // Runs one statement and returns its rows as mappings column -> value.
  Json query(std::string_view sql, const std::vector<Json>& params = {});
  // Like query(), but each row is handed to `visit` as soon as it is read and
  // nothing is collected. `visit` must not run the same SQL text on this
  // connection (the statement is in use until the last row).
  void for_each(std::string_view sql, const std::vector<Json>& params, const std::function<void(Json& row)>& visit);
  // Like for_each(), with each row read in place (RowView).
  void for_each_view(std::string_view sql, const std::vector<Json>& params,
                     const std::function<void(const RowView& row)>& visit);
  // Like query(), but only the first row, or null when there is none.
  Json query_one(std::string_view sql, const std::vector<Json>& params = {});
  // Runs a script of several statements; commits an open transaction first.
  void executescript(std::string_view sql);
  // Rowid of the last successful INSERT on this connection.
  int64_t last_insert_rowid() const;

  void commit();    // no-op without an open transaction
  void rollback();  // no-op without an open transaction
  // Discards any open transaction and closes; a second close is a no-op.
  // Throws DatabaseError when SQLite refuses to close (the handle is then
  // released anyway).
  void close();

  sqlite3* handle() const { return db_; }

 private:
  sqlite3_stmt* prepare(std::string_view sql);
  // The cached statement for `sql` checked for `count` parameters, with the
  // transaction begun when the statement writes.
  sqlite3_stmt* prepare_checked(std::string_view sql, size_t count);
  // Python's sqlite3 opens a transaction before a statement that writes.
  void begin_if_writing(std::string_view sql);
  void finalize_all() noexcept;
  void require_open() const;

  sqlite3* db_ = nullptr;
  // Prepared statements by SQL text: the recorder inserts thousands of rows
  // through the same statement.
  struct SqlHash {
    using is_transparent = void;
    size_t operator()(std::string_view sql) const { return std::hash<std::string_view>{}(sql); }
  };
  std::unordered_map<std::string, sqlite3_stmt*, SqlHash, std::equal_to<>> cache_;
};

// ---- paths and connections ----------------------------------------------------

// The project root: the nearest directory from `start` (default the working
// directory) upward holding a regular file "velkin.yaml".
using velkin::find_project_root;

// The current stored timestamp: UTC+8 wall-clock time, ISO-8601 without offset,
// microseconds only when not zero ("2024-05-01T09:30:00").
std::string cst_now_isoformat();

// `db_path` unchanged, except that exactly DEFAULT_DB_PATH is joined onto the
// project root (velkin::find_project_root from the working directory) when
// there is one, in the platform's own form. Opens nothing.
std::string resolve_db_path(std::string_view db_path = DEFAULT_DB_PATH);

// Opens the store (path resolved, parent directories and a missing file
// created owner-only, also where the path is a link to a missing file), sets
// the pragmas (a refused pragma is ignored), gives an empty file the schema
// and an older store the columns, tables and indexes it lacks, and commits.
// Errors leave nothing open. Anything but a velkin store or an empty file
// (another program's database, even one with a table named "sessions") is
// refused before anything is written: "'<path>' is not a velkin recording
// store ...". The path always names a file, also one beginning with "file:"
// (never read as a URI); only ":memory:" keeps a store in memory.
Connection init_db(std::string_view db_path = DEFAULT_DB_PATH);

// Opens the store of a command that only reads it. Nothing is created: a
// missing store throws DatabaseError "recording store '<absolute path>' does
// not exist". An up-to-date store is not written to; an empty file or an
// older store is brought up to date as by init_db; anything else is refused
// as by init_db.
Connection open_existing_store(std::string_view db_path = DEFAULT_DB_PATH);

// The scoped connection of the commands that write the store: the connection
// of init_db, closed without a commit when the returned object goes out of
// scope. Commands that only read use open_existing_store.
inline Connection get_connection(std::string_view db_path = DEFAULT_DB_PATH) { return init_db(db_path); }

// ---- sessions ---------------------------------------------------------------------

// Inserts a session (an empty role is stored as null) and commits; returns its id.
int64_t create_session(Connection& conn, std::string_view name, std::string_view base_url = "",
                       const std::optional<std::string>& role = std::nullopt);
// SessionRecord {id, name, base_url, role, created_at}, or null.
Json get_session(Connection& conn, int64_t session_id);
// Sets the session's base_url and commits; an unknown id changes nothing.
void update_session_base_url(Connection& conn, int64_t session_id, std::string_view base_url);
// Every session with {id, name, base_url, role, created_at, call_count},
// newest created_at first.
Json tapeindex(Connection& conn);
// Run sessions (name LIKE 'run-%', ASCII case ignored) as {id, name, base_url,
// created_at}, newest first (created_at, then id).
Json list_run_sessions(Connection& conn);

// ---- api calls ----------------------------------------------------------------------

// The values of one api_calls row. Json members take null, text or (for the
// five JSON columns) any JSON value; the defaults are the store's.
struct ApiCallFields {
  std::string method{};  // stored upper-cased
  std::string host{};
  std::string path{};
  int64_t status_code = 0;
  std::string scheme = "http";
  Json query_params = nullptr;     // empty mapping stores null
  Json request_content_type = "";  // empty text stores null
  Json request_headers = nullptr;  // empty mapping stores null
  Json request_body = nullptr;     // {} and "" are stored as JSON
  Json request_body_text = nullptr;
  Json response_body = nullptr;
  Json response_body_text = nullptr;
  Json response_headers = nullptr;  // empty mapping stores null
  Json content_type = "";
  Json duration_ms = 0;
  std::optional<std::string> timestamp{};  // default: cst_now_isoformat()
  Json test_id = nullptr;
  Json actor = nullptr;
  bool commit = true;  // false: the row joins the open transaction
  // Already-written JSON texts of the bodies; when set they are stored
  // instead of writing request_body / response_body.
  std::optional<std::string> request_body_json{};
  std::optional<std::string> response_body_json{};
  // Already-written JSON texts of these mappings ("" for an empty one, which
  // stores null); when set they are stored instead of writing the mapping.
  std::optional<std::string> query_params_json{};
  std::optional<std::string> request_headers_json{};
  std::optional<std::string> response_headers_json{};
};

int64_t insert_api_call(Connection& conn, int64_t session_id, int64_t seq, const ApiCallFields& call);
// ApiCallRecords of the session by seq ascending.
Json get_api_calls(Connection& conn, int64_t session_id);
// One ApiCallRecord, or null.
Json get_api_call(Connection& conn, int64_t call_id);
// The session's ApiCallRecords by seq ascending, handed over one at a time
// and never collected; with `decode` false the JSON columns keep their
// stored text.
void for_each_api_call(Connection& conn, int64_t session_id, const std::function<void(Json& call)>& visit,
                       bool decode = true);
// Only the named api_calls columns of the session's calls, as stored (JSON
// columns not decoded), by seq ascending, one at a time, each row read in
// place: large columns are never copied unless the visitor asks. A name that
// is not an api_calls column throws DatabaseError.
void for_each_api_call_view(Connection& conn, int64_t session_id, const std::vector<std::string_view>& columns,
                            const std::function<void(const RowView& call)>& visit);
// The same rows as stored, for showing their exchanges: a request_body or
// response_body column reads as null where its verbatim *_body_text is
// non-empty, since that text is what is shown; the large column is then
// never copied.
void for_each_api_call_for_display(Connection& conn, int64_t session_id, const std::function<void(Json& call)>& visit);

// ---- parameter links ---------------------------------------------------------------

struct ParamLinkFields {
  std::string target_location{};
  std::string target_field{};
  std::string source_field{};
  // Stored in its text form: null stays null, text unchanged, numbers as
  // Python writes them (1.5, 100.0, 1e-05), booleans True/False.
  Json matched_value = nullptr;
  double confidence = 1.0;
};

// Inserts one link and commits unless `commit` is false; returns its id.
int64_t insert_param_link(Connection& conn, int64_t session_id, int64_t target_call_id, int64_t source_call_id,
                          const ParamLinkFields& link, bool commit = true);
// ParamLinkRecords whose target is the call, highest confidence first.
Json get_links_for_call(Connection& conn, int64_t call_id);
// Deletes the session's links and commits unless `commit` is false.
void clear_param_links(Connection& conn, int64_t session_id, bool commit = true);

// ---- test outcomes ---------------------------------------------------------------

struct TestOutcomeFields {
  std::string test_id{};
  std::string outcome{};
  std::string when_phase{};
  std::optional<int64_t> duration_ms{};
  // A failure text longer than 65535 code points is cut to that many and
  // marked "\n... [truncated]".
  std::optional<std::string> longrepr{};
  std::optional<std::string> timestamp{};  // default: cst_now_isoformat()
  bool commit = true;
};

int64_t insert_test_outcome(Connection& conn, int64_t session_id, const TestOutcomeFields& outcome);
// TestOutcomeRecords by test_id (byte order), phase (setup, call, teardown,
// other), then id.
Json get_test_outcomes(Connection& conn, int64_t session_id);

}  // namespace velkin::db
