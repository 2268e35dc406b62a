// How the commands open the recording store: the commands that only read it
// never create or change one, and no command writes to a database that is not
// velkin's. Each runs in-process through the dispatcher, outside any project.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <string>
#include <vector>

#include "recorder/db.hpp"
#include "support/os.hpp"
#include "support/paths.hpp"
#include "support/pyjson.hpp"
#include "testkit/cli_run.hpp"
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
