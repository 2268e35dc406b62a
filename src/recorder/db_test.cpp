/*
 * Exercises the recording store against real SQLite databases, mostly files in a scratch folder,
 * and checks both what the API returns and what lies on disk. Tests open a store through init_db
 * or open_existing_store, write rows through the insert functions, and then read them back through
 * the record readers or through plain SQL where the stored form matters. Where an old, foreign or
 * otherwise altered file is needed, a raw SQLite handle is wrapped in a Connection, which skips
 * the schema work of the two openers. Scopes matter throughout: a Connection closes at its closing
 * brace, and with the last one SQLite folds the write-ahead journal into the main file, so byte
 * comparisons come after that and checks of the journal files before it.
 */
#include "recorder/db.hpp"
#include "recorder/db_parts.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <regex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "support/os.hpp"
#include "support/os_parts.hpp"
#include "support/paths.hpp"
#include "support/pyjson.hpp"
#include "support/timeutil.hpp"
#include "support/timeutil_parts.hpp"
#include "testkit/recorded_call.hpp"
#include "testkit/scratch.hpp"

namespace velkin::db {
namespace {

namespace fs = std::filesystem;

// Members are built in declaration order and destroyed in reverse. dir_ copies its path from
// scratch_, so scratch_ has to stay above it, and cwd_ stays last so that the working directory is
// put back before scratch_ is destroyed.
class StoreTest : public ::testing::Test {
 protected:
  // The clock set by a test outlives that test's fixture, because set_clock is not tied to an
  // object here. Without this reset a later test in the same process would stamp its rows with the
  // fixed time.
  void TearDown() override { set_clock({}); }
  // The store sits in a subfolder that the fixture does not create, so an init_db on this path
  // also has to make the parent directory. Tests that write the file by other means create the
  // folder themselves first.
  std::string db() const { return (dir_ / "store" / "rec.db").string(); }

  // Lower case, as a recorder may pass it: the store upper-cases the method.
  static ApiCallFields call(std::string_view path = "/api/x") { return testkit::RecordedCall("get", path).row; }

  static std::vector<std::string> columns(Connection& conn, const std::string& table) {
    std::vector<std::string> out;
    for (const Json& row : conn.query("PRAGMA table_info(" + table + ")")) out.push_back(row["name"]);
    return out;
  }

  // The two ways the store is opened: by a writer, which creates a missing
  // store, and by a reader, which needs one.
  struct Opener {
    // Printed with a failure, since the loops run the same case through both openers.
    const char* name;
    std::function<Connection(const std::string&)> open;
  };
  // Loops over this list hold the writer and the reader to the same behaviour on a file that
  // exists. A case without a file has to skip open_existing_store, which refuses it.
  static std::vector<Opener> openers() {
    return {{"init_db", [](const std::string& path) { return init_db(path); }},
            {"open_existing_store", [](const std::string& path) { return open_existing_store(path); }}};
  }

  // COUNT(*) yields one row even for an empty table, so the member "n" is there to read. Rows of a
  // transaction still open on this same connection are counted too.
  static int64_t count(Connection& conn, const std::string& table) {
    return conn.query_one("SELECT COUNT(*) AS n FROM " + table)["n"].get<int64_t>();
  }

  testkit::ScratchDir scratch_{"velkin-db"};
  fs::path dir_ = scratch_.path();
  // Tests move the working directory; it goes back afterwards.
  const testkit::WorkingDirectory cwd_{fs::current_path()};
};

// ---- schema, upgrade, pragmas ----------------------------------------------------

TEST_F(StoreTest, FreshStoreHasSchemaPragmasAndPrivateFile) {
  Connection conn = init_db(db());
  // A new store has role before created_at; an upgraded one has it last. Code that reads sessions
  // by position would therefore differ between the two, while reading by name does not.
  EXPECT_EQ(columns(conn, "sessions"), (std::vector<std::string>{"id", "name", "base_url", "role", "created_at"}));
  // The order is that of API_CALL_COLUMNS. A column added there also changes this list, the CREATE
  // TABLE text below and the column counts of 21 in this and other tests.
  EXPECT_EQ(columns(conn, "api_calls"), (std::vector<std::string>{"id",
                                                                  "session_id",
                                                                  "seq",
                                                                  "timestamp",
                                                                  "method",
                                                                  "scheme",
                                                                  "host",
                                                                  "path",
                                                                  "query_params",
                                                                  "request_content_type",
                                                                  "request_headers",
                                                                  "request_body",
                                                                  "request_body_text",
                                                                  "status_code",
                                                                  "response_body",
                                                                  "response_body_text",
                                                                  "response_headers",
                                                                  "content_type",
                                                                  "duration_ms",
                                                                  "test_id",
                                                                  "actor"}));
  EXPECT_EQ(columns(conn, "param_links"),
            (std::vector<std::string>{"id", "session_id", "target_call_id", "source_call_id", "target_location",
                                      "target_field", "source_field", "matched_value", "confidence", "is_confirmed"}));
  EXPECT_EQ(columns(conn, "test_outcomes"),
            (std::vector<std::string>{"id", "session_id", "test_id", "outcome", "when_phase", "duration_ms", "longrepr",
                                      "timestamp"}));
  // The statement text is kept in the file: a new store's must not change.
  EXPECT_EQ(conn.query_one("SELECT sql FROM sqlite_master WHERE name = 'api_calls'")["sql"],
            "CREATE TABLE api_calls (\n"
            "    id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
            "    session_id INTEGER NOT NULL REFERENCES sessions(id),\n"
            "    seq INTEGER NOT NULL,\n"
            "    timestamp TIMESTAMP NOT NULL,\n"
            "    method TEXT NOT NULL,\n"
            "    scheme TEXT NOT NULL DEFAULT 'http',\n"
            "    host TEXT NOT NULL,\n"
            "    path TEXT NOT NULL,\n"
            "    query_params TEXT,\n"
            "    request_content_type TEXT,\n"
            "    request_headers TEXT,\n"
            "    request_body TEXT,\n"
            "    request_body_text TEXT,\n"
            "    status_code INTEGER NOT NULL,\n"
            "    response_body TEXT,\n"
            "    response_body_text TEXT,\n"
            "    response_headers TEXT,\n"
            "    content_type TEXT,\n"
            "    duration_ms INTEGER,\n"
            "    test_id TEXT,\n"
            "    actor TEXT\n"
            ")");
  // Ordering by rowid lists the indexes as they were created. In LIKE the underscore stands for
  // one arbitrary character, which does no harm here: the names SQLite gives its automatic indexes
  // begin with "sqlite_".
  Json idx = conn.query("SELECT name FROM sqlite_master WHERE type = 'index' AND name LIKE 'idx_%' ORDER BY rowid");
  std::vector<std::string> names;
  for (const Json& r : idx) names.push_back(r["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"idx_api_calls_session", "idx_api_calls_test_id", "idx_param_links_target",
                                             "idx_param_links_source", "idx_param_links_session_conf",
                                             "idx_test_outcomes_session"}));
  EXPECT_EQ(conn.query_one("PRAGMA journal_mode")["journal_mode"], "wal");
  EXPECT_EQ(conn.query_one("PRAGMA busy_timeout")["timeout"], 5000);
  EXPECT_EQ(conn.query_one("PRAGMA synchronous")["synchronous"], 1);  // NORMAL
  EXPECT_EQ(conn.query_one("PRAGMA application_id")["application_id"], STORE_APPLICATION_ID);
  // The schema work has been committed by the time init_db returns. An open transaction here would
  // hold the write lock and be lost on close.
  EXPECT_FALSE(conn.in_transaction());

  create_session(conn, "s");  // brings the -wal and -shm files into being
  // Owner-only is an access list on Windows, mode bits elsewhere.
  for (const std::string& file : {db(), db() + "-wal", db() + "-shm"}) {
    ASSERT_TRUE(fs::exists(file)) << file;
    // Access lists depend on the file system, so the folder is asked first; where it keeps none,
    // owner_only would have nothing to report and the check is passed over.
    if (os::keeps_access_lists(path_parent(db()))) {
      EXPECT_TRUE(os::owner_only(file)) << file;
    }
  }
#ifndef _WIN32
  struct stat st {};
  ASSERT_EQ(::stat(db().c_str(), &st), 0);
  // The mask drops the file type bits of st_mode and leaves the nine permission bits: 0600 is read
  // and write for the owner and nothing for group or others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
#endif
  // Closing first makes the next init_db open the store from disk as the sole connection, without
  // a write-ahead journal still in use beside it.
  conn.close();
  // Re-opening an up-to-date store changes nothing and fails on nothing.
  Connection again = init_db(db());
  EXPECT_EQ(columns(again, "api_calls").size(), 21u);
}

// The store holds recorded credentials: a new store is owner-only however its
// path is reached, also through a link to a file not made yet (SQLite then
// creates the link's target), and so are the -wal and -shm files beside the
// file SQLite opened.
TEST_F(StoreTest, NewStoreIsOwnerOnlyHoweverItsPathIsReached) {
  const fs::path store = dir_ / "store", elsewhere = dir_ / "elsewhere";
  const struct {
    const char* what;
    std::function<bool()> make;  // false: links cannot be made here
    // For a link this is the far end and not the path handed to init_db, so the check proves that
    // the restriction reached the file that really holds the data.
    fs::path file;               // the file that comes into being
  } cases[] = {
      {"plain path", [] { return true; }, store / "rec.db"},
      {"link to a missing file", [&] { return testkit::make_symlink(elsewhere / "target.db", store / "rec.db"); },
       elsewhere / "target.db"},
      {"relative link to a missing file",
       [&] { return testkit::make_symlink(fs::path("..") / "elsewhere" / "target.db", store / "rec.db"); },
       elsewhere / "target.db"},
      {"chain of links",
       [&] {
         // The first link is relative and is resolved against the folder it lies in: rec.db leads
         // to store/hop.db, and that leads to elsewhere/target.db. Following a single hop would
         // stop at a name that is itself a link.
         return testkit::make_symlink("hop.db", store / "rec.db") &&
                testkit::make_symlink(elsewhere / "target.db", store / "hop.db");
       },
       elsewhere / "target.db"},
      {"linked folder",
       [&] {
         // The folder was just made anew and is empty, so a plain remove is enough, and it frees
         // the name for the link. The file then keeps the name rec.db but comes into being in the
         // other folder.
         fs::remove(store);
         return testkit::make_symlink(elsewhere, store, true);
       },
       elsewhere / "rec.db"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Removing a link does not follow it, so after the linked-folder case this takes away the link
    // alone and the target folder needs its own removal.
    fs::remove_all(store);
    fs::remove_all(elsewhere);
    fs::create_directories(store);
    fs::create_directories(elsewhere);
    if (!c.make()) {
      std::cout << "no symbolic links here: " << c.what << " not checked\n";
      continue;
    }
    // The connection stays open for the rest of the round, because the -wal and -shm files checked
    // below disappear when the last connection closes.
    Connection conn = init_db(db());
    create_session(conn, "s");  // brings the -wal and -shm files into being
    ASSERT_TRUE(fs::is_regular_file(c.file));
    // SQLite places its journal files beside the name it opened, which may differ from the given
    // path once links are resolved. Asking SQLite for that name avoids guessing where they are.
    const std::string opened = sqlite3_db_filename(conn.handle(), "main");
    for (const std::string& file : {c.file.string(), opened + "-wal", opened + "-shm"}) {
      ASSERT_TRUE(fs::exists(file)) << file;
      if (os::keeps_access_lists(path_parent(file))) {
        EXPECT_TRUE(os::owner_only(file)) << file;
      }
#ifndef _WIN32
      struct stat st {};
      ASSERT_EQ(::stat(file.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0600u) << file;
#endif
    }
  }
}

// The oldest store: sessions without role, api_calls without the columns
// added since, no links or outcomes tables, no indexes.
constexpr const char* OLDEST_STORE_SQL = R"sql(
  CREATE TABLE sessions (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL, base_url TEXT,
                         created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP);
  CREATE TABLE api_calls (id INTEGER PRIMARY KEY AUTOINCREMENT, session_id INTEGER NOT NULL, seq INTEGER NOT NULL,
                          timestamp TIMESTAMP NOT NULL, method TEXT NOT NULL, scheme TEXT NOT NULL DEFAULT 'http',
                          host TEXT NOT NULL, path TEXT NOT NULL, query_params TEXT, request_headers TEXT,
                          request_body TEXT, status_code INTEGER NOT NULL, response_body TEXT,
                          content_type TEXT, duration_ms INTEGER);
)sql";

// Whoever opens the oldest store first, a writer or a reader, brings it up to date.
TEST_F(StoreTest, OlderStoreGetsMissingColumnsAppendedOnce) {
  for (const Opener& opener : openers()) {
    SCOPED_TRACE(opener.name);
    // Starts each opener from the old layout. Without it the second opener would meet the store
    // the first one has upgraded and would prove nothing.
    fs::remove_all(dir_ / "store");
    fs::create_directories(dir_ / "store");
    {
      sqlite3* h = nullptr;
      ASSERT_EQ(sqlite3_open(db().c_str(), &h), SQLITE_OK);
      Connection old(h);
      old.executescript(OLDEST_STORE_SQL);
      old.executescript(R"sql(
        INSERT INTO sessions (name, base_url) VALUES ('old', 'http://h');
        INSERT INTO api_calls (session_id, seq, timestamp, method, host, path, status_code, response_body)
          VALUES (1, 1, '2024-01-01T00:00:00', 'GET', 'h', '/a', 200, '{"code": 0}');
      )sql");
    }
    Connection conn = opener.open(db());
    // ALTER TABLE can only append, so role lands after created_at, unlike in a new store.
    EXPECT_EQ(columns(conn, "sessions"), (std::vector<std::string>{"id", "name", "base_url", "created_at", "role"}));
    // The 15 old columns keep their places and the six marked added_by_upgrade follow in the order
    // of API_CALL_COLUMNS, which gives 21. An added column that were NOT NULL without a default
    // would make SQLite refuse the ALTER TABLE.
    EXPECT_EQ(columns(conn, "api_calls"), (std::vector<std::string>{"id",
                                                                    "session_id",
                                                                    "seq",
                                                                    "timestamp",
                                                                    "method",
                                                                    "scheme",
                                                                    "host",
                                                                    "path",
                                                                    "query_params",
                                                                    "request_headers",
                                                                    "request_body",
                                                                    "status_code",
                                                                    "response_body",
                                                                    "content_type",
                                                                    "duration_ms",
                                                                    "request_content_type",
                                                                    "request_body_text",
                                                                    "response_body_text",
                                                                    "response_headers",
                                                                    "test_id",
                                                                    "actor"}));
    // SQLite edits the stored CREATE TABLE text when a column is added, inserting a comma and the
    // declaration before the closing bracket. The end of that text therefore shows both the
    // declarations used and their order.
    const std::string upgraded = conn.query_one("SELECT sql FROM sqlite_master WHERE name = 'api_calls'")["sql"];
    EXPECT_TRUE(
        upgraded.ends_with("duration_ms INTEGER, request_content_type TEXT, request_body_text TEXT, "
                           "response_body_text TEXT, response_headers TEXT, test_id TEXT, actor TEXT)"))
        << upgraded;
    // These two tables did not exist in the old file, so they are created whole and have the same
    // number of columns as in a new store.
    EXPECT_EQ(columns(conn, "test_outcomes").size(), 8u);
    EXPECT_EQ(columns(conn, "param_links").size(), 10u);
    EXPECT_EQ(conn.query_one("PRAGMA journal_mode")["journal_mode"], "wal");
    Json calls = get_api_calls(conn, 1);
    ASSERT_EQ(calls.size(), 1u);
    std::vector<std::string> keys;
    for (auto it = calls[0].begin(); it != calls[0].end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys.back(), "actor");
    EXPECT_EQ(keys[keys.size() - 2], "test_id");
    // The row was written before these columns existed, and SQLite reads an added column without a
    // default as null for such rows.
    EXPECT_TRUE(calls[0]["actor"].is_null());
    EXPECT_TRUE(calls[0]["test_id"].is_null());
    EXPECT_EQ(calls[0]["response_body"], Json::parse(R"({"code": 0})"));
    EXPECT_TRUE(get_session(conn, 1)["role"].is_null());
    conn.close();

    // The second opening has to see that nothing is missing. Adding a column again would fail with
    // a duplicate name, so the counts stay at 21 and 5.
    Connection second = opener.open(db());
    EXPECT_EQ(columns(second, "api_calls").size(), 21u);
    EXPECT_EQ(columns(second, "sessions").size(), 5u);
    EXPECT_EQ(second.query("SELECT name FROM sqlite_master WHERE name = 'idx_api_calls_test_id'").size(), 1u);
  }
}

TEST_F(StoreTest, OpeningSomethingThatIsNoStoreFails) {
  fs::create_directories(dir_ / "store");
  // The stream is a temporary, destroyed at the end of the statement, so the text is flushed and
  // the file closed before init_db reads it.
  std::ofstream(db()) << "this is not an sqlite database, just some text long enough to look like a header";
  EXPECT_THROW(init_db(db()), DatabaseError);
  // A path with a NUL would open the file named by its first part.
  const std::string cut = (dir_ / "a").string();
  // The NUL is built as a one-character string because a literal holding it would end there when
  // converted. SQLite takes paths as C strings and would see just the part ending in "a", hence
  // the check that no such file appeared.
  EXPECT_THROW(init_db(cut + std::string(1, '\0') + "b.db"), DatabaseError);
  EXPECT_FALSE(fs::exists(cut));
}

// The store path comes from a walk up to the project root, so every store
// error names the file.
TEST_F(StoreTest, StoreErrorsNameTheStorePath) {
  fs::create_directories(dir_ / "store");
  const std::string path = db();
  // The messages are compared in full, path included. The first case fails when SQLite reads the
  // file's header, the second when it tries to open a directory as a file, and both have to come
  // out with the same prefix.
  const struct {
    const char* what;
    std::function<void()> prepare;
    std::string message;
  } cases[] = {
      {"text file", [&] { std::ofstream(path) << std::string(200, 'x'); },
       "recording store '" + path + "': file is not a database"},
      {"directory", [&] { fs::create_directories(path); },
       "recording store '" + path + "': unable to open database file"},
  };
  for (const auto& c : cases) {
    for (const Opener& opener : openers()) {
      // Clears what the previous round left at this path, be it a file or a directory; remove_all
      // handles both and accepts a path that is not there.
      fs::remove_all(path);
      c.prepare();
      try {
        // The returned connection is dropped at once. If the opening succeeds, control reaches the
        // ADD_FAILURE below, which records the failure and lets the remaining cases run.
        opener.open(path);
        ADD_FAILURE() << c.what << " / " << opener.name;
      } catch (const DatabaseError& e) {
        EXPECT_EQ(std::string(e.what()), c.message) << c.what << " / " << opener.name;
      }
    }
  }
}

// Another program's SQLite file is never changed, not even when one of its
// tables is named like one of ours: no table, column, index, journal mode or
// application id is added, and no -wal or -shm file is left beside it.
TEST_F(StoreTest, AnotherProgramsDatabaseIsRefusedUntouched) {
  fs::create_directories(dir_ / "store");
  const std::string path = db();
  // Has the four column names of the oldest sessions table, so in the cases built on it the
  // decision falls on api_calls alone.
  const std::string ours_sessions =
      "CREATE TABLE sessions (id INTEGER PRIMARY KEY, name TEXT, base_url TEXT, created_at TIMESTAMP);";
  // The cases close in on a real store step by step. One has 14 of the 15 columns of the oldest
  // api_calls and lacks just duration_ms; another has the full set of columns but application id
  // 42. Both are refused, so matching tables do not outweigh a foreign id, and a near match is not
  // upgraded.
  const struct {
    const char* what;
    std::string sql;
  } cases[] = {
      {"a table named sessions", "CREATE TABLE sessions (id TEXT PRIMARY KEY, data BLOB, expires INTEGER);"},
      {"sessions as ours, no api_calls", ours_sessions},
      {"sessions as ours, api_calls of another shape",
       ours_sessions + "CREATE TABLE api_calls (id INTEGER, url TEXT);"},
      {"ours but for one first column",
       ours_sessions + "CREATE TABLE api_calls (id INTEGER PRIMARY KEY, session_id INTEGER, seq INTEGER, "
                       "timestamp TIMESTAMP, method TEXT, scheme TEXT, host TEXT, path TEXT, query_params TEXT, "
                       "request_headers TEXT, request_body TEXT, status_code INTEGER, response_body TEXT, "
                       "content_type TEXT);"},
      {"unrelated tables", "CREATE TABLE photos (id INTEGER, caption TEXT);"},
      {"a links table alone", "CREATE TABLE param_links (id INTEGER);"},
      {"a view alone", "CREATE VIEW v AS SELECT 1 AS x;"},
      {"another application id, no tables yet", "PRAGMA application_id = 42;"},
      {"a user version, no tables yet", "PRAGMA user_version = 3;"},
      {"the store's tables under another application id",
       "PRAGMA application_id = 42; CREATE TABLE sessions (id INTEGER PRIMARY KEY, name TEXT NOT NULL, base_url TEXT, "
       "role TEXT, created_at TIMESTAMP); CREATE TABLE api_calls (id INTEGER PRIMARY KEY, session_id INTEGER NOT NULL, "
       "seq INTEGER NOT NULL, timestamp TIMESTAMP NOT NULL, method TEXT NOT NULL, scheme TEXT NOT NULL, host TEXT NOT "
       "NULL, path TEXT NOT NULL, query_params TEXT, request_content_type TEXT, request_headers TEXT, request_body "
       "TEXT, request_body_text TEXT, status_code INTEGER NOT NULL, response_body TEXT, response_body_text TEXT, "
       "response_headers TEXT, content_type TEXT, duration_ms INTEGER, test_id TEXT, actor TEXT);"},
      // Reading a database in write-ahead mode brings -wal and -shm files
      // into being; they go again when the last connection closes.
      {"a table named sessions, write-ahead journal, owner-only",
       "PRAGMA journal_mode = WAL; CREATE TABLE sessions (id TEXT PRIMARY KEY, data BLOB);"},
  };
  for (const auto& c : cases) {
    for (const Opener& opener : openers()) {
      fs::remove_all(dir_ / "store");
      fs::create_directories(dir_ / "store");
      {
        // The foreign file is written and closed before the opener sees it. For the write-ahead
        // case this close also moves the journal's content into rec.db and removes the journal
        // files, so the folder starts with one file.
        sqlite3* h = nullptr;
        ASSERT_EQ(sqlite3_open(path.c_str(), &h), SQLITE_OK);
        Connection other(h);
        other.executescript(c.sql);
      }
      fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
      // Read after the writing connection has closed; earlier, content could still have been in
      // the journal and the later comparison would differ for that reason alone.
      const std::string before = testkit::slurp(path);
      try {
        opener.open(path);
        ADD_FAILURE() << c.what << " / " << opener.name;
      } catch (const DatabaseError& e) {
        EXPECT_EQ(std::string(e.what()), "'" + path +
                                             "' is not a velkin recording store (another program's database); it was "
                                             "left unchanged")
            << c.what << " / " << opener.name;
      }
      // Comparing bytes covers the database header too, where the journal mode and the application
      // id are kept, so a change that leaves the tables alone would still show.
      EXPECT_EQ(testkit::slurp(path), before) << c.what << " / " << opener.name;
      std::vector<std::string> files;
      for (const auto& entry : fs::directory_iterator(dir_ / "store"))
        files.push_back(entry.path().filename().string());
      // A single name is expected, so the unspecified order of a directory listing does not
      // matter.
      EXPECT_EQ(files, std::vector<std::string>{"rec.db"}) << c.what << " / " << opener.name;
    }
  }
}

// A command that only reads finds the store as it was: not a byte of an
// up-to-date store changes, whoever made it and whatever its journal mode,
// and no -wal or -shm file stays behind.
TEST_F(StoreTest, ReaderLeavesAnUpToDateStoreAsItIs) {
  // create_session commits, and the connection closes when the lambda returns, so the store is
  // complete on disk when the next step opens it.
  auto with_session = [&] {
    Connection conn = init_db(db());
    create_session(conn, "s", "http://h");
  };
  // Changes the store without going through init_db, which would bring back the settings this step
  // is meant to alter.
  auto raw = [&](const char* sql) {
    sqlite3* h = nullptr;
    ASSERT_EQ(sqlite3_open(db().c_str(), &h), SQLITE_OK);
    Connection conn(h);
    conn.executescript(sql);
  };
  const struct {
    const char* what;
    std::function<void()> make;
  } cases[] = {
      {"made by velkin", with_session},
      {"made by a writer that marks nothing",
       [&] {
         with_session();
         // Zero is what SQLite holds when no application id was set, so the store has to be
         // recognised by its tables. The reader must not write the id back, or the bytes would
         // differ.
         raw("PRAGMA application_id = 0");
       }},
      {"in rollback journal mode",
       [&] {
         with_session();
         // SQLite leaves write-ahead mode only when no other connection has the file open;
         // with_session has closed its own by now. A reader that switched the mode back would
         // change the header.
         raw("PRAGMA journal_mode = DELETE");
       }},
      {"with a table of the user's beside ours",
       [&] {
         with_session();
         raw("CREATE TABLE notes (id INTEGER, text TEXT)");
       }},
  };
  for (const auto& c : cases) {
    fs::remove_all(dir_ / "store");
    fs::create_directories(dir_ / "store");
    c.make();
    const std::string before = testkit::slurp(db());
    {
      // The block ends the connection before the comparison, so journal files made by reading are
      // gone. Listing the sessions inside it makes sure that the store was really read and not
      // merely opened.
      Connection conn = open_existing_store(db());
      EXPECT_EQ(tapeindex(conn).size(), 1u) << c.what;
    }
    EXPECT_EQ(testkit::slurp(db()), before) << c.what;
    EXPECT_EQ(testkit::tree_of(dir_ / "store"), std::vector<std::string>{"rec.db"}) << c.what;
  }
}

// A reader never creates a store, nor the folder it would be in; the error
// names the absolute path that was looked for. An empty file is a store to be.
TEST_F(StoreTest, ReaderNeedsAnExistingStoreAndCreatesNone) {
  // The relative paths below are resolved against this folder, and the error has to show them
  // joined onto it.
  fs::current_path(dir_);
  fs::create_directories(dir_ / "store");
  // Builds the expected path in the platform's own form, so the comparison holds where the
  // separator is not a slash.
  const auto shown = [&](const std::string& rel) { return native_path_text((dir_ / rel).generic_string()); };
  struct Case {
    std::string given, looked_for;
  };
  std::vector<Case> cases = {
      {"store/missing.db", shown("store/missing.db")},
      {"no/such/folder/x.db", shown("no/such/folder/x.db")},
      {std::string(DEFAULT_DB_PATH), shown(".velkin/recordings.db")},  // outside any project
      {(dir_ / "store" / "abs.db").string(), shown("store/abs.db")},
  };
  // A link to nothing counts as a store that does not exist, and the message names the link as it
  // was given, not its target. The case is added only where links can be made.
  if (testkit::make_symlink(dir_ / "store" / "nowhere.db", dir_ / "store" / "link.db"))
    cases.push_back({"store/link.db", shown("store/link.db")});
  // Taken after the link is created, so that the link belongs to the expected tree. One snapshot
  // serves the whole loop because no case may change it.
  const std::vector<std::string> before = testkit::tree_of(dir_);
  for (const Case& c : cases) {
    try {
      open_existing_store(c.given);
      ADD_FAILURE() << c.given;
    } catch (const DatabaseError& e) {
      EXPECT_EQ(std::string(e.what()), "recording store '" + c.looked_for + "' does not exist") << c.given;
    }
    // The tree comparison also catches folders, such as "no" or ".velkin", that would be left
    // behind by creating parents before noticing that the file is absent.
    EXPECT_EQ(testkit::tree_of(dir_), before) << c.given;
  }

  // Zero bytes are a valid empty database to SQLite. This is where the reader does write: the
  // schema and the application id are in place after the opening.
  std::ofstream(dir_ / "store" / "empty.db").close();
  Connection conn = open_existing_store("store/empty.db");
  EXPECT_EQ(tapeindex(conn).size(), 0u);
  EXPECT_EQ(conn.query_one("PRAGMA application_id")["application_id"], STORE_APPLICATION_ID);
}

// The commits in a store's write-ahead journal: frames whose header gives the
// database size after a commit.
int journal_commits(const std::string& store) {
  const std::string wal = testkit::slurp(store + "-wal");
  // Reads a big-endian number, as the journal stores them. Each byte goes through unsigned char
  // first, because a plain char may be signed and a byte such as 0x80 would then spread its sign
  // over the upper bits.
  auto u32 = [&](size_t at) {
    return static_cast<uint32_t>(static_cast<unsigned char>(wal[at])) << 24 |
           static_cast<uint32_t>(static_cast<unsigned char>(wal[at + 1])) << 16 |
           static_cast<uint32_t>(static_cast<unsigned char>(wal[at + 2])) << 8 |
           static_cast<uint32_t>(static_cast<unsigned char>(wal[at + 3]));
  };
  // The journal's own header takes 32 bytes; anything shorter holds no frame, and the reads at
  // fixed offsets would run past the end.
  if (wal.size() < 32) return 0;
  // A frame is a 24-byte header and one page, whose size stands at offset 8 of the journal header.
  // With pages of 4096 bytes a frame takes 4120.
  const size_t frame = 24 + u32(8);
  int commits = 0;
  // With 4120-byte frames, a journal of 12392 bytes holds three, at 32, 4152 and 8272. The
  // condition leaves out a frame cut short at the end. A transaction that writes several pages
  // gives the size only in its last frame, so it counts once.
  for (size_t at = 32; at + frame <= wal.size(); at += frame)
    if (u32(at + 4) != 0) ++commits;
  return commits;
}

// A store is made or brought up to date in one transaction: a process that
// opens it at the same moment (a recorder starting while dependencies are
// detected) never finds it half made, which would read as another program's
// database.
TEST_F(StoreTest, StoreIsMadeOrUpgradedInOneCommit) {
  const struct {
    const char* what;
    // Otherwise the SQL that makes the file, where an empty script leaves it without tables. The
    // text "up to date" is a marker compared below and is not run as SQL.
    const char* prepare;  // nullptr: no file
    int commits;
  } cases[] = {
      {"new file", nullptr, 1},
      {"empty file", "", 1},
      {"oldest store", OLDEST_STORE_SQL, 1},
      {"up-to-date store", "up to date", 0},
  };
  for (const auto& c : cases) {
    for (const Opener& opener : openers()) {
      // The reader refuses a path without a file, so this pair has no store to examine.
      if (!c.prepare && std::string(opener.name) == "open_existing_store") continue;
      fs::remove_all(dir_ / "store");
      fs::create_directories(dir_ / "store");
      if (c.prepare && std::string(c.prepare) == "up to date") {
        // The temporary connection closes at the end of the statement and the journal goes with
        // it. A commit counted afterwards can then come only from the second opening, and zero is
        // expected.
        init_db(db());
      } else if (c.prepare) {
        sqlite3* h = nullptr;
        ASSERT_EQ(sqlite3_open(db().c_str(), &h), SQLITE_OK);
        Connection raw(h);
        raw.executescript(c.prepare);
      }
      Connection conn = opener.open(db());  // open: nothing checkpointed yet
      // A schema statement run outside the transaction would commit by itself and raise the count
      // above 1, which marks a moment when another process could read a partial store.
      EXPECT_EQ(journal_commits(db()), c.commits) << c.what << " / " << opener.name;
      EXPECT_EQ(columns(conn, "api_calls").size(), 21u) << c.what << " / " << opener.name;
    }
  }
}

TEST_F(StoreTest, InMemoryStoreLeavesNoFileBehind) {
  // A store wrongly made as a file named ":memory:" would appear in the working directory, so that
  // is moved to the empty scratch folder, which is inspected once the connection has closed.
  fs::current_path(dir_);
  {
    Connection conn = init_db(":memory:");
    create_session(conn, "run-1");
    EXPECT_EQ(count(conn, "sessions"), 1);
  }
  EXPECT_TRUE(fs::is_empty(dir_));
}

// ---- default path rule -----------------------------------------------------------------

TEST_F(StoreTest, DefaultPathIsAnchoredAtProjectRootOnly) {
  fs::path project = dir_ / "proj";
  fs::create_directories(project / "api_tests");
  std::ofstream(project / "velkin.yaml") << "x: 1\n";
  fs::path plain = dir_ / "plain";
  fs::create_directories(plain / "sub");
  fs::create_directories(plain / "velkin.yaml");  // a directory does not mark a root

  // The anchored path comes back as the platform writes it.
  const std::string anchored = native_path_text(fs::canonical(project).generic_string() + "/.velkin/recordings.db");
  struct Case {
    fs::path cwd;
    std::string given;
    std::string expected;
  };
  // Anchoring depends on the exact text and not on the file meant: "./.velkin/recordings.db" names
  // the same place as the default from the same folder, yet comes back unchanged. The last row has
  // no project root above it, so even the default stays relative.
  const std::vector<Case> cases = {
      {project / "api_tests", ".velkin/recordings.db", anchored},
      {project, ".velkin/recordings.db", anchored},
      {project / "api_tests", "./.velkin/recordings.db", "./.velkin/recordings.db"},
      {project / "api_tests", "data/my.db", "data/my.db"},
      {project / "api_tests", "/abs/x.db", "/abs/x.db"},
      {plain / "sub", ".velkin/recordings.db", ".velkin/recordings.db"},
  };
  for (const Case& c : cases) {
    fs::current_path(c.cwd);
    EXPECT_EQ(resolve_db_path(c.given), c.expected) << c.cwd << " " << c.given;
  }

  // Repeats the rule with a real opening and the default argument: from the subfolder, the store
  // has to appear at the project root and no second .velkin folder beside the tests.
  fs::current_path(project / "api_tests");
  { Connection conn = get_connection(); }
  EXPECT_TRUE(fs::exists(project / ".velkin" / "recordings.db"));
  EXPECT_FALSE(fs::exists(project / "api_tests" / ".velkin"));
}

// ---- api calls ---------------------------------------------------------------------------

TEST_F(StoreTest, ApiCallColumnsRoundTrip) {
  Connection conn = init_db(db());
  int64_t sid = create_session(conn, "s");

  // Covers the empty values, which are not treated alike: an empty mapping in query_params or
  // request_headers becomes null, while an empty mapping as the body is kept, since an empty JSON
  // body is something other than no body.
  ApiCallFields empty = call();
  empty.method = "post";
  empty.query_params = Json::object();
  empty.request_headers = Json::object();
  empty.request_body = Json::object();
  empty.request_content_type = "";
  int64_t id1 = insert_api_call(conn, sid, 1, empty);

  // A body that is a string is written as JSON text with its quotes. That keeps an empty string,
  // stored as two quote characters, apart from a null body.
  ApiCallFields text = call();
  text.request_body = "abc";
  text.response_body = "";
  text.response_headers = Json::parse(R"({"Content-Type": "text/plain"})");
  int64_t id2 = insert_api_call(conn, sid, 2, text);

  // Holds values that a careless rewrite would change: 1.0 next to integers, keys out of
  // alphabetical order and non-ASCII text.
  ApiCallFields rich = call();
  rich.query_params = Json::parse(R"({"id": ["1", "2"], "q": "名字"})");
  rich.request_body = Json::parse(R"({"b": 1.0, "a": [true, null], "n": "中文"})");
  rich.response_body = Json::array({1, 2.5});
  rich.request_content_type = "application/json";
  int64_t id3 = insert_api_call(conn, sid, 3, rich);

  // Stored texts: null for empty mappings, one-line JSON with blanks after
  // separators and non-ASCII kept.
  Json raw1 = conn.query_one("SELECT * FROM api_calls WHERE id = ?", {id1});
  EXPECT_EQ(raw1["method"], "POST");
  EXPECT_TRUE(raw1["query_params"].is_null());
  EXPECT_TRUE(raw1["request_headers"].is_null());
  EXPECT_TRUE(raw1["request_content_type"].is_null());
  EXPECT_EQ(raw1["request_body"], "{}");
  EXPECT_TRUE(raw1["response_body"].is_null());
  // An empty content_type is kept as it is, while an empty request_content_type, four columns of
  // checks above, turns into null.
  EXPECT_EQ(raw1["content_type"], "");
  Json raw2 = conn.query_one("SELECT * FROM api_calls WHERE id = ?", {id2});
  EXPECT_EQ(raw2["request_body"], "\"abc\"");
  EXPECT_EQ(raw2["response_body"], "\"\"");
  Json raw3 = conn.query_one("SELECT * FROM api_calls WHERE id = ?", {id3});
  EXPECT_EQ(raw3["query_params"], R"({"id": ["1", "2"], "q": "名字"})");
  EXPECT_EQ(raw3["request_body"], R"({"b": 1.0, "a": [true, null], "n": "中文"})");

  Json calls = get_api_calls(conn, sid);
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0]["request_body"], Json::object());
  EXPECT_TRUE(calls[0]["query_params"].is_null());
  EXPECT_EQ(calls[1]["request_body"], "abc");
  EXPECT_EQ(calls[1]["response_body"], "");
  EXPECT_EQ(calls[1]["response_headers"], text.response_headers);
  EXPECT_EQ(calls[2]["request_body"], rich.request_body);
  // Checks the number's type apart from its value: read back as the integer 1, it would later be
  // written as 1 and no longer as 1.0.
  EXPECT_TRUE(calls[2]["request_body"]["b"].is_number_float());
  EXPECT_EQ(calls[2]["query_params"], rich.query_params);
  // The single read and the list have to decode in the same way. An unknown id is an ordinary
  // result and gives null, not an error.
  EXPECT_EQ(get_api_call(conn, id3), calls[2]);
  EXPECT_TRUE(get_api_call(conn, 9999).is_null());
}

// A JSON column may hold text written by another program. Decoding then falls back to the text
// itself as a string, so one odd row does not make the session unreadable.
TEST_F(StoreTest, ForeignTextThatIsNotJsonReadsBackUnchanged) {
  Connection conn = init_db(db());
  int64_t sid = create_session(conn, "s");
  int64_t id = insert_api_call(conn, sid, 1, call());
  // The rows are changed by SQL because insert_api_call would write the value as JSON. The UPDATE
  // opens a transaction, which lasts until the commit below.
  conn.execute("UPDATE api_calls SET response_body = ?, request_headers = ? WHERE id = ?",
               {"<html>oops", "not json {", id});
  conn.commit();
  Json rec = get_api_call(conn, id);
  EXPECT_EQ(rec["response_body"], "<html>oops");
  EXPECT_EQ(rec["request_headers"], "not json {");
}

TEST_F(StoreTest, CallsComeInSeqOrderAndTimestampIsUtcPlus8) {
  set_clock(
      [] { return std::chrono::system_clock::time_point(std::chrono::seconds(1714525200)); });  // 2024-05-01 01:00:00Z
  Connection conn = init_db(db());
  int64_t sid = create_session(conn, "s");
  auto insert_unstamped = [&](int64_t seq, std::string_view path) {
    ApiCallFields unstamped = call(path);
    unstamped.timestamp.reset();  // takes the store's clock
    insert_api_call(conn, sid, seq, unstamped);
  };
  // The calls go in as 3, 1, 2, so neither the order of insertion nor the ids give the expected
  // order; it has to come from seq.
  insert_unstamped(3, "/c");
  insert_unstamped(1, "/a");
  ApiCallFields stamped = call("/b");
  // A timestamp that is given is stored as text without being rewritten, so the single fraction
  // digit is not padded to microseconds.
  stamped.timestamp = "2020-01-01T00:00:00.5";
  insert_api_call(conn, sid, 2, stamped);
  Json calls = get_api_calls(conn, sid);
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0]["path"], "/a");
  EXPECT_EQ(calls[1]["path"], "/b");
  EXPECT_EQ(calls[2]["path"], "/c");
  // 01:00 UTC plus eight hours is 09:00, and the fraction is left out because the fixed time is a
  // whole second.
  EXPECT_EQ(calls[0]["timestamp"], "2024-05-01T09:00:00");
  EXPECT_EQ(calls[1]["timestamp"], "2020-01-01T00:00:00.5");
  // created_at is SQLite's own UTC default, with a blank between date and time.
  EXPECT_TRUE(std::regex_match(get_session(conn, sid)["created_at"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)")));
}

// The streaming readers give the rows the collecting ones give, in the same
// order, with the JSON columns decoded only when asked.
TEST_F(StoreTest, StreamedCallsMatchTheCollectedOnes) {
  Connection conn = init_db(db());
  const int64_t sid = create_session(conn, "s");
  // Its one call must not show up in the results for the first session, whose readers are expected
  // to yield three.
  const int64_t other = create_session(conn, "other");
  ApiCallFields rich = call("/b");
  rich.response_body = Json{{"a", {1, 2}}};
  rich.query_params = Json{{"q", "x"}};
  rich.test_id = "t.py::t";
  rich.duration_ms = 7;
  insert_api_call(conn, sid, 2, rich);
  insert_api_call(conn, sid, 1, call("/a"));
  insert_api_call(conn, other, 1, call("/other"));

  // Holds both sides of the display rule: an empty request_body_text does not count as a verbatim
  // text, so the body stays, while the filled response_body_text makes response_body read as null.
  ApiCallFields texts = call("/c");
  texts.request_body = Json{{"k", 1}};
  texts.request_body_text = "";
  texts.response_body = Json{{"big", "x"}};
  texts.response_body_text = R"({"big":"x"})";
  insert_api_call(conn, sid, 3, texts);

  Json streamed = Json::array(), stored = Json::array(), shown = Json::array();
  // The visitor gets a row it may change, so moving it into the list avoids a copy.
  for_each_api_call(conn, sid, [&](Json& c) { streamed.push_back(std::move(c)); });
  for_each_api_call(
      conn, sid, [&](Json& c) { stored.push_back(std::move(c)); }, false);
  for_each_api_call_for_display(conn, sid, [&](Json& c) { shown.push_back(std::move(c)); });
  // Comparing the written text also compares the order of the keys.
  EXPECT_EQ(dumps(streamed), dumps(get_api_calls(conn, sid)));
  ASSERT_EQ(stored.size(), 3u);
  EXPECT_EQ(stored[1]["response_body"], R"({"a": [1, 2]})");
  // Shown rows: the stored row, less a body column whose verbatim text is there.
  ASSERT_EQ(shown.size(), 3u);
  EXPECT_EQ(dumps(shown[1]), dumps(stored[1]));
  EXPECT_EQ(shown[2]["request_body"], R"({"k": 1})");
  EXPECT_TRUE(shown[2]["response_body"].is_null());
  // Blanks the one column the display read leaves out. If the two rows then agree, nothing else
  // was dropped or altered.
  stored[2]["response_body"] = nullptr;
  EXPECT_EQ(dumps(shown[2]), dumps(stored[2]));

  Json some = Json::array();
  for_each_api_call_columns(conn, sid, {"path", "response_body"}, [&](Json& c) { some.push_back(std::move(c)); });
  EXPECT_EQ(dumps(some[1]), R"({"path": "/b", "response_body": "{\"a\": [1, 2]}"})");
  // Column names cannot be bound as parameters and end up in the SQL text, so they are checked
  // against API_CALL_COLUMNS first. This name matches no entry and is refused before a statement
  // is run.
  EXPECT_THROW(for_each_api_call_columns(conn, sid, {"path; DROP TABLE api_calls"}, [](Json&) {}), DatabaseError);

  // Rows read in place give the same values; raw texts are the stored bytes.
  Json viewed = Json::array();
  // Holds owned strings, because the bytes a RowView hands out are no longer valid once the
  // visitor returns.
  std::vector<std::optional<std::string>> raw;
  for_each_api_call_view(conn, sid, {"path", "response_body", "status_code"}, [&](const RowView& row) {
    Json c = Json::object();
    for (const char* name : {"path", "response_body"}) c[name] = row.value(row.find(name));
    viewed.push_back(std::move(c));
    const auto text = row.raw_text(row.find("response_body"));
    raw.push_back(text ? std::optional<std::string>(std::string(*text)) : std::nullopt);
    // A number has no stored text and gives nullopt, just like null; a caller who needs to tell
    // the two apart uses is_null.
    EXPECT_FALSE(row.raw_text(row.find("status_code")));
    // The position is sought among the columns asked for, so a real api_calls column that was not
    // selected gives -1. Such a result must not be passed on as an index.
    EXPECT_EQ(row.find("actor"), -1);
  });
  EXPECT_EQ(dumps(viewed), dumps(some));
  EXPECT_EQ(raw[1], R"({"a": [1, 2]})");
  EXPECT_FALSE(raw[0]);
  EXPECT_THROW(for_each_api_call_view(conn, sid, {"nope"}, [](const RowView&) {}), DatabaseError);

  // A repeated column name keeps one member: the last value, at the first place.
  Json rows = conn.query("SELECT 1 AS a, 2 AS b, 3 AS a");
  EXPECT_EQ(dumps(rows), R"([{"a": 3, "b": 2}])");
}

// Large body texts are read apart from their row; the records are the same as
// the streamed rows, whose texts come whole with the row: JSON decoded or
// kept as text, invalid UTF-8 replaced, a blob read as text.
TEST_F(StoreTest, LargeBodyTextsReadAsTheWholeRowReadsThem) {
  Connection conn = init_db(db());
  const int64_t sid = create_session(conn, "s");
  // 2 << 20 is 2097152, so the filler is 2 MiB.
  const std::string filler(2 << 20, 'x');
  const std::string large_json = R"({"list": [")" + filler + R"(", 1.5, null]})";
  struct Row {
    const char* column;
    std::string text;
    bool as_blob = false;
  };
  const Row rows[] = {
      {"response_body", large_json},
      {"response_body_text", R"({"list":[")" + filler + R"(",1.5,null]})"},
      {"response_body", "<html>" + filler},
      {"response_body", "\"" + filler + "\xff\""},  // JSON once the byte is replaced
      {"request_body", large_json, true},
      {"request_body_text", filler + "\xc3"},
      {"request_headers", R"({"X-Big": ")" + filler + R"("})"},
  };
  std::vector<int64_t> ids;
  for (const Row& row : rows) {
    // seq runs from 1 to 7 along with the list, so the record at index i belongs to the entry at
    // index i.
    const int64_t id = insert_api_call(conn, sid, static_cast<int64_t>(ids.size()) + 1, call());
    conn.execute(std::string("UPDATE api_calls SET ") + row.column + (row.as_blob ? " = CAST(? AS BLOB)" : " = ?") +
                     ", response_body_text = coalesce(response_body_text, ?) WHERE id = ?",
                 {row.text, ids.empty() ? Json(nullptr) : Json(filler), id});
    ids.push_back(id);
  }
  conn.commit();
  Json streamed = Json::array();
  for_each_api_call(conn, sid, [&](Json& c) { streamed.push_back(std::move(c)); });
  const Json collected = get_api_calls(conn, sid);
  ASSERT_EQ(collected.size(), ids.size());
  // Compared inside EXPECT_TRUE, so a failure does not print texts of several megabytes, as
  // EXPECT_EQ would.
  EXPECT_TRUE(collected == streamed);
  for (size_t i = 0; i < ids.size(); ++i) EXPECT_TRUE(get_api_call(conn, ids[i]) == streamed[i]) << i;
  EXPECT_EQ(collected[0]["response_body"]["list"][1], 1.5);
  EXPECT_EQ(collected[2]["response_body"], "<html>" + filler);
  // The stored bytes are not valid UTF-8 until the last one is replaced. Replacement therefore has
  // to come before decoding: the text is then a JSON string, and its quotes are gone from the
  // result.
  EXPECT_EQ(collected[3]["response_body"], filler + "\uFFFD");
  EXPECT_TRUE(collected[4]["request_body"].is_object());
}

// ---- sessions ----------------------------------------------------------------------------

TEST_F(StoreTest, SessionsAndTapeindex) {
  Connection conn = init_db(db());
  // An empty role is stored as null, but an empty base_url stays an empty text.
  int64_t a = create_session(conn, "a", "", std::string(""));
  int64_t b = create_session(conn, "b", "http://x", std::string("admin"));
  insert_api_call(conn, b, 1, call());
  insert_api_call(conn, b, 2, call());

  Json sa = get_session(conn, a);
  EXPECT_EQ(sa["base_url"], "");
  EXPECT_TRUE(sa["role"].is_null());
  EXPECT_EQ(get_session(conn, b)["role"], "admin");
  EXPECT_TRUE(get_session(conn, 42).is_null());

  update_session_base_url(conn, a, "https://y");
  update_session_base_url(conn, 42, "https://nothing");  // unknown id: no error
  EXPECT_EQ(get_session(conn, a)["base_url"], "https://y");

  Json index = tapeindex(conn);
  ASSERT_EQ(index.size(), 2u);
  std::vector<std::string> keys;
  for (auto it = index[0].begin(); it != index[0].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "base_url", "role", "created_at", "call_count"}));
  // A session without calls is still listed, with a count of 0. The rows are matched by id because
  // both sessions may share the same created_at second, which leaves their order open.
  for (const Json& s : index) EXPECT_EQ(s["call_count"], s["id"] == a ? 0 : 2);
}

TEST_F(StoreTest, RunSessionsMatchRunPrefixWithoutAsciiCase) {
  Connection conn = init_db(db());
  // The names test the edges of the pattern: "run_1" lacks the hyphen, and "my-run-7" has the text
  // but not at the start. LIKE ignores the case of ASCII letters, which lets "RUN-7" and "Run-x"
  // in.
  for (const char* name : {"run-1", "RUN-7", "Run-x", "run_1", "my-run-7", "baseline"}) create_session(conn, name);
  std::vector<std::string> names;
  for (const Json& s : list_run_sessions(conn)) {
    names.push_back(s["name"]);
    EXPECT_EQ(s.size(), 4u);
    EXPECT_FALSE(s.contains("role"));
  }
  // Same created_at second: the larger id comes first.
  EXPECT_EQ(names, (std::vector<std::string>{"Run-x", "RUN-7", "run-1"}));
}

TEST_F(StoreTest, PruneKeepsNewestRunSessionsAndRemovesWhatTheyOwn) {
  struct Case {
    int64_t keep;
    bool dry_run;
    std::vector<std::string> deleted;
  };
  // There are five runs, from run-A, the oldest, to run-E. Keeping 3 deletes B and A, reported
  // newest first; keeping 5 or more deletes none; -1 counts as 0 and deletes the lot. The dry run
  // reports the same two rows as the real one.
  const std::vector<Case> cases = {
      {3, false, {"run-B", "run-A"}},
      {5, false, {}},
      {7, false, {}},
      {-1, false, {"run-E", "run-D", "run-C", "run-B", "run-A"}},
      {3, true, {"run-B", "run-A"}},
  };
  for (const Case& c : cases) {
    fs::remove_all(dir_ / "store");
    Connection conn = init_db(db());
    int64_t base = create_session(conn, "baseline");
    int64_t base_call = insert_api_call(conn, base, 1, call());
    std::vector<int64_t> runs;
    for (const char* name : {"run-A", "run-B", "run-C", "run-D", "run-E"}) {
      int64_t sid = create_session(conn, name);
      // Distinct creation times, oldest first.
      conn.execute("UPDATE sessions SET created_at = ? WHERE id = ?",
                   {"2024-01-0" + std::to_string(runs.size() + 1) + " 00:00:00", sid});
      int64_t c1 = insert_api_call(conn, sid, 1, call());
      // The link belongs to the run but its source is the baseline's call. Pruning has to remove
      // the link with the run and leave the call it points to.
      insert_param_link(conn, sid, c1, base_call, {"path_segment", "path[1]", "data.id", 7, 0.9});
      insert_test_outcome(conn, sid, {.test_id = "t::x", .outcome = "passed", .when_phase = "call"});
      runs.push_back(sid);
    }
    conn.commit();

    Json deleted = prune_run_sessions(conn, c.keep, c.dry_run);
    std::vector<std::string> names;
    for (const Json& s : deleted) names.push_back(s["name"]);
    EXPECT_EQ(names, c.deleted) << "keep " << c.keep;
    EXPECT_FALSE(conn.in_transaction());

    // Before pruning there are 6 sessions and 6 calls, baseline included, and 5 links and 5
    // outcomes. With two runs gone that leaves 4, 4, 3 and 3; with keep -1 it leaves 1, 1, 0 and
    // 0.
    const int64_t gone = c.dry_run ? 0 : static_cast<int64_t>(c.deleted.size());
    EXPECT_EQ(count(conn, "sessions"), 6 - gone);
    EXPECT_EQ(count(conn, "api_calls"), 6 - gone);
    EXPECT_EQ(count(conn, "param_links"), 5 - gone);
    EXPECT_EQ(count(conn, "test_outcomes"), 5 - gone);
    EXPECT_FALSE(get_session(conn, base).is_null());
  }
}

TEST_F(StoreTest, PruneManySessionsInOneTransaction) {
  Connection conn = init_db(db());
  // Puts the 1203 inserts into one transaction, which spares a disk write for each of them.
  conn.execute("BEGIN");
  for (int i = 0; i < 1203; ++i) conn.execute("INSERT INTO sessions (name) VALUES (?)", {"run-" + std::to_string(i)});
  conn.commit();
  // 1203 less the 3 kept is 1200 deleted sessions. That is above 999, the number of bound
  // parameters some SQLite builds allow in one statement, so a delete that lists the ids has to
  // stay within such a limit.
  EXPECT_EQ(prune_run_sessions(conn, 3).size(), 1200u);
  EXPECT_EQ(count(conn, "sessions"), 3);
}

// ---- links ----------------------------------------------------------------------------------

TEST_F(StoreTest, MatchedValueTextForms) {
  struct Case {
    Json value;
    Json stored;
  };
  // The numbers follow Python's switch to exponents: 0.00001 is written as 1e-05 and 1e16 as
  // 1e+16, while 100.0 keeps its ".0". Null has to stay null and must not become the text "None".
  const std::vector<Case> cases = {
      {42, "42"},         {1.5, "1.5"},   {100.0, "100.0"}, {0.00001, "1e-05"}, {1e16, "1e+16"},
      {nullptr, nullptr}, {"abc", "abc"}, {true, "True"},   {false, "False"},   {-7, "-7"},
  };
  Connection conn = init_db(db());
  for (const Case& c : cases) {
    // No session or call is created first, so the insert works with ids that name no row.
    int64_t id = insert_param_link(conn, 1, 2, 1, {"query_param", "id", "data.id", c.value});
    EXPECT_EQ(conn.query_one("SELECT matched_value FROM param_links WHERE id = ?", {id})["matched_value"], c.stored)
        << c.value.dump();
  }
}

TEST_F(StoreTest, LinkOrderingAndClearing) {
  Connection conn = init_db(db());
  int64_t s1 = create_session(conn, "s1");
  int64_t s2 = create_session(conn, "s2");
  // The first three links are stored as b, c, d, with targets 5, 3 and 5. Neither ordering tested
  // below matches that sequence.
  insert_param_link(conn, s1, 5, 1, {"body_field", "b", "x", "v", 0.4});
  insert_param_link(conn, s1, 3, 1, {"body_field", "c", "x", "v", 0.6});
  insert_param_link(conn, s1, 5, 2, {"body_field", "d", "x", "v", 0.9});
  insert_param_link(conn, s2, 5, 2, {"body_field", "e", "x", "v", 0.5});

  std::vector<std::string> fields;
  for (const Json& l : get_param_links(conn, s1)) fields.push_back(l["target_field"]);
  // Sorted by target, then id: c points at call 3, then b and d at call 5 in the order they were
  // stored.
  EXPECT_EQ(fields, (std::vector<std::string>{"c", "b", "d"}));
  fields.clear();
  for (const Json& l : get_links_for_call(conn, 5)) fields.push_back(l["target_field"]);
  // The lookup goes by target call and not by session, so e from the second session appears too,
  // between d at 0.9 and b at 0.4.
  EXPECT_EQ(fields, (std::vector<std::string>{"d", "e", "b"}));

  Json link = get_param_links(conn, s2)[0];
  std::vector<std::string> keys;
  for (auto it = link.begin(); it != link.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys.back(), "is_confirmed");
  // ParamLinkFields has no such member; a new link gets 0 from the table.
  EXPECT_EQ(link["is_confirmed"], 0);
  EXPECT_TRUE(link["confidence"].is_number_float());

  clear_param_links(conn, s1);
  EXPECT_TRUE(get_param_links(conn, s1).empty());
  EXPECT_EQ(get_param_links(conn, s2).size(), 1u);
}

// ---- outcomes -----------------------------------------------------------------------------

TEST_F(StoreTest, LongreprIsCappedByCodePoints) {
  const std::string suffix = "\n... [truncated]";
  std::string exact;
  // The text is 65535 code points but 131070 bytes, so a limit counted in bytes would already cut
  // it, and might do so inside a character.
  for (size_t i = 0; i < LONGREPR_MAX_CHARS; ++i) exact += "é";  // two bytes each
  EXPECT_EQ(cap_longrepr(exact), exact);
  // One code point over the limit is enough to cut. The mark comes on top of the limit, so the
  // result has 65535 + 16 = 65551 code points.
  EXPECT_EQ(cap_longrepr(exact + "x"), exact + suffix);
  EXPECT_EQ(cap_longrepr(std::string(LONGREPR_MAX_CHARS + 10, 'a')), std::string(LONGREPR_MAX_CHARS, 'a') + suffix);
  EXPECT_EQ(cap_longrepr(""), "");

  Connection conn = init_db(db());
  // Goes through the store to show that insert_test_outcome applies the cap itself and callers
  // need not do so.
  int64_t id = insert_test_outcome(
      conn, 1,
      {.test_id = "t", .outcome = "failed", .when_phase = "call", .duration_ms = 12, .longrepr = exact + "xy"});
  Json row = conn.query_one("SELECT longrepr, duration_ms FROM test_outcomes WHERE id = ?", {id});
  EXPECT_EQ(row["longrepr"], exact + suffix);
  EXPECT_EQ(row["duration_ms"], 12);
}

TEST_F(StoreTest, OutcomesGroupByTestThenPhase) {
  Connection conn = init_db(db());
  int64_t sid = create_session(conn, "run-1");
  // Stored in an order that neither insertion nor the alphabet would sort correctly: setup, call
  // and teardown have fixed places, and an unknown phase comes after them.
  for (const char* phase : {"teardown", "call", "weird", "setup"})
    insert_test_outcome(conn, sid, {.test_id = "t_b", .outcome = "passed", .when_phase = phase});
  insert_test_outcome(conn, sid, {.test_id = "t_a", .outcome = "failed", .when_phase = "call"});
  insert_test_outcome(conn, sid,
                      {.test_id = "T_z", .outcome = "passed", .when_phase = "call"});  // byte order: upper case first
  // Another session's outcome, which must stay out of the list.
  insert_test_outcome(conn, sid + 1, {.test_id = "other", .outcome = "passed", .when_phase = "call"});
  std::vector<std::string> order;
  for (const Json& o : get_test_outcomes(conn, sid))
    order.push_back(o["test_id"].get<std::string>() + "/" + o["when_phase"].get<std::string>());
  EXPECT_EQ(order,
            (std::vector<std::string>{"T_z/call", "t_a/call", "t_b/setup", "t_b/call", "t_b/teardown", "t_b/weird"}));
  Json first = get_test_outcomes(conn, sid)[0];
  std::vector<std::string> keys;
  for (auto it = first.begin(); it != first.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "session_id", "test_id", "outcome", "when_phase", "duration_ms",
                                            "longrepr", "timestamp"}));
}

// ---- transactions ----------------------------------------------------------------------------

TEST_F(StoreTest, UncommittedRowsStayPrivateUntilACommittingWrite) {
  Connection writer = init_db(db());
  // A second connection to the same file, opened before the writes, stands in for another process
  // that reads while recording goes on.
  Connection reader = init_db(db());
  int64_t sid = create_session(writer, "run-1");
  ApiCallFields pending = call();
  pending.commit = false;
  insert_api_call(writer, sid, 1, pending);
  EXPECT_TRUE(writer.in_transaction());
  EXPECT_EQ(get_api_calls(writer, sid).size(), 1u);  // visible on its own connection
  EXPECT_EQ(get_api_calls(reader, sid).size(), 0u);  // WAL: the reader is not blocked
  // A connection has one transaction, so a function that commits also commits whatever was pending
  // before it. A caller who leaves rows pending must expect that.
  update_session_base_url(writer, sid, "http://x");  // commits the pending row with it
  EXPECT_EQ(get_api_calls(reader, sid).size(), 1u);
  EXPECT_EQ(get_session(reader, sid)["base_url"], "http://x");

  insert_api_call(writer, sid, 2, pending);
  insert_test_outcome(writer, sid, {.test_id = "t", .outcome = "passed", .when_phase = "call", .commit = false});
  writer.close();  // close without commit discards both
  // The one call is seq 1, committed with the base_url above; seq 2 went with the closed writer.
  EXPECT_EQ(get_api_calls(reader, sid).size(), 1u);
  EXPECT_TRUE(get_test_outcomes(reader, sid).empty());
}

TEST_F(StoreTest, ScopedConnectionClosesWithoutCommitting) {
  {
    Connection setup = get_connection(db());
    create_session(setup, "s");
  }
  // The exception leaves the block and destroys conn on the way, which is the path a failing
  // command takes. The pending row is for session 1, the first id in this new store.
  EXPECT_THROW(
      {
        Connection conn = get_connection(db());
        ApiCallFields pending = call();
        pending.commit = false;
        insert_api_call(conn, 1, 1, pending);
        throw std::runtime_error("boom");
      },
      std::runtime_error);
  Connection check = get_connection(db());
  EXPECT_TRUE(get_api_calls(check, 1).empty());
}

// A closed connection throws DatabaseError and does not reach SQLite with a null handle. The
// message carries no store path.
TEST_F(StoreTest, ClosedConnectionRefusesWork) {
  Connection conn = init_db(db());
  conn.close();
  conn.close();  // second close is a no-op
  try {
    create_session(conn, "x");
    FAIL() << "expected an error";
  } catch (const DatabaseError& e) {
    EXPECT_STREQ(e.what(), "Cannot operate on a closed database.");
  }
  Connection none;
  // On an open connection commit() without a transaction does nothing, but on one that was never
  // opened it throws, so the check for an open handle comes first.
  EXPECT_THROW(none.commit(), DatabaseError);
}

TEST_F(StoreTest, ValuesWithoutAColumnFormAreRefused) {
  Connection conn = init_db(db());
  EXPECT_THROW(conn.execute("INSERT INTO sessions (name) VALUES (?)", {Json::array({1})}), DatabaseError);
  // One placeholder and no parameter: the counts have to match. SQLite itself would bind null
  // silently and run the statement.
  EXPECT_THROW(conn.execute("SELECT ?", {}), DatabaseError);
  // The refused insert left no row, not even one pending on this connection, where it would be
  // visible to the count.
  EXPECT_EQ(count(conn, "sessions"), 0);
}

}  // namespace
}  // namespace velkin::db
