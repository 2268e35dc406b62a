// Run report: the report data of one session, the page with its summary,
// diff and tests cards, the report file and `velkin analyze report`.
#include "analyzer/pagewright/pagewright.hpp"
#include "analyzer/pagewright/parts.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "analyzer/skewglass/skewglass.hpp"
#include "support/credentials.hpp"
#include "support/error.hpp"
#include "support/files.hpp"
#include "support/paths.hpp"
#include "support/process.hpp"
#include "support/pyfmt.hpp"
#include "support/text.hpp"
#include "support/textfmt.hpp"
#include "support/timeutil.hpp"

namespace velkin::pagewright {

namespace {

// `value or ""` in its text form.
std::string esc(const Json& v) { return html_escape(py_str(v)); }
// A null name or path leaves a blank here, where esc would print its text form.
std::string esc_or_empty(const Json& v) { return html_escape(py_str_or_empty(v)); }
// Ids, counts, status codes and durations: decimal as stored, null as None.
// A store column may still hold text where a number belongs; that text is
// escaped like any other recorded text.
std::string plain(const Json& v) { return v.is_string() ? html_escape(v.get_ref<const std::string&>()) : py_str(v); }
// `value or 0`
std::string plain_or_zero(const Json& v) { return py_truthy(v) ? plain(v) : std::string("0"); }

// For keys the page can't do without; optional ones go through jget instead. The check for the key
// has to precede the const lookup below, which must not be asked for a missing key. The reference
// returned points into `data`, so it lasts as long as `data` does.
const Json& required(const Json& data, std::string_view key) {
  if (!data.is_object() || !data.contains(key)) throw Error("report data has no '" + std::string(key) + "'");
  return data[std::string(key)];
}

// mapping.get(key, 0)
const Json& count_of(const Json& counts, std::string_view key) {
  // Static so that a reference can be returned for a missing key; a local zero would be gone by
  // the time the caller reads it.
  static const Json zero = 0;
  if (counts.is_object() && counts.contains(key)) return counts[std::string(key)];
  return zero;
}

// Brings a stored number to an integer for arithmetic and comparisons. A real is cut toward zero,
// so 2.9 gives 2, and text gives 0 rather than an error.
int64_t whole(const Json& v) {
  if (!py_truthy(v)) return 0;
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_number() || v.is_boolean()) return static_cast<int64_t>(as_double(v));
  return 0;
}

std::string outcome_text(const Json& v) { return py_str(v); }

// Puts a newline before the first part and after each one: {"a", "b"} becomes "\na\nb\n". An empty
// part still takes up a line.
std::string lines(std::initializer_list<std::string> parts) {
  std::string out = "\n";
  for (const std::string& p : parts) {
    out += p;
    out += '\n';
  }
  return out;
}

// Python's sum() of durations: int while every value is an int.
Json add_duration(const Json& total, const Json& value) {
  // A null duration, as of a phase that recorded none, counts as an integer 0 and so does not turn
  // an integer total into a real.
  const Json v = py_truthy(value) ? value : Json(0);
  // true counts as 1, as in Python: 5 plus true is the integer 6, while 5 plus 2.5 goes on to the
  // last line and becomes 7.5. From then on the total stays a real.
  if (total.is_number_integer() && (v.is_number_integer() || v.is_boolean()))
    return total.get<int64_t>() + (v.is_boolean() ? (v.get<bool>() ? 1 : 0) : v.get<int64_t>());
  // A duration stored as text is passed over and leaves the total unchanged.
  if (!v.is_number() && !v.is_boolean()) return total;
  return as_double(total) + as_double(v);
}

// Needs a nonzero total, which render_summary checks first. One of three gives "33.33", so three
// such segments fill 99.99 percent of the bar.
std::string percent(const Json& count, const Json& total) {
  return fmt::format("{:.2f}", as_double(count) * 100.0 / as_double(total));
}

}  // namespace

// ---- report data ------------------------------------------------------------------------

std::string pick_outcome(const Json& phases) {
  // The worst phase decides the test, and a lower number is worse. Phases passed, failed, error
  // give 3, 1, 0 in turn, so the result moves from passed to failed to error.
  static const std::map<std::string, int, std::less<>> PRIORITY = {
      {"error", 0}, {"failed", 1}, {"skipped", 2}, {"passed", 3}};
  std::string result = "passed";
  // Also the priority of any text outside the table. As the comparison below is strict, such a
  // phase can't replace the result, and a test with nothing else stays "passed". The result is
  // therefore always one of the four listed outcomes.
  int rank = 99;
  if (!phases.is_array()) return result;
  for (const Json& p : phases) {
    const Json& o = jget(p, "outcome");
    const std::string outcome = py_truthy(o) ? py_str(o) : std::string("passed");
    auto it = PRIORITY.find(outcome);
    const int priority = it == PRIORITY.end() ? 99 : it->second;
    if (priority < rank) {
      result = outcome;
      rank = priority;
    }
  }
  return result;
}

// Takes the first failing phase that has a text, in stored order. That need not be the phase that
// decided the outcome: with a failed call and then an error in teardown, the test is an error but
// shows the failure's text.
Json pick_longrepr(const Json& phases) {
  if (!phases.is_array()) return nullptr;
  for (const Json& p : phases) {
    const Json& o = jget(p, "outcome");
    if ((o == "failed" || o == "error") && py_truthy(jget(p, "longrepr"))) return jget(p, "longrepr");
  }
  return nullptr;
}

// Cuts at the first "::", so "tests/a.py::TestX::test_b" belongs to "tests/a.py". An id without a
// separator is its own module.
std::string module_of(std::string_view test_id) {
  if (test_id.empty()) return "(unknown)";
  const size_t sep = test_id.find("::");
  return std::string(sep == std::string_view::npos ? test_id : test_id.substr(0, sep));
}

namespace {

// Declared ahead because CallBlocks::add renders with it, while the definition stands with the
// other block renderers further down.
void append_call(std::string& out, const Json& call);

// Call blocks rendered while the store is read, in store order, and kept in
// a temporary file until the page places them in test order: the page is
// written without holding every call at once and the store is read once.
class CallBlocks {
 public:
  // tmpfile opens a binary stream for reading and writing, so file offsets equal byte counts, and
  // the file is deleted once closed.
  CallBlocks() : file_(std::tmpfile()) {
    // Throwing here means the destructor does not run, so fclose is not handed a null pointer.
    if (!file_) throw FileError("cannot create a temporary file for the report: " + std::string(std::strerror(errno)));
  }
  ~CallBlocks() { std::fclose(file_); }
  // The object owns the stream; a copy would close it a second time.
  CallBlocks(const CallBlocks&) = delete;
  CallBlocks& operator=(const CallBlocks&) = delete;

  // Renders one call (a row of db::for_each_api_call_for_display) and
  // returns what its test lists of it: {id, method, path, status_code,
  // duration_ms, test_id}.
  // `row` is left as shown_call made it.
  Json add(Json& row) {
    // The summary is copied out before the row is moved into shown_call, after which the original
    // fields are no longer there to read.
    Json listed = Json::object();
    auto& m = listed.get_ref<Json::object_t&>();
    m.reserve(6);
    for (const char* key : {"id", "method", "path", "status_code", "duration_ms", "test_id"})
      m.emplace_back(key, jget(row, key));
    // The block starts where the pending text ends now, which gives its size once it has been
    // appended.
    const size_t start = pending_.size();
    row = shown_call(std::move(row));
    append_call(pending_, row);
    // The offset is the one the block will have after the next flush. With 1000 bytes in the file
    // and 200 pending, a block of 50 bytes is noted as offset 1200, size 50. The id has to be an
    // integer and unique: for a repeated id, emplace would keep the first span.
    where_.emplace(jget(listed, "id").get<int64_t>(), Span{written_ + start, pending_.size() - start});
    // Writes go out in batches of about 1 MiB, which bounds the memory held and avoids a file
    // write for every call.
    if (pending_.size() >= (size_t{1} << 20)) flush();
    return listed;
  }

  // Appends the block of a call that add() listed.
  void append(std::string& out, const Json& listed) {
    // The wanted block may still be pending. Once adding is over, the first append writes the rest
    // and later ones find nothing to flush.
    flush();
    // at() throws for an id that add() has not seen, instead of inventing an empty span.
    const Span span = where_.at(jget(listed, "id").get<int64_t>());
    const size_t at = out.size();
    // The text is grown first so that the block is read straight into its final place, without a
    // buffer in between.
    out.resize(at + span.size);
    // Besides finding the block, the seek is what C requires when a stream opened for update turns
    // from writing to reading. A short read counts as a failure, so a cut-off block does not reach
    // the page.
    if (seek(span.offset) != 0 || std::fread(out.data() + at, 1, span.size, file_) != span.size)
      throw FileError("cannot read the report's temporary file: " + std::string(std::strerror(errno)));
  }

 private:
  struct Span {
    uint64_t offset;
    size_t size;
  };

  // Plain fseek takes a long, which has 32 bits on Windows and could not reach past 2 GiB. The
  // wide variants take the offset whole.
  int seek(uint64_t offset) {
#ifdef _WIN32
    return _fseeki64(file_, static_cast<long long>(offset), SEEK_SET);
#else
    return fseeko(file_, static_cast<off_t>(offset), SEEK_SET);
#endif
  }

  void flush() {
    if (pending_.empty()) return;
    // append() leaves the stream wherever it last read, so the position is set back to the end of
    // the written part before more is added.
    if (seek(written_) != 0 || std::fwrite(pending_.data(), 1, pending_.size(), file_) != pending_.size())
      throw FileError("cannot write the report's temporary file: " + std::string(std::strerror(errno)));
    // Advanced by exactly what is cleared next, so that written_ + pending_.size() stays the
    // offset of the next block. A failed write throws before either changes.
    written_ += pending_.size();
    pending_.clear();
  }

  std::FILE* file_;
  std::string pending_;  // blocks not yet in the file
  // Bytes in the file so far, and thus the offset at which the first pending byte will land.
  uint64_t written_ = 0;
  // From a call's id to its rendered block; add() fills it and append() reads it.
  std::unordered_map<int64_t, Span> where_;
};

// One test while the report data is built; turned into its mapping once
// its place is known, so no mapping is re-sized or copied on the way.
struct EntryDraft {
  std::string test_id;
  Json phases = Json::array();
  std::string outcome = "passed";
  Json calls = Json::array();
  // An integer zero, so that a sum of integer durations stays an integer.
  Json duration_ms = 0;
  Json longrepr = nullptr;
  bool from_calls = false;  // no outcome row: made from its calls alone
};

// Empties the draft by moving its fields out, so it may be called once per draft. `position` is
// the test's place in the sorted list.
Json entry_json(EntryDraft& d, size_t position) {
  Json e = Json::object();
  auto& m = e.get_ref<Json::object_t&>();
  m.reserve(7);
  m.emplace_back("test_id", std::move(d.test_id));
  // The object keeps its keys in insertion order, so the two kinds of entry differ in whether
  // outcome or phases comes first.
  if (d.from_calls) {
    m.emplace_back("outcome", std::move(d.outcome));
    m.emplace_back("phases", std::move(d.phases));
  } else {
    m.emplace_back("phases", std::move(d.phases));
    m.emplace_back("outcome", std::move(d.outcome));
  }
  m.emplace_back("calls", std::move(d.calls));
  m.emplace_back("duration_ms", std::move(d.duration_ms));
  m.emplace_back("longrepr", std::move(d.longrepr));
  // Numbered by place, so the first test is "test-0" and no two tests of a page share an anchor.
  // It becomes the element's id, and a link to it triggers the :target highlight in the
  // stylesheet.
  m.emplace_back("_anchor", "test-" + std::to_string(position));
  return e;
}

// The api_calls columns a call block never shows: the session's own and
// the recording's bookkeeping.
constexpr std::string_view UNSHOWN_COLUMNS[] = {"session_id", "seq", "timestamp", "scheme", "actor"};
// The subtraction holds as long as every name in UNSHOWN_COLUMNS is a column of the store and is
// listed once. A misspelt name would make this count smaller than what shown_columns() puts first.
constexpr size_t SHOWN_COLUMNS = std::size(db::API_CALL_COLUMNS) - std::size(UNSHOWN_COLUMNS);

// The api_calls columns a call block shows, in the store's order, the run
// diff's after them.
std::vector<std::string_view> shown_columns() {
  // The order is a contract: shown_row reads the first SHOWN_COLUMNS positions and takes them for
  // the displayed ones, so the comparison's additions must follow and not mix in.
  std::vector<std::string_view> columns;
  for (const db::ApiCallColumn& column : db::API_CALL_COLUMNS)
    if (std::find(std::begin(UNSHOWN_COLUMNS), std::end(UNSHOWN_COLUMNS), column.name) == std::end(UNSHOWN_COLUMNS))
      columns.push_back(column.name);
  // A column the comparison shares with the display is already there and is not requested twice.
  for (std::string_view column : skewglass::SessionComparison::columns())
    if (std::find(columns.begin(), columns.end(), column) == columns.end()) columns.push_back(column);
  return columns;
}

// A row read with shown_columns() as db::for_each_api_call_for_display
// gives it, less the columns no block shows, written over `out`, the row
// before it: texts take the place of texts, so the large ones of a run
// (bodies, headers) are not allocated afresh for every call. A body column
// whose verbatim text is there reads as null and is never copied.
void shown_row(const db::RowView& row, Json& out) {
  constexpr int SHOWN = SHOWN_COLUMNS;  // the first shown_columns()
  // Where a shown body's verbatim text is kept, by position.
  static const std::array<std::string_view, SHOWN_COLUMNS> verbatim = [] {
    // Worked out on the first call and kept, as the columns are the same for each row. An entry
    // stays empty where a column has no verbatim counterpart.
    std::array<std::string_view, SHOWN_COLUMNS> out{};
    const std::vector<std::string_view> columns = shown_columns();
    for (size_t i = 0; i < out.size(); ++i) out[i] = db::find_api_call_column(columns[i])->verbatim;
    return out;
  }();
  // The row passes through shown_call between uses, so it may come back with another number of
  // keys. It is then laid out anew with null values, in column order.
  if (!out.is_object() || out.size() != SHOWN) {
    out = Json::object();
    auto& m = out.get_ref<Json::object_t&>();
    m.reserve(SHOWN);
    for (int i = 0; i < SHOWN; ++i) m.emplace_back(std::string(row.name(i)), nullptr);
  }
  // Tells whether the verbatim column has something to show. Null and the empty string count as
  // nothing, and then the ordinary body column is used.
  auto has_text = [&row](int i) {
    if (row.is_null(i)) return false;
    const std::optional<std::string_view> bytes = row.raw_text(i);
    return !bytes || !bytes->empty();  // a number has a text form, never empty
  };
  auto& m = out.get_ref<Json::object_t&>();
  for (int i = 0; i < SHOWN; ++i) {
    // Values are reached by position instead of by key, which relies on the object having its keys
    // in the order of the columns.
    Json& value = (m.begin() + i)->second;
    if (!verbatim[i].empty() && has_text(row.find(verbatim[i]))) {
      value = nullptr;
      continue;
    }
    const std::optional<std::string_view> bytes = row.raw_text(i);
    // The old string's buffer is reused if there is one and the new bytes are valid UTF-8. Null,
    // numbers and broken text go through row.value(), which replaces the value altogether.
    if (bytes && value.is_string() && is_valid_utf8(*bytes))
      value.get_ref<std::string&>().assign(bytes->data(), bytes->size());
    else
      value = row.value(i);
  }
}

// The report data; each test's calls are whole ApiCallRecords, or, with
// `blocks`, rendered into it and listed by their summaries only. Calls are
// read one at a time and moved, never copied; with blocks, `also_read` is
// handed each row as well.
Json build_report_data(db::Connection& conn, int64_t session_id, CallBlocks* blocks,
                       const std::function<void(const db::RowView&)>& also_read = nullptr) {
  Json session = db::get_session(conn, session_id);
  // Checked before any call is read, so an unknown id ends the report early and is told apart from
  // a session without tests.
  if (session.is_null()) throw SessionNotFound("session #" + std::to_string(session_id) + " not found in DB");
  Json outcomes = db::get_test_outcomes(conn, session_id);

  // Calls grouped by test id in order of first appearance.
  std::vector<std::pair<std::string, Json>> groups;
  // Holds indexes, not pointers, because `groups` moves its elements when it grows.
  std::unordered_map<std::string, size_t> group_of;
  size_t total_calls = 0, bound_calls = 0;
  // Counts a call and files it under its test. Calls without a test id share the empty key: they
  // count toward the total but not as bound, and the difference becomes orphan_calls.
  auto add_call = [&](Json& c) {
    ++total_calls;
    std::string key = py_str_or_empty(jget(c, "test_id"));
    if (!key.empty()) ++bound_calls;
    // groups.size() is the index the group will get if the key is new. The map stores its own copy
    // of the key, so moving the original into the group afterwards is fine.
    auto [it, fresh] = group_of.try_emplace(key, groups.size());
    if (fresh) groups.emplace_back(std::move(key), Json::array());
    groups[it->second].second.push_back(std::move(c));
  };
  if (blocks) {
    // Declared outside the callback so that one row's strings serve the next.
    Json shown;
    db::for_each_api_call_view(conn, session_id, shown_columns(), [&](const db::RowView& row) {
      shown_row(row, shown);
      // Rendering comes before grouping, because add_call moves the summary into its group.
      Json listed = blocks->add(shown);
      add_call(listed);
      if (also_read) also_read(row);
    });
  } else {
    db::for_each_api_call(conn, session_id, add_call);
  }

  std::vector<EntryDraft> entries;
  std::unordered_map<std::string, size_t> entry_of;
  for (Json& row : outcomes) {
    std::string test_id = py_str(jget(row, "test_id"));
    // A test may have several outcome rows, one for each recorded phase; they gather in one entry,
    // placed where the first was met.
    auto [it, fresh] = entry_of.try_emplace(test_id, entries.size());
    if (fresh) {
      entries.emplace_back();
      entries.back().test_id = std::move(test_id);
    }
    entries[it->second].phases.push_back(std::move(row));
  }
  for (EntryDraft& e : entries) {
    e.outcome = pick_outcome(e.phases);
    e.longrepr = pick_longrepr(e.phases);
    for (const Json& p : e.phases) e.duration_ms = add_duration(e.duration_ms, jget(p, "duration_ms"));
    // The calls move from the group into the entry. The loop after this one recognises such groups
    // through entry_of and passes over their emptied lists.
    auto g = group_of.find(e.test_id);
    if (g != group_of.end()) e.calls = std::move(groups[g->second].second);
  }
  for (auto& [key, group] : groups) {
    // Leaves out the orphaned calls, which belong to no test, and the groups already taken. What
    // remains are tests that sent requests but have no outcome row.
    if (key.empty() || entry_of.count(key)) continue;
    entry_of.emplace(key, entries.size());
    EntryDraft& e = entries.emplace_back();
    e.test_id = key;
    e.outcome = "unknown";
    e.calls = std::move(group);
    e.from_calls = true;
  }

  // All five keys are present even at zero. No sixth can appear, since an outcome is either one of
  // the four from pick_outcome or "unknown".
  Json counts = {{"passed", 0}, {"failed", 0}, {"error", 0}, {"skipped", 0}, {"unknown", 0}};
  size_t tests_with_calls = 0;
  for (const EntryDraft& e : entries) {
    counts[e.outcome] = counts.value(e.outcome, 0) + 1;
    if (!e.calls.empty()) ++tests_with_calls;
  }

  // Pairs of rank and index are sorted in place of the drafts, so the calls and phases stay where
  // they are until each entry is built.
  std::vector<std::pair<int, size_t>> order;
  order.reserve(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) order.emplace_back(outcome_rank(entries[i].outcome), i);
  // Test ids are unique among the entries, so comparing them within a rank settles every tie, and
  // the same data gives the same order and anchors each time.
  std::sort(order.begin(), order.end(), [&entries](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first < b.first;
    return entries[a.second].test_id < entries[b.second].test_id;
  });
  Json tests = Json::array();
  tests.get_ref<Json::array_t&>().reserve(order.size());
  for (size_t n = 0; n < order.size(); ++n) tests.push_back(entry_json(entries[order[n].second], n));

  const size_t tests_total = tests.size();
  // With 12 calls of which 9 carry a test id, bound is 9 and orphan is 3. empty_calls_hint picks
  // its explanation from these numbers.
  Json stats = {{"total_calls", total_calls},
                {"bound_calls", bound_calls},
                {"orphan_calls", total_calls - bound_calls},
                {"tests_total", tests_total},
                {"tests_with_calls", tests_with_calls},
                {"tests_without_calls", tests_total - tests_with_calls}};
  Json data = Json::object();
  auto& m = data.get_ref<Json::object_t&>();
  m.reserve(9);  // room for diff or diff_error: growing would copy every test
  m.emplace_back("session", std::move(session));
  m.emplace_back("tests", std::move(tests));
  m.emplace_back("counts", std::move(counts));
  m.emplace_back("stats", std::move(stats));
  m.emplace_back("total_calls", total_calls);
  m.emplace_back("total_tests", tests_total);
  m.emplace_back("generated_at", local_iso_seconds());
  return data;
}

}  // namespace

// Without blocks the calls stay whole in the data, which is what render_html and listed_call need
// to draw them.
Json load_report_data(db::Connection& conn, int64_t session_id) { return build_report_data(conn, session_id, nullptr); }

// ---- page and cards ------------------------------------------------------------------------

std::string render_summary(const Json& data) {
  const Json& session = required(data, "session");
  const Json& counts = required(data, "counts");
  const Json& total_tests = required(data, "total_tests");
  const Json& stats_v = jget(data, "stats");
  const Json stats = py_truthy(stats_v) ? stats_v : Json::object();
  const int64_t orphan_calls = whole(jget(stats, "orphan_calls"));
  const int64_t tests_with_calls = whole(jget(stats, "tests_with_calls"));

  // Pairs of class and counts key, in the order the segments stand in the bar from left to right.
  static const std::pair<const char*, const char*> SEGMENTS[] = {
      {"pass", "passed"}, {"fail", "failed"}, {"err", "error"}, {"skip", "skipped"}, {"unk", "unknown"}};
  std::string bar;
  // Guards the division in percent(): a session without tests has a total of 0 and goes on to the
  // fallback bar below.
  if (py_truthy(total_tests)) {
    for (const auto& [cls, key] : SEGMENTS) {
      const Json& n = count_of(counts, key);
      // Outcomes that did not occur get no segment. With 3 passed and 1 failed of 4 tests, the bar
      // holds widths of 75.00% and 25.00%.
      if (!py_truthy(n)) continue;
      bar += fmt::format(R"(<span class="bar-seg {}" style="width:{}%" title="{} {}"></span>)", cls,
                         percent(n, total_tests), cls, plain(n));
    }
  }
  // A run without tests still gets a full-width grey bar in place of an empty strip.
  if (bar.empty()) bar = R"(<span class="bar-seg unk" style="width:100%"></span>)";

  const Json& unknown = count_of(counts, "unknown");
  const std::string unknown_chip =
      py_truthy(unknown) ? "<span class=\"chip unk\">? " + plain(unknown) + " 无 outcome</span>" : std::string();
  const std::string orphan_chip =
      orphan_calls ? "<span class=\"chip warn\" title=\"录到了但没绑到任何用例,通常是用例代码绕过了 api_session "
                     "fixture\">\u26a0 " +
                         std::to_string(orphan_calls) + " 条孤立请求</span>"
                   : std::string();
  // Dereferences the icon unchecked, so it may be called just with outcomes that have a row in
  // OUTCOMES. "unknown" has none, which is why its chip is put together separately above.
  auto chip = [&counts](const char* cls, const char* key, const char* label) {
    return std::string("    <span class=\"chip ") + cls + "\">" + std::string(*outcome_icon(key)) + " " +
           plain(count_of(counts, key)) + " " + label + "</span>";
  };
  // Any user name and password in the URL are dropped before it is shown, since the page may be
  // passed on. A missing URL shows as a dash.
  const Json& base_url = jget(session, "base_url");
  return lines({
      "<div class=\"card summary\">",
      "  <div class=\"row top\">",
      "    <div>",
      "      <div class=\"session-name\">" + esc_or_empty(jget(session, "name")) + "</div>",
      "      <div class=\"muted\">session #" + plain(jget(session, "id")) + " \u00b7 创建于 " +
          esc_or_empty(jget(session, "created_at")) + "</div>",
      "      <div class=\"muted\">base URL: " +
          (py_truthy(base_url) ? html_escape(without_userinfo(py_str(base_url))) : std::string("\u2014")) + "</div>",
      "    </div>",
      "    <div class=\"muted right\">报告生成于 " + esc(required(data, "generated_at")) + "</div>",
      "  </div>",
      "  <div class=\"bar\">" + bar + "</div>",
      "  <div class=\"counts\">",
      chip("pass", "passed", "通过"),
      chip("fail", "failed", "失败"),
      chip("err", "error", "错误"),
      chip("skip", "skipped", "跳过"),
      "    " + unknown_chip,
      "    <span class=\"chip muted\">共 " + plain(total_tests) + " 个用例</span>",
      "    <span class=\"chip muted\">" + plain(required(data, "total_calls")) + " 条 HTTP 请求</span>",
      "    <span class=\"chip muted\" title=\"有 HTTP 请求关联的用例数 / 总用例数\">" +
          std::to_string(tests_with_calls) + "/" + plain(total_tests) + " 用例有请求</span>",
      "    " + orphan_chip,
      "  </div>",
      "</div>",
  });
}

// The diff card written straight into the page: its table holds a row per
// call with issues, several MB for a large run.
void append_diff(std::string& out, const Json& diff) {
  // Gives an empty list for a missing or malformed key, so the nested loops below need no checks
  // of their own. The static makes the returned reference outlast the call.
  auto list_of = [](const Json& v, std::string_view key) -> const Json& {
    static const Json empty = Json::array();
    const Json& l = jget(v, key);
    return l.is_array() ? l : empty;
  };
  auto has_kind = [](const Json& issue) { return issue.is_object() && issue.contains("kind"); };
  const Json& endpoints = list_of(diff, "endpoints_with_issues");
  // The chips, which count the issue kinds, come before the rows.
  std::map<std::string, size_t> kinds;  // code-point order of UTF-8 bytes
  for (const Json& endpoint : endpoints)
    for (const Json& call : list_of(endpoint, "calls"))
      for (const Json& issue : list_of(call, "issues"))
        ++kinds[has_kind(issue) ? py_str(issue["kind"]) : std::string("?")];
  const Json& missing = list_of(diff, "missing_in_run");

  std::string chips;
  for (const auto& [kind, n] : kinds)
    chips += "<span class=\"chip warn\">" + html_escape(kind) + " \u00b7 " + std::to_string(n) + "</span>";
  // Tells just about the calls' issues, so it can stand next to the missing_in_run chip when the
  // calls match but some baseline calls have no counterpart.
  if (kinds.empty()) chips = "<span class=\"chip muted\">no issues</span>";
  if (!missing.empty())
    chips += "<span class=\"chip warn\">missing_in_run \u00b7 " + std::to_string(missing.size()) + "</span>";

  out +=
      "\n<div class=\"card diff\">\n  <details>\n    <summary>\n      <span class=\"section-title\">与基线对比</span>\n"
      "      <span class=\"muted\">baseline #";
  out += plain(jget(diff, "baseline_session_id"));
  out += " \u2194 run #";
  out += plain(jget(diff, "run_session_id"));
  out += "</span>\n      <span class=\"counts inline\">";
  out += chips;
  out += "</span>\n    </summary>\n    ";
  // With neither issues nor missing calls there is no table, and the script then finds no rows to
  // hold back.
  if (!kinds.empty() || !missing.empty()) {
    // The rows are written without whitespace between them. The script moves them by counting
    // child nodes, and text nodes in between would use up part of each batch.
    out +=
        "<table class=\"diff-table\"><thead><tr><th>method</th><th>path</th><th>status</th><th>issues</th></tr>"
        "</thead><tbody>";
    for (const Json& endpoint : endpoints) {
      for (const Json& call : list_of(endpoint, "calls")) {
        const Json& issues = list_of(call, "issues");
        // An endpoint can list calls that match the baseline; these get no row.
        if (issues.empty()) continue;
        out += "<tr><td><code>";
        append_html_escaped(out, py_str_or_empty(jget(call, "method")));
        out += "</code></td><td><code>";
        append_html_escaped(out, py_str_or_empty(jget(call, "path")));
        out += "</code></td><td>";
        out += plain(jget(call, "status_code"));
        out += "</td><td><ul class=\"issues\">";
        for (const Json& issue : issues) {
          out += "<li><strong>";
          if (has_kind(issue))
            append_html_escaped(out, py_str(issue["kind"]));
          else
            out += "None";
          out += "</strong>: <code>";
          append_html_escaped(out, short_text(jget(issue, "detail")));
          out += "</code></li>";
        }
        out += "</ul></td></tr>";
      }
    }
    for (const Json& m : missing) {
      const Json& ids = jget(m, "baseline_call_ids");
      // size() of a plain number or string would be 1, so anything other than a list or mapping is
      // counted as 0.
      const size_t n = py_truthy(ids) && ids.is_structured() ? ids.size() : 0;
      out += "<tr class=\"missing\"><td><code>";
      append_html_escaped(out, py_str_or_empty(jget(m, "method")));
      out += "</code></td><td><code>";
      append_html_escaped(out, py_str_or_empty(jget(m, "path_template")));
      // The cell spans the status and issues columns, which a call absent from the run can't fill.
      out += "</code></td><td colspan=\"2\">baseline-only (" + std::to_string(n) + " call(s))</td></tr>";
    }
    out += "</tbody></table>";
  }
  out += "\n  </details>\n</div>\n";
}

std::string render_diff(const Json& diff) {
  std::string out;
  append_diff(out, diff);
  return out;
}

std::string render_test_toolbar(const Json& counts) {
  // The button's filter accepts both outcomes, so its number is their sum: 2 failed and 1 error
  // show as 3.
  const Json failed = add_duration(count_of(counts, "failed"), count_of(counts, "error"));
  // The script finds these elements by the id search-input and the class filter-btn, and reads
  // data-filter. The values all, fail, pass and skip must match its outcomeMatches, where an
  // unfamiliar value shows everything.
  return lines({
      "<div class=\"toolbar\">",
      "  <input type=\"search\" id=\"search-input\" class=\"search-input\"",
      "         placeholder=\"搜索用例名 / 接口路径 / 状态码\u2026\" autocomplete=\"off\" />",
      "  <div class=\"filter-btns\">",
      "    <button type=\"button\" class=\"filter-btn active\" data-filter=\"all\">全部</button>",
      "    <button type=\"button\" class=\"filter-btn\" data-filter=\"fail\">失败 " + plain(failed) + "</button>",
      "    <button type=\"button\" class=\"filter-btn\" data-filter=\"pass\">通过 " +
          plain(count_of(counts, "passed")) + "</button>",
      "    <button type=\"button\" class=\"filter-btn\" data-filter=\"skip\">跳过 " +
          plain(count_of(counts, "skipped")) + "</button>",
      "  </div>",
      "</div>",
  });
}

// Builds the text the page's search box looks through. Test "t.py::test_a" with a GET of /Users
// that gave 404 becomes "t.py::test_a get /users 404", so the query "get /users" finds it.
std::string test_search_blob(const Json& t) {
  std::vector<std::string> parts{py_str_or_empty(jget(t, "test_id"))};
  const Json& calls = jget(t, "calls");
  if (calls.is_array()) {
    for (const Json& c : calls) {
      parts.push_back(py_str_or_empty(jget(c, "method")));
      parts.push_back(py_str_or_empty(jget(c, "path")));
      const Json& status = jget(c, "status_code");
      // A call without an answer adds nothing, so that searching for the text form of null does
      // not match it.
      if (!status.is_null()) parts.push_back(py_str(status));
    }
  }
  return py_lower(join(parts, " "));
}

// The first release whose template conftest writes api_calls.test_id; a
// fixed fact of history, not the running version.
constexpr std::string_view FIRST_TEST_ID_RELEASE = "v0.1.0";

// The explanation depends on the whole run, not on the one test. The checks go from the broadest
// case to the narrowest, and their order matters: the first needs no call at all, the second has
// calls but none bound.
std::string empty_calls_hint(const Json& stats) {
  const int64_t total = whole(jget(stats, "total_calls"));
  const int64_t bound = whole(jget(stats, "bound_calls"));
  const int64_t orphans = whole(jget(stats, "orphan_calls"));
  const int64_t with_calls = whole(jget(stats, "tests_with_calls"));
  std::string why;
  if (total == 0) {
    why =
        "<div class=\"empty-hint\">本次 run 整轮一条请求都没录到。最可能的原因(请按顺序排查):</div>"
        "<ul class=\"empty-list\">"
        "<li><b>录制开关没开</b>: 确认 <code>api_tests/env.yaml</code> 里 <code>record.enabled: true</code></li>"
        "<li><b>conftest 是老版本</b>: 跑 <code>velkin upgrade --dir api_tests</code> 同步最新 conftest;"
        "老 conftest 没有 in-process recorder 不会写 api_calls 表</li>"
        "<li><b>用例真的没发请求</b>: 比如纯断言、用了 mock</li>"
        "</ul>";
  } else if (bound == 0 && orphans > 0) {
    // Reached for instance with 12 calls recorded, 0 bound and 12 orphaned: recording works, but
    // no call carries a test id.
    why = "<div class=\"empty-hint\">本次 run 录到了 <b>" + std::to_string(orphans) +
          "</b> 条请求,但都没绑到任何用例(<code>test_id</code> 全为空)。最可能的原因:</div>"
          "<ul class=\"empty-list\">"
          "<li><b>用例代码绕过了 <code>api_session</code> fixture</b>: 比如直接 <code>requests.get(...)</code>、"
          "模块顶层 <code>requests.Session()</code>、用了 <code>httpx</code> / <code>aiohttp</code> / 子进程发请求 "
          "\u2014 InProcessRecorder 只 hook conftest <code>_new_session()</code> 创建的 session</li>"
          "<li><b>conftest 是老版本</b>: " +
          std::string(FIRST_TEST_ID_RELEASE) +
          " 以前 conftest 不会写 <code>test_id</code> 列。跑 <code>velkin upgrade --dir api_tests</code> 升级</li>"
          "</ul>";
  } else if (with_calls > 0) {
    // Here recording and binding work for other tests, for example 9 of 12 calls bound across 3
    // tests, so the advice is limited to this one.
    why = "<div class=\"empty-hint\">本次 run 录到 <b>" + std::to_string(total) + "</b> 条请求,其中 <b>" +
          std::to_string(with_calls) +
          "</b> 个用例正常关联到了请求,**唯独这一条没有**。最可能的原因(限当前这条用例):</div>"
          "<ul class=\"empty-list\">"
          "<li><b>用例代码本身没发请求</b>(纯断言、跳过、用了 mock 数据)</li>"
          "<li><b>用例发请求时绕过了 <code>api_session</code> fixture</b>(直接 <code>requests.get</code> / 用了 "
          "<code>httpx</code> / <code>aiohttp</code> / 子进程)</li>"
          "<li><b>请求只在 session-scoped fixture 里发了一次</b>,已经记到首个用到该 fixture "
          "的用例下,后续用例复用不会重发</li>"
          "</ul>";
  } else {
    // Counts from build_report_data do not lead here: with calls present, either all are orphaned
    // or a bound one gives some test a call. Statistics handed in by another caller may be
    // incomplete or not add up.
    why =
        "<div class=\"empty-hint\">无法确切定位原因。可按这几条逐项排查:</div>"
        "<ul class=\"empty-list\">"
        "<li>用例代码是否走 <code>api_session</code> / <code>unauth_session</code> fixture 发请求</li>"
        "<li>用例是否真的发了请求(可能是纯断言)</li>"
        "<li>是否用了 <code>httpx</code> / <code>aiohttp</code> / 子进程</li>"
        "<li><code>conftest.py</code> 是否需要升级: <code>velkin upgrade --dir api_tests</code></li>"
        "</ul>";
  }
  return "<div class=\"empty-calls\"><div class=\"empty-title\">该用例下没有录到任何 HTTP 请求</div>" + why + "</div>";
}

namespace {

// How a test block gets the block of a call its entry lists: rendered from
// the listed record itself, or taken from the blocks rendered earlier.
using CallSource = std::function<void(std::string& out, const Json& listed)>;

// The source for data that holds whole call records, as from load_report_data. generate_report
// uses one that fetches finished blocks instead.
void listed_call(std::string& out, const Json& listed) { append_call(out, listed); }

// The page under construction; written out in pieces by `spill` between
// test blocks when one is set, so a large page is never held whole.
struct PageText {
  std::string text;
  std::function<void(std::string_view)> spill;
  // Called after a complete test block. Clearing the text afterwards keeps the pieces in order,
  // and whatever remains below 1 MiB at the end is for the owner of the page to write.
  void maybe_spill() {
    if (spill && text.size() >= (size_t{1} << 20)) {
      spill(text);
      text.clear();
    }
  }
};

void append_escaped(std::string& out, std::string_view s) { append_html_escaped(out, s); }

void append_call(std::string& out, const Json& call) {
  const std::string method = py_str_or_empty(jget(call, "method"));
  const Json& status = jget(call, "status_code");
  // Used twice below, for the block's border and for the status badge, so both always agree.
  const std::string cls = status_class(status);
  out += "\n<details class=\"call ";
  out += cls;
  out += "\">\n  <summary>\n    <span class=\"method m-";
  // Gives classes such as m-get, which the stylesheet colours. The method is recorded text placed
  // inside an attribute, hence the escaping here too.
  append_escaped(out, py_lower(method));
  out += "\">";
  append_escaped(out, method);
  out += "</span>\n    <span class=\"path\">";
  out += esc_or_empty(jget(call, "path"));
  out += "</span>\n    <span class=\"status ";
  out += cls;
  out += "\">";
  out += plain(status);
  out += "</span>\n    <span class=\"meta\">";
  // A missing duration shows as 0 ms, whereas a missing status code keeps its null text.
  out += plain_or_zero(jget(call, "duration_ms"));
  out +=
      " ms</span>\n  </summary>\n  <div class=\"call-body raw-panes\">\n    <div class=\"pane req\">\n"
      "      <div class=\"pane-label\">请求 Request</div>\n      <pre class=\"raw\">";
  // Recorded headers and bodies can contain markup; escaping makes the browser show it as text.
  append_escaped(out, build_request_raw(call));
  out +=
      "</pre>\n    </div>\n    <div class=\"pane rsp\">\n      <div class=\"pane-label\">响应 Response</div>\n"
      "      <pre class=\"raw\">";
  append_escaped(out, build_response_raw(call));
  out += "</pre>\n    </div>\n  </div>\n</details>\n";
}

void append_test(std::string& out, const Json& t, const Json& stats, const CallSource& source) {
  const std::string outcome = outcome_text(required(t, "outcome"));
  const std::string test_id = py_str(required(t, "test_id"));
  // Icon and class fall back together, so an outcome outside the table shows a grey "?".
  const std::string_view cls = outcome_class(outcome).value_or("unk");
  const std::string_view icon = outcome_icon(outcome).value_or("?");
  const size_t sep = test_id.find("::");
  // The part after the first "::", so "a.py::TestX::test_b" is listed as "TestX::test_b"; the rest
  // is the module heading from module_of. The view points into test_id, which lives to the end of
  // the function.
  const std::string_view name =
      sep == std::string::npos ? std::string_view(test_id) : std::string_view(test_id).substr(sep + 2);
  const Json& calls = jget(t, "calls");
  const size_t n_calls = py_truthy(calls) && calls.is_array() ? calls.size() : 0;
  const Json& longrepr = jget(t, "longrepr");

  out += "\n<details class=\"test ";
  out += cls;
  out += "\" id=\"";
  out += esc_or_empty(jget(t, "_anchor"));
  out += "\"\n         data-outcome=\"";
  out += outcome;
  out += "\" data-search=\"";
  append_escaped(out, test_search_blob(t));
  out += '"';
  // Failing tests start unfolded so that their message is visible at once. The leading space
  // separates the attribute from the one before it.
  if (outcome == "failed" || outcome == "error") out += " open";
  out += ">\n  <summary>\n    <span class=\"icon ";
  out += cls;
  out += "\">";
  out += icon;
  out += "</span>\n    <span class=\"test-name\">";
  append_escaped(out, name);
  out += "</span>\n    <span class=\"meta\">";
  out += std::to_string(n_calls);
  out += " 条请求 \u00b7 ";
  out += plain_or_zero(jget(t, "duration_ms"));
  out += " ms</span>\n  </summary>\n  <div class=\"test-body\">\n    ";
  if (py_truthy(longrepr)) {
    out += "<pre class=\"longrepr\">";
    out += esc(longrepr);
    out += "</pre>";
  }
  out += "\n    <div class=\"calls\">";
  // An empty list gets an explanation instead of a blank area, chosen from the statistics of the
  // run.
  if (n_calls)
    for (const Json& c : calls) source(out, c);
  else
    out += empty_calls_hint(stats);
  out += "</div>\n  </div>\n</details>\n";
}

void append_tests(PageText& page, const Json& tests, const Json& stats, const Json& counts, const CallSource& source) {
  // One module's tests together with what decides its place on the page. The entries are pointers
  // into `tests`, which therefore must not change while the groups are in use.
  struct Group {
    std::string module;
    std::vector<std::pair<int, const Json*>> tests;  // (outcome rank, entry)
    // Starts above every real rank, so the first test added sets it.
    int best_rank = 99;
    // Counts every outcome other than "passed", skipped and unknown included, and orders modules
    // whose worst outcome is the same.
    long not_passed = 0;
  };
  std::vector<Group> groups;
  std::unordered_map<std::string, size_t> group_of;
  if (tests.is_array()) {
    for (const Json& t : tests) {
      std::string module = module_of(py_str(required(t, "test_id")));
      auto [it, fresh] = group_of.try_emplace(module, groups.size());
      if (fresh) groups.push_back(Group{std::move(module), {}, 99, 0});
      Group& g = groups[it->second];
      const int rank = outcome_rank(outcome_text(required(t, "outcome")));
      g.tests.emplace_back(rank, &t);
      g.best_rank = std::min(g.best_rank, rank);
      if (required(t, "outcome") != "passed") ++g.not_passed;
    }
  }
  // Worst outcome first, then the larger number of tests not passed, then the name. A module with
  // a single error (0) precedes one with five failures (1); of two with failures, the one with
  // more unpassed tests leads.
  std::sort(groups.begin(), groups.end(), [](const Group& a, const Group& b) {
    if (a.best_rank != b.best_rank) return a.best_rank < b.best_rank;
    if (a.not_passed != b.not_passed) return a.not_passed > b.not_passed;
    return a.module < b.module;
  });

  // The reference stays good across spills, since maybe_spill empties this same string and does
  // not replace it.
  std::string& out = page.text;
  out += "<div class=\"card tests\">\n<div class=\"row top\"><div class=\"section-title\">用例结果</div>";
  out += render_test_toolbar(counts);
  out += "</div>";
  if (groups.empty())
    out +=
        "\n<div class=\"muted\">本次 session 没有任何用例记录。请确认 env.yaml 里 <code>record.enabled: "
        "true</code>,并已跑过 pytest。</div>";
  for (Group& g : groups) {
    // Keeps each id as text next to its entry, so that the sort does not build the strings anew in
    // every comparison.
    std::vector<std::pair<std::string, std::pair<int, const Json*>>> keyed;
    keyed.reserve(g.tests.size());
    for (const auto& rt : g.tests) keyed.emplace_back(py_str((*rt.second)["test_id"]), rt);
    std::sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
      if (a.second.first != b.second.first) return a.second.first < b.second.first;
      return a.first < b.first;
    });
    out += "\n<div class=\"module\"><div class=\"module-name\">";
    append_escaped(out, g.module);
    out += "</div>";
    for (const auto& k : keyed) {
      out += '\n';
      append_test(out, *k.second.second, stats, source);
      // A piece may end inside a module's element. That does no harm, as the pieces are written
      // one after another into the same file.
      page.maybe_spill();
    }
    out += "\n</div>";
  }
  out += "\n</div>";
}

void append_page(PageText& page, const Json& data, const CallSource& source) {
  const Json& session = required(data, "session");
  const Json& name = jget(session, "name");
  // A session without a name is titled by its id. The text is escaped where it is inserted.
  const std::string title = "velkin report \u2014 " + (py_truthy(name) ? py_str(name) : py_str(jget(session, "id")));
  const std::string_view tmpl = HTML_TEMPLATE;
  const size_t title_at = tmpl.find("{title}");
  const size_t css_at = tmpl.find("{css}");
  const size_t body_at = tmpl.find("{body}");
  const size_t js_at = tmpl.find("{js}");

  // Each placeholder once, in template order; inserted text is never rescanned.
  std::string& out = page.text;
  // Sized once for the fixed parts and a small run's body: grown step by
  // step, the page would be copied at every step.
  constexpr size_t SMALL_BODY = size_t{16} << 10;
  out.reserve(out.size() + tmpl.size() + CSS.size() + JS.size() + SMALL_BODY);
  out += tmpl.substr(0, title_at);
  append_escaped(out, title);
  // 7 is the length of "{title}"; the 5, 6 and 4 below skip the other placeholders in the same
  // way.
  out += tmpl.substr(title_at + 7, css_at - title_at - 7);
  out += CSS;
  out += tmpl.substr(css_at + 5, body_at - css_at - 5);
  out += render_summary(data);
  // A finished comparison takes precedence, and its error is shown just when there is none. With
  // neither key the page goes straight on to the tests.
  if (data.contains("diff")) {
    out += '\n';
    append_diff(out, data["diff"]);
  } else if (data.contains("diff_error")) {
    out += "\n<div class=\"card warn\">diff embedding failed: ";
    out += esc(data["diff_error"]);
    out += "</div>";
  }
  out += '\n';
  const Json& stats = jget(data, "stats");
  // Null statistics are replaced by an empty mapping, from which every count reads as 0. The
  // temporary lives until the call returns.
  append_tests(page, required(data, "tests"), py_truthy(stats) ? stats : Json::object(), required(data, "counts"),
               source);
  out += tmpl.substr(body_at + 6, js_at - body_at - 6);
  out += JS;
  out += tmpl.substr(js_at + 4);
}

}  // namespace

std::string render_call(const Json& call) {
  std::string out;
  append_call(out, call);
  return out;
}

std::string render_test(const Json& t, const Json& stats) {
  std::string out;
  append_test(out, t, stats, listed_call);
  return out;
}

// No spill is set, so the text gathers in memory and is moved out whole. render_html does the same
// for the full page.
std::string render_tests(const Json& tests, const Json& stats, const Json& counts) {
  PageText page;
  append_tests(page, tests, stats, counts, listed_call);
  return std::move(page.text);
}

std::string render_html(const Json& data) {
  PageText page;
  append_page(page, data, listed_call);
  return std::move(page.text);
}

// ---- report file ---------------------------------------------------------------------------

std::string default_output_path(std::string_view resolved_db_path, const Json& data) {
  // The report goes next to the database, whatever the current directory is.
  const std::string base_dir = path_parent(path_resolve(resolved_db_path));
  const Json& session = jget(data, "session");
  const Json& name_v = jget(session, "name");
  const std::string name = py_truthy(name_v) ? py_str(name_v) : "session-" + py_str(jget(session, "id"));
  std::string safe;
  // Goes by code points, so letters of other scripts survive while separators and spaces turn into
  // underscores: "nightly run/1" gives "nightly_run_1". Replacing the slash also keeps the name
  // from pointing into another folder.
  for (char32_t cp : to_u32(name)) {
    if (py_isalpha_cp(cp) || py_isnumeric_cp(cp) || cp == U'-' || cp == U'_' || cp == U'.')
      append_utf8(safe, cp);
    else
      safe += '_';
  }
  // The length limit depends on the target folder, so the name is fitted to it after cleaning; the
  // original name is passed along as well.
  return path_join(base_dir, fit_file_name("report-" + safe, ".html", name_bytes_limit(base_dir), name));
}

// Opens the store for this one report and closes it with the local connection; the work is done by
// the overload that takes a connection.
std::string generate_report(std::string_view db_path, int64_t session_id, const ReportOptions& options) {
  db::Connection conn = db::open_existing_store(db_path);
  return generate_report(conn, db_path, session_id, options);
}

std::string generate_report(db::Connection& conn, std::string_view db_path, int64_t session_id,
                            const ReportOptions& options) {
  const std::string resolved = db::resolve_db_path(db_path);
  // Filled while the data is built and read back while the page is written, so it has to live
  // through both.
  CallBlocks blocks;
  // Asking for the comparison has no effect without a baseline session to compare with.
  const bool with_diff = options.include_diff && options.baseline_session_id;
  // A failed comparison is shown on the page; the report itself still stands.
  std::optional<std::string> diff_error;
  std::optional<skewglass::SessionComparison> comparison;
  if (with_diff) {
    try {
      comparison.emplace(conn, *options.baseline_session_id, options.code_path, options.success_value);
    } catch (const std::exception& e) {
      diff_error = failure_text(e);
    }
  }
  // The run session is read once, for its page and its comparison alike.
  auto compare = [&](const db::RowView& row) {
    // After a failure the comparison is gone, and the remaining rows pass through here without
    // effect.
    if (!comparison) return;
    try {
      comparison->add_run_call(row);
    } catch (const std::exception& e) {
      diff_error = failure_text(e);
      // Dropping the comparison also keeps finish() from being called on a half-filled one. The
      // exception stops here, because letting it out would end the reading of the session as well.
      comparison.reset();
    }
  };
  // Not guarded like the comparison: without the session's data there is no page to write, so
  // errors go to the caller.
  Json data = build_report_data(conn, session_id, &blocks, compare);
  if (comparison) {
    try {
      // finish() is evaluated before the key is looked up, so a failure leaves no empty "diff"
      // behind and append_page shows the error instead.
      data["diff"] = comparison->finish(session_id);
    } catch (const std::exception& e) {
      diff_error = failure_text(e);
    }
  }
  if (diff_error) {
    data["diff_error"] = *diff_error;
    // The stream is optional; without one the failure appears on the page alone.
    if (options.warnings)
      *options.warnings << "Warning: diff embedding failed: " << console_text(*diff_error, true) << "\n";
  }
  // The default name depends on the session in the data, so it can't be settled before that is
  // read.
  const std::string output = options.output_path.empty() ? default_output_path(resolved, data) : options.output_path;
  make_dirs(path_parent(output));
  AtomicFileWriter file(output);
  PageText page;
  // Full pieces go to the file as soon as append_page has them.
  page.spill = [&file](std::string_view text) { file.write_text(text); };
  // The entries list calls by their summaries here, so the blocks have to come from the temporary
  // file; listed_call would find no headers or bodies to draw.
  append_page(page, data, [&blocks](std::string& out, const Json& listed) { blocks.append(out, listed); });
  // The spills leave the tail in the text: the last tests, the script and the closing tags.
  // Without this write the page would end early.
  file.write_text(page.text);
  // Comes last, so an error in rendering or writing leaves before the file is committed.
  file.commit();
  // A given path goes back as given; the default one as the platform writes it.
  return options.output_path.empty() ? native_path_text(output) : output;
}

std::string file_uri(std::string_view absolute_path) {
  // As Path.as_uri() writes a drive path: "file:///C:/x", the colon unquoted.
  const std::string_view p = absolute_path;
  if (p.size() >= 2 && p[1] == ':' && ((p[0] >= 'A' && p[0] <= 'Z') || (p[0] >= 'a' && p[0] <= 'z')))
    return "file:///" + std::string(p.substr(0, 2)) + url_quote(p.substr(2));
  return "file://" + url_quote(p);
}

}  // namespace velkin::pagewright
