// How the commands open the recording store: the commands that only read it
// never create or change one, and no command writes to a database that is not
// velkin's. Each runs in-process through the dispatcher, outside any project.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#ifndef _WIN32
#include <unistd.h>
#endif
#include <regex>
#include <string>
#include <vector>

#include "recorder/db.hpp"
#include "support/os.hpp"
#include "support/paths.hpp"
#include "support/process.hpp"
#include "support/pyjson.hpp"
#include "testkit/cli_run.hpp"
#include "testkit/recorded_call.hpp"
#include "testkit/scratch.hpp"

namespace velkin {
namespace {

namespace fs = std::filesystem;

using testkit::CliResult;

// A command that reads the store, with what it answers on an empty one.
struct ReadCommand {
  const char* name;
  std::vector<std::string> args;
  bool via_manifest;  // the store is named by a golden manifest, not --db
  int empty_status;
  std::string empty_out, empty_err;
};

const std::vector<ReadCommand>& read_commands() {
  static const std::vector<ReadCommand> commands = {
      {"sessions", {"sessions"}, false, 0, "No recording sessions found.\n", ""},
      {"sessions --json", {"sessions", "--json"}, false, 0, "[]\n", ""},
      {"analyze links", {"analyze", "links", "--call-id", "1"}, false, 1, "", "Call #1 not found.\n"},
      {"analyze report",
       {"analyze", "report"},
       false,
       2,
       "",
       "no run-* session found; set 'record.enabled: true' in env.yaml and run pytest first.\n"},
      {"analyze report --session-id",
       {"analyze", "report", "--session-id", "2"},
       false,
       1,
       "",
       "Error: session #2 not found in DB\n"},
      {"analyze diff",
       {"analyze", "diff", "--baseline-session", "1"},
       false,
       1,
       "",
       "Error: No sessions exist in the database.\n"},
      {"analyze convert",
       {"analyze", "convert", "-s", "1", "--call-id", "1"},
       false,
       1,
       "",
       "Error: Sessions [1] have no API calls.\n"},
      {"analyze convert --gen-env",
       {"analyze", "convert", "-s", "1", "--call-id", "1", "--gen-env", "env.yaml"},
       false,
       1,
       "",
       "Error: Session #1 not found or empty.\n"},
      {"detect-login", {"detect-login", "-s", "1"}, false, 1, "", "Error: Session #1 has no recorded API calls\n"},
      {"detect-login --write-env",
       {"detect-login", "-s", "1", "--write-env", "env.yaml"},
       false,
       1,
       "",
       "Error: Session #1 has no recorded API calls\n"},
      {"baseline check",
       {"baseline", "check", "--manifest", "manifest.json"},
       true,
       1,
       "",
       "Error: Session #1 has no recorded API calls\n"},
  };
  return commands;
}

class StoreOpening : public ::testing::Test {
 protected:
  // The command line that reads the store at `db` ("" for the default path).
  std::vector<std::string> command_line(const ReadCommand& command, const std::string& db) {
    std::vector<std::string> args = command.args;
    if (command.via_manifest) {
      Json sample = {{"name", "s"}, {"db_path", db.empty() ? std::string(db::DEFAULT_DB_PATH) : db}, {"session_id", 1}};
      scratch_.write("manifest.json", dumps(Json{{"samples", Json::array({sample})}}));
    } else if (!db.empty()) {
      args.insert(args.end(), {"--db", db});
    }
    return args;
  }

  // The absolute path as the platform writes it.
  std::string shown(const std::string& rel) const { return native_path_text(scratch_.str() + "/" + rel); }

  testkit::ScratchDir scratch_{"store_cli"};
  testkit::WorkingDirectory cwd_{scratch_.path()};
};

// A missing store is an error naming the path looked for, and nothing is
// created: not the store, not its folder, not an output file.
TEST_F(StoreOpening, ReadCommandsNeverCreateAStore) {
  const struct {
    const char* what;
    std::string db, looked_for;
  } stores[] = {
      {"default path outside a project", "", shown(".velkin/recordings.db")},
      {"--db naming a missing file", "missing.db", shown("missing.db")},
      {"--db in a missing folder", "no/such/rec.db", shown("no/such/rec.db")},
  };
  for (const ReadCommand& command : read_commands()) {
    for (const auto& store : stores) {
      SCOPED_TRACE(std::string(command.name) + " / " + store.what);
      const std::vector<std::string> args = command_line(command, store.db);
      const std::vector<std::string> before = testkit::tree_of(scratch_.path());
      const CliResult r = testkit::run_cli(args);
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, "Error: recording store '" + store.looked_for + "' does not exist\n");
      EXPECT_EQ(testkit::tree_of(scratch_.path()), before);
    }
  }
}

// An existing empty store gives each command's own answer, and the store
// stays as it was, byte for byte.
TEST_F(StoreOpening, ReadCommandsAnswerAnEmptyStoreWithoutChangingIt) {
  { db::Connection conn = db::init_db("rec.db"); }
  const std::string bytes = scratch_.read("rec.db");
  for (const ReadCommand& command : read_commands()) {
    SCOPED_TRACE(command.name);
    const std::vector<std::string> args = command_line(command, "rec.db");
    const std::vector<std::string> before = testkit::tree_of(scratch_.path());
    const CliResult r = testkit::run_cli(args);
    EXPECT_EQ(r.status, command.empty_status);
    EXPECT_EQ(r.out, command.empty_out);
    EXPECT_EQ(r.err, command.empty_err);
    EXPECT_EQ(scratch_.read("rec.db"), bytes);
    EXPECT_EQ(testkit::tree_of(scratch_.path()), before);
  }
}

// Another program's database with a table named like ours is refused by
// every command, the writing one included, and stays as it was.
TEST_F(StoreOpening, NoCommandWritesToAnotherProgramsDatabase) {
  {
    sqlite3* h = nullptr;
    ASSERT_EQ(sqlite3_open("app.db", &h), SQLITE_OK);
    db::Connection other(h);
    other.executescript(
        "CREATE TABLE sessions (id TEXT PRIMARY KEY, data BLOB, expires INTEGER);"
        "INSERT INTO sessions VALUES ('k', x'00', 0);");
  }
  const std::string bytes = scratch_.read("app.db");
  std::vector<std::pair<std::string, std::vector<std::string>>> lines;
  for (const ReadCommand& command : read_commands()) lines.emplace_back(command.name, command_line(command, "app.db"));
  lines.push_back({"analyze deps", {"analyze", "deps", "-s", "1", "--db", "app.db"}});
  for (const auto& [name, args] : lines) {
    SCOPED_TRACE(name);
    const std::vector<std::string> before = testkit::tree_of(scratch_.path());
    const CliResult r = testkit::run_cli(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Error: '" + shown("app.db") +
                         "' is not a velkin recording store (another program's database); it was left unchanged\n");
    EXPECT_EQ(scratch_.read("app.db"), bytes);
    EXPECT_EQ(testkit::tree_of(scratch_.path()), before);
  }
}

// A store path is the file it names, also when it begins with "file:",
// which SQLite would otherwise read as a URI naming another file or a store
// in memory.
TEST_F(StoreOpening, AStorePathBeginningWithFileNamesAFile) {
  if (os::WINDOWS) GTEST_SKIP() << "':' and '?' make no file name on Windows";
  {
    db::Connection conn = db::init_db("real.db");
    db::create_session(conn, "baseline");
  }
  const std::string uri = "file:real.db?mode=ro";
  const std::string missing = "Error: recording store '" + shown(uri) + "' does not exist\n";
  for (const ReadCommand& command : read_commands()) {
    if (command.name != std::string("sessions") && command.name != std::string("baseline check")) continue;
    SCOPED_TRACE(command.name);
    const CliResult r = testkit::run_cli(command_line(command, uri));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, missing);
  }

  // The writer makes the store in the file so named, not in memory.
  const std::string memory_uri = "file:w.db?mode=memory";
  const CliResult r = testkit::run_cli({"analyze", "deps", "-s", "1", "--db", memory_uri});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_GT(fs::file_size(scratch_ / memory_uri), 0u);
  EXPECT_FALSE(scratch_.exists("w.db"));
  db::Connection conn = db::open_existing_store(scratch_.str() + "/" + memory_uri);
  EXPECT_EQ(db::tapeindex(conn), Json::array());
}

// A folder that cannot be written (a read-only medium, a full disk) takes
// no shared-memory file beside a write-ahead store. Root writes anywhere, so
// root runs the binary without its capabilities; permission bits then bind.
class UnwritableStoreFolder : public StoreOpening {
 protected:
  void SetUp() override {
#ifdef _WIN32
    GTEST_SKIP() << "the permission bits of a folder do not bind on Windows";
#else
    if (::geteuid() == 0) {
      const std::string setpriv = find_executable("setpriv");
      if (setpriv.empty()) GTEST_SKIP() << "root needs setpriv (util-linux) to drop its capabilities";
      drop_privileges_ = {setpriv, "--bounding-set=-all", "--inh-caps=-all"};
    }
#endif
    testkit::SeededStore store(scratch_.str() + "/ro/rec.db");
    store.session("baseline", "http://app.local");
    store.add(testkit::RecordedCall("POST", "/api/login")
                  .request(Json{{"username", "admin"}})
                  .response(Json{{"code", 0}, {"data", {{"token", "tok-123456789"}}}}));
    store.add(testkit::RecordedCall("GET", "/api/items")
                  .headers(Json{{"Authorization", "Bearer tok-123456789"}})
                  .response(Json{{"code", 0}, {"data", {{"rows", Json::array({{{"id", 7}}})}}}}));
    store.session("run-1", "http://app.local");
    store.add(testkit::RecordedCall("GET", "/api/items").response(Json{{"code", 0}}));
  }
  void TearDown() override {
    std::error_code ec;
    fs::permissions(scratch_ / "ro", fs::perms::owner_all, ec);
  }

  // The built binary's answer, with the store's folder writable or not.
  ProcessResult run(std::vector<std::string> args, bool folder_writable) {
    fs::permissions(scratch_ / "ro",
                    folder_writable ? fs::perms::owner_all : fs::perms::owner_read | fs::perms::owner_exec);
    args.insert(args.begin(), VELKIN_BINARY);
    args.insert(args.end(), {"--db", "ro/rec.db"});
    if (!folder_writable) args.insert(args.begin(), drop_privileges_.begin(), drop_privileges_.end());
    ProcessOptions opt;
    opt.cwd = scratch_.str();
    opt.extra_env["HOME"] = scratch_.str();
    opt.timeout_seconds = 120;  // a hang only
    return run_process(args, opt);
  }

  std::vector<std::string> drop_privileges_;
};

// Nothing can write the store there, so the commands that read it read it as
// it stands: each answers as it does where the folder can be written.
TEST_F(UnwritableStoreFolder, ReadCommandsAnswerAsWhereTheFolderCanBeWritten) {
  const std::vector<std::vector<std::string>> commands = {
      {"sessions"},
      {"sessions", "--json"},
      {"analyze", "links", "--call-id", "2"},
      {"analyze", "report", "--session-id", "2", "-o", "page.html"},
      {"analyze", "diff", "--baseline-session", "1", "--run-session", "2"},
      {"analyze", "convert", "-s", "1", "--call-id", "2", "--stdout"},
      {"detect-login", "-s", "1"},
  };
  // The two runs may fall in different seconds: the times they stamp are not compared.
  const auto unstamped = [](const std::string& text) {
    static const std::regex stamp(R"(\d{4}-\d\d-\d\d[T ]\d\d:\d\d:\d\d)");
    return std::regex_replace(text, stamp, "<time>");
  };
  for (const std::vector<std::string>& args : commands) {
    SCOPED_TRACE(args[0] + (args.size() > 1 ? " " + args[1] : ""));
    const ProcessResult writable = run(args, true);
    const std::string page = unstamped(scratch_.read("page.html"));
    ASSERT_EQ(writable.exit_code, 0) << writable.err;
    const ProcessResult unwritable = run(args, false);
    EXPECT_EQ(unwritable.exit_code, 0) << unwritable.err;
    EXPECT_EQ(unstamped(unwritable.out), unstamped(writable.out));
    EXPECT_EQ(unwritable.err, writable.err);
    EXPECT_EQ(unstamped(scratch_.read("page.html")), page);
    EXPECT_EQ(testkit::tree_of(scratch_ / "ro"), std::vector<std::string>{"rec.db"});
  }
}

// A journal with changes not yet in the store cannot be read without its
// shared-memory file: the error says what reading the store needs.
TEST_F(UnwritableStoreFolder, AJournalWithChangesNeedsItsSharedMemoryFile) {
  scratch_.write("ro/rec.db-wal", "changes");
  const ProcessResult r = run({"sessions"}, false);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  const std::string store = scratch_.str() + "/ro/rec.db";
  EXPECT_EQ(r.err, "Error: recording store '" + store +
                       "': unable to open database file; a store in write-ahead mode needs its shared-memory file '" +
                       store +
                       "-shm' beside it, which cannot be made or written there, unless no other connection "
                       "has it open and its journal '" +
                       store + "-wal' holds no changes: open the store once where its folder can be written\n");
  EXPECT_EQ(testkit::tree_of(scratch_ / "ro"), (std::vector<std::string>{"rec.db", "rec.db-wal"}));
}

// Dependency detection writes the store: as before, it starts a missing one.
TEST_F(StoreOpening, DependencyDetectionStartsAMissingStore) {
  const CliResult r = testkit::run_cli({"analyze", "deps", "-s", "1"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "Session #1 has no API calls.\n");
  EXPECT_EQ(r.out, "No parameter links detected.\n");
  db::Connection conn = db::open_existing_store(".velkin/recordings.db");
  EXPECT_EQ(db::tapeindex(conn), Json::array());
}

}  // namespace
}  // namespace velkin
