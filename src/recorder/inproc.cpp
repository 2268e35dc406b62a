#include "recorder/inproc.hpp"
#include "recorder/inproc_parts.hpp"

#include <algorithm>
#include <cmath>
#if defined(__linux__)
#include <pthread.h>
#include <sched.h>
#endif
#include <system_error>
#include <thread>
#include <tuple>
#include <typeinfo>

#include <sqlite3.h>

#include "common/domainsort.hpp"
#include "recorder/normalize.hpp"
#include "support/os.hpp"
#include "support/pyfmt.hpp"
#include "support/text.hpp"

namespace velkin::inproc {

namespace {

LogRecord error_record(std::string format, std::vector<Json> args = {}) {
  LogRecord record;
  record.level = LogRecord::Level::Error;
  record.format = std::move(format);
  record.args = std::move(args);
  record.error = describe_current_exception();
  return record;
}

bool is_scheme_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

std::optional<int64_t> read_port(std::string_view port) {
  if (port.empty()) return std::nullopt;
  for (char c : port) {
    if (c < '0' || c > '9') {
      throw UrlError("Port could not be cast to integer value as " + py_repr_str(port));
    }
  }
  size_t first = port.find_first_not_of('0');
  std::string_view digits = first == std::string_view::npos ? std::string_view("0") : port.substr(first);
  if (digits.size() > 5) throw UrlError("Port out of range 0-65535");
  int64_t value = std::stoll(std::string(digits));
  if (value > 65535) throw UrlError("Port out of range 0-65535");
  return value;
}

// Counts the forks this process descends from, so that a capture can tell it
// runs in a child without a system call.
std::atomic<uint64_t> g_fork_count{0};
void count_fork_in_child() { g_fork_count.fetch_add(1); }
uint64_t current_fork_count() {
  static const bool registered = (os::on_fork_in_child(count_fork_in_child), true);
  (void)registered;
  return g_fork_count.load(std::memory_order_relaxed);
}
// The connection's commit hook: remembers how many pages the journal holds.
int note_wal_pages(void* pages, sqlite3*, const char*, int count) {
  static_cast<std::atomic<int64_t>*>(pages)->store(count, std::memory_order_relaxed);
  return SQLITE_OK;
}

// What a queued exchange holds, as counted against max_queued_bytes; the
// fixed part stands for its headers and the row's other values.
int64_t exchange_bytes(const Exchange& exchange) {
  return static_cast<int64_t>(512 + exchange.url.size() + (exchange.request_text ? exchange.request_text->size() : 0) +
                              (exchange.response_text ? exchange.response_text->size() : 0));
}

// Rows in two batches; an interval past half the range (a way to say "commit
// only at the flush points") counts as the largest number.
int64_t two_batches(int64_t commit_interval) {
  return commit_interval > INT64_MAX / 2 ? INT64_MAX : 2 * commit_interval;
}

int64_t truncated_ms(const std::optional<double>& seconds) {
  if (!seconds || !std::isfinite(*seconds)) return 0;
  double ms = std::trunc(*seconds * 1000.0);
  if (!std::isfinite(ms) || std::fabs(ms) > 9.0e18) return 0;
  return static_cast<int64_t>(ms);
}

}  // namespace

// ---- log records ------------------------------------------------------------

std::string LogRecord::message() const {
  std::string out;
  out.reserve(format.size() + 32);
  size_t next_arg = 0;
  for (size_t i = 0; i < format.size(); ++i) {
    char c = format[i];
    if (c != '%' || i + 1 >= format.size()) {
      out += c;
      continue;
    }
    char spec = format[++i];
    if (spec == '%') {
      out += '%';
    } else if ((spec == 's' || spec == 'd') && next_arg < args.size()) {
      const Json& arg = args[next_arg++];
      out += (spec == 'd' && arg.is_number_float()) ? std::to_string(static_cast<int64_t>(arg.get<double>()))
                                                    : py_str(arg);
    } else {
      out += '%';
      out += spec;
    }
  }
  return out;
}

ErrorInfo describe_current_exception() {
  try {
    throw;
  } catch (const UrlError& e) {
    return {"ValueError", e.what(), ""};
  } catch (const db::DatabaseError& e) {
    return {"DatabaseError", e.what(), ""};
  } catch (const Error& e) {
    return {"Error", e.what(), ""};
  } catch (const std::exception& e) {
    return {"RuntimeError", e.what(), ""};
  } catch (...) {
    return {"RuntimeError", "unknown error", ""};
  }
}

// ---- URL parsing ------------------------------------------------------------

UrlParts split_url(std::string_view input) {
  // Leading C0 controls and blanks are dropped, tabs and line breaks removed
  // anywhere, as the URL standard asks.
  size_t lead = 0;
  while (lead < input.size() && static_cast<unsigned char>(input[lead]) <= 0x20) ++lead;
  std::string_view url = input.substr(lead);
  std::string cleaned;  // only made for the rare URL that has them
  if (url.find_first_of("\t\r\n") != std::string_view::npos) {
    cleaned.reserve(url.size());
    for (char c : url) {
      if (c != '\t' && c != '\r' && c != '\n') cleaned += c;
    }
    url = cleaned;
  }

  UrlParts parts;
  std::string_view rest = url;
  size_t colon = rest.find(':');
  if (colon != std::string_view::npos && colon > 0 && is_ascii_alpha(rest[0])) {
    std::string_view candidate = rest.substr(0, colon);
    bool all_scheme = true;
    for (char c : candidate) all_scheme = all_scheme && is_scheme_char(c);
    if (all_scheme) {
      parts.scheme = ascii_lower(candidate);
      rest = rest.substr(colon + 1);
    }
  }
  std::string_view netloc;
  if (rest.substr(0, 2) == "//") {
    size_t end = rest.find_first_of("/?#", 2);
    netloc = rest.substr(2, end == std::string_view::npos ? std::string_view::npos : end - 2);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    bool open = contains(netloc, "["), close = contains(netloc, "]");
    if (open != close) throw UrlError("Invalid IPv6 URL");
  }
  size_t hash = rest.find('#');
  if (hash != std::string_view::npos) rest = rest.substr(0, hash);
  size_t question = rest.find('?');
  if (question != std::string_view::npos) {
    parts.query = std::string(rest.substr(question + 1));
    rest = rest.substr(0, question);
  }
  parts.path = std::string(rest);

  std::string_view hostinfo = netloc;
  size_t at = hostinfo.rfind('@');
  if (at != std::string_view::npos) hostinfo = hostinfo.substr(at + 1);
  std::string_view hostname, port;
  size_t bracket = hostinfo.find('[');
  if (bracket != std::string_view::npos) {
    std::string_view bracketed = hostinfo.substr(bracket + 1);
    size_t end = bracketed.find(']');
    hostname = bracketed.substr(0, end);
    if (end != std::string_view::npos) {
      std::string_view after = bracketed.substr(end + 1);
      size_t c = after.find(':');
      port = c == std::string_view::npos ? std::string_view() : after.substr(c + 1);
    }
  } else {
    size_t c = hostinfo.find(':');
    hostname = hostinfo.substr(0, c);
    port = c == std::string_view::npos ? std::string_view() : hostinfo.substr(c + 1);
  }
  if (!hostname.empty()) {
    // An IPv6 zone id keeps its letter case.
    size_t percent = hostname.find('%');
    parts.hostname = py_lower(hostname.substr(0, percent));
    if (percent != std::string_view::npos) parts.hostname += std::string(hostname.substr(percent));
  }
  parts.port = read_port(port);
  return parts;
}

// ---- header lists --------------------------------------------------------------

HeaderList::HeaderList(std::initializer_list<std::pair<std::string_view, std::string_view>> items) {
  for (const auto& [key, value] : items) add(key, value);
}

void HeaderList::add(std::string_view key, std::string_view value) {
  text_.append(key);
  ends_.push_back(static_cast<uint32_t>(text_.size()));
  text_.append(value);
  ends_.push_back(static_cast<uint32_t>(text_.size()));
}

std::string_view HeaderList::key(size_t i) const {
  const size_t begin = i == 0 ? 0 : ends_[2 * i - 1];
  return std::string_view(text_).substr(begin, ends_[2 * i] - begin);
}

std::string_view HeaderList::value(size_t i) const {
  return std::string_view(text_).substr(ends_[2 * i], ends_[2 * i + 1] - ends_[2 * i]);
}

Json HeaderList::to_json() const {
  Json out = Json::object();
  out.get_ref<Json::object_t&>().reserve(size());
  for (size_t i = 0; i < size(); ++i) out[std::string(key(i))] = std::string(value(i));
  return out;
}

std::string_view HeaderList::content_type() const {
  std::string_view lower, capital;
  for (size_t i = 0; i < size(); ++i) {
    if (key(i) == "content-type") lower = value(i);
    if (key(i) == "Content-Type") capital = value(i);
  }
  return lower.empty() ? capital : lower;
}

size_t Exchange::capacity() const {
  return url.capacity() + request_headers.capacity() + response_headers.capacity() +
         (request_text ? request_text->capacity() : 0) + (response_text ? response_text->capacity() : 0);
}

// ---- the store seam -----------------------------------------------------------

db::Connection RecorderStore::open(const std::string& db_path) {
  db::Connection conn = db::init_db(db_path);
  // SQLite would otherwise copy the journal into the store, with two flushes to
  // disk, inside every thousandth page's commit, whichever thread commits (an
  // outcome's commit runs on the test's). The recorder's own threads
  // checkpoint instead (RecorderOptions::wal_checkpoint_bytes).
  conn.execute("PRAGMA wal_autocheckpoint=0");
  return conn;
}

int64_t RecorderStore::create_session(db::Connection& conn, const std::string& name,
                                      const std::optional<std::string>& role) {
  return db::create_session(conn, name, "", role);
}

void RecorderStore::insert_api_call(db::Connection& conn, int64_t session_id, int64_t seq,
                                    const db::ApiCallFields& call) {
  db::insert_api_call(conn, session_id, seq, call);
}

void RecorderStore::commit(db::Connection& conn) { conn.commit(); }

void RecorderStore::update_session_base_url(db::Connection& conn, int64_t session_id, const std::string& base_url) {
  db::update_session_base_url(conn, session_id, base_url);
}

void RecorderStore::insert_test_outcome(db::Connection& conn, int64_t session_id,
                                        const db::TestOutcomeFields& outcome) {
  db::insert_test_outcome(conn, session_id, outcome);
}

void RecorderStore::close(db::Connection& conn) {
  try {
    // Best effort: a reader holding an old snapshot only shortens it, and the
    // last connection to close checkpoints the rest anyway.
    conn.query("PRAGMA wal_checkpoint(PASSIVE)");
  } catch (const db::DatabaseError&) {
  }
  conn.close();
}

bool RecorderStore::checkpoint(db::Connection& conn) {
  // busy: another connection was checkpointing; log and checkpointed count
  // the journal's pages and those now in the store.
  Json result = conn.query_one("PRAGMA wal_checkpoint(PASSIVE)");
  return result.is_object() && result.value("busy", int64_t{1}) == 0 &&
         result.value("log", int64_t{0}) == result.value("checkpointed", int64_t{-1});
}

// ---- the recorder -------------------------------------------------------------

InProcessRecorder::InProcessRecorder(std::string db_path, std::string session_name, RecorderOptions options)
    : db_path_(std::move(db_path)),
      session_name_(std::move(session_name)),
      role_(options.role && !options.role->empty() ? options.role : std::nullopt),
      filter_prefixes_(std::move(options.filter_prefixes)),
      allowed_hosts_(normalize::normalize_allowed_hosts(options.allowed_hosts)),
      include_browser_noise_(options.include_browser_noise),
      exclude_path_prefixes_(std::move(options.exclude_path_prefixes)),
      test_id_provider_(std::move(options.test_id_provider)),
      commit_interval_(options.commit_interval < 1 ? 1 : options.commit_interval),
      idle_commit_us_(std::chrono::duration_cast<std::chrono::microseconds>(options.idle_commit).count()),
      wal_checkpoint_bytes_(options.wal_checkpoint_bytes),
      max_queued_bytes_(options.max_queued_bytes),
      yielding_writer_(options.yielding_writer),
      store_(options.store ? std::move(options.store) : std::make_shared<RecorderStore>()) {}

// Without close() the open batch is discarded, as a connection closed
// without commit discards its transaction.
InProcessRecorder::~InProcessRecorder() {
  if (in_forked_child()) {
    // The writer and the store connection belong to the parent process: the
    // child neither joins the one nor closes the other.
    new std::thread(std::move(writer_));
    new std::thread(std::move(retired_writer_));
    new std::thread(std::move(checkpointer_));
    new db::Connection(std::move(conn_));
    return;
  }
  {
    std::lock_guard<std::mutex> queue(queue_lock_);
    open_ = false;
    queue_.clear();
  }
  stop_writer();
  stop_checkpointer();
}

namespace {

// The line after the summary: the first failure (its log message, kind and
// text) and whether test outcome rows were lost too.
std::string cause_line(std::string_view what, const ErrorInfo& error, int64_t lost_outcomes) {
  std::string line = "[velkin] first error: ";
  line += what.empty() ? std::string_view("?") : what;
  if (!error.kind.empty()) {
    line += ": ";
    line += error.kind;
    line += ": ";
    line += error.message;
  }
  line += lost_outcomes == 0 ? "; no test outcome rows were lost.\n"
                             : "; " + std::to_string(lost_outcomes) + " test outcome row(s) were lost too.\n";
  return line;
}

// How long a capture or a drain waits on the yielding writer before handing
// its work over: far beyond a batch on a machine with a CPU to spare.
constexpr auto HAND_OVER_AFTER = std::chrono::milliseconds(50);

// The scheduler's idle class: the thread runs when a CPU has nothing else to
// run and gives way at once to any other thread. Linux only; elsewhere the
// writer keeps the usual priority.
bool yield_to_everything(std::thread& thread) {
#if defined(__linux__)
  sched_param param{};
  return pthread_setschedparam(thread.native_handle(), SCHED_IDLE, &param) == 0;
#else
  (void)thread;
  return false;
#endif
}

// The first line close() returns when the run had failures: their count and
// how to see the tracebacks.
std::string summary_line(int64_t failure_count) {
  return "[velkin] in-process recorder reported " + std::to_string(failure_count) +
         " error(s) during this run; some api_calls rows may be missing. Re-run with logging enabled (e.g. "
         "`pytest --log-cli-level=ERROR`) to see the underlying tracebacks.\n";
}

}  // namespace

void InProcessRecorder::reset_session_state() {
  seq_ = 0;
  uncommitted_ = 0;
  writer_uncommitted_ = 0;
  queued_bytes_ = 0;
  flush_requested_ = false;
  queue_.clear();
  spare_calls_.clear();
  announced_pairs_.clear();
  recorded_calls_.clear();
  host_tallies_ = domainsort::HostTallies();
  tallied_calls_ = 0;
  seen_host_keys_.clear();
  current_base_url_.clear();
}

int64_t InProcessRecorder::start(LogBatch& log) {
  std::lock_guard<std::mutex> guard(lock_);
  if (conn_.is_open() && session_id_) return *session_id_;
  db::Connection conn = store_->open(db_path_);
  // A failed create_session leaves nothing open: `conn` closes on the way out.
  int64_t session_id = store_->create_session(conn, session_name_, role_);
  sqlite3_wal_hook(conn.handle(), note_wal_pages, &wal_pages_);
  wal_pages_ = 0;
  const int64_t page_size =
      std::max<int64_t>(conn.query_one("PRAGMA page_size").value("page_size", int64_t{4096}), 512);
  wal_bound_pages_ = std::max<int64_t>(wal_checkpoint_bytes_ / page_size, 1);
  checkpoint_due_pages_ = wal_bound_pages_;
  writer_checkpoint_due_pages_ = 2 * wal_bound_pages_;
  // Read under the queue's lock: once open, a capture may hand the writer
  // over and clear it.
  bool writer_yields = false;
  {
    std::lock_guard<std::mutex> queue(queue_lock_);
    reset_session_state();
    conn_ = std::move(conn);
    session_id_ = session_id;
    ++generation_;
    open_ = true;
    if (!writer_.joinable()) {
      owner_forks_ = static_cast<int64_t>(current_fork_count());
      const uint64_t epoch = ++writer_epoch_;
      ++running_writers_;
      const uint64_t id = ++writer_ids_;
      current_writer_ = id;
      writer_ = std::thread([this, epoch, id] { writer_loop(epoch, id); });
      writer_yields_ = yielding_writer_ && yield_to_everything(writer_);
    }
    writer_yields = writer_yields_;
  }
  if (writer_yields) {
    // A thread takes its scheduling class from the thread that starts it, and
    // the idle class cannot be left without privileges: started by the idle
    // writer, the checkpointer would be starved on a busy machine and hold
    // every start-over of the journal back.
    std::lock_guard<std::mutex> guard(checkpoint_lock_);
    start_checkpointer();
  }
  log.push_back({LogRecord::Level::Info,
                 "inproc recording session #%d (%s) -> %s (role=%s)",
                 {session_id, session_name_, db_path_, role_ ? *role_ : std::string("-")},
                 std::nullopt});
  return session_id;
}

void InProcessRecorder::record_test_outcome(const OutcomeArgs& outcome, LogBatch& log) {
  if (!open_ || in_forked_child()) return;
  // The calls captured so far are written first, so that the commit below
  // takes them in before the outcome row.
  drain(log);
  std::lock_guard<std::mutex> guard(lock_);
  if (!conn_.is_open() || !session_id_) return;
  try {
    if (uncommitted_ > 0) {
      store_->commit(conn_);
      uncommitted_ = 0;
    }
    db::TestOutcomeFields fields{
        .test_id = outcome.test_id,
        .outcome = outcome.outcome,
        .when_phase = outcome.when_phase,
        .duration_ms = outcome.duration_ms,
        .longrepr = outcome.longrepr,
        .commit = true,
    };
    store_->insert_test_outcome(conn_, *session_id_, fields);
  } catch (...) {
    count(error_record("failed to record test outcome %s/%s", {outcome.test_id, outcome.when_phase}), log, true);
  }
  std::lock_guard<std::mutex> queue(queue_lock_);
  writer_uncommitted_ = uncommitted_;
  ++outcome_commits_;
}

std::string InProcessRecorder::close(LogBatch& log) {
  auto summary = [this] {
    const int64_t failures = failure_count_.load();
    if (failures == 0) return std::string();
    std::string out = summary_line(failures);
    std::lock_guard<std::mutex> guard(failure_lock_);
    if (first_failure_) out += cause_line(first_failure_->first, first_failure_->second, lost_outcomes_);
    return out;
  };
  if (in_forked_child()) return summary();
  {
    std::lock_guard<std::mutex> queue(queue_lock_);
    // No capture joins the session from here on; those already queued are
    // written below.
    open_ = false;
    ++generation_;
    space_cv_.notify_all();
  }
  drain(log);
  stop_writer();
  stop_checkpointer();
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (conn_.is_open()) {
      if (uncommitted_ > 0) commit_pending("final inproc commit failed", log);
      try {
        store_->close(conn_);
      } catch (...) {
        count(error_record("failed to close inproc recorder DB"), log);
      }
      conn_ = db::Connection();
    }
  }
  return summary();
}

void InProcessRecorder::check_attachable() const {
  if (!open_) throw std::runtime_error("InProcessRecorder.start() must be called before attach()");
}

std::optional<CaptureTarget> InProcessRecorder::admit(const std::optional<std::string>& method,
                                                      std::string_view url) const {
  if (!open_ || url.empty()) return std::nullopt;
  CaptureTarget target;
  target.generation = generation_.load();
  UrlParts parts = split_url(url);
  target.scheme = parts.scheme.empty() ? "http" : std::move(parts.scheme);
  target.host = normalize::host_with_port(parts.hostname, parts.port);
  target.path = parts.path.empty() ? "/" : std::move(parts.path);
  if (!normalize::should_record(target.host, target.path, filter_prefixes_, include_browser_noise_, allowed_hosts_,
                                method, exclude_path_prefixes_)) {
    return std::nullopt;
  }
  target.query = std::move(parts.query);
  return target;
}

bool InProcessRecorder::store(const CaptureTarget& target, Exchange& exchange, const Json& test_id,
                              const std::optional<std::string>& actor, LogBatch& log) {
  // A test process forked after start (a test running in a child process)
  // has no writer: its exchanges are not recorded.
  if (in_forked_child()) return false;
  const int64_t bytes = exchange_bytes(exchange);
  bool wake = false;
  {
    std::unique_lock<std::mutex> queue(queue_lock_);
    // The recorder may have been closed (or closed and started again) since
    // admit(): this exchange belongs to a session that is gone.
    if (!open_ || generation_.load() != target.generation) return false;
    // A writer behind (a stalled disk, large bodies) holds the test back
    // rather than letting memory and the rows a crash would lose grow.
    if (queue_full(bytes)) {
      // A full batch is written by the wake alone; bytes held by rows short
      // of a batch need them written too.
      wake_requested_ = true;
      if (queued_bytes_ + bytes > max_queued_bytes_) flush_requested_ = true;
      work_cv_.notify_one();
      auto room = [&] { return !queue_full(bytes) || !open_ || generation_.load() != target.generation; };
      while (!space_cv_.wait_for(queue, HAND_OVER_AFTER, room)) hand_over_writer();
      if (!open_ || generation_.load() != target.generation) return false;
    }
    QueuedCall call;
    if (!spare_calls_.empty()) {
      call = std::move(spare_calls_.back());
      spare_calls_.pop_back();
    }
    call.seq = ++seq_;
    call.timestamp = db::cst_now_isoformat();
    call.target = target;
    std::swap(call.exchange, exchange);
    call.test_id = test_id;
    call.actor = actor;
    call.bytes = bytes;
    // A new host pair is written at once (its base URL commits); other rows
    // wait until they complete the batch, which the writer then stores in one
    // burst.
    wake = announced_pairs_.emplace(target.scheme, target.host).second;
    queue_.push_back(std::move(call));
    queued_bytes_ += bytes;
    ++queued_total_;
    wake = wake || static_cast<int64_t>(queue_.size()) + writer_uncommitted_ >= commit_interval_;
    if (wake) wake_requested_ = true;
    take_deferred_log(log);
  }
  if (wake) work_cv_.notify_one();
  return true;
}

void InProcessRecorder::keep_spares(std::vector<QueuedCall>& written) {
  // Enough for every call that can be queued or written at once.
  const size_t bound = static_cast<size_t>(two_batches(commit_interval_));
  while (!written.empty() && spare_calls_.size() < bound) {
    spare_calls_.push_back(std::move(written.back()));
    written.pop_back();
  }
}

bool InProcessRecorder::queue_full(int64_t bytes) const {
  // The writer is woken at one batch; the second is the room a capture has
  // while the writer waits to be scheduled. A crash loses at most both.
  const int64_t uncommitted = static_cast<int64_t>(queue_.size()) + in_flight_ + writer_uncommitted_;
  if (uncommitted >= two_batches(commit_interval_)) return true;
  return queued_bytes_ > 0 && queued_bytes_ + bytes > max_queued_bytes_;
}

void InProcessRecorder::take_deferred_log(LogBatch& log) {
  if (deferred_log_.empty()) return;
  for (LogRecord& record : deferred_log_) log.push_back(std::move(record));
  deferred_log_.clear();
}

bool InProcessRecorder::in_forked_child() const {
  const int64_t owner = owner_forks_.load(std::memory_order_relaxed);
  return owner >= 0 && static_cast<uint64_t>(owner) != current_fork_count();
}

void InProcessRecorder::drain(LogBatch& log) {
  if (in_forked_child()) return;
  std::unique_lock<std::mutex> queue(queue_lock_);
  // A burst may hand rows back to the queue: ask again until none is left.
  while (running_writers_ > 0 && (!queue_.empty() || writer_busy_)) {
    if (!queue_.empty() && !flush_requested_) {
      flush_requested_ = true;
      work_cv_.notify_all();
    }
    if (idle_cv_.wait_for(queue, HAND_OVER_AFTER) == std::cv_status::timeout) hand_over_writer();
  }
  take_deferred_log(log);
}

void InProcessRecorder::writer_loop(uint64_t epoch, uint64_t id) {
  // Swapped with the queue each round, so both keep their capacity.
  std::vector<QueuedCall> batch;
  std::vector<QueuedCall> tail;
  std::unique_lock<std::mutex> queue(queue_lock_);
  auto retired = [&] { return current_writer_.load() != id; };
  auto ready = [&] {
    return retired() || epoch <= stopped_epoch_ || flush_requested_ || (wake_requested_ && !queue_.empty());
  };
  for (;;) {
    bool idle = false;
    if (!ready()) {
      // The writer looks at its rows every idle_commit on its own, so that a
      // capture never has to wake it for that: rows pending through a whole
      // period without a new exchange are stored and committed rather than
      // left to hold the store's write lock.
      const uint64_t seen = queued_total_;
      if (!work_cv_.wait_for(queue, std::chrono::microseconds(idle_commit_us_.load()), ready)) {
        if (queued_total_ != seen || (queue_.empty() && writer_uncommitted_ == 0)) continue;
        idle = true;
      }
    }
    if (retired()) {
      // Holding no batch: the successor writes from here on.
      work_cv_.notify_all();
      return;
    }
    const bool stopping = epoch <= stopped_epoch_;
    const bool write_all = idle || stopping || flush_requested_;
    wake_requested_ = false;
    flush_requested_ = false;
    if (queue_.empty() && !idle) {
      if (stopping) {
        --running_writers_;
        idle_cv_.notify_all();
        return;
      }
      continue;
    }
    batch.swap(queue_);
    writer_busy_ = true;
    in_flight_ = static_cast<int64_t>(batch.size());
    queue.unlock();
    space_cv_.notify_all();
    LogBatch log;
    size_t written = 0;
    int64_t uncommitted = 0;
    uint64_t outcome_commits = 0;
    {
      std::lock_guard<std::mutex> guard(lock_);
      written = write_batch(batch, write_all, log, id);
      if (idle && uncommitted_ > 0) commit_pending("inproc batch commit failed", log);
      uncommitted = uncommitted_;
      outcome_commits = outcome_commits_;
      if (conn_.is_open() && uncommitted_ == 0) checkpoint_if_due();
    }
    int64_t released = 0;
    for (size_t i = 0; i < written; ++i) released += batch[i].bytes;
    tail.assign(std::make_move_iterator(batch.begin() + static_cast<std::ptrdiff_t>(written)),
                std::make_move_iterator(batch.end()));
    batch.resize(written);
    // Large bodies are freed outside the queue's lock; the other written
    // calls become spares.
    batch.erase(std::remove_if(batch.begin(), batch.end(),
                               [](const QueuedCall& call) { return call.exchange.capacity() > MAX_REUSED_CAPACITY; }),
                batch.end());
    queue.lock();
    keep_spares(batch);
    batch.clear();
    // Rows handed back go before those queued meanwhile: their numbers are lower.
    if (!tail.empty()) {
      queue_.insert(queue_.begin(), std::make_move_iterator(tail.begin()), std::make_move_iterator(tail.end()));
      tail.clear();
    }
    queued_bytes_ -= released;
    // An outcome that committed since the count was read has passed on the
    // current one: the count read before would undo its reset.
    if (outcome_commits == outcome_commits_) writer_uncommitted_ = uncommitted;
    writer_busy_ = false;
    in_flight_ = 0;
    for (LogRecord& record : log) deferred_log_.push_back(std::move(record));
    idle_cv_.notify_all();
    space_cv_.notify_all();
  }
}

size_t InProcessRecorder::write_batch(std::vector<QueuedCall>& batch, bool write_all, LogBatch& log, uint64_t id) {
  // Whether the rows from `from` on reach a commit point: a complete batch,
  // or a new host pair whose base URL write commits.
  auto reach_commit = [&](size_t from) {
    if (static_cast<int64_t>(batch.size() - from) >= commit_interval_) return true;
    for (size_t i = from; i < batch.size(); ++i) {
      if (!seen_host_keys_.count({batch[i].target.scheme, batch[i].target.host})) return true;
    }
    return false;
  };
  size_t i = 0;
  for (; i < batch.size(); ++i) {
    if (!write_all && uncommitted_ == 0 && !reach_commit(i)) break;
    // Handed over: the rest goes back to the queue, and the successor goes
    // on with the open transaction.
    if (current_writer_.load(std::memory_order_relaxed) != id) break;
    write_call(batch[i], log);
  }
  return i;
}

void InProcessRecorder::checkpoint_if_due() {
  const int64_t pages = wal_pages_.load();
  if (pages >= writer_checkpoint_due_pages_.load()) {
    // The checkpoints beside the writer never caught up (it never paused):
    // this one holds the captures back by the time it takes.
    run_checkpoint(conn_, true);
    return;
  }
  if (pages < checkpoint_due_pages_.load()) return;
  {
    std::lock_guard<std::mutex> guard(checkpoint_lock_);
    if (checkpoint_requested_) return;
    // No thread to be had: the writer checkpoints itself at twice the bound.
    if (!start_checkpointer()) return;
    checkpoint_requested_ = true;
  }
  checkpoint_cv_.notify_one();
}

bool InProcessRecorder::start_checkpointer() {
  if (checkpointer_.joinable()) return true;
  checkpointer_stopping_ = false;
  try {
    checkpointer_ = std::thread([this] { checkpointer_loop(); });
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

void InProcessRecorder::checkpointer_loop() {
  db::Connection conn;
  std::unique_lock<std::mutex> guard(checkpoint_lock_);
  for (;;) {
    checkpoint_cv_.wait(guard, [&] { return checkpoint_requested_ || checkpointer_stopping_; });
    if (checkpointer_stopping_) return;
    guard.unlock();
    try {
      if (!conn.is_open()) conn = store_->open(db_path_);
      run_checkpoint(conn, false);
    } catch (...) {
      // Best effort, like the checkpoint at close: a journal that stays long
      // loses no row, and the writer checkpoints itself at twice the bound.
      // Nothing may escape a thread of the recorder.
      checkpoint_due_pages_ = wal_pages_.load() + wal_bound_pages_;
    }
    guard.lock();
    checkpoint_requested_ = false;
  }
}

void InProcessRecorder::run_checkpoint(db::Connection& conn, bool by_writer) {
  std::lock_guard<std::mutex> running(checkpoint_run_lock_);
  const int64_t pages = wal_pages_.load();
  const int64_t retry = pages + std::max<int64_t>(wal_bound_pages_ / 8, 1);
  try {
    if (store_->checkpoint(conn)) {
      // The writer's next transaction starts the journal over.
      int64_t expected = pages;
      wal_pages_.compare_exchange_strong(expected, 0);
      checkpoint_due_pages_ = wal_bound_pages_;
      writer_checkpoint_due_pages_ = 2 * wal_bound_pages_;
      return;
    }
    // Pages written meanwhile, or a reader's old snapshot, held some back:
    // try again once the journal has grown a little.
    checkpoint_due_pages_ = retry;
    if (by_writer) writer_checkpoint_due_pages_ = retry;
  } catch (...) {
    if (!by_writer) throw;
    // Best effort, like the checkpoint at close; nothing may escape the writer.
    writer_checkpoint_due_pages_ = pages + wal_bound_pages_;
  }
}

void InProcessRecorder::stop_checkpointer() {
  std::thread checkpointer;
  {
    std::lock_guard<std::mutex> guard(checkpoint_lock_);
    if (!checkpointer_.joinable()) return;
    checkpointer_stopping_ = true;
    checkpointer = std::move(checkpointer_);
  }
  checkpoint_cv_.notify_all();
  checkpointer.join();
  // A request the stopped checkpointer left open would keep the next
  // session's checkpointer from ever starting.
  std::lock_guard<std::mutex> guard(checkpoint_lock_);
  checkpoint_requested_ = false;
}

void InProcessRecorder::stop_writer() {
  std::thread writer;
  std::thread retired;
  {
    std::lock_guard<std::mutex> queue(queue_lock_);
    if (!writer_.joinable()) return;
    // The writer stores what is queued, then ends.
    stopped_epoch_ = writer_epoch_;
    writer = std::move(writer_);
    retired = std::move(retired_writer_);
    writer_yields_ = false;
  }
  work_cv_.notify_all();
  writer.join();
  if (retired.joinable()) retired.join();
}

void InProcessRecorder::hand_over_writer() {
  if (!writer_yields_ || !writer_.joinable()) return;
  const uint64_t id = writer_ids_ + 1;
  const uint64_t epoch = writer_epoch_;
  std::thread successor;
  try {
    successor = std::thread([this, epoch, id] {
      {
        // A batch the yielding writer holds goes back to the queue first.
        std::unique_lock<std::mutex> queue(queue_lock_);
        idle_cv_.wait(queue, [&] { return !writer_busy_; });
      }
      writer_loop(epoch, id);
    });
  } catch (const std::system_error&) {
    return;  // no thread to be had: the yielding writer stays
  }
  writer_ids_ = id;
  current_writer_ = id;
  writer_yields_ = false;
  retired_writer_ = std::move(writer_);
  writer_ = std::move(successor);
  work_cv_.notify_all();
}

db::ApiCallFields InProcessRecorder::normalized_fields(QueuedCall& call) {
  Exchange& exchange = call.exchange;
  const CaptureTarget& target = call.target;
  // Bodies read as bytes are decoded here, off the test's thread.
  for (auto [text, undecoded] : {std::pair{&exchange.request_text, exchange.request_text_undecoded},
                                 std::pair{&exchange.response_text, exchange.response_text_undecoded}}) {
    if (undecoded && *text && !is_valid_utf8(**text)) *text = decode_utf8_replace(**text);
  }
  const std::string request_content_type(exchange.request_headers.content_type());
  const std::string response_content_type(exchange.response_headers.content_type());
  // JSON bodies go from text to stored text in one pass, without a tree.
  std::optional<std::string> request_body_json =
      normalize::json_body_column(exchange.request_text, request_content_type);
  std::optional<std::string> response_body_json =
      normalize::json_body_column(exchange.response_text, response_content_type);
  Json request_body, request_body_text, response_body, response_body_text;
  if (request_body_json) {
    request_body_text = *exchange.request_text;
  } else {
    std::tie(request_body, request_body_text) =
        normalize::parse_request_body(exchange.request_text, request_content_type);
  }
  if (response_body_json) {
    response_body_text = *exchange.response_text;
  } else {
    std::tie(response_body, response_body_text) =
        normalize::parse_response_body(exchange.response_text, response_content_type);
  }
  auto stored_headers = [](const HeaderList& headers) {
    std::vector<normalize::HeaderItem> items;
    items.reserve(headers.size());
    for (size_t i = 0; i < headers.size(); ++i) items.emplace_back(headers.key(i), headers.value(i));
    return normalize::stored_headers_json(items);
  };
  return db::ApiCallFields{
      .method = exchange.method && !exchange.method->empty() ? *exchange.method : "GET",
      .host = target.host,
      .path = target.path,
      .status_code = exchange.status_code,
      .scheme = target.scheme,
      .request_content_type = request_content_type,
      .request_body = std::move(request_body),
      .request_body_text = std::move(request_body_text),
      .response_body = std::move(response_body),
      .response_body_text = std::move(response_body_text),
      .content_type = response_content_type,
      .duration_ms = truncated_ms(exchange.elapsed_seconds),
      .timestamp = call.timestamp,
      .test_id = call.test_id,
      .actor = call.actor ? Json(*call.actor) : Json(nullptr),
      .commit = false,
      .request_body_json = std::move(request_body_json),
      .response_body_json = std::move(response_body_json),
      // Written straight from the texts: the mappings are never built.
      .query_params_json = normalize::stored_query_params_json(target.query),
      .request_headers_json = stored_headers(exchange.request_headers),
      .response_headers_json = stored_headers(exchange.response_headers),
  };
}

void InProcessRecorder::commit_pending(const char* failure, LogBatch& log) {
  try {
    store_->commit(conn_);
    uncommitted_ = 0;
  } catch (...) {
    count(error_record(failure), log);
  }
}

void InProcessRecorder::count(LogRecord record, LogBatch& log, bool outcome_lost) {
  ++failure_count_;
  {
    std::lock_guard<std::mutex> guard(failure_lock_);
    if (!first_failure_) first_failure_.emplace(record.message(), record.error.value_or(ErrorInfo{}));
    if (outcome_lost) ++lost_outcomes_;
  }
  log.push_back(std::move(record));
}

int64_t InProcessRecorder::count_failure(const ErrorInfo& error, std::string_view what, bool outcome_lost) {
  const int64_t count = ++failure_count_;
  std::lock_guard<std::mutex> guard(failure_lock_);
  if (!first_failure_) first_failure_.emplace(std::string(what), error);
  if (outcome_lost) ++lost_outcomes_;
  return count;
}

void InProcessRecorder::write_call(QueuedCall& call, LogBatch& log) {
  if (!conn_.is_open() || !session_id_) return;
  try {
    db::ApiCallFields fields = normalized_fields(call);
    try {
      store_->insert_api_call(conn_, *session_id_, call.seq, fields);
    } catch (...) {
      // The sequence number stays used: the session's sequence gets a gap.
      count(error_record("failed to insert inproc api_call row"), log);
      return;
    }
    ++uncommitted_;
    if (uncommitted_ >= commit_interval_) commit_pending("inproc batch commit failed", log);
    Json summary = Json::object();
    auto& members = summary.get_ref<Json::object_t&>();
    members.reserve(5);
    members.emplace_back("scheme", fields.scheme);
    members.emplace_back("host", fields.host);
    members.emplace_back("path", fields.path);
    members.emplace_back("method", fields.method);
    members.emplace_back("status_code", fields.status_code);
    recorded_calls_.push_back(std::move(summary));
    if (!seen_host_keys_.emplace(fields.scheme, fields.host).second) return;
    // Calls are tallied only when a new host asks for the choice: a session
    // on one host scores one call, and no call is scored twice.
    for (; tallied_calls_ < recorded_calls_.size(); ++tallied_calls_) host_tallies_.add(recorded_calls_[tallied_calls_]);
    std::string inferred = host_tallies_.best();
    if (inferred.empty() || inferred == current_base_url_) return;
    try {
      store_->update_session_base_url(conn_, *session_id_, inferred);
      // Only a written value counts as current, so a failed update is tried
      // again when the next new host pair infers it.
      current_base_url_ = std::move(inferred);
      uncommitted_ = 0;
    } catch (...) {
      count(error_record("failed to update inferred base_url"), log);
    }
  } catch (...) {
    // Nothing may escape the writer: counted like a failure of the hook.
    count(error_record("inproc recorder failed for %s %s",
                       {call.exchange.method ? *call.exchange.method : std::string("?"), call.exchange.url}),
          log);
  }
}

void InProcessRecorder::capture(const Exchange& exchange, const std::optional<std::string>& actor, LogBatch& log) {
  std::optional<CaptureTarget> target = admit(exchange.method, exchange.url);
  if (!target) return;
  Json test_id = nullptr;
  if (test_id_provider_) {
    try {
      std::optional<std::string> id = test_id_provider_();
      if (id) test_id = *id;
    } catch (...) {
      test_id = nullptr;
    }
  }
  Exchange copy = exchange;
  store(*target, copy, test_id, actor, log);
}

std::string InProcessRecorder::first_failure_block(std::string_view method, std::string_view url, std::string_view kind,
                                                   std::string_view message) {
  std::string block = "[velkin] in-process recorder FAILED on ";
  block += method;
  block += ' ';
  block += url;
  block += "\n            ";
  block += kind;
  block += ": ";
  block += message;
  block += "\n            (further errors will be counted but not printed; see DEBUG log for tracebacks)\n";
  return block;
}

bool InProcessRecorder::is_open() const {
  std::lock_guard<std::mutex> guard(lock_);
  return conn_.is_open();
}

std::optional<int64_t> InProcessRecorder::session_id() const {
  std::lock_guard<std::mutex> guard(lock_);
  return session_id_;
}

int64_t InProcessRecorder::seq() const {
  std::lock_guard<std::mutex> queue(queue_lock_);
  return seq_;
}

int64_t InProcessRecorder::uncommitted() const {
  std::lock_guard<std::mutex> guard(lock_);
  return uncommitted_;
}

std::string InProcessRecorder::current_base_url() const {
  std::lock_guard<std::mutex> guard(lock_);
  return current_base_url_;
}

Json InProcessRecorder::recorded_calls() const {
  std::lock_guard<std::mutex> guard(lock_);
  return Json(recorded_calls_);
}

std::vector<std::pair<std::string, std::string>> InProcessRecorder::seen_host_keys() const {
  std::lock_guard<std::mutex> guard(lock_);
  return {seen_host_keys_.begin(), seen_host_keys_.end()};
}

}  // namespace velkin::inproc
