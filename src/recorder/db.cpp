#include "recorder/db.hpp"
#include "recorder/db_parts.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <optional>
#include <string>
#include <utility>

#include "support/files.hpp"
#include "support/os.hpp"
#include "support/paths.hpp"
#include "support/pyfmt.hpp"
#include "support/pyjson.hpp"
#include "support/text.hpp"
#include "support/timeutil.hpp"

namespace velkin::db {

namespace {

constexpr std::string_view SESSIONS_TABLE_SQL = R"sql(
CREATE TABLE IF NOT EXISTS sessions (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    name TEXT NOT NULL,
    base_url TEXT,
    role TEXT,
    created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP
);
)sql";

constexpr std::string_view OTHER_TABLES_SQL = R"sql(
CREATE TABLE IF NOT EXISTS param_links (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    session_id INTEGER NOT NULL REFERENCES sessions(id),
    target_call_id INTEGER NOT NULL REFERENCES api_calls(id),
    source_call_id INTEGER NOT NULL REFERENCES api_calls(id),
    target_location TEXT NOT NULL,
    target_field TEXT NOT NULL,
    source_field TEXT NOT NULL,
    matched_value TEXT,
    confidence REAL DEFAULT 1.0,
    is_confirmed BOOLEAN DEFAULT 0
);
CREATE TABLE IF NOT EXISTS test_outcomes (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    session_id INTEGER NOT NULL REFERENCES sessions(id),
    test_id TEXT NOT NULL,
    outcome TEXT NOT NULL,
    when_phase TEXT NOT NULL,
    duration_ms INTEGER,
    longrepr TEXT,
    timestamp TIMESTAMP NOT NULL
);
)sql";

// Tables first, then the upgrade columns, then the indexes: an older store
// lacks api_calls.test_id until it is upgraded, and the index on it would fail.
// The statement text is what sqlite_master keeps, one column a line.
const std::string& schema_tables_sql() {
  static const std::string sql = [] {
    std::string out(SESSIONS_TABLE_SQL);
    out += "CREATE TABLE IF NOT EXISTS api_calls (\n";
    std::string_view separator;
    for (const ApiCallColumn& column : API_CALL_COLUMNS) {
      out.append(separator).append("    ").append(column.name).append(" ").append(column.declaration);
      separator = ",\n";
    }
    out += "\n);";
    out += OTHER_TABLES_SQL;
    return out;
  }();
  return sql;
}

constexpr const char* SCHEMA_INDEXES_SQL = R"sql(
CREATE INDEX IF NOT EXISTS idx_api_calls_session ON api_calls(session_id, seq);
CREATE INDEX IF NOT EXISTS idx_api_calls_test_id ON api_calls(test_id);
CREATE INDEX IF NOT EXISTS idx_param_links_target ON param_links(target_call_id);
CREATE INDEX IF NOT EXISTS idx_param_links_source ON param_links(source_call_id);
CREATE INDEX IF NOT EXISTS idx_param_links_session_conf ON param_links(session_id, confidence DESC);
CREATE INDEX IF NOT EXISTS idx_test_outcomes_session ON test_outcomes(session_id, test_id);
)sql";

struct CompatColumns {
  std::string_view table;
  std::vector<std::pair<std::string_view, std::string_view>> columns;  // name, declaration
};

const std::vector<CompatColumns>& compat_columns() {
  static const std::vector<CompatColumns> table = [] {
    CompatColumns calls{"api_calls", {}};
    for (const ApiCallColumn& column : API_CALL_COLUMNS)
      if (column.added_by_upgrade) calls.columns.emplace_back(column.name, column.declaration);
    return std::vector<CompatColumns>{std::move(calls), {"sessions", {{"role", "TEXT"}}}};
  }();
  return table;
}

constexpr std::string_view JOURNAL_MODE_PRAGMA = "PRAGMA journal_mode=WAL";
constexpr const char* PRAGMAS[] = {
    JOURNAL_MODE_PRAGMA.data(),
    "PRAGMA busy_timeout=5000",
    "PRAGMA synchronous=NORMAL",
};

constexpr const char* CLOSED_MESSAGE = "Cannot operate on a closed database.";

// The store is found by walking up to the project root, so an error must
// say which file it is about.
std::string with_store_path(std::string_view message, std::string_view path) {
  if (path.empty()) return std::string(message);
  return "recording store '" + std::string(path) + "': " + std::string(message);
}

std::string store_path_of(sqlite3* db) {
  const char* name = db ? sqlite3_db_filename(db, "main") : nullptr;
  return name ? name : "";
}

[[noreturn]] void raise_sqlite(sqlite3* db, std::string_view path = {}) {
  if (!db) throw DatabaseError(with_store_path("out of memory", path));
  throw DatabaseError(with_store_path(sqlite3_errmsg(db), path.empty() ? store_path_of(db) : std::string(path)));
}

// Runs a script of statements as they come, inside a transaction already
// open or not.
void run_statements(sqlite3* db, const std::string& script) {
  char* err = nullptr;
  if (sqlite3_exec(db, script.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
    std::string msg = err ? err : sqlite3_errmsg(db);
    sqlite3_free(err);
    throw DatabaseError(with_store_path(msg, store_path_of(db)));
  }
}

// Python's sqlite3 opens a transaction before these statements only.
bool begins_transaction(std::string_view sql) {
  size_t i = 0;
  while (i < sql.size()) {
    unsigned char c = static_cast<unsigned char>(sql[i]);
    if (std::isspace(c)) {
      ++i;
    } else if (sql.substr(i, 2) == "--") {
      size_t nl = sql.find('\n', i);
      i = nl == std::string_view::npos ? sql.size() : nl + 1;
    } else if (sql.substr(i, 2) == "/*") {
      size_t end = sql.find("*/", i + 2);
      i = end == std::string_view::npos ? sql.size() : end + 2;
    } else {
      break;
    }
  }
  size_t j = i;
  while (j < sql.size() && std::isalpha(static_cast<unsigned char>(sql[j]))) ++j;
  std::string word = ascii_upper(sql.substr(i, j - i));
  return word == "INSERT" || word == "UPDATE" || word == "DELETE" || word == "REPLACE";
}

void bind_value(sqlite3* db, sqlite3_stmt* stmt, int index, const Connection::BindValue& v) {
  using Kind = Connection::BindValue::Kind;
  int rc = SQLITE_OK;
  switch (v.kind) {
    case Kind::Null:
      rc = sqlite3_bind_null(stmt, index);
      break;
    case Kind::Int:
      rc = sqlite3_bind_int64(stmt, index, v.int_value);
      break;
    case Kind::Float:
      rc = sqlite3_bind_double(stmt, index, v.float_value);
      break;
    case Kind::Text:
      // The parameters outlive the step, and every use binds all of them again.
      rc = sqlite3_bind_text64(stmt, index, v.text.data(), v.text.size(), SQLITE_STATIC, SQLITE_UTF8);
      break;
    case Kind::Unsupported:
      throw DatabaseError("Error binding parameter " + std::to_string(index) + ": type '" +
                          py_type_name(*v.unsupported) + "' is not supported");
  }
  if (rc != SQLITE_OK) raise_sqlite(db);
}

std::string_view column_bytes(sqlite3_stmt* stmt, int i) {
  const char* p = static_cast<const char*>(sqlite3_column_blob(stmt, i));
  return {p ? p : "", static_cast<size_t>(sqlite3_column_bytes(stmt, i))};
}

Json column_value(sqlite3_stmt* stmt, int i) {
  switch (sqlite3_column_type(stmt, i)) {
    case SQLITE_INTEGER:
      return static_cast<int64_t>(sqlite3_column_int64(stmt, i));
    case SQLITE_FLOAT:
      return sqlite3_column_double(stmt, i);
    case SQLITE_NULL:
      return nullptr;
    default: {
      // Text (and the odd blob another writer left): keep the bytes as text;
      // invalid UTF-8 would break every later JSON write of the record.
      const std::string_view bytes = column_bytes(stmt, i);
      if (is_valid_utf8(bytes)) return std::string(bytes);
      return decode_utf8_replace(bytes);
    }
  }
}

// Resets the statement however the step ends, so the cached statement is
// reusable and holds no read lock.
struct StmtReset {
  sqlite3_stmt* stmt;
  ~StmtReset() {
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
  }
};

// Where a file at `path` comes into being: the path itself, or the end of the
// chain of links that starts there (SQLite follows them and creates a
// missing target).
std::string end_of_links(const std::string& path) {
  std::string at = path;
  for (int hops = 0; hops < 40; ++hops) {
    const std::optional<std::string> target = os::read_link(at);
    if (!target) return at;
    at = path_is_absolute(*target) ? *target : path_join(path_parent(at), *target);
  }
  return at;  // a loop: SQLite says so when it opens the path
}

// Creates a missing store file owner-only before SQLite opens it: the store
// holds recorded credentials. An existing file is left as it is.
void create_private_store_file(const std::string& path) {
  int err = 0;
  os::File::create_new(end_of_links(path), 0600, err);
}

// Whether the file's header says write-ahead journal (read and write format
// versions 2): reading such a store brings its -wal and -shm files into being.
bool header_says_wal(const std::string& path) {
  int err = 0;
  os::File file = os::File::open_read(path, err);
  if (!file.is_open()) return false;
  char header[20];
  size_t total = 0;
  while (total < sizeof header) {
    size_t got = 0;
    if (file.read(header + total, sizeof header - total, got) != 0 || got == 0) break;
    total += got;
  }
  return total == sizeof header && header[18] == 2 && header[19] == 2;
}

// SQLite gives its -wal and -shm files the store's mode on POSIX but the
// folder's inherited access on Windows, so for an owner-only store missing
// ones are made owner-only first (empty, which SQLite takes as no journal
// yet), where SQLite looks for them: beside the file it opened, which on
// POSIX is the end of a chain of links.
void create_private_companions(sqlite3* db) {
  const std::string store = store_path_of(db);
  if (store.empty() || !os::owner_only(store)) return;
  int err = 0;
  for (const char* suffix : {"-wal", "-shm"}) os::File::create_new(store + suffix, 0600, err);
}

std::optional<std::string> json_text_or_null(const Json& v) {
  if (v.is_null()) return std::nullopt;
  return dumps(v);
}

// Mappings and lists stored only when not empty; other values when truthy.
std::optional<std::string> json_text_if_truthy(const Json& v) {
  if (!py_truthy(v)) return std::nullopt;
  return dumps(v);
}

}  // namespace

// ---- Connection ----------------------------------------------------------------

Connection::Connection(sqlite3* handle) : db_(handle) {}

Connection::~Connection() {
  finalize_all();
  if (db_) sqlite3_close_v2(db_);
}

Connection::Connection(Connection&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), cache_(std::move(other.cache_)) {
  other.cache_.clear();
}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    finalize_all();
    if (db_) sqlite3_close_v2(db_);
    db_ = std::exchange(other.db_, nullptr);
    cache_ = std::move(other.cache_);
    other.cache_.clear();
  }
  return *this;
}

void Connection::require_open() const {
  if (!db_) throw DatabaseError(CLOSED_MESSAGE);
}

bool Connection::in_transaction() const { return db_ && sqlite3_get_autocommit(db_) == 0; }

void Connection::finalize_all() noexcept {
  for (auto& [sql, stmt] : cache_) sqlite3_finalize(stmt);
  cache_.clear();
}

sqlite3_stmt* Connection::prepare(std::string_view sql) {
  require_open();
  auto it = cache_.find(sql);
  if (it != cache_.end()) return it->second;
  std::string key(sql);
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  if (sqlite3_prepare_v2(db_, key.c_str(), static_cast<int>(key.size()), &stmt, &tail) != SQLITE_OK) {
    raise_sqlite(db_);
  }
  if (!stmt) throw DatabaseError("empty statement");
  if (tail && std::string_view(tail).find_first_not_of(" \t\r\n;") != std::string_view::npos) {
    sqlite3_finalize(stmt);
    throw DatabaseError("You can only execute one statement at a time.");
  }
  cache_.emplace(std::move(key), stmt);
  return stmt;
}

sqlite3_stmt* Connection::prepare_checked(std::string_view sql, size_t count) {
  sqlite3_stmt* stmt = prepare(sql);
  if (static_cast<size_t>(sqlite3_bind_parameter_count(stmt)) != count) {
    throw DatabaseError("Incorrect number of bindings supplied. The current statement uses " +
                        std::to_string(sqlite3_bind_parameter_count(stmt)) + ", and there are " +
                        std::to_string(count) + " supplied.");
  }
  return stmt;
}

void Connection::for_each(std::string_view sql, const std::vector<Json>& params,
                          const std::function<void(Json& row)>& visit) {
  // A repeated column name keeps one member, the last value at the first
  // place; otherwise members are appended without a lookup.
  std::optional<bool> unique_names;  // the names are the same in every row
  for_each_view(sql, params, [&](const RowView& view) {
    const int ncol = view.size();
    if (!unique_names) {
      std::vector<std::string_view> sorted;
      for (int i = 0; i < ncol; ++i) sorted.push_back(view.name(i));
      std::sort(sorted.begin(), sorted.end());
      unique_names = std::adjacent_find(sorted.begin(), sorted.end()) == sorted.end();
    }
    Json row = Json::object();
    auto& members = row.get_ref<Json::object_t&>();
    // Sized once: an ordered mapping that grows copies its members.
    members.reserve(static_cast<size_t>(ncol));
    for (int i = 0; i < ncol; ++i) {
      if (*unique_names)
        members.emplace_back(std::string(view.name(i)), view.value(i));
      else
        row[std::string(view.name(i))] = view.value(i);
    }
    visit(row);
  });
}

int RowView::find(std::string_view name) const {
  for (size_t i = 0; i < names_->size(); ++i)
    if ((*names_)[i] == name) return static_cast<int>(i);
  return -1;
}

bool RowView::is_null(int i) const { return sqlite3_column_type(stmt_, i) == SQLITE_NULL; }

Json RowView::value(int i) const { return column_value(stmt_, i); }

std::optional<std::string_view> RowView::raw_text(int i) const {
  const int type = sqlite3_column_type(stmt_, i);
  if (type != SQLITE_TEXT && type != SQLITE_BLOB) return std::nullopt;
  return column_bytes(stmt_, i);
}

void Connection::for_each_view(std::string_view sql, const std::vector<Json>& params,
                               const std::function<void(const RowView& row)>& visit) {
  sqlite3_stmt* stmt = prepare_checked(sql, params.size());
  StmtReset reset{stmt};
  for (size_t i = 0; i < params.size(); ++i) {
    bind_value(db_, stmt, static_cast<int>(i + 1), BindValue::of(params[i]));
  }
  begin_if_writing(sql);
  const int ncol = sqlite3_column_count(stmt);
  std::vector<std::string> names;
  names.reserve(static_cast<size_t>(ncol));
  for (int i = 0; i < ncol; ++i) names.emplace_back(sqlite3_column_name(stmt, i));
  const RowView row(stmt, names);
  for (;;) {
    int rc = sqlite3_step(stmt);
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) raise_sqlite(db_);
    visit(row);
  }
}

Json Connection::query(std::string_view sql, const std::vector<Json>& params) {
  Json rows = Json::array();
  for_each(sql, params, [&rows](Json& row) { rows.push_back(std::move(row)); });
  return rows;
}

void Connection::begin_if_writing(std::string_view sql) {
  if (begins_transaction(sql) && sqlite3_get_autocommit(db_)) {
    if (sqlite3_exec(db_, "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK) raise_sqlite(db_);
  }
}

Connection::BindValue Connection::BindValue::of(const Json& v) {
  if (v.is_null()) return null();
  if (v.is_boolean()) return of(int64_t{v.get<bool>() ? 1 : 0});
  if (v.is_number_unsigned() && v.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) {
    return {Kind::Float, 0, v.get<double>(), {}, nullptr};
  }
  if (v.is_number_integer()) return of(v.get<int64_t>());
  if (v.is_number_float()) return {Kind::Float, 0, v.get<double>(), {}, nullptr};
  if (v.is_string()) return of(std::string_view(v.get_ref<const std::string&>()));
  return {Kind::Unsupported, 0, 0, {}, &v};
}

void Connection::execute_bound(std::string_view sql, const BindValue* params, size_t count) {
  sqlite3_stmt* stmt = prepare_checked(sql, count);
  StmtReset reset{stmt};
  for (size_t i = 0; i < count; ++i) bind_value(db_, stmt, static_cast<int>(i + 1), params[i]);
  begin_if_writing(sql);
  for (;;) {
    int rc = sqlite3_step(stmt);
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) raise_sqlite(db_);
  }
}

void Connection::execute(std::string_view sql, const std::vector<Json>& params) { query(sql, params); }

Json Connection::query_one(std::string_view sql, const std::vector<Json>& params) {
  Json rows = query(sql, params);
  return rows.empty() ? Json(nullptr) : std::move(rows[0]);
}

void Connection::executescript(std::string_view sql) {
  require_open();
  commit();
  run_statements(db_, std::string(sql));
}

int64_t Connection::last_insert_rowid() const {
  require_open();
  return sqlite3_last_insert_rowid(db_);
}

void Connection::commit() {
  require_open();
  if (sqlite3_get_autocommit(db_)) return;
  if (sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) raise_sqlite(db_);
}

void Connection::rollback() {
  require_open();
  if (sqlite3_get_autocommit(db_)) return;
  if (sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr) != SQLITE_OK) raise_sqlite(db_);
}

void Connection::close() {
  if (!db_) return;
  finalize_all();
  sqlite3* db = std::exchange(db_, nullptr);
  // close_v2 rolls back an open transaction and releases the handle even when
  // it reports an error.
  if (sqlite3_close_v2(db) != SQLITE_OK) throw DatabaseError("unable to close the database");
}

// ---- paths and connections ----------------------------------------------------

std::string cst_now_isoformat() { return now_utc8_iso(); }

std::string resolve_db_path(std::string_view db_path) {
  if (path_is_absolute(db_path)) return std::string(db_path);
  if (db_path != DEFAULT_DB_PATH) return std::string(db_path);
  std::optional<std::string> root = find_project_root();
  if (!root) return std::string(db_path);
  return native_path_text(path_join(*root, DEFAULT_DB_PATH));
}

namespace {

std::vector<std::string> table_columns(Connection& conn, const std::string& table) {
  std::vector<std::string> names;
  for (const Json& row : conn.query("PRAGMA table_info(" + table + ")")) names.push_back(row["name"]);
  return names;
}

bool holds_name(const std::vector<std::string>& names, std::string_view name) {
  return std::any_of(names.begin(), names.end(), [&](const std::string& n) { return ascii_lower(n) == name; });
}

bool is_compat_column(std::string_view table, std::string_view column) {
  for (const CompatColumns& entry : compat_columns())
    if (table == entry.table)
      for (const auto& added : entry.columns)
        if (column == added.first) return true;
  return false;
}

// The tables of the current schema with their columns, and its indexes, as
// the schema script makes them.
struct SchemaFacts {
  std::vector<std::pair<std::string, std::vector<std::string>>> tables;
  std::vector<std::string> indexes;
};

const SchemaFacts& schema_facts() {
  static const SchemaFacts facts = [] {
    sqlite3* handle = nullptr;
    sqlite3_open_v2(":memory:", &handle, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
    Connection conn(handle);
    if (!handle) raise_sqlite(handle);
    conn.executescript(schema_tables_sql());
    conn.executescript(SCHEMA_INDEXES_SQL);
    SchemaFacts out;
    for (const Json& row : conn.query("SELECT type, name FROM sqlite_master ORDER BY rowid")) {
      const std::string name = row["name"];
      if (name.rfind("sqlite_", 0) == 0) continue;
      if (row["type"] == "table")
        out.tables.emplace_back(name, table_columns(conn, name));
      else
        out.indexes.push_back(name);
    }
    return out;
  }();
  return facts;
}

enum class StoreShape { Empty, Current, Older, Foreign };

// What the open file is. A velkin store is one marked with
// STORE_APPLICATION_ID, or one whose sessions and api_calls tables (which
// the first store already had) and whatever other tables of ours it holds
// carry every column of their first shape; columns added since, tables and
// indexes may be missing (Older). Other tables, views and the like are
// allowed beside ours. A file with no schema at all is Empty unless another
// program has claimed it (an application id or user version of its own).
StoreShape store_shape(Connection& conn) {
  const int64_t app_id = conn.query_one("PRAGMA application_id")["application_id"].get<int64_t>();
  if (app_id != 0 && app_id != STORE_APPLICATION_ID) return StoreShape::Foreign;
  const bool marked = app_id == STORE_APPLICATION_ID;
  std::vector<std::string> tables, indexes;
  bool any_object = false;
  for (const Json& row : conn.query("SELECT type, name FROM sqlite_master")) {
    const std::string name = ascii_lower(row["name"].get<std::string>());
    if (name.rfind("sqlite_", 0) == 0) continue;  // SQLite's own: sqlite_sequence, automatic indexes
    any_object = true;
    if (row["type"] == "table") tables.push_back(name);
    if (row["type"] == "index") indexes.push_back(name);
  }
  if (!any_object) {
    if (marked) return StoreShape::Empty;
    return conn.query_one("PRAGMA user_version")["user_version"] == 0 ? StoreShape::Empty : StoreShape::Foreign;
  }
  bool complete = true;
  for (const auto& [table, columns] : schema_facts().tables) {
    if (!holds_name(tables, table)) {
      if (!marked && (table == "sessions" || table == "api_calls")) return StoreShape::Foreign;
      complete = false;
      continue;
    }
    const std::vector<std::string> present = table_columns(conn, table);
    for (const std::string& column : columns) {
      if (holds_name(present, column)) continue;
      if (!marked && !is_compat_column(table, column)) return StoreShape::Foreign;
      complete = false;
    }
  }
  for (const std::string& index : schema_facts().indexes)
    if (!holds_name(indexes, index)) complete = false;
  return complete ? StoreShape::Current : StoreShape::Older;
}

[[noreturn]] void refuse_foreign_database(const std::string& path) {
  throw DatabaseError("'" + path +
                      "' is not a velkin recording store (another program's database); it was left unchanged");
}

// Appends the columns added after the first schema to an older store's tables.
// Does not commit.
void ensure_compat_columns(Connection& conn) {
  for (const CompatColumns& entry : compat_columns()) {
    const std::string table(entry.table);
    const std::vector<std::string> existing = table_columns(conn, table);
    for (const auto& [column, declaration] : entry.columns) {
      if (std::find(existing.begin(), existing.end(), column) != existing.end()) continue;
      conn.execute("ALTER TABLE " + table + " ADD COLUMN " + std::string(column) + " " + std::string(declaration));
    }
  }
}

// Gives an empty file the schema, or an older store what it lacks, in one
// transaction: no one ever sees a store half made, and two processes that
// open one new file at once both find it whole.
void bring_up_to_date(Connection& conn, const std::string& path) {
  run_statements(conn.handle(), "BEGIN IMMEDIATE");
  // Judged again under the write lock: another process may have been first.
  const StoreShape shape = store_shape(conn);
  if (shape == StoreShape::Foreign) {
    conn.rollback();
    refuse_foreign_database(path);
  }
  if (shape == StoreShape::Empty) conn.query("PRAGMA application_id = " + std::to_string(STORE_APPLICATION_ID));
  if (shape != StoreShape::Current) {
    run_statements(conn.handle(), schema_tables_sql());
    ensure_compat_columns(conn);
    run_statements(conn.handle(), SCHEMA_INDEXES_SQL);
  }
  conn.commit();
}

// The absolute path that was looked for, as the platform writes it.
std::string shown_store_path(const std::string& path) {
  return native_path_text(path_is_absolute(path) ? path : path_join(current_dir(), path));
}

// Whether a failed first read of a write-ahead store came from its
// companions: the -shm (and -wal) files that could not be made or written
// beside it (a folder that cannot be written, a read-only medium, a full disk).
bool companions_failed(sqlite3* db) {
  const int code = sqlite3_extended_errcode(db) & 0xff;
  return code == SQLITE_CANTOPEN || code == SQLITE_READONLY || code == SQLITE_IOERR || code == SQLITE_FULL;
}

// A URI naming the file at the absolute `path`: percent-escaped, "/" between
// components, the drive of a Windows path after "///".
std::string file_uri(std::string path) {
  if (os::WINDOWS) std::replace(path.begin(), path.end(), '\\', '/');
  return (path.rfind('/', 0) == 0 ? "file://" : "file:///") + url_quote(path, "/:");
}

// Bytes in the file; 0 when it is missing.
unsigned long long size_or_zero(const std::string& path) {
  const os::Status st = os::status(path, true);
  return st.err == 0 ? st.size : 0;
}

// The write-ahead store at `opened` for reading when its companions cannot
// be made beside it. SQLite then reads the file as it stands (immutable),
// which is whole and stays so only when no journal holds changes for it and
// no connection shares memory over it: both companions empty or missing.
// Otherwise the error says what reading it needs.
Connection open_without_companions(const std::string& opened, const std::string& failure) {
  const std::string wal = opened + "-wal", shm = opened + "-shm";
  if (size_or_zero(wal) != 0 || size_or_zero(shm) != 0) {
    throw DatabaseError(with_store_path(
        failure + "; a store in write-ahead mode needs its shared-memory file '" + native_path_text(shm) +
            "' beside it, which cannot be made or written there, unless no other "
            "connection has it open and its journal '" +
            native_path_text(wal) + "' holds no changes: open the store once where its folder can be written",
        opened));
  }
  sqlite3* handle = nullptr;
  const int rc = sqlite3_open_v2((file_uri(opened) + "?immutable=1").c_str(), &handle,
                                 SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr);
  Connection conn(handle);
  if (rc != SQLITE_OK) raise_sqlite(handle, opened);
  return conn;
}

// The name SQLite is given for `path`. SQLite may read any name beginning
// with "file:" as a URI whatever the open flags say (a build option Debian
// sets), which would open another file or a store in memory; "./" before it
// keeps it the file it names. Absolute paths never begin that way.
std::string sqlite_file_name(const std::string& path) { return path.rfind("file:", 0) == 0 ? "./" + path : path; }

Connection open_store(std::string_view db_path, bool create_missing) {
  // SQLite takes a C string: a NUL would silently open a shorter path.
  if (db_path.find('\0') != std::string_view::npos) throw DatabaseError("embedded null character in store path");
  const std::string path = resolve_db_path(db_path);
  // ":memory:" and "" name no file: SQLite keeps those stores in memory or
  // in a temporary file of its own.
  const bool on_disk = path != ":memory:" && !path.empty();
  if (create_missing) {
    const std::string parent = path_parent(path);
    if (!parent.empty()) make_dirs(parent);
    if (on_disk) create_private_store_file(path);
  }
  sqlite3* handle = nullptr;
  // A connection is used by one thread at a time (see Connection), so
  // SQLite's own lock around every call would only cost time.
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | (create_missing ? SQLITE_OPEN_CREATE : 0);
  const int rc = sqlite3_open_v2(sqlite_file_name(path).c_str(), &handle, flags, nullptr);
  Connection conn(handle);  // owns the handle from here on, also on failure
  if (rc != SQLITE_OK) {
    if (!create_missing && on_disk && os::status(path, true).err == ENOENT)
      throw DatabaseError("recording store '" + shown_store_path(path) + "' does not exist");
    raise_sqlite(handle, path);
  }
  // Python's sqlite3 connects with a 5 s lock timeout, so even the first
  // pragma waits for a writer in another process instead of failing at once.
  sqlite3_busy_timeout(handle, 5000);
  const std::string opened = on_disk ? store_path_of(handle) : std::string();
  // No output of this process may land on the store it reads.
  if (!opened.empty()) guard_store_against_writes(opened);
  if (!opened.empty() && header_says_wal(opened)) create_private_companions(handle);
  // Judged before anything is written: even journal_mode=WAL goes into the file.
  StoreShape shape;
  try {
    shape = store_shape(conn);
  } catch (const DatabaseError&) {
    // Nothing can write a store whose companions cannot be made; a reader
    // reads it as it stands where that is whole.
    if (create_missing || opened.empty() || !companions_failed(handle) || !header_says_wal(opened)) throw;
    conn = open_without_companions(opened, sqlite3_errmsg(handle));
    handle = conn.handle();
    shape = store_shape(conn);
  }
  if (shape == StoreShape::Foreign) refuse_foreign_database(opened.empty() ? path : opened);
  // A reader leaves an up-to-date store exactly as it is.
  const bool writes = create_missing || shape != StoreShape::Current;
  if (on_disk && writes) create_private_companions(handle);
  for (const char* pragma : PRAGMAS) {
    if (!writes && std::string_view(pragma) == JOURNAL_MODE_PRAGMA) continue;
    try {
      conn.query(pragma);
    } catch (const DatabaseError&) {
      // A refused pragma leaves SQLite's default for that setting.
    }
  }
  if (shape != StoreShape::Current) bring_up_to_date(conn, opened.empty() ? path : opened);
  return conn;
}

}  // namespace

Connection init_db(std::string_view db_path) { return open_store(db_path, true); }

Connection open_existing_store(std::string_view db_path) { return open_store(db_path, false); }

// ---- sessions ---------------------------------------------------------------------

int64_t create_session(Connection& conn, std::string_view name, std::string_view base_url,
                       const std::optional<std::string>& role) {
  Json role_value = role && !role->empty() ? Json(*role) : Json(nullptr);
  conn.execute("INSERT INTO sessions (name, base_url, role) VALUES (?, ?, ?)",
               {std::string(name), std::string(base_url), role_value});
  int64_t id = conn.last_insert_rowid();
  conn.commit();
  return id;
}

Json get_session(Connection& conn, int64_t session_id) {
  return conn.query_one("SELECT * FROM sessions WHERE id = ?", {session_id});
}

void update_session_base_url(Connection& conn, int64_t session_id, std::string_view base_url) {
  conn.execute("UPDATE sessions SET base_url = ? WHERE id = ?", {std::string(base_url), session_id});
  conn.commit();
}

Json tapeindex(Connection& conn) {
  return conn.query(
      "SELECT s.id AS id, s.name AS name, s.base_url AS base_url, s.role AS role, "
      "s.created_at AS created_at, COUNT(c.id) AS call_count "
      "FROM sessions s LEFT JOIN api_calls c ON c.session_id = s.id "
      "GROUP BY s.id ORDER BY s.created_at DESC");
}

Json list_run_sessions(Connection& conn) {
  return conn.query(
      "SELECT id, name, base_url, created_at FROM sessions WHERE name LIKE 'run-%' "
      "ORDER BY created_at DESC, id DESC");
}

Json prune_run_sessions(Connection& conn, int64_t keep, bool dry_run) {
  if (keep < 0) keep = 0;
  Json runs = list_run_sessions(conn);
  if (runs.size() <= static_cast<size_t>(keep)) return Json::array();
  Json doomed = Json::array();
  for (size_t i = static_cast<size_t>(keep); i < runs.size(); ++i) doomed.push_back(runs[i]);
  if (dry_run) return doomed;
  // Batches keep each statement under SQLite's limit on bound parameters;
  // all of them share the one transaction committed below.
  constexpr size_t BATCH = 500;
  auto delete_doomed = [&](std::string_view table, std::string_view column) {
    for (size_t start = 0; start < doomed.size(); start += BATCH) {
      const size_t end = std::min(doomed.size(), start + BATCH);
      std::string placeholders;
      std::vector<Json> ids;
      for (size_t i = start; i < end; ++i) {
        placeholders += placeholders.empty() ? "?" : ",?";
        ids.push_back(doomed[i]["id"]);
      }
      conn.execute("DELETE FROM " + std::string(table) + " WHERE " + std::string(column) + " IN (" + placeholders + ")",
                   ids);
    }
  };
  for (const char* table : {"param_links", "api_calls", "test_outcomes"}) delete_doomed(table, "session_id");
  delete_doomed("sessions", "id");
  conn.commit();
  return doomed;
}

// ---- api calls ----------------------------------------------------------------------

namespace {

// An insert writes every column but the first, the row's own id.
constexpr size_t INSERTED_API_CALL_COLUMNS = std::size(API_CALL_COLUMNS) - 1;

// The position of a column's value among the insert's parameters; a name
// that is not a column does not compile. A column the writer leaves out
// stores null.
consteval size_t bind_slot(std::string_view name) {
  for (size_t i = 1; i < std::size(API_CALL_COLUMNS); ++i)
    if (API_CALL_COLUMNS[i].name == name) return i - 1;
  throw "not an api_calls column";
}

const std::string& insert_api_call_sql() {
  static const std::string sql = [] {
    std::string names, marks;
    for (size_t i = 1; i < std::size(API_CALL_COLUMNS); ++i) {
      names.append(i > 1 ? ", " : "").append(API_CALL_COLUMNS[i].name);
      marks.append(i > 1 ? ", ?" : "?");
    }
    return "INSERT INTO api_calls (" + names + ") VALUES (" + marks + ")";
  }();
  return sql;
}

}  // namespace

int64_t insert_api_call(Connection& conn, int64_t session_id, int64_t seq, const ApiCallFields& call) {
  using Bind = Connection::BindValue;
  // Every JSON text is made before the insert, so a failure writes nothing.
  // Texts are bound where they live: a row's bodies are not copied again.
  std::string stamp;
  std::string_view timestamp = call.timestamp ? std::string_view(*call.timestamp) : (stamp = cst_now_isoformat());
  const std::string method = py_upper(call.method);
  std::optional<std::string> query_params, request_headers, response_headers;
  if (!call.query_params_json) query_params = json_text_if_truthy(call.query_params);
  if (!call.request_headers_json) request_headers = json_text_if_truthy(call.request_headers);
  if (!call.response_headers_json) response_headers = json_text_if_truthy(call.response_headers);
  std::optional<std::string> request_body, response_body;
  if (!call.request_body_json) request_body = json_text_or_null(call.request_body);
  if (!call.response_body_json) response_body = json_text_or_null(call.response_body);
  auto text_or_null = [](const std::optional<std::string>& v) { return v ? Bind::of(*v) : Bind::null(); };
  auto mapping_or_null = [&](const std::optional<std::string>& written, const std::optional<std::string>& made) {
    if (!written) return text_or_null(made);
    return written->empty() ? Bind::null() : Bind::of(*written);
  };
  Bind params[INSERTED_API_CALL_COLUMNS];
  params[bind_slot("session_id")] = Bind::of(session_id);
  params[bind_slot("seq")] = Bind::of(seq);
  params[bind_slot("timestamp")] = Bind::of(timestamp);
  params[bind_slot("method")] = Bind::of(method);
  params[bind_slot("scheme")] = Bind::of(call.scheme);
  params[bind_slot("host")] = Bind::of(call.host);
  params[bind_slot("path")] = Bind::of(call.path);
  params[bind_slot("query_params")] = mapping_or_null(call.query_params_json, query_params);
  params[bind_slot("request_content_type")] =
      py_truthy(call.request_content_type) ? Bind::of(call.request_content_type) : Bind::null();
  params[bind_slot("request_headers")] = mapping_or_null(call.request_headers_json, request_headers);
  params[bind_slot("request_body")] = text_or_null(call.request_body_json ? call.request_body_json : request_body);
  params[bind_slot("request_body_text")] = Bind::of(call.request_body_text);
  params[bind_slot("status_code")] = Bind::of(call.status_code);
  params[bind_slot("response_body")] = text_or_null(call.response_body_json ? call.response_body_json : response_body);
  params[bind_slot("response_body_text")] = Bind::of(call.response_body_text);
  params[bind_slot("response_headers")] = mapping_or_null(call.response_headers_json, response_headers);
  params[bind_slot("content_type")] = Bind::of(call.content_type);
  params[bind_slot("duration_ms")] = Bind::of(call.duration_ms);
  params[bind_slot("test_id")] = Bind::of(call.test_id);
  params[bind_slot("actor")] = Bind::of(call.actor);
  conn.execute_bound(insert_api_call_sql(), params, INSERTED_API_CALL_COLUMNS);
  int64_t id = conn.last_insert_rowid();
  if (call.commit) conn.commit();
  return id;
}

namespace {

// api_calls columns stored as one-line JSON text and decoded on read.
constexpr auto JSON_API_CALL_FIELDS = [] {
  constexpr size_t count = [] {
    size_t n = 0;
    for (const ApiCallColumn& column : API_CALL_COLUMNS) n += column.json ? 1 : 0;
    return n;
  }();
  std::array<std::string_view, count> names{};
  size_t at = 0;
  for (const ApiCallColumn& column : API_CALL_COLUMNS)
    if (column.json) names[at++] = column.name;
  return names;
}();

// An api_calls row (column -> raw value) with its JSON columns decoded; a
// value that is not valid JSON stays as stored.
Json hydrate_api_call_row(Json row) {
  for (std::string_view field : JSON_API_CALL_FIELDS) {
    auto it = row.find(field);
    if (it == row.end() || !it->is_string()) continue;
    Json decoded;
    if (try_loads(it->get_ref<const std::string&>(), decoded)) *it = std::move(decoded);
  }
  return row;
}

}  // namespace

namespace {

// A body text (a JSON column or its verbatim text) this long is left out of
// the row while the statement steps and read afterwards on its own. SQLite
// holds every column of the current row at once, and a row copied whole would
// hold the JSON text and the verbatim text both while the large value is
// built: about twice the body beside the value.
constexpr size_t LARGE_BODY_TEXT_BYTES = size_t{256} << 10;

bool is_body_text_column(const ApiCallColumn& column) {
  if (column.json) return true;
  for (const ApiCallColumn& other : API_CALL_COLUMNS)
    if (other.verbatim == column.name) return true;
  return false;
}

struct LargeBodyText {
  size_t row;  // index in the rows read
  const ApiCallColumn* column;
  int64_t rowid;
  size_t bytes;  // as the statement read them
};

// The stored bytes of one text, read through SQLite's incremental I/O
// straight into the returned buffer: no second copy of the text is made.
// nullopt when the row or its text is no longer as the statement read it.
std::optional<std::string> read_body_text(Connection& conn, const LargeBodyText& text) {
  sqlite3_blob* blob = nullptr;
  const std::string column(text.column->name);
  if (sqlite3_blob_open(conn.handle(), "main", "api_calls", column.c_str(), text.rowid, 0, &blob) != SQLITE_OK) {
    sqlite3_blob_close(blob);
    return std::nullopt;
  }
  std::optional<std::string> bytes;
  if (static_cast<size_t>(sqlite3_blob_bytes(blob)) == text.bytes) {
    bytes.emplace(text.bytes, '\0');
    if (sqlite3_blob_read(blob, bytes->data(), static_cast<int>(text.bytes), 0) != SQLITE_OK) bytes.reset();
  }
  sqlite3_blob_close(blob);
  return bytes;
}

// The value of a large body text as the row would have held it: the text as
// column_value() reads it, then decoded as hydrate_api_call_row() decodes it.
Json large_body_value(Connection& conn, const LargeBodyText& text) {
  std::optional<std::string> bytes = read_body_text(conn, text);
  Json value;
  if (bytes) {
    value = is_valid_utf8(*bytes) ? Json(std::move(*bytes)) : Json(decode_utf8_replace(*bytes));
  } else {
    value = conn.query_one("SELECT " + std::string(text.column->name) + " FROM api_calls WHERE id = ?", {text.rowid});
    value = value.is_null() ? Json(nullptr) : Json(std::move(value.front()));
  }
  if (text.column->json && value.is_string()) {
    Json decoded;
    if (try_loads(value.get_ref<const std::string&>(), decoded)) value = std::move(decoded);
  }
  return value;
}

// The rows of a SELECT * over api_calls, hydrated. Large body texts are read
// after the statement has ended, the JSON columns first, each decoded and its
// text freed before the next: the peak is the values and one text beside them.
Json read_api_call_rows(Connection& conn, std::string_view sql, const std::vector<Json>& params) {
  Json rows = Json::array();
  std::vector<LargeBodyText> large;
  conn.for_each_view(sql, params, [&](const RowView& view) {
    const int ncol = view.size();
    const int id_at = view.find("id");
    const Json id = id_at >= 0 ? view.value(id_at) : Json(nullptr);
    const bool has_rowid = id.is_number_integer();
    Json row = Json::object();
    auto& members = row.get_ref<Json::object_t&>();
    members.reserve(static_cast<size_t>(ncol));
    for (int i = 0; i < ncol; ++i) {
      const ApiCallColumn* column = find_api_call_column(view.name(i));
      if (has_rowid && column && is_body_text_column(*column)) {
        const std::optional<std::string_view> text = view.raw_text(i);
        if (text && text->size() >= LARGE_BODY_TEXT_BYTES) {
          large.push_back({rows.size(), column, id.get<int64_t>(), text->size()});
          members.emplace_back(std::string(view.name(i)), nullptr);
          continue;
        }
      }
      members.emplace_back(std::string(view.name(i)), view.value(i));
    }
    rows.push_back(hydrate_api_call_row(std::move(row)));
  });
  std::stable_partition(large.begin(), large.end(), [](const LargeBodyText& t) { return t.column->json; });
  for (const LargeBodyText& text : large) rows[text.row][std::string(text.column->name)] = large_body_value(conn, text);
  return rows;
}

}  // namespace

Json get_api_calls(Connection& conn, int64_t session_id) {
  return read_api_call_rows(conn, "SELECT * FROM api_calls WHERE session_id = ? ORDER BY seq", {session_id});
}

void for_each_api_call(Connection& conn, int64_t session_id, const std::function<void(Json& call)>& visit,
                       bool decode) {
  conn.for_each("SELECT * FROM api_calls WHERE session_id = ? ORDER BY seq", {session_id}, [&](Json& row) {
    if (decode) row = hydrate_api_call_row(std::move(row));
    visit(row);
  });
}

namespace {

// "SELECT <columns> FROM api_calls WHERE session_id = ? ORDER BY seq"; a name
// that is not an api_calls column throws DatabaseError.
std::string api_call_columns_sql(const std::vector<std::string_view>& columns) {
  std::string list;
  for (std::string_view column : columns) {
    if (!find_api_call_column(column)) throw DatabaseError("no such column: " + std::string(column));
    if (!list.empty()) list += ", ";
    list += column;
  }
  return "SELECT " + list + " FROM api_calls WHERE session_id = ? ORDER BY seq";
}

}  // namespace

void for_each_api_call_columns(Connection& conn, int64_t session_id, const std::vector<std::string_view>& columns,
                               const std::function<void(Json& call)>& visit) {
  conn.for_each(api_call_columns_sql(columns), {session_id}, visit);
}

void for_each_api_call_view(Connection& conn, int64_t session_id, const std::vector<std::string_view>& columns,
                            const std::function<void(const RowView& call)>& visit) {
  conn.for_each_view(api_call_columns_sql(columns), {session_id}, visit);
}

void for_each_api_call_for_display(Connection& conn, int64_t session_id, const std::function<void(Json& call)>& visit) {
  // A body whose verbatim text is there reads as null: the text is what is shown.
  static const std::string sql = [] {
    std::string list;
    for (const ApiCallColumn& column : API_CALL_COLUMNS) {
      if (!list.empty()) list += ", ";
      if (column.verbatim.empty()) {
        list += column.name;
        continue;
      }
      list.append("CASE WHEN length(").append(column.verbatim).append(") > 0 THEN NULL ELSE ");
      list.append(column.name).append(" END AS ").append(column.name);
    }
    return "SELECT " + list + " FROM api_calls WHERE session_id = ? ORDER BY seq";
  }();
  conn.for_each(sql, {session_id}, visit);
}

Json get_api_call(Connection& conn, int64_t call_id) {
  Json rows = read_api_call_rows(conn, "SELECT * FROM api_calls WHERE id = ?", {call_id});
  if (rows.empty()) return nullptr;
  return std::move(rows.front());
}

// ---- parameter links ---------------------------------------------------------------

namespace {

// The stored text form of a matched value: null stays null, text unchanged,
// numbers as Python writes them (1.5, 100.0, 1e-05), booleans True/False.
Json matched_value_text(const Json& value) {
  if (value.is_null()) return nullptr;
  if (value.is_string()) return value;
  return py_str(value);
}

}  // namespace

int64_t insert_param_link(Connection& conn, int64_t session_id, int64_t target_call_id, int64_t source_call_id,
                          const ParamLinkFields& link, bool commit) {
  conn.execute(
      "INSERT INTO param_links (session_id, target_call_id, source_call_id, target_location, target_field, "
      "source_field, matched_value, confidence) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
      {session_id, target_call_id, source_call_id, link.target_location, link.target_field, link.source_field,
       matched_value_text(link.matched_value), link.confidence});
  int64_t id = conn.last_insert_rowid();
  if (commit) conn.commit();
  return id;
}

Json get_param_links(Connection& conn, int64_t session_id) {
  return conn.query("SELECT * FROM param_links WHERE session_id = ? ORDER BY target_call_id, id", {session_id});
}

Json get_links_for_call(Connection& conn, int64_t call_id) {
  return conn.query("SELECT * FROM param_links WHERE target_call_id = ? ORDER BY confidence DESC", {call_id});
}

void clear_param_links(Connection& conn, int64_t session_id, bool commit) {
  conn.execute("DELETE FROM param_links WHERE session_id = ?", {session_id});
  if (commit) conn.commit();
}

// ---- test outcomes ---------------------------------------------------------------

std::string cap_longrepr(std::string_view text) {
  // Cheap exit: a text of at most LONGREPR_MAX_CHARS bytes cannot hold more
  // code points than that.
  if (text.size() <= LONGREPR_MAX_CHARS || cp_len(text) <= LONGREPR_MAX_CHARS) return std::string(text);
  std::string out(text.substr(0, cp_byte_offset(text, LONGREPR_MAX_CHARS)));
  out += "\n... [truncated]";
  return out;
}

int64_t insert_test_outcome(Connection& conn, int64_t session_id, const TestOutcomeFields& outcome) {
  Json longrepr = outcome.longrepr ? Json(cap_longrepr(*outcome.longrepr)) : Json(nullptr);
  Json duration = outcome.duration_ms ? Json(*outcome.duration_ms) : Json(nullptr);
  conn.execute(
      "INSERT INTO test_outcomes (session_id, test_id, outcome, when_phase, duration_ms, longrepr, timestamp) "
      "VALUES (?, ?, ?, ?, ?, ?, ?)",
      {session_id, outcome.test_id, outcome.outcome, outcome.when_phase, duration, longrepr,
       outcome.timestamp ? *outcome.timestamp : cst_now_isoformat()});
  int64_t id = conn.last_insert_rowid();
  if (outcome.commit) conn.commit();
  return id;
}

Json get_test_outcomes(Connection& conn, int64_t session_id) {
  return conn.query(
      "SELECT * FROM test_outcomes WHERE session_id = ? ORDER BY test_id, "
      "CASE when_phase WHEN 'setup' THEN 0 WHEN 'call' THEN 1 WHEN 'teardown' THEN 2 ELSE 3 END, id",
      {session_id});
}

}  // namespace velkin::db
