#pragma once
// The in-process recorder: captures the HTTP exchanges and test outcomes of a
// recorded pytest run into one run session of the recording store.
//
// This core knows nothing of Python. The binding (src/python) reads the HTTP
// client's response objects into an Exchange while it holds the interpreter
// lock, releases that lock, and hands the exchange over here; everything that
// touches the store runs under the recorder's own lock. Log records produced
// under that lock are collected in a LogBatch that the caller emits afterwards,
// so no logging code ever runs while the lock is held.
//
// Recording never breaks a test: store failures of capture, outcomes and close
// are counted, logged and swallowed. Only start() raises (store errors) and
// check_attachable() (a recorder without an open connection).
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "common/domainsort.hpp"
#include "recorder/db.hpp"
#include "support/value.hpp"

namespace velkin::inproc {

inline constexpr std::string_view LOGGER_NAME = "velkin.recorder.inproc";

// ---- log records ------------------------------------------------------------

// The failure an error record carries: its kind ("DatabaseError",
// "ValueError", ...), message and, when known, a formatted stack trace.
struct ErrorInfo {
  std::string kind;
  std::string message;
  std::string trace;
};

struct LogRecord {
  enum class Level { Info, Error };
  Level level = Level::Info;
  std::string format;  // printf-style with %s and %d, as the logger takes it
  std::vector<Json> args;
  std::optional<ErrorInfo> error;

  // The format with its arguments substituted (%s: str(), %d: decimal).
  std::string message() const;
};

using LogBatch = std::vector<LogRecord>;

// The kind and message of the exception being handled (call inside a catch).
ErrorInfo describe_current_exception();

// ---- URL parsing ------------------------------------------------------------

// A port that is not a number or lies outside 0..65535, or unbalanced IPv6
// brackets. Reported to Python as ValueError with the same message.
struct UrlError : std::invalid_argument {
  using std::invalid_argument::invalid_argument;
};

// Header items as the capture read them, in their order, all texts in one
// buffer: the test's thread copies them once, and the writer makes the
// mapping the store takes.
class HeaderList {
 public:
  HeaderList() = default;
  HeaderList(std::initializer_list<std::pair<std::string_view, std::string_view>> items);

  void add(std::string_view key, std::string_view value);
  // Drops the items and keeps the buffers for the next ones.
  void clear() {
    text_.clear();
    ends_.clear();
  }
  // Bytes the buffers hold, whether used or not.
  size_t capacity() const { return text_.capacity() + ends_.capacity() * sizeof(uint32_t); }
  size_t size() const { return ends_.size() / 2; }
  std::string_view key(size_t i) const;
  std::string_view value(size_t i) const;
  // The items as a mapping text -> text: a later item with a key already
  // seen replaces its value and keeps its position.
  Json to_json() const;
  // The request or response content type: the value of "content-type", else
  // of "Content-Type" (only these two spellings), else "".
  std::string_view content_type() const;

 private:
  std::string text_;
  std::vector<uint32_t> ends_;  // where each key, then its value, ends in text_
};

// The store operations the recorder uses (inproc_parts.hpp), which tests
// override to make them fail.
class RecorderStore;

// ---- the recorder -------------------------------------------------------------

struct RecorderOptions {
  std::optional<std::string> role{};  // "" counts as none
  std::vector<std::string> filter_prefixes{};
  Json allowed_hosts = Json::array();  // a text or a list of texts
  bool include_browser_noise = false;
  std::vector<std::string> exclude_path_prefixes{};
  // Asked for the current test's id at each capture; a throw gives null.
  std::function<std::optional<std::string>()> test_id_provider{};
  int64_t commit_interval = 20;  // below 1 counts as 1
  // An idle writer commits its pending rows once no exchange has come for one
  // to two of these periods, so no other process waits on a recorder that
  // has nothing to do.
  std::chrono::milliseconds idle_commit{50};
  // Once the journal holds this many bytes it is copied into the store by a
  // checkpoint beside the writer; at twice as many the writer checkpoints
  // itself, so the journal stays bounded even when the writer never pauses.
  int64_t wal_checkpoint_bytes = int64_t{8} << 20;
  // Exchanges waiting for the writer hold at most this many bytes of bodies;
  // a capture beyond it waits (one larger exchange passes alone).
  int64_t max_queued_bytes = int64_t{64} << 20;
  // false: the writer keeps the usual priority from the start, for a host
  // process that keeps every CPU busy itself (a fuzzing run), where a
  // yielding writer would make every drain wait out the hand-over.
  bool yielding_writer = true;
  std::shared_ptr<RecorderStore> store{};  // default: the real store (velkin::db)
};

// Exchanges whose buffers hold more than this many bytes are freed after use
// rather than kept for the next capture.
inline constexpr size_t MAX_REUSED_CAPACITY = 64 * 1024;

// One response as the capture reads it from the HTTP client's objects.
struct Exchange {
  std::optional<std::string> method{};  // null when the request has none
  std::string url{};
  HeaderList request_headers{};
  std::optional<std::string> request_text{};
  int64_t status_code = 0;
  HeaderList response_headers{};
  std::optional<std::string> response_text{};
  std::optional<double> elapsed_seconds{};
  // The text still holds the body's bytes, to be decoded as UTF-8 (invalid
  // sequences replaced) by the writer rather than on the test's thread.
  bool request_text_undecoded = false;
  bool response_text_undecoded = false;

  // Bytes the texts' buffers hold, whether used or not.
  size_t capacity() const;
};

// Where an admitted exchange goes: the URL already split, host normalised,
// and the session it was admitted for.
struct CaptureTarget {
  uint64_t generation = 0;
  std::string scheme;
  std::string host;
  std::string path;
  std::string query;
};

struct OutcomeArgs {
  std::string test_id{};
  std::string outcome{};
  std::string when_phase{};
  std::optional<int64_t> duration_ms{};
  std::optional<std::string> longrepr{};
};

class InProcessRecorder {
 public:
  InProcessRecorder(std::string db_path, std::string session_name, RecorderOptions options = {});
  ~InProcessRecorder();
  InProcessRecorder(const InProcessRecorder&) = delete;
  InProcessRecorder& operator=(const InProcessRecorder&) = delete;

  // Opens the store and creates the run session; returns its id. On an open
  // recorder returns the current id and creates nothing. A later start after
  // close begins a clean session (sequence, summaries, host pairs and base URL
  // reset; the failure count carries over). Store errors reach the caller and
  // leave no connection open.
  int64_t start(LogBatch& log);

  // Stores one outcome row after writing the queued exchanges and committing
  // pending rows. Does nothing before start or after close; failures are
  // counted and logged.
  void record_test_outcome(const OutcomeArgs& outcome, LogBatch& log);

  // Stops new captures, lets the writer store the queued ones, commits and
  // closes the connection. Returns the summary for standard error ("" when
  // the failure count is 0): the count and how to see the tracebacks, then
  // the first failure's cause and whether outcome rows were lost; each call
  // with failures returns it again.
  std::string close(LogBatch& log);

  int64_t failure_count() const { return failure_count_.load(); }

  // Throws std::runtime_error("InProcessRecorder.start() must be called
  // before attach()") unless a connection is open.
  void check_attachable() const;

  // Capture, first half (no lock): null when the recorder is not open, the
  // URL is empty, or should_record drops it. Throws UrlError.
  std::optional<CaptureTarget> admit(const std::optional<std::string>& method, std::string_view url) const;
  // Capture, second half: numbers and stamps the exchange and queues it for
  // the recorder's writer thread, which normalises and stores the queued rows
  // when a batch is complete (at once for a new scheme/host pair; before an
  // outcome and at close): per row the insert, the batch commit, its summary
  // and the base URL update, so the store sees the same rows and commit
  // points as with one insert per exchange, while the test goes on with its
  // next request. Rows short of a complete batch wait in the queue, not in an
  // open transaction; once no exchange has come for one to two `idle_commit`
  // periods the writer stores and commits them. Rows not yet committed
  // (queued, being written, or written since the last commit) number at most
  // two batches, and queued bodies at most `max_queued_bytes`: beyond either
  // the capture waits for the writer. A writer slow to be scheduled on a busy
  // machine so has a batch's worth of captures to catch up. The writer's failures are counted when
  // they happen and their log records handed to the next
  // store/drain/outcome/close call. An exchange whose session was closed
  // meanwhile is dropped uncounted.
  // Returns whether the exchange was queued. A queued exchange's texts are
  // taken, and `exchange` is left holding the buffers of one already written
  // (values unspecified): a caller that fills the same object every time
  // needs no new memory for texts that fit, and the writer frees none of the
  // caller's.
  bool store(const CaptureTarget& target, Exchange& exchange, const Json& test_id,
             const std::optional<std::string>& actor, LogBatch& log);
  // Waits until every queued exchange is stored; adds the writer's log records.
  void drain(LogBatch& log);
  // admit + test-id provider + store, for callers that read everything first.
  void capture(const Exchange& exchange, const std::optional<std::string>& actor, LogBatch& log);

  // A failure handled by the caller (one that escaped the capture, or outcome
  // arguments the store cannot take): counts it, keeps it as the run's first
  // failure when it is, and returns the new count. `what` is its log message.
  int64_t count_failure(const ErrorInfo& error = {}, std::string_view what = {}, bool outcome_lost = false);
  // Whether the recorder looked open a moment ago; the capture's cheap first
  // check, confirmed under the lock before anything is written.
  bool is_open_hint() const { return open_.load(); }

  // The standard-error block written at the first escaping failure (without
  // the stack trace that follows it).
  static std::string first_failure_block(std::string_view method, std::string_view url, std::string_view kind,
                                         std::string_view message);

  // Changes idle_commit on a running recorder (tests of the batch rule).
  void set_idle_commit(std::chrono::milliseconds delay) { idle_commit_us_ = delay.count() * 1000; }

  // Options as normalised at construction.
  const std::string& db_path() const { return db_path_; }
  const std::string& session_name() const { return session_name_; }
  const std::optional<std::string>& role() const { return role_; }
  const std::vector<std::string>& filter_prefixes() const { return filter_prefixes_; }
  const std::vector<std::string>& allowed_hosts() const { return allowed_hosts_; }
  bool include_browser_noise() const { return include_browser_noise_; }
  const std::vector<std::string>& exclude_path_prefixes() const { return exclude_path_prefixes_; }
  int64_t commit_interval() const { return commit_interval_; }
  std::chrono::milliseconds idle_commit() const { return std::chrono::milliseconds(idle_commit_us_.load() / 1000); }

  // State, each read under the lock.
  bool is_open() const;
  std::optional<int64_t> session_id() const;
  int64_t seq() const;
  // Rows the writer inserted since the last commit (not those still queued).
  int64_t uncommitted() const;
  std::string current_base_url() const;
  Json recorded_calls() const;  // the summaries
  std::vector<std::pair<std::string, std::string>> seen_host_keys() const;

 private:
  // An exchange numbered and stamped, waiting for the writer.
  struct QueuedCall {
    int64_t seq = 0;
    std::string timestamp;
    CaptureTarget target;
    Exchange exchange;
    Json test_id;
    std::optional<std::string> actor;
    int64_t bytes = 0;  // what it holds, as counted against max_queued_bytes
  };

  void reset_session_state();
  // True in a process forked from the one that started the writer.
  bool in_forked_child() const;
  void take_deferred_log(LogBatch& log);
  // Whether a capture waits before queueing `bytes` more (queue_lock_ held).
  bool queue_full(int64_t bytes) const;
  // `id` is the writer's number: it takes batches while it is current_writer_.
  void writer_loop(uint64_t epoch, uint64_t id);
  void stop_writer();
  // A capture or a drain has waited on the yielding writer as long as the
  // machine would take to run it: a writer at the usual priority takes over
  // for the rest of the session (queue_lock_ held).
  void hand_over_writer();
  // The row's values, copied: the call's buffers stay for reuse.
  static db::ApiCallFields normalized_fields(QueuedCall& call);
  // Moves written calls into the spares up to their bound (queue_lock_ held);
  // those beyond it stay in `written`.
  void keep_spares(std::vector<QueuedCall>& written);
  // Writes rows of `batch` in order and returns how many. Unless `write_all`,
  // it stops at a commit point when the rows left would neither complete a
  // batch nor bring a new host pair: they go back to the queue rather than
  // hold the store's write lock; so do the rows left when writer `id` has
  // handed over. Runs on the writer under lock_.
  size_t write_batch(std::vector<QueuedCall>& batch, bool write_all, LogBatch& log, uint64_t id);
  // One row as the store takes it: the insert, the batch commit, its summary
  // and the base URL inference. Runs on the writer under lock_.
  void write_call(QueuedCall& call, LogBatch& log);
  // Commits the rows written so far; a failure is counted and logged as `failure`.
  void commit_pending(const char* failure, LogBatch& log);
  // At a commit point of the writer (lock_ held): asks the checkpointer for a
  // checkpoint once the journal has passed wal_checkpoint_bytes, or runs one
  // itself at twice that.
  void checkpoint_if_due();
  // The checkpointer: copies the journal into the store on a connection of
  // its own, so the writer goes on writing meanwhile.
  void checkpointer_loop();
  // Starts the checkpointer unless it runs (checkpoint_lock_ held); false
  // when no thread can be had.
  bool start_checkpointer();
  void stop_checkpointer();
  // One passive checkpoint on `conn`; sets when the next ones are due.
  void run_checkpoint(db::Connection& conn, bool by_writer);
  // Counts a failure described by `record` (an error record), keeps it when it
  // is the first, and adds the record to `log`.
  void count(LogRecord record, LogBatch& log, bool outcome_lost = false);

  const std::string db_path_;
  const std::string session_name_;
  const std::optional<std::string> role_;
  const std::vector<std::string> filter_prefixes_;
  const std::vector<std::string> allowed_hosts_;
  const bool include_browser_noise_;
  const std::vector<std::string> exclude_path_prefixes_;
  const std::function<std::optional<std::string>()> test_id_provider_;
  const int64_t commit_interval_;
  std::atomic<int64_t> idle_commit_us_;
  const int64_t wal_checkpoint_bytes_;
  const int64_t max_queued_bytes_;
  const bool yielding_writer_;
  const std::shared_ptr<RecorderStore> store_;

  // The capture side: guarded by queue_lock_.
  mutable std::mutex queue_lock_;
  std::condition_variable work_cv_;   // the writer waits for a batch
  std::condition_variable idle_cv_;   // drain() waits for the writer
  std::condition_variable space_cv_;  // captures wait while the queue is full
  std::vector<QueuedCall> queue_;
  // Written calls whose buffers the next captures reuse: the test's thread
  // then rarely allocates, and the writer never frees memory of the test's
  // thread's allocator arena, whose lock both would otherwise contend for.
  std::vector<QueuedCall> spare_calls_;
  std::set<std::pair<std::string, std::string>> announced_pairs_;  // host pairs queued so far
  int64_t queued_bytes_ = 0;                                       // of the queue and the batch being written
  uint64_t queued_total_ = 0;                                      // exchanges ever queued: the idle writer's clock
  int64_t writer_uncommitted_ = 0;                                 // uncommitted_ as the writer last left it
  // Outcomes that passed uncommitted_ on to writer_uncommitted_; changed
  // under both locks, so read under either.
  uint64_t outcome_commits_ = 0;
  bool wake_requested_ = false;
  bool flush_requested_ = false;  // write every queued row, not only complete batches
  bool writer_busy_ = false;
  int64_t in_flight_ = 0;  // rows the writer took from the queue and has not finished
  int running_writers_ = 0;
  uint64_t writer_epoch_ = 0;
  uint64_t stopped_epoch_ = 0;  // writers up to this epoch end when idle
  std::thread writer_;
  // The writer runs at the lowest priority, so that it only takes a CPU that
  // nothing else wants: the test's thread then finds its own CPU free when
  // its response comes in, instead of moving to another one with cold
  // caches. On a machine without idle CPU time it would fall behind; a wait
  // on it then hands the work to a writer at the usual priority.
  bool writer_yields_ = false;
  std::thread retired_writer_;  // the yielding writer after a hand-over
  uint64_t writer_ids_ = 0;
  std::atomic<uint64_t> current_writer_{0};
  std::atomic<int64_t> owner_forks_{-1};  // fork count of the process that runs the writer
  LogBatch deferred_log_;                 // the writer's records, handed to the next caller
  int64_t seq_ = 0;

  // The store side: guarded by lock_, except the atomics.
  mutable std::mutex lock_;
  db::Connection conn_;
  std::optional<int64_t> session_id_;
  // Bumped by every start and close: a capture admitted for one session never
  // writes into another.
  std::atomic<uint64_t> generation_{0};
  std::atomic<bool> open_{false};
  int64_t uncommitted_ = 0;  // rows inserted since the last commit
  std::vector<Json> recorded_calls_;
  domainsort::HostTallies host_tallies_;  // the base URL's choice over recorded_calls_
  size_t tallied_calls_ = 0;              // how many of them it has seen
  std::set<std::pair<std::string, std::string>> seen_host_keys_;
  std::string current_base_url_;
  int64_t wal_bound_pages_ = 1;  // wal_checkpoint_bytes in the store's pages

  // Pages in the journal after the connection's last commit (its commit hook).
  std::atomic<int64_t> wal_pages_{0};
  // The checkpointer side: guarded by checkpoint_lock_, except the atomics.
  std::mutex checkpoint_lock_;
  std::condition_variable checkpoint_cv_;
  bool checkpoint_requested_ = false;
  bool checkpointer_stopping_ = false;
  std::thread checkpointer_;
  std::mutex checkpoint_run_lock_;  // held by whichever runs a checkpoint
  std::atomic<int64_t> checkpoint_due_pages_{1};
  std::atomic<int64_t> writer_checkpoint_due_pages_{2};
  std::atomic<int64_t> failure_count_{0};

  // The run's first failure and the outcome rows lost: guarded by failure_lock_.
  mutable std::mutex failure_lock_;
  std::optional<std::pair<std::string, ErrorInfo>> first_failure_;
  int64_t lost_outcomes_ = 0;
};

}  // namespace velkin::inproc
