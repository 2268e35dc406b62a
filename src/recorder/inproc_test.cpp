#include "recorder/inproc.hpp"
#include "recorder/inproc_parts.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#if defined(__linux__)
#include <sched.h>
#include <sys/syscall.h>
#endif

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/timeutil.hpp"
#include "support/timeutil_parts.hpp"
#include "testkit/scratch.hpp"

namespace velkin::inproc {
namespace {

namespace fs = std::filesystem;

// For tests that look at rows pending between commits: no idle commit
// settles them meanwhile, however slow the machine.
constexpr std::chrono::milliseconds NO_IDLE_COMMIT = std::chrono::hours(1);

// A real store whose single operations can be made to fail on demand.
class FaultyStore : public RecorderStore {
 public:
  bool fail_insert_path_boom = true;          // inserts of path "/boom" fail
  int fail_commits = 0;                       // the next N commits fail
  int fail_updates = 0;                       // the next N base-URL updates fail
  int fail_outcomes = 0;                      // the next N outcome inserts fail
  std::atomic<bool> fail_checkpoints{false};  // checkpoints throw (not a store error)
  bool fail_create_session = false;
  bool fail_close = false;
  int commits = 0;
  std::vector<std::string> updates;
  std::vector<std::thread::id> checkpoint_threads;
  std::atomic<int> complete_checkpoints{0};  // those that copied the whole journal into the store
  std::atomic<int> inserts_waiting{0};       // inserts held at the closed gate
  std::atomic<int> idle_class_inserts{0};    // inserts made by a writer of the lowest priority
  // Kernel thread ids (a std::thread::id is reused once its thread ends).
  // Linux only.
  struct CheckpointThreads {
    size_t beside_writers = 0;  // threads that checkpointed and never inserted
    size_t idle_class = 0;      // of those, how many ran in the idle class
  };
  CheckpointThreads checkpoint_tids() {
    std::lock_guard<std::mutex> guard(tids_lock_);
    CheckpointThreads out;
    for (long tid : checkpoint_tids_) {
      if (insert_tids_.count(tid)) continue;
      ++out.beside_writers;
      out.idle_class += idle_class_checkpoint_tids_.count(tid);
    }
    return out;
  }

  // While the gate is closed, inserts wait (a stalled disk).
  void close_gate() {
    std::lock_guard<std::mutex> guard(gate_lock_);
    gate_closed_ = true;
  }
  void open_gate() {
    {
      std::lock_guard<std::mutex> guard(gate_lock_);
      gate_closed_ = false;
    }
    gate_cv_.notify_all();
  }

  int64_t create_session(db::Connection& conn, const std::string& name,
                         const std::optional<std::string>& role) override {
    if (fail_create_session) {
      // Leave a write pending: if the recorder kept this connection open, its
      // transaction would block every other writer of the store.
      conn.execute("INSERT INTO sessions (name) VALUES ('half-made')");
      throw db::DatabaseError("database is locked");
    }
    return RecorderStore::create_session(conn, name, role);
  }
  void insert_api_call(db::Connection& conn, int64_t session_id, int64_t seq, const db::ApiCallFields& call) override {
    if (fail_insert_path_boom && call.path == "/boom") throw db::DatabaseError("disk I/O error");
#if defined(__linux__)
    if (sched_getscheduler(0) == SCHED_IDLE) ++idle_class_inserts;
    {
      std::lock_guard<std::mutex> guard(tids_lock_);
      insert_tids_.insert(syscall(SYS_gettid));
    }
#endif
    {
      std::unique_lock<std::mutex> guard(gate_lock_);
      ++inserts_waiting;
      gate_cv_.wait(guard, [&] { return !gate_closed_; });
      --inserts_waiting;
    }
    RecorderStore::insert_api_call(conn, session_id, seq, call);
  }
  void commit(db::Connection& conn) override {
    if (fail_commits > 0) {
      --fail_commits;
      throw db::DatabaseError("database is locked");
    }
    ++commits;
    RecorderStore::commit(conn);
  }
  void update_session_base_url(db::Connection& conn, int64_t session_id, const std::string& base_url) override {
    if (fail_updates > 0) {
      --fail_updates;
      throw db::DatabaseError("database is locked");
    }
    updates.push_back(base_url);
    RecorderStore::update_session_base_url(conn, session_id, base_url);
  }
  void insert_test_outcome(db::Connection& conn, int64_t session_id, const db::TestOutcomeFields& outcome) override {
    if (fail_outcomes > 0) {
      --fail_outcomes;
      throw db::DatabaseError("database or disk is full");
    }
    RecorderStore::insert_test_outcome(conn, session_id, outcome);
  }
  void close(db::Connection& conn) override {
    if (fail_close) throw db::DatabaseError("unable to close due to unfinalized statements");
    RecorderStore::close(conn);
  }
  bool checkpoint(db::Connection& conn) override {
    checkpoint_threads.push_back(std::this_thread::get_id());
#if defined(__linux__)
    {
      std::lock_guard<std::mutex> guard(tids_lock_);
      checkpoint_tids_.insert(syscall(SYS_gettid));
      if (sched_getscheduler(0) == SCHED_IDLE) idle_class_checkpoint_tids_.insert(syscall(SYS_gettid));
    }
#endif
    if (fail_checkpoints) throw std::runtime_error("checkpoint refused");
    const bool complete = RecorderStore::checkpoint(conn);
    complete_checkpoints += complete;
    return complete;
  }

 private:
  std::mutex gate_lock_;
  std::condition_variable gate_cv_;
  bool gate_closed_ = false;
  std::mutex tids_lock_;
  std::set<long> insert_tids_;
  std::set<long> checkpoint_tids_;
  std::set<long> idle_class_checkpoint_tids_;
};

class RecorderTest : public ::testing::Test {
 protected:
  void SetUp() override { store_ = std::make_shared<FaultyStore>(); }

  std::string db() const { return (dir_ / ".velkin" / "recordings.db").string(); }

  std::unique_ptr<InProcessRecorder> make(RecorderOptions options = {}) {
    if (!options.store) options.store = store_;
    return std::make_unique<InProcessRecorder>(db(), "run-1", std::move(options));
  }

  static Exchange get(std::string url, int64_t status = 200) {
    Exchange ex;
    ex.method = "GET";
    ex.url = std::move(url);
    ex.status_code = status;
    ex.response_headers = {{"Content-Type", "application/json"}};
    ex.response_text = R"({"code": 0, "data": {"id": 7}})";
    ex.elapsed_seconds = 0.01;
    return ex;
  }

  // A capture stored before returning: the writer has written the queue.
  void capture(InProcessRecorder& rec, const Exchange& ex, const std::optional<std::string>& actor) {
    rec.capture(ex, actor, log_);
    rec.drain(log_);
  }

  // Waits until `done()` holds; false once a minute has passed, which only a
  // hang takes, however busy the machine.
  template <class Done>
  static bool eventually(Done done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }

  // What another process sees: only committed rows.
  Json committed_calls(int64_t session_id) {
    db::Connection reader = db::init_db(db());
    return db::get_api_calls(reader, session_id);
  }

  testkit::ScratchDir scratch_{"velkin-inproc"};
  fs::path dir_ = scratch_.path();
  std::shared_ptr<FaultyStore> store_;
  LogBatch log_;
};

// This thread's id, as thread_sleeps() takes it.
long current_thread_id() {
#if defined(__linux__)
  return syscall(SYS_gettid);
#else
  return 1;  // any id but 0, which means "not started": thread_sleeps() reads none here
#endif
}

// Whether thread `tid` of this process sleeps in the kernel, waiting. Only
// Linux shows it; elsewhere true, so that a check built on it there may miss
// a fault but never fails a sound recorder.
bool thread_sleeps(long tid) {
#if defined(__linux__)
  const std::string stat = testkit::slurp("/proc/self/task/" + std::to_string(tid) + "/stat");
  const size_t name_end = stat.rfind(')');  // the state follows the parenthesised name
  return name_end != std::string::npos && name_end + 2 < stat.size() && stat[name_end + 2] == 'S';
#else
  (void)tid;
  return true;
#endif
}

std::vector<std::string> messages(const LogBatch& log) {
  std::vector<std::string> out;
  for (const LogRecord& r : log) out.push_back(r.message());
  return out;
}

// ---- URL splitting ---------------------------------------------------------------

TEST(SplitUrl, PartsAsTheStandardLibrarySplitsThem) {
  struct Case {
    const char* url;
    const char* scheme;
    const char* hostname;
    std::optional<int64_t> port;
    const char* path;
    const char* query;
  };
  const Case cases[] = {
      {"http://Api.Example.COM:8080/a/b?x=1&y=2#frag", "http", "api.example.com", 8080, "/a/b", "x=1&y=2"},
      {"HTTPS://host", "https", "host", std::nullopt, "", ""},
      {"http://user:pw@host:0/p", "http", "host", 0, "/p", ""},
      {"http://[::1]:9000/x?q", "http", "::1", 9000, "/x", "q"},
      {"http://[FE80::1%Eth0]/", "http", "fe80::1%Eth0", std::nullopt, "/", ""},
      {"http://host:/p", "http", "host", std::nullopt, "/p", ""},
      {"  http://h/p?a=1?b=2", "http", "h", std::nullopt, "/p", "a=1?b=2"},
      {"http://h/p;v=1?q", "http", "h", std::nullopt, "/p;v=1", "q"},
      {"/relative?q=1", "", "", std::nullopt, "/relative", "q=1"},
      {"ht\ttp://h/x", "http", "h", std::nullopt, "/x", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    UrlParts parts = split_url(c.url);
    EXPECT_EQ(parts.scheme, c.scheme);
    EXPECT_EQ(parts.hostname, c.hostname);
    EXPECT_EQ(parts.port, c.port);
    EXPECT_EQ(parts.path, c.path);
    EXPECT_EQ(parts.query, c.query);
  }
}

TEST(SplitUrl, BadPortsFailWithTheStandardLibrarysMessages) {
  const std::pair<const char*, const char*> cases[] = {
      {"http://h:99999/", "Port out of range 0-65535"},
      {"http://h:65536/", "Port out of range 0-65535"},
      {"http://h:123456789012345678901/", "Port out of range 0-65535"},
      {"http://h:8o/", "Port could not be cast to integer value as '8o'"},
      {"http://h:-1/", "Port could not be cast to integer value as '-1'"},
      {"http://[::1/", "Invalid IPv6 URL"},
  };
  for (const auto& [url, message] : cases) {
    SCOPED_TRACE(url);
    try {
      split_url(url);
      ADD_FAILURE() << "no error";
    } catch (const UrlError& e) {
      EXPECT_EQ(std::string(e.what()), message);
    }
  }
}

TEST(LogRecordText, SubstitutesArgumentsAsTheLoggerDoes) {
  LogRecord r{LogRecord::Level::Info, "session #%d (%s) role=%s 100%%", {12, "run-x", nullptr}, std::nullopt};
  EXPECT_EQ(r.message(), "session #12 (run-x) role=None 100%");
}

TEST(HeaderList, MappingAndContentTypeAsTheCaptureReadsThem) {
  struct Case {
    HeaderList headers;
    const char* mapping;
    const char* content_type;
  };
  const Case cases[] = {
      {{{"Content-Type", "a/b"}}, R"({"Content-Type": "a/b"})", "a/b"},
      {{{"content-type", "x/y"}, {"Content-Type", "a/b"}}, R"({"content-type": "x/y", "Content-Type": "a/b"})", "x/y"},
      {{{"content-type", ""}, {"Content-Type", "a/b"}}, R"({"content-type": "", "Content-Type": "a/b"})", "a/b"},
      {{{"CONTENT-TYPE", "a/b"}}, R"({"CONTENT-TYPE": "a/b"})", ""},
      {{}, "{}", ""},
      // A repeated key keeps its first place and takes its last value.
      {{{"Content-Type", "a/b"}, {"X", "1"}, {"Content-Type", "c/d"}, {"", ""}},
       R"({"Content-Type": "c/d", "X": "1", "": ""})",
       "c/d"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mapping);
    EXPECT_EQ(c.headers.to_json().dump(), Json::parse(c.mapping).dump());
    EXPECT_EQ(c.headers.content_type(), c.content_type);
  }
}

// ---- lifecycle -----------------------------------------------------------------------

TEST_F(RecorderTest, StartCreatesOneSessionAndLogsIt) {
  auto rec = make({.role = ""});
  EXPECT_EQ(rec->role(), std::nullopt);
  int64_t id = rec->start(log_);
  EXPECT_EQ(rec->start(log_), id);
  ASSERT_EQ(log_.size(), 1u);
  EXPECT_EQ(log_[0].level, LogRecord::Level::Info);
  EXPECT_EQ(log_[0].message(), "inproc recording session #" + std::to_string(id) + " (run-1) -> " + db() + " (role=-)");
  db::Connection reader = db::init_db(db());
  Json sessions = db::tapeindex(reader);
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0]["name"], "run-1");
  EXPECT_TRUE(sessions[0]["role"].is_null());
}

TEST_F(RecorderTest, NothingHappensBeforeStartOrAfterClose) {
  auto rec = make();
  EXPECT_THROW(rec->check_attachable(), std::runtime_error);
  capture(*rec, get("http://h/api/a"), std::nullopt);
  rec->record_test_outcome({.test_id = "t", .outcome = "passed", .when_phase = "call"}, log_);
  EXPECT_EQ(rec->close(log_), "");
  int64_t id = rec->start(log_);
  rec->check_attachable();
  EXPECT_EQ(rec->close(log_), "");
  capture(*rec, get("http://h/api/a"), std::nullopt);
  rec->record_test_outcome({.test_id = "t", .outcome = "passed", .when_phase = "call"}, log_);
  try {
    rec->check_attachable();
    ADD_FAILURE() << "attach allowed after close";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "InProcessRecorder.start() must be called before attach()");
  }
  EXPECT_EQ(rec->failure_count(), 0);
  EXPECT_EQ(rec->session_id(), id);
  db::Connection reader = db::init_db(db());
  EXPECT_TRUE(db::get_api_calls(reader, id).empty());
  EXPECT_TRUE(db::get_test_outcomes(reader, id).empty());
}

TEST_F(RecorderTest, StartAfterCloseBeginsACleanSessionKeepingOnlyTheFailureCount) {
  auto rec = make();
  int64_t first = rec->start(log_);
  capture(*rec, get("http://a.example.com/api/x"), "admin");
  capture(*rec, get("http://a.example.com/boom"), "admin");  // counted failure
  rec->close(log_);
  ASSERT_EQ(rec->failure_count(), 1);

  int64_t second = rec->start(log_);
  EXPECT_NE(second, first);
  EXPECT_EQ(rec->seq(), 0);
  EXPECT_TRUE(rec->recorded_calls().empty());
  EXPECT_TRUE(rec->seen_host_keys().empty());
  EXPECT_EQ(rec->current_base_url(), "");
  EXPECT_EQ(rec->failure_count(), 1);

  capture(*rec, get("http://a.example.com/api/y"), "admin");
  rec->close(log_);
  Json calls = committed_calls(second);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["seq"], 1);
  // The new session gets its base URL although the host was seen before.
  db::Connection reader = db::init_db(db());
  EXPECT_EQ(db::get_session(reader, second)["base_url"], "http://a.example.com");
}

TEST_F(RecorderTest, FailedSessionCreationLeavesNoConnectionBehind) {
  store_->fail_create_session = true;
  auto rec = make();
  EXPECT_THROW(rec->start(log_), db::DatabaseError);
  EXPECT_FALSE(rec->is_open());
  EXPECT_THROW(rec->check_attachable(), std::runtime_error);
  // Had the half-made transaction survived, this write would wait for it.
  db::Connection other = db::init_db(db());
  other.execute("PRAGMA busy_timeout=100");
  db::create_session(other, "baseline");
  EXPECT_EQ(db::tapeindex(other).size(), 1u);

  store_->fail_create_session = false;
  EXPECT_GT(rec->start(log_), 0);
  EXPECT_TRUE(rec->is_open());
}

TEST_F(RecorderTest, CloseReportsFailuresEveryTime) {
  store_->fail_close = true;
  auto rec = make();
  rec->start(log_);
  const std::string line = rec->close(log_);
  EXPECT_EQ(line,
            "[velkin] in-process recorder reported 1 error(s) during this run; some api_calls rows may be missing. "
            "Re-run with logging enabled (e.g. `pytest --log-cli-level=ERROR`) to see the underlying tracebacks.\n"
            "[velkin] first error: failed to close inproc recorder DB: DatabaseError: unable to close due to "
            "unfinalized statements; no test outcome rows were lost.\n");
  EXPECT_EQ(rec->close(log_), line);
  EXPECT_FALSE(rec->is_open());
  EXPECT_EQ(messages(log_).back(), "failed to close inproc recorder DB");
  ASSERT_TRUE(log_.back().error);
  EXPECT_EQ(log_.back().error->kind, "DatabaseError");
}

// ---- capture -----------------------------------------------------------------------------

TEST_F(RecorderTest, StoresTheNormalisedExchange) {
  auto rec = make({.test_id_provider = [] { return std::optional<std::string>("tests/test_a.py::test_x"); }});
  int64_t id = rec->start(log_);
  Exchange ex;
  ex.method = "post";
  ex.url = "http://API.example.com:80/admin/user?page=1&tag=a&tag=b";
  ex.request_headers = {
      {"Content-Type", "application/json"}, {"Authorization", "Bearer t"}, {"Connection", "keep-alive"}};
  ex.request_text = R"({"name": "张三"})";
  ex.status_code = 201;
  ex.response_headers = {{"content-type", "application/json;charset=UTF-8"}, {"X-Trace", "abc"}};
  ex.response_text = R"({"code": 0})";
  ex.elapsed_seconds = 0.1234;
  capture(*rec, ex, "admin");
  rec->close(log_);

  Json calls = committed_calls(id);
  ASSERT_EQ(calls.size(), 1u);
  const Json& c = calls[0];
  EXPECT_EQ(c["seq"], 1);
  EXPECT_EQ(c["method"], "POST");
  EXPECT_EQ(c["scheme"], "http");
  EXPECT_EQ(c["host"], "api.example.com");
  EXPECT_EQ(c["path"], "/admin/user");
  EXPECT_EQ(c["query_params"], Json({{"page", "1"}, {"tag", {"a", "b"}}}));
  EXPECT_EQ(c["request_content_type"], "application/json");
  EXPECT_EQ(c["request_headers"], Json({{"Content-Type", "application/json"}, {"Authorization", "Bearer t"}}));
  EXPECT_EQ(c["request_body"], Json({{"name", "张三"}}));
  EXPECT_EQ(c["status_code"], 201);
  EXPECT_EQ(c["response_body"], Json({{"code", 0}}));
  EXPECT_EQ(c["content_type"], "application/json;charset=UTF-8");
  EXPECT_EQ(c["duration_ms"], 123);
  EXPECT_EQ(c["test_id"], "tests/test_a.py::test_x");
  EXPECT_EQ(c["actor"], "admin");
}

TEST_F(RecorderTest, DefaultsForMissingParts) {
  auto rec = make({.test_id_provider = []() -> std::optional<std::string> { throw std::runtime_error("no test"); }});
  int64_t id = rec->start(log_);
  Exchange ex;
  ex.url = "https://h.example.com";
  ex.request_headers = {{"CONTENT-TYPE", "application/json"}};
  ex.request_text = "{}";
  ex.status_code = 204;
  capture(*rec, ex, std::nullopt);
  rec->close(log_);
  Json c = committed_calls(id).at(0);
  EXPECT_EQ(c["method"], "GET");
  EXPECT_EQ(c["path"], "/");
  EXPECT_TRUE(c["query_params"].is_null());
  EXPECT_TRUE(c["request_content_type"].is_null());  // capitals only: not looked up
  EXPECT_EQ(c["duration_ms"], 0);
  EXPECT_TRUE(c["test_id"].is_null());
  EXPECT_TRUE(c["actor"].is_null());
  EXPECT_EQ(rec->failure_count(), 0);
}

TEST_F(RecorderTest, DroppedExchangesUseNoSequenceNumber) {
  auto rec = make({.allowed_hosts = "api.example.com", .exclude_path_prefixes = {"/health"}});
  int64_t id = rec->start(log_);
  for (const char* url : {"http://api.example.com/static/app.js", "http://api.example.com/favicon.ico",
                          "http://cdn.example.com/api/x", "http://api.example.com/health/live"}) {
    capture(*rec, get(url), std::nullopt);
  }
  Exchange no_url = get("");
  capture(*rec, no_url, std::nullopt);
  capture(*rec, get("http://api.example.com/api/x"), std::nullopt);
  rec->close(log_);
  Json calls = committed_calls(id);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["seq"], 1);
  EXPECT_EQ(calls[0]["path"], "/api/x");
}

TEST_F(RecorderTest, BatchesCommitsEveryIntervalAndBeforeOutcomes) {
  auto rec = make({.commit_interval = 3, .idle_commit = NO_IDLE_COMMIT});
  int64_t id = rec->start(log_);
  capture(*rec, get("http://h/api/1"), std::nullopt);  // base URL write commits it
  EXPECT_EQ(committed_calls(id).size(), 1u);
  capture(*rec, get("http://h/api/2"), std::nullopt);
  capture(*rec, get("http://h/api/3"), std::nullopt);
  EXPECT_EQ(committed_calls(id).size(), 1u);
  capture(*rec, get("http://h/api/4"), std::nullopt);
  EXPECT_EQ(committed_calls(id).size(), 4u);
  capture(*rec, get("http://h/api/5"), std::nullopt);
  capture(*rec, get("http://h/api/6"), std::nullopt);
  EXPECT_EQ(rec->uncommitted(), 2);
  rec->record_test_outcome(
      {.test_id = "t::a", .outcome = "failed", .when_phase = "call", .duration_ms = 5, .longrepr = "AssertionError"},
      log_);
  EXPECT_EQ(rec->uncommitted(), 0);
  EXPECT_EQ(committed_calls(id).size(), 6u);
  db::Connection reader = db::init_db(db());
  Json outcomes = db::get_test_outcomes(reader, id);
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_EQ(outcomes[0]["outcome"], "failed");
  EXPECT_EQ(outcomes[0]["longrepr"], "AssertionError");
  rec->close(log_);
}

TEST_F(RecorderTest, QueuedRowsKeepTheirCaptureTimeAndReachTheStoreByClose) {
  // 2026-12-17T12:00:00 at UTC+8, then a second and a microsecond later.
  const long long base_us = 1'797'480'000'000'000LL;
  auto at = [](long long us) {
    set_clock([us] { return std::chrono::system_clock::time_point(std::chrono::microseconds(us)); });
  };
  auto rec = make({.commit_interval = 10});
  int64_t id = rec->start(log_);
  at(base_us);
  rec->capture(get("http://h/api/1"), std::nullopt, log_);
  at(base_us + 1'000'000);
  rec->capture(get("http://h/boom"), std::nullopt, log_);
  at(base_us + 1'000'001);
  rec->capture(get("http://h/api/2"), std::nullopt, log_);
  at(base_us + 9'000'000);
  EXPECT_EQ(rec->close(log_),
            "[velkin] in-process recorder reported 1 error(s) during this run; some api_calls rows may be missing. "
            "Re-run with logging enabled (e.g. `pytest --log-cli-level=ERROR`) to see the underlying tracebacks.\n"
            "[velkin] first error: failed to insert inproc api_call row: DatabaseError: disk I/O error; no test "
            "outcome rows were lost.\n");
  set_clock({});
  EXPECT_EQ(rec->failure_count(), 1);
  EXPECT_EQ(messages(log_).back(), "failed to insert inproc api_call row");
  Json calls = committed_calls(id);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0]["seq"], 1);
  EXPECT_EQ(calls[0]["timestamp"], "2026-12-17T12:00:00");
  EXPECT_EQ(calls[1]["seq"], 3);
  EXPECT_EQ(calls[1]["timestamp"], "2026-12-17T12:00:01.000001");
}

TEST_F(RecorderTest, DestroyedWithoutCloseStopsTheWriterAndLeavesTheBatchUncommitted) {
  int64_t id = 0;
  {
    auto rec = make({.commit_interval = 50});
    id = rec->start(log_);
    capture(*rec, get("http://h/api/1"), std::nullopt);  // committed by the base URL write
    for (int i = 0; i < 200; ++i) rec->capture(get("http://h/api/n"), std::nullopt, log_);
  }
  EXPECT_LE(committed_calls(id).size(), 201u);
  EXPECT_GE(committed_calls(id).size(), 1u);
}

TEST_F(RecorderTest, BatchesLargerThanTheQueueAreWrittenWithoutWaitingForever) {
  auto rec = make({.commit_interval = 5000, .idle_commit = NO_IDLE_COMMIT});
  int64_t id = rec->start(log_);
  for (int i = 0; i < 2500; ++i) rec->capture(get("http://h/api/" + std::to_string(i)), std::nullopt, log_);
  // The first row, a new host, is committed with its base URL; the rest,
  // stored by the drain, wait for a batch that never fills.
  rec->drain(log_);
  EXPECT_EQ(committed_calls(id).size(), 1u);
  EXPECT_EQ(rec->close(log_), "");
  EXPECT_EQ(committed_calls(id).size(), 2500u);
}

TEST_F(RecorderTest, IntervalBelowOneCommitsEveryRow) {
  for (int64_t interval : {0, -5}) {
    auto rec = make({.commit_interval = interval});
    EXPECT_EQ(rec->commit_interval(), 1);
    int64_t id = rec->start(log_);
    capture(*rec, get("http://h/api/1"), std::nullopt);
    capture(*rec, get("http://h/api/2"), std::nullopt);
    EXPECT_EQ(committed_calls(id).size(), 2u);
    rec->close(log_);
  }
}

// The largest interval says "commit only at the flush points": no batch
// arithmetic may overflow on it.
TEST_F(RecorderTest, LargestIntervalCommitsOnlyAtFlushPoints) {
  for (int64_t interval : {INT64_MAX, INT64_MAX / 2 + 1}) {
    SCOPED_TRACE(interval);
    auto rec = make({.commit_interval = interval, .idle_commit = NO_IDLE_COMMIT});
    int64_t id = rec->start(log_);
    capture(*rec, get("http://h/api/0"), std::nullopt);  // base URL write commits it
    for (int i = 1; i < 50; ++i) capture(*rec, get("http://h/api/" + std::to_string(i)), std::nullopt);
    EXPECT_EQ(committed_calls(id).size(), 1u);
    EXPECT_EQ(rec->uncommitted(), 49);
    rec->record_test_outcome({.test_id = "t::a", .outcome = "passed", .when_phase = "call"}, log_);
    EXPECT_EQ(committed_calls(id).size(), 50u);
    for (int i = 0; i < 30; ++i) rec->capture(get("http://h/api/more"), std::nullopt, log_);
    EXPECT_EQ(rec->close(log_), "");
    EXPECT_EQ(committed_calls(id).size(), 80u);
  }
}

TEST_F(RecorderTest, FailedInsertIsCountedAndLeavesAGap) {
  auto rec = make({.commit_interval = 2, .idle_commit = NO_IDLE_COMMIT});
  int64_t id = rec->start(log_);
  capture(*rec, get("http://h/api/1"), std::nullopt);
  capture(*rec, get("http://h/boom"), std::nullopt);
  // The failed row is no pending row: the batch is complete only with /api/3.
  capture(*rec, get("http://h/api/2"), std::nullopt);
  EXPECT_EQ(committed_calls(id).size(), 1u);
  capture(*rec, get("http://h/api/3"), std::nullopt);
  EXPECT_EQ(committed_calls(id).size(), 3u);
  rec->close(log_);
  Json calls = committed_calls(id);
  std::vector<int64_t> seqs;
  for (const Json& c : calls) seqs.push_back(c["seq"]);
  EXPECT_EQ(seqs, (std::vector<int64_t>{1, 3, 4}));
  EXPECT_EQ(rec->failure_count(), 1);
  ASSERT_EQ(log_.size(), 2u);  // the start record, then the failure
  EXPECT_EQ(log_.back().message(), "failed to insert inproc api_call row");
  EXPECT_EQ(log_.back().error->message, "disk I/O error");
  EXPECT_EQ(rec->recorded_calls().size(), 3u);
}

TEST_F(RecorderTest, FailedBatchCommitIsRetriedByTheNextRow) {
  auto rec = make({.commit_interval = 2, .idle_commit = NO_IDLE_COMMIT});
  int64_t id = rec->start(log_);
  capture(*rec, get("http://h/api/1"), std::nullopt);  // committed by the base URL write
  store_->fail_commits = 1;
  capture(*rec, get("http://h/api/2"), std::nullopt);
  capture(*rec, get("http://h/api/3"), std::nullopt);  // fails
  EXPECT_EQ(rec->uncommitted(), 2);
  EXPECT_EQ(committed_calls(id).size(), 1u);
  capture(*rec, get("http://h/api/4"), std::nullopt);  // retries
  EXPECT_EQ(rec->uncommitted(), 0);
  EXPECT_EQ(committed_calls(id).size(), 4u);
  EXPECT_EQ(rec->failure_count(), 1);
  EXPECT_EQ(messages(log_).back(), "inproc batch commit failed");
  rec->close(log_);
}

TEST_F(RecorderTest, FinalCommitFailureIsCountedAndReported) {
  // Row 2 waits for the close: an idle commit would settle it first on a
  // machine slow enough between the capture and the close.
  auto rec = make({.idle_commit = NO_IDLE_COMMIT});
  rec->start(log_);
  capture(*rec, get("http://h/api/1"), std::nullopt);
  capture(*rec, get("http://h/api/2"), std::nullopt);
  store_->fail_commits = 1;
  std::string line = rec->close(log_);
  EXPECT_EQ(rec->failure_count(), 1);
  EXPECT_EQ(messages(log_).back(), "final inproc commit failed");
  EXPECT_NE(line.find("reported 1 error(s)"), std::string::npos);
}

TEST_F(RecorderTest, FailedOutcomeIsCountedWithItsTestAndPhase) {
  auto rec = make({.idle_commit = NO_IDLE_COMMIT});
  rec->start(log_);
  capture(*rec, get("http://h/api/1"), std::nullopt);
  capture(*rec, get("http://h/api/2"), std::nullopt);
  store_->fail_commits = 1;
  rec->record_test_outcome({.test_id = "t.py::x", .outcome = "passed", .when_phase = "setup"}, log_);
  EXPECT_EQ(rec->failure_count(), 1);
  EXPECT_EQ(messages(log_).back(), "failed to record test outcome t.py::x/setup");
  EXPECT_EQ(rec->uncommitted(), 1);
  rec->close(log_);
}

TEST_F(RecorderTest, BaseUrlFollowsNewHostPairsOnly) {
  auto rec = make();
  int64_t id = rec->start(log_);
  capture(*rec, get("http://api.example.com/api/a"), std::nullopt);
  EXPECT_EQ(rec->current_base_url(), "http://api.example.com");
  EXPECT_EQ(rec->uncommitted(), 0);
  for (int i = 0; i < 5; ++i) capture(*rec, get("http://api.example.com/api/b"), std::nullopt);
  capture(*rec, get("https://api.example.com/api/c"), std::nullopt);  // new pair: inference again
  EXPECT_EQ(rec->seen_host_keys().size(), 2u);
  EXPECT_EQ(store_->updates, std::vector<std::string>{"http://api.example.com"});
  Json summary = rec->recorded_calls()[0];
  EXPECT_EQ(summary, Json::parse(R"({"scheme": "http", "host": "api.example.com", "path": "/api/a",
                                      "method": "GET", "status_code": 200})"));
  rec->close(log_);
  db::Connection reader = db::init_db(db());
  EXPECT_EQ(db::get_session(reader, id)["base_url"], "http://api.example.com");
}

TEST_F(RecorderTest, FailedBaseUrlUpdateIsWrittenByTheNextNewPair) {
  auto rec = make({.idle_commit = NO_IDLE_COMMIT});
  int64_t id = rec->start(log_);
  store_->fail_updates = 1;
  capture(*rec, get("http://api.example.com/api/a"), std::nullopt);
  EXPECT_EQ(rec->failure_count(), 1);
  EXPECT_EQ(messages(log_).back(), "failed to update inferred base_url");
  EXPECT_EQ(rec->current_base_url(), "");
  EXPECT_EQ(rec->uncommitted(), 1);
  // A third-party host is a new pair; inference still picks the business host
  // and this time the write goes through.
  capture(*rec, get("http://www.google-analytics.com/collect"), std::nullopt);
  EXPECT_EQ(rec->current_base_url(), "http://api.example.com");
  rec->close(log_);
  db::Connection reader = db::init_db(db());
  EXPECT_EQ(db::get_session(reader, id)["base_url"], "http://api.example.com");
}

TEST_F(RecorderTest, BadPortEscapesToTheHook) {
  auto rec = make();
  rec->start(log_);
  EXPECT_THROW(rec->capture(get("http://h:70000/api"), std::nullopt, log_), UrlError);
  EXPECT_EQ(rec->seq(), 0);
  EXPECT_EQ(rec->count_failure(), 1);
  EXPECT_EQ(
      InProcessRecorder::first_failure_block("GET", "http://h:70000/api", "ValueError", "Port out of range 0-65535"),
      "[velkin] in-process recorder FAILED on GET http://h:70000/api\n"
      "            ValueError: Port out of range 0-65535\n"
      "            (further errors will be counted but not printed; see DEBUG log for tracebacks)\n");
  rec->close(log_);
}

// The rows of the store file alone, as it would be without its journal. Read
// only once nothing writes: SQLite reads an immutable file without locks.
int64_t rows_in_main_file(const std::string& db) {
  sqlite3* handle = nullptr;
  const std::string uri = "file:" + db + "?immutable=1";
  if (sqlite3_open_v2(uri.c_str(), &handle, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr) != SQLITE_OK) {
    sqlite3_close(handle);
    throw std::runtime_error("cannot open " + uri);
  }
  db::Connection main_file(handle);
  return main_file.query_one("SELECT COUNT(*) AS n FROM api_calls")["n"].get<int64_t>();
}

TEST_F(RecorderTest, CheckpointsRunOffTheTestThreadAndTheJournalStaysNearItsBound) {
  constexpr int64_t BOUND = 256 * 1024;
  // At the usual priority, like the checkpoints it starts: a lowest-priority
  // thread, kept from a CPU for seconds on a loaded machine while it looks at
  // the journal, would hold every start-over of it back.
  auto rec = make({.wal_checkpoint_bytes = BOUND, .yielding_writer = false});
  int64_t id = rec->start(log_);
  db::Connection reader = db::init_db(db());  // keeps the journal from being removed
  Exchange big = get("http://h/api/x");
  big.response_text = R"({"code": 0, "data": ")" + std::string(3000, 'x') + R"("})";
  uintmax_t largest = 0;
  for (int i = 0; i < 1201; ++i) {
    rec->capture(big, std::nullopt, log_);
    if (i % 50 == 0) largest = std::max(largest, fs::file_size(db() + "-wal"));
  }
  rec->drain(log_);
  // Each complete checkpoint lets the journal start over. Captures faster
  // than any disk keep the writer from pausing, so the writer checkpoints
  // itself at twice the bound; a start-over missed while another connection
  // looks at the journal costs a little more. Without checkpoints the
  // journal would pass 40 times the bound.
  EXPECT_LT(largest, uintmax_t(6 * BOUND));
  EXPECT_GT(store_->complete_checkpoints.load(), 0);
  rec->close(log_);
  EXPECT_EQ(rows_in_main_file(db()), 1201);
  EXPECT_EQ(committed_calls(id).size(), 1201u);
  ASSERT_GE(store_->checkpoint_threads.size(), 5u);
  for (std::thread::id thread : store_->checkpoint_threads) EXPECT_NE(thread, std::this_thread::get_id());
}

TEST_F(RecorderTest, CheckpointsBesideALowestPriorityWriterRunAtTheUsualPriority) {
  // The writer of the lowest priority may checkpoint itself at twice the
  // bound; every other checkpoint thread must not inherit its class, or a
  // busy machine would starve it and the journal would grow past its bound.
#if !defined(__linux__)
  GTEST_SKIP() << "the lowest priority is Linux's idle class";
#endif
  // Each row committed and a drain every 20 captures: the journal grows by
  // far less than the bound between two looks of the writer, so it asks the
  // checkpointer before it reaches twice the bound and checkpoints itself.
  auto rec = make({.commit_interval = 1, .wal_checkpoint_bytes = 1 << 20});
  Exchange big = get("http://h/api/x");
  big.response_text = R"({"code": 0, "data": ")" + std::string(3000, 'x') + R"("})";
  size_t checkpointers = 0;
  for (int session = 0; session < 2; ++session) {  // and again after a close
    rec->start(log_);
    for (int i = 0; i < 100 && store_->checkpoint_tids().beside_writers == checkpointers; ++i) {
      for (int j = 0; j < 20; ++j) rec->capture(big, std::nullopt, log_);
      rec->drain(log_);
    }
    EXPECT_TRUE(eventually([&] { return store_->checkpoint_tids().beside_writers > checkpointers; }));
    EXPECT_EQ(rec->close(log_), "");
    checkpointers = store_->checkpoint_tids().beside_writers;
  }
  EXPECT_EQ(checkpointers, 2u);
  EXPECT_EQ(store_->checkpoint_tids().idle_class, 0u);
}

TEST_F(RecorderTest, FailedCheckpointsStopNeitherTheRecorderNorTheNextSession) {
  auto rec = make({.wal_checkpoint_bytes = 64 * 1024});
  Exchange big = get("http://h/api/x");
  big.response_text = R"({"code": 0, "data": ")" + std::string(3000, 'x') + R"("})";
  store_->fail_checkpoints = true;
  int64_t first = rec->start(log_);
  for (int i = 0; i < 300; ++i) rec->capture(big, std::nullopt, log_);
  EXPECT_EQ(rec->close(log_), "");  // a journal left long loses no row: no failure
  EXPECT_EQ(committed_calls(first).size(), 300u);
  const size_t refused = store_->checkpoint_threads.size();
  EXPECT_GT(refused, 0u);

  store_->fail_checkpoints = false;
  int64_t second = rec->start(log_);
  for (int i = 0; i < 300; ++i) rec->capture(big, std::nullopt, log_);
  rec->drain(log_);
  EXPECT_GT(store_->checkpoint_threads.size(), refused);
  EXPECT_EQ(rec->close(log_), "");
  EXPECT_EQ(committed_calls(second).size(), 300u);
}

TEST_F(RecorderTest, AnIdleWriterCommitsSoOtherWritersNeverWaitOnIt) {
  // At the usual priority: nothing below waits through the recorder, which
  // would hand a starved lowest-priority writer over.
  auto rec = make({.idle_commit = std::chrono::milliseconds(50), .yielding_writer = false});
  int64_t id = rec->start(log_);
  capture(*rec, get("http://h/api/1"), std::nullopt);  // committed by the base URL write
  // Stored through drain, the rows sit in an open transaction.
  for (int i = 2; i <= 4; ++i) capture(*rec, get("http://h/api/" + std::to_string(i)), std::nullopt);
  db::Connection other = db::init_db(db());
  // Without the idle commit the lock would never come: a minute only catches
  // that hang.
  other.execute("PRAGMA busy_timeout=60000");
  db::create_session(other, "baseline");  // waits for the write lock
  EXPECT_EQ(committed_calls(id).size(), 4u);
  EXPECT_EQ(rec->uncommitted(), 0);
  // Rows short of a batch wait in the queue, outside any transaction, and
  // are committed once the captures pause.
  for (int i = 5; i <= 7; ++i) rec->capture(get("http://h/api/" + std::to_string(i)), std::nullopt, log_);
  db::create_session(other, "baseline-2");
  EXPECT_TRUE(eventually([&] { return committed_calls(id).size() == 7u; }));
  EXPECT_EQ(rec->failure_count(), 0);
  rec->close(log_);
}

TEST_F(RecorderTest, AStalledWriterHoldsCapturesBackByCountAndBytes) {
  struct Case {
    const char* name;
    int64_t commit_interval;
    int64_t max_queued_bytes;
    size_t body_bytes;
    int64_t captured_while_stalled;  // including the first row
    bool first_stalls = false;       // the writer stalls on the first row rather than after it
  };
  const Case cases[] = {
      {"one batch waits besides the one written", 5, int64_t{64} << 20, 100, 1 + 5 + 5},
      // The writer, stalled on the first row, holds less than a batch: the
      // queue takes the rest of two batches.
      {"rows not committed stay within two batches", 5, int64_t{64} << 20, 100, 1 + 9, true},
      {"bodies fill the byte bound", 1000, 1 << 20, 300 * 1024, 1 + 3},
      {"a body beyond the bound passes alone", 1000, 1 << 20, 3 << 20, 1 + 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // At the usual priority: the waits below are not through the recorder,
    // which would hand a starved lowest-priority writer over.
    auto rec =
        make({.commit_interval = c.commit_interval, .max_queued_bytes = c.max_queued_bytes, .yielding_writer = false});
    int64_t id = rec->start(log_);
    if (c.first_stalls) {
      store_->close_gate();
      rec->capture(get("http://h/api/first"), std::nullopt, log_);  // a new host: written at once
      ASSERT_TRUE(eventually([&] { return store_->inserts_waiting > 0; }));
    } else {
      capture(*rec, get("http://h/api/first"), std::nullopt);
      store_->close_gate();
    }
    Exchange ex = get("http://h/api/x");
    ex.response_text = std::string(c.body_bytes, 'x');
    std::atomic<long> capturer_id{0};
    std::atomic<int> returned{0};
    std::thread capturer([&] {
      capturer_id = current_thread_id();
      LogBatch log;
      for (int i = 0; i < 15; ++i) {
        rec->capture(ex, std::nullopt, log);
        ++returned;
      }
    });
    // Captures go on up to the bound; the next one waits in the recorder,
    // its thread asleep, while the writer is stalled. Without the bound all
    // of them return.
    const int up_to_the_bound = static_cast<int>(c.captured_while_stalled) - 1;
    EXPECT_TRUE(eventually([&] {
      return returned == 15 || (returned == up_to_the_bound && capturer_id != 0 && thread_sleeps(capturer_id));
    }));
    EXPECT_EQ(returned, up_to_the_bound);
    EXPECT_EQ(rec->seq(), c.captured_while_stalled);
    store_->open_gate();
    capturer.join();
    rec->close(log_);
    EXPECT_EQ(committed_calls(id).size(), 16u);
  }
}

#if defined(__linux__)
// The writer runs only on a CPU nothing else wants. Here the capturing
// threads share their one CPU with two busy threads, so the writer gets next
// to no time: the captures it keeps waiting hand the writing to a writer at
// the usual priority, and the run goes on at the test's own pace, every row
// stored in capture order.
TEST_F(RecorderTest, AWriterStarvedOfCpuHandsItsWorkOver) {
  struct OneBusyCpu {
    cpu_set_t before;
    std::atomic<bool> stop{false};
    std::vector<std::thread> spinners;
    OneBusyCpu() {
      sched_getaffinity(0, sizeof before, &before);
      cpu_set_t one;
      CPU_ZERO(&one);
      CPU_SET(sched_getcpu(), &one);
      // This thread only; the threads it starts from here on inherit it.
      sched_setaffinity(0, sizeof one, &one);
      for (int i = 0; i < 2; ++i) {
        spinners.emplace_back([this] {
          while (!stop.load(std::memory_order_relaxed)) {
          }
        });
      }
    }
    ~OneBusyCpu() {
      stop = true;
      for (std::thread& t : spinners) t.join();
      sched_setaffinity(0, sizeof before, &before);
    }
  };
  int64_t id = 0;
  {
    OneBusyCpu cpu;
    auto rec = make();
    id = rec->start(log_);
    std::vector<std::thread> capturers;
    for (int t = 0; t < 4; ++t) {
      capturers.emplace_back([&] {
        LogBatch log;
        for (int i = 0; i < 250; ++i) rec->capture(get("http://h/api/x"), std::nullopt, log);
      });
    }
    for (std::thread& t : capturers) t.join();
    rec->close(log_);
  }
  // Without the hand-over the lowest-priority writer stores every row, a
  // minute or more later; with it, a writer at the usual priority takes over
  // at the first capture kept waiting, however busy the machine.
  EXPECT_LE(store_->idle_class_inserts.load(), 100);
  const Json rows = committed_calls(id);
  ASSERT_EQ(rows.size(), 1000u);
  for (size_t i = 0; i < rows.size(); ++i) {
    ASSERT_EQ(rows[i]["seq"], static_cast<int64_t>(i + 1));
    if (i > 0) {
      ASSERT_GT(rows[i]["id"].get<int64_t>(), rows[i - 1]["id"].get<int64_t>()) << "seq " << i + 1;
    }
  }
}
#endif

TEST_F(RecorderTest, TheSummaryNamesTheFirstCauseAndLostOutcomes) {
  auto rec = make();
  rec->start(log_);
  capture(*rec, get("http://h/boom"), std::nullopt);
  store_->fail_outcomes = 2;
  capture(*rec, get("http://h/api/1"), std::nullopt);
  rec->record_test_outcome({.test_id = "t::a", .outcome = "passed", .when_phase = "call"}, log_);
  rec->record_test_outcome({.test_id = "t::a", .outcome = "passed", .when_phase = "teardown"}, log_);
  EXPECT_EQ(rec->close(log_),
            "[velkin] in-process recorder reported 3 error(s) during this run; some api_calls rows may be missing. "
            "Re-run with logging enabled (e.g. `pytest --log-cli-level=ERROR`) to see the underlying tracebacks.\n"
            "[velkin] first error: failed to insert inproc api_call row: DatabaseError: disk I/O error; "
            "2 test outcome row(s) were lost too.\n");
}

// ---- threads ------------------------------------------------------------------------------

TEST_F(RecorderTest, ConcurrentCapturesGetDistinctSequenceNumbers) {
  auto rec = make({.commit_interval = 7});
  int64_t id = rec->start(log_);
  constexpr int THREADS = 6, PER_THREAD = 150;
  std::vector<std::thread> threads;
  std::vector<LogBatch> logs(THREADS);
  for (int t = 0; t < THREADS; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < PER_THREAD; ++i) {
        rec->capture(get("http://h" + std::to_string(t % 2) + ".example.com/api/" + std::to_string(i)),
                     "r" + std::to_string(t), logs[t]);
      }
    });
  }
  for (auto& th : threads) th.join();
  rec->close(log_);
  Json calls = committed_calls(id);
  ASSERT_EQ(calls.size(), size_t(THREADS * PER_THREAD));
  for (size_t i = 0; i < calls.size(); ++i) EXPECT_EQ(calls[i]["seq"], int64_t(i + 1));
  EXPECT_EQ(rec->failure_count(), 0);
}

TEST_F(RecorderTest, CloseDuringCapturesNeverUsesAClosedConnection) {
  auto rec = make({.commit_interval = 5});
  int64_t id = rec->start(log_);
  std::atomic<bool> go{true};
  std::vector<std::thread> threads;
  std::vector<LogBatch> logs(4);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      while (go) rec->capture(get("http://h.example.com/api/x"), std::nullopt, logs[t]);
    });
  }
  // Close while the captures run, some already written.
  EXPECT_TRUE(eventually([&] { return rec->seq() >= 50; }));
  EXPECT_EQ(rec->close(log_), "");
  go = false;
  for (auto& th : threads) th.join();
  EXPECT_EQ(rec->failure_count(), 0);
  for (const LogBatch& l : logs) EXPECT_TRUE(l.empty());
  Json calls = committed_calls(id);
  EXPECT_GT(calls.size(), 0u);
  EXPECT_EQ(calls.back()["seq"], int64_t(calls.size()));
}

#if defined(__linux__)
// Threads of this process in the scheduler's idle class.
int idle_class_threads() {
  int count = 0;
  for (const auto& task : fs::directory_iterator("/proc/self/task"))
    if (sched_getscheduler(std::stoi(task.path().filename().string())) == SCHED_IDLE) ++count;
  return count;
}

size_t thread_count() {
  size_t count = 0;
  for ([[maybe_unused]] const auto& task : fs::directory_iterator("/proc/self/task")) ++count;
  return count;
}

// A capture on another thread may begin as soon as start() has opened the
// recorder, and hand the writer over before start() has returned.
TEST_F(RecorderTest, ACaptureRacingStartMayHandTheWriterOver) {
  auto rec = make({.commit_interval = 1});
  store_->close_gate();
  std::thread capturer([&] {
    LogBatch log;
    while (!rec->is_open_hint()) std::this_thread::yield();
    // The first row, a new host, is written at once and held at the gate;
    // the third finds two rows not committed, waits, and hands over.
    for (int i = 0; i < 3; ++i) rec->capture(get("http://h/api/" + std::to_string(i)), std::nullopt, log);
  });
  const size_t threads_before = thread_count();
  const int64_t id = rec->start(log_);
  // The writer, the checkpointer and the successor; nothing on this thread
  // orders start() before the hand-over.
  EXPECT_TRUE(eventually([&] { return thread_count() >= threads_before + 3; }));
  store_->open_gate();
  capturer.join();
  EXPECT_EQ(rec->close(log_), "");
  EXPECT_EQ(committed_calls(id).size(), 3u);
}

TEST_F(RecorderTest, WriterYieldsUnlessTheHostAsksOtherwise) {
  for (const bool yielding : {true, false}) {
    RecorderOptions options;
    options.yielding_writer = yielding;
    auto rec = make(std::move(options));
    rec->start(log_);
    // Before any capture: no hand-over can have replaced the writer yet.
    EXPECT_EQ(idle_class_threads(), yielding ? 1 : 0) << yielding;
    capture(*rec, get("http://h/api/a"), std::nullopt);
    EXPECT_EQ(rec->close(log_), "");
  }
}
#endif

}  // namespace
}  // namespace velkin::inproc
