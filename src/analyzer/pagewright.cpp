// Run report: the report data of one session, the page with its summary,
// diff and tests cards, the report file and `velkin analyze report`.
#include "analyzer/pagewright.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "analyzer/skewglass.hpp"
#include "support/files.hpp"
#include "support/paths.hpp"
#include "support/process.hpp"
#include "support/pyfmt.hpp"
#include "support/text.hpp"
#include "support/textfmt.hpp"
#include "support/timeutil.hpp"

// Builds a self-contained HTML report of one recorded test session. load_report_data joins the
// session's test outcomes and API calls into one JSON object, generate_report may add a comparison
// with a baseline session, and render_html turns that object into cards and fills the page
// template. The render functions work only on the JSON, so its keys are the contract between the
// two halves. Recorded values are mostly HTML-escaped at the point where they enter the markup.
// The file is written last, after the whole page has been rendered.
extern char** environ;

namespace velkin::pagewright {

namespace {

// `value or ""` in its text form.
std::string esc(const Json& v) { return html_escape(py_str(v)); }
// False-like values, null among them, become empty text here, where esc would print null as None.
std::string esc_or_empty(const Json& v) { return html_escape(py_str_or_empty(v)); }
// Ids, counts, status codes and durations: decimal as stored, null as None.
// A store column may still hold text where a number belongs; that text is
// escaped like any other recorded text.
std::string plain(const Json& v) { return v.is_string() ? html_escape(v.get_ref<const std::string&>()) : py_str(v); }
// `value or 0`
std::string plain_or_zero(const Json& v) { return py_truthy(v) ? plain(v) : std::string("0"); }

// For keys the page cannot do without; optional ones are read with jget. The result is a reference
// into data, so it must not outlive it.
const Json& required(const Json& data, std::string_view key) {
  if (!data.is_object() || !data.contains(key)) throw Error("report data has no '" + std::string(key) + "'");
  return data[std::string(key)];
}

// mapping.get(key, 0)
const Json& count_of(const Json& counts, std::string_view key) {
  // Static because the function returns a reference; a local zero would be gone by the time the
  // caller reads it.
  static const Json zero = 0;
  if (counts.is_object() && counts.contains(key)) return counts[std::string(key)];
  return zero;
}

// A whole number for arithmetic and comparisons in the page code. Fractions are cut toward zero,
// so 2.9 gives 2, and text or null gives 0 instead of an error.
int64_t whole(const Json& v) {
  if (!py_truthy(v)) return 0;
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_number() || v.is_boolean()) return static_cast<int64_t>(as_double(v));
  return 0;
}

std::string outcome_text(const Json& v) { return py_str(v); }

// Begins with a newline and ends each part with one: lines({"a", "b"}) gives "\na\nb\n". An empty
// part still leaves its line.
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
  // A missing duration counts as 0, so one incomplete phase does not spoil the sum.
  const Json v = py_truthy(value) ? value : Json(0);
  // The integer branch keeps 12 + 30 as 42; going through double would put 42.0 on the page.
  if (total.is_number_integer() && (v.is_number_integer() || v.is_boolean()))
    return total.get<int64_t>() + (v.is_boolean() ? (v.get<bool>() ? 1 : 0) : v.get<int64_t>());
  // Text in a number column leaves the total as it was.
  if (!v.is_number() && !v.is_boolean()) return total;
  return as_double(total) + as_double(v);
}

// Two decimals, so 1 of 3 gives "33.33". The total must not be zero; render_summary checks that
// before calling.
std::string percent(const Json& count, const Json& total) {
  return fmt::format("{:.2f}", as_double(count) * 100.0 / as_double(total));
}

}  // namespace

// ---- report data ------------------------------------------------------------------------

std::string pick_outcome(const Json& phases) {
  static const std::map<std::string, int, std::less<>> PRIORITY = {
      {"error", 0}, {"failed", 1}, {"skipped", 2}, {"passed", 3}};
  std::string result = "passed";
  int rank = 99;
  if (!phases.is_array()) return result;
  for (const Json& p : phases) {
    const Json& o = jget(p, "outcome");
    const std::string outcome = py_truthy(o) ? py_str(o) : std::string("passed");
    auto it = PRIORITY.find(outcome);
    // An outcome outside the table gets 99, which is not below the starting rank, so it never
    // replaces the result. The function therefore returns only one of the four names in the table.
    const int priority = it == PRIORITY.end() ? 99 : it->second;
    if (priority < rank) {
      result = outcome;
      rank = priority;
    }
  }
  return result;
}

// Takes the first failing phase that has a text, in phase order and not by severity. When a
// "failed" phase comes before an "error" phase, the test counts as "error" but shows the text of
// the failed phase.
Json pick_longrepr(const Json& phases) {
  if (!phases.is_array()) return nullptr;
  for (const Json& p : phases) {
    const Json& o = jget(p, "outcome");
    if ((o == "failed" || o == "error") && py_truthy(jget(p, "longrepr"))) return jget(p, "longrepr");
  }
  return nullptr;
}

// The part before the first "::": "tests/test_a.py::TestX::test_y" gives "tests/test_a.py". An id
// without a separator is its own module.
std::string module_of(std::string_view test_id) {
  if (test_id.empty()) return "(unknown)";
  const size_t sep = test_id.find("::");
  return std::string(sep == std::string_view::npos ? test_id : test_id.substr(0, sep));
}

// Runs in four steps: group the calls by test, group the outcome rows by test, join the two, then
// count and sort. Rows are moved from one container to the next instead of copied, because calls
// can carry large bodies; each source is therefore spent once its step is over.
Json load_report_data(db::Connection& conn, int64_t session_id) {
  Json session = db::get_session(conn, session_id);
  if (session.is_null()) throw SessionNotFound("session #" + std::to_string(session_id) + " not found in DB");
  Json outcomes = db::get_test_outcomes(conn, session_id);
  Json calls = db::get_api_calls(conn, session_id);
  const size_t total_calls = calls.size();

  // Calls grouped by test id in order of first appearance.
  std::vector<std::pair<std::string, Json>> groups;
  // Maps a test id to its index in groups. Indexes stay valid while the vector grows, which
  // pointers or references would not.
  std::unordered_map<std::string, size_t> group_of;
  size_t bound_calls = 0;
  for (Json& c : calls) {
    // A null test id becomes the empty key, which collects the calls that belong to no test. The
    // key is read before the call is moved away below.
    const std::string key = py_str_or_empty(jget(c, "test_id"));
    if (!key.empty()) ++bound_calls;
    // try_emplace does lookup and insertion at once: a new key receives the index that the element
    // appended next will have, a known key keeps its own.
    auto [it, fresh] = group_of.try_emplace(key, groups.size());
    if (fresh) groups.emplace_back(key, Json::array());
    groups[it->second].second.push_back(std::move(c));
  }

  std::vector<Json> entries;
  std::unordered_map<std::string, size_t> entry_of;
  for (Json& row : outcomes) {
    // Copied out first, because the row itself is moved into the phases below.
    const std::string test_id = py_str(jget(row, "test_id"));
    auto [it, fresh] = entry_of.try_emplace(test_id, entries.size());
    if (fresh)
      entries.push_back(Json{{"test_id", test_id}, {"phases", Json::array()}, {"outcome", "passed"}});
    entries[it->second]["phases"].push_back(std::move(row));
  }
  for (Json& e : entries) {
    // Adding keys moves the members of an ordered mapping: no reference to
    // "phases" may outlive an insertion.
    Json outcome = pick_outcome(e["phases"]);
    Json longrepr = pick_longrepr(e["phases"]);
    Json duration = 0;
    for (const Json& p : e["phases"]) duration = add_duration(duration, jget(p, "duration_ms"));
    e["outcome"] = std::move(outcome);
    auto g = group_of.find(e["test_id"].get<std::string>());
    // Takes the calls out of the group. The emptied group is passed over in the next loop because
    // its id is in entry_of.
    e["calls"] = g == group_of.end() ? Json::array() : std::move(groups[g->second].second);
    e["duration_ms"] = std::move(duration);
    e["longrepr"] = std::move(longrepr);
  }
  for (auto& [key, group] : groups) {
    // Skips the calls without a test, which appear only in the statistics, and the groups already
    // handed to an entry. What remains are tests that made calls but have no outcome row; they are
    // listed as "unknown".
    if (key.empty() || entry_of.count(key)) continue;
    entry_of.emplace(key, entries.size());
    entries.push_back(Json{{"test_id", key},
                           {"outcome", "unknown"},
                           {"phases", Json::array()},
                           {"calls", std::move(group)},
                           {"duration_ms", 0},
                           {"longrepr", nullptr}});
  }

  // All five names start at 0, so the page finds each count even when no test had that outcome.
  // Every entry adds to exactly one, which makes the counts sum to the number of tests.
  Json counts = {{"passed", 0}, {"failed", 0}, {"error", 0}, {"skipped", 0}, {"unknown", 0}};
  size_t tests_with_calls = 0;
  for (const Json& e : entries) {
    const std::string outcome = e["outcome"].get<std::string>();
    counts[outcome] = counts.value(outcome, 0) + 1;
    if (!e["calls"].empty()) ++tests_with_calls;
  }

  // Pairs of rank and index are sorted in place of the entries, so the rank is computed once per
  // test and no large JSON value moves during the sort.
  std::vector<std::pair<int, size_t>> order;
  order.reserve(entries.size());
  for (size_t i = 0; i < entries.size(); ++i)
    order.emplace_back(outcome_rank(entries[i]["outcome"].get<std::string>()), i);
  std::sort(order.begin(), order.end(), [&entries](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first < b.first;
    // Test ids are unique among the entries, so this tie-break fixes the order completely and the
    // same data always gives the same page order.
    return entries[a.second]["test_id"].template get_ref<const std::string&>() <
           entries[b.second]["test_id"].template get_ref<const std::string&>();
  });
  Json tests = Json::array();
  for (size_t n = 0; n < order.size(); ++n) {
    Json& e = entries[order[n].second];
    // Anchors number the tests in sorted order, starting at "test-0", and become the element ids
    // on the page.
    e["_anchor"] = "test-" + std::to_string(n);
    // Leaves the entry empty, which is why outcomes and tests with calls were counted earlier.
    tests.push_back(std::move(e));
  }

  // Read before tests is moved into the result below.
  const size_t tests_total = tests.size();
  // With 10 calls of which 7 carry a test id, bound_calls is 7 and orphan_calls is 3.
  // empty_calls_hint picks its explanation from these numbers.
  Json stats = {{"total_calls", total_calls},
                {"bound_calls", bound_calls},
                {"orphan_calls", total_calls - bound_calls},
                {"tests_total", tests_total},
                {"tests_with_calls", tests_with_calls},
                {"tests_without_calls", tests_total - tests_with_calls}};
  return Json{{"session", std::move(session)},
              {"tests", std::move(tests)},
              {"counts", std::move(counts)},
              {"stats", std::move(stats)},
              {"total_calls", total_calls},
              {"total_tests", tests_total},
              {"generated_at", local_iso_seconds()}};
}

// ---- page and cards ------------------------------------------------------------------------

std::string render_summary(const Json& data) {
  const Json& session = required(data, "session");
  const Json& counts = required(data, "counts");
  const Json& total_tests = required(data, "total_tests");
  const Json& stats_v = jget(data, "stats");
  const Json stats = py_truthy(stats_v) ? stats_v : Json::object();
  const int64_t orphan_calls = whole(jget(stats, "orphan_calls"));
  const int64_t tests_with_calls = whole(jget(stats, "tests_with_calls"));

  static const std::pair<const char*, const char*> SEGMENTS[] = {
      {"pass", "passed"}, {"fail", "failed"}, {"err", "error"}, {"skip", "skipped"}, {"unk", "unknown"}};
  std::string bar;
  // Guards the division in percent: a session without tests has no shares to draw.
  if (py_truthy(total_tests)) {
    for (const auto& [cls, key] : SEGMENTS) {
      // With 3 passed and 1 failed test the segments are 75.00% and 25.00% wide. Outcomes with a
      // count of 0 get no segment.
      const Json& n = count_of(counts, key);
      if (!py_truthy(n)) continue;
      bar += fmt::format(R"(<span class="bar-seg {}" style="width:{}%" title="{} {}"></span>)", cls,
                         percent(n, total_tests), cls, plain(n));
    }
  }
  // Without any segment the bar is drawn as one full-width unknown segment, so the card keeps its
  // shape.
  if (bar.empty()) bar = R"(<span class="bar-seg unk" style="width:100%"></span>)";

  const Json& unknown = count_of(counts, "unknown");
  const std::string unknown_chip =
      py_truthy(unknown) ? "<span class=\"chip unk\">? " + plain(unknown) + " 无 outcome</span>" : std::string();
  const std::string orphan_chip =
      orphan_calls ? "<span class=\"chip warn\" title=\"录到了但没绑到任何用例,通常是用例代码绕过了 api_session "
                     "fixture\">\u26a0 " +
                         std::to_string(orphan_calls) + " 条孤立请求</span>"
                   : std::string();
  // Dereferences the icon without a check, so it may be called only with outcomes that
  // outcome_icon knows; unknown has no such guarantee and gets its chip built separately above.
  auto chip = [&counts](const char* cls, const char* key, const char* label) {
    return std::string("    <span class=\"chip ") + cls + "\">" + std::string(*outcome_icon(key)) + " " +
           plain(count_of(counts, key)) + " " + label + "</span>";
  };
  const Json& base_url = jget(session, "base_url");
  return lines({
      "<div class=\"card summary\">",
      "  <div class=\"row top\">",
      "    <div>",
      "      <div class=\"session-name\">" + esc_or_empty(jget(session, "name")) + "</div>",
      "      <div class=\"muted\">session #" + plain(jget(session, "id")) + " \u00b7 创建于 " +
          esc_or_empty(jget(session, "created_at")) + "</div>",
      "      <div class=\"muted\">base URL: " + (py_truthy(base_url) ? esc(base_url) : std::string("\u2014")) +
          "</div>",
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

// Builds two kinds of rows, one per call with issues and one per endpoint found only in the
// baseline, and counts the issues by kind for the chips in the card's header.
std::string render_diff(const Json& diff) {
  auto list_of = [](const Json& v, std::string_view key) -> const Json& {
    // A missing key or a value that is not an array gives this shared empty list, so the loops
    // below simply do not run. The explicit reference return type avoids copying whole lists.
    static const Json empty = Json::array();
    const Json& l = jget(v, key);
    return l.is_array() ? l : empty;
  };
  std::map<std::string, size_t> kinds;   // code-point order of UTF-8 bytes
  std::string issue_rows;
  for (const Json& endpoint : list_of(diff, "endpoints_with_issues")) {
    for (const Json& call : list_of(endpoint, "calls")) {
      const Json& issues = list_of(call, "issues");
      if (issues.empty()) continue;
      std::string items;
      for (const Json& issue : issues) {
        const bool has_kind = issue.is_object() && issue.contains("kind");
        // An issue without a kind is counted under "?" here, while its row shows None.
        ++kinds[has_kind ? py_str(issue["kind"]) : std::string("?")];
        items += "<li><strong>" + (has_kind ? esc(issue["kind"]) : std::string("None")) + "</strong>: <code>" +
                 html_escape(short_text(jget(issue, "detail"))) + "</code></li>";
      }
      issue_rows += "<tr><td><code>" + esc_or_empty(jget(call, "method")) + "</code></td><td><code>" +
                    esc_or_empty(jget(call, "path")) + "</code></td><td>" + plain(jget(call, "status_code")) +
                    "</td><td><ul class=\"issues\">" + items + "</ul></td></tr>";
    }
  }
  std::string missing_rows;
  const Json& missing = list_of(diff, "missing_in_run");
  for (const Json& m : missing) {
    const Json& ids = jget(m, "baseline_call_ids");
    // Counts the ids only when the value is a list or mapping, so a stray number or text gives 0
    // calls.
    const size_t n = py_truthy(ids) && ids.is_structured() ? ids.size() : 0;
    // The last cell spans the status and issues columns, as an endpoint that was never called in
    // this run has neither.
    missing_rows += "<tr class=\"missing\"><td><code>" + esc_or_empty(jget(m, "method")) + "</code></td><td><code>" +
                    esc_or_empty(jget(m, "path_template")) + "</code></td><td colspan=\"2\">baseline-only (" +
                    std::to_string(n) + " call(s))</td></tr>";
  }

  std::string chips;
  for (const auto& [kind, n] : kinds)
    chips += "<span class=\"chip warn\">" + html_escape(kind) + " \u00b7 " + std::to_string(n) + "</span>";
  // Speaks of issues in calls only, so it can stand next to the missing_in_run chip added below.
  if (kinds.empty()) chips = "<span class=\"chip muted\">no issues</span>";
  if (!missing.empty())
    chips += "<span class=\"chip warn\">missing_in_run \u00b7 " + std::to_string(missing.size()) + "</span>";

  std::string table;
  // Without rows the table is left out completely, so no lone heading appears when the card is
  // opened.
  if (!issue_rows.empty() || !missing_rows.empty())
    table = "<table class=\"diff-table\"><thead><tr><th>method</th><th>path</th><th>status</th><th>issues</th></tr>"
            "</thead><tbody>" +
            issue_rows + missing_rows + "</tbody></table>";
  return lines({
      "<div class=\"card diff\">",
      "  <details>",
      "    <summary>",
      "      <span class=\"section-title\">与基线对比</span>",
      "      <span class=\"muted\">baseline #" + plain(jget(diff, "baseline_session_id")) + " \u2194 run #" +
          plain(jget(diff, "run_session_id")) + "</span>",
      "      <span class=\"counts inline\">" + chips + "</span>",
      "    </summary>",
      "    " + table,
      "  </details>",
      "</div>",
  });
}

std::string render_test_toolbar(const Json& counts) {
  // One button stands for both failing outcomes, so 2 failed and 1 error show as 3. add_duration
  // serves here as a tolerant sum that keeps whole numbers whole.
  const Json failed = add_duration(count_of(counts, "failed"), count_of(counts, "error"));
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

// Joins what the search box can match: the test id and the method, path and status of its calls. A
// test "a.py::test_x" with one GET of /Users and status 200 gives "a.py::test_x get /users 200".
// The text is lower-cased, so a search term has to be lower-cased as well.
std::string test_search_blob(const Json& t) {
  std::vector<std::string> parts{py_str_or_empty(jget(t, "test_id"))};
  const Json& calls = jget(t, "calls");
  if (calls.is_array()) {
    for (const Json& c : calls) {
      parts.push_back(py_str_or_empty(jget(c, "method")));
      parts.push_back(py_str_or_empty(jget(c, "path")));
      const Json& status = jget(c, "status_code");
      // A call without a status adds nothing; otherwise a search for "none" would match it.
      if (!status.is_null()) parts.push_back(py_str(status));
    }
  }
  return py_lower(join(parts, " "));
}

// The first release whose template conftest writes api_calls.test_id; a
// fixed fact of history, not the running version.
constexpr std::string_view FIRST_TEST_ID_RELEASE = "v0.1.0";

// Explains why a test shows no calls, from the numbers of the whole session. The order of the
// tests matters: first nothing recorded at all, then calls recorded but none tied to a test, then
// other tests having calls while this one has none.
std::string empty_calls_hint(const Json& stats) {
  const int64_t total = whole(jget(stats, "total_calls"));
  const int64_t bound = whole(jget(stats, "bound_calls"));
  const int64_t orphans = whole(jget(stats, "orphan_calls"));
  const int64_t with_calls = whole(jget(stats, "tests_with_calls"));
  std::string why;
  // Missing stats read as 0 and also end up here.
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
    // For example 5 recorded calls with 0 bound and 5 orphans: recording works, but no call
    // carries a test id.
    why = "<div class=\"empty-hint\">本次 run 录到了 <b>" + std::to_string(orphans) +
          "</b> 条请求,但都没绑到任何用例(<code>test_id</code> 全为空)。最可能的原因:</div>"
          "<ul class=\"empty-list\">"
          "<li><b>用例代码绕过了 <code>api_session</code> fixture</b>: 比如直接 <code>requests.get(...)</code>、"
          "模块顶层 <code>requests.Session()</code>、用了 <code>httpx</code> / <code>aiohttp</code> / 子进程发请求 "
          "\u2014 InProcessRecorder 只 hook conftest <code>_new_session()</code> 创建的 session</li>"
          "<li><b>conftest 是老版本</b>: " + std::string(FIRST_TEST_ID_RELEASE) +
          " 以前 conftest 不会写 <code>test_id</code> 列。跑 <code>velkin upgrade --dir api_tests</code> 升级</li>"
          "</ul>";
  } else if (with_calls > 0) {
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
    // Left over are numbers that fit none of the cases, such as 5 calls in total with neither
    // bound nor orphan calls.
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

// One collapsible block with request and response side by side. A missing status prints as None,
// while a missing duration prints as 0 ms.
std::string render_call(const Json& call) {
  const std::string method = py_str_or_empty(jget(call, "method"));
  const Json& status = jget(call, "status_code");
  // Used on both the block and the status label, so the two are always styled alike.
  const std::string cls = status_class(status);
  return lines({
      "<details class=\"call " + cls + "\">",
      "  <summary>",
      "    <span class=\"method m-" + html_escape(py_lower(method)) + "\">" + html_escape(method) + "</span>",
      "    <span class=\"path\">" + esc_or_empty(jget(call, "path")) + "</span>",
      "    <span class=\"status " + cls + "\">" + plain(status) + "</span>",
      "    <span class=\"meta\">" + plain_or_zero(jget(call, "duration_ms")) + " ms</span>",
      "  </summary>",
      "  <div class=\"call-body raw-panes\">",
      "    <div class=\"pane req\">",
      "      <div class=\"pane-label\">请求 Request</div>",
      "      <pre class=\"raw\">" + html_escape(build_request_raw(call)) + "</pre>",
      "    </div>",
      "    <div class=\"pane rsp\">",
      "      <div class=\"pane-label\">响应 Response</div>",
      "      <pre class=\"raw\">" + html_escape(build_response_raw(call)) + "</pre>",
      "    </div>",
      "  </div>",
      "</details>",
  });
}

// Throws without an outcome or a test id; other fields may be missing. The stats are those of the
// whole session and are needed only to explain an empty list of calls.
std::string render_test(const Json& t, const Json& stats) {
  const std::string outcome = outcome_text(required(t, "outcome"));
  const std::string test_id = py_str(required(t, "test_id"));
  // An outcome without a class of its own is styled as unknown, and the icon falls back to "?" in
  // the same way.
  const std::string cls(outcome_class(outcome).value_or("unk"));
  const std::string icon(outcome_icon(outcome).value_or("?"));
  const size_t sep = test_id.find("::");
  // Drops only the module part, which the group heading already shows: "a.py::TestX::test_y"
  // becomes "TestX::test_y".
  const std::string name = sep == std::string::npos ? test_id : test_id.substr(sep + 2);

  const Json& calls = jget(t, "calls");
  const size_t n_calls = py_truthy(calls) && calls.is_array() ? calls.size() : 0;
  const Json& longrepr = jget(t, "longrepr");
  const std::string failure =
      py_truthy(longrepr) ? "<pre class=\"longrepr\">" + esc(longrepr) + "</pre>" : std::string();
  std::string call_blocks;
  if (n_calls)
    for (const Json& c : calls) call_blocks += render_call(c);
  // Covers an empty list as well as a missing one, so the body of a test is never blank.
  if (call_blocks.empty()) call_blocks = empty_calls_hint(stats);
  // Failing tests start unfolded, so their error text is visible without a click.
  const std::string open = outcome == "failed" || outcome == "error" ? " open" : "";

  return lines({
      "<details class=\"test " + cls + "\" id=\"" + esc_or_empty(jget(t, "_anchor")) + "\"",
      "         data-outcome=\"" + outcome + "\" data-search=\"" + html_escape(test_search_blob(t)) + "\"" + open +
          ">",
      "  <summary>",
      "    <span class=\"icon " + cls + "\">" + icon + "</span>",
      "    <span class=\"test-name\">" + html_escape(name) + "</span>",
      "    <span class=\"meta\">" + std::to_string(n_calls) + " 条请求 \u00b7 " +
          plain_or_zero(jget(t, "duration_ms")) + " ms</span>",
      "  </summary>",
      "  <div class=\"test-body\">",
      "    " + failure,
      "    <div class=\"calls\">" + call_blocks + "</div>",
      "  </div>",
      "</details>",
  });
}

// Groups the tests by module, puts the modules with the worst outcome first and renders each test
// under its module. It sorts for itself and does not rely on the order of the input.
std::string render_tests(const Json& tests, const Json& stats, const Json& counts) {
  // One module's tests with the two numbers its place on the page depends on. The tests are
  // pointers into the tests argument, which must stay unchanged while the groups are in use.
  struct Group {
    std::string module;
    std::vector<const Json*> tests;
    // Smallest outcome rank among the tests; 99 is the start value that the first test normally
    // lowers.
    int best_rank = 99;
    // Counts everything but "passed", so skipped and unknown tests weigh in too.
    long not_passed = 0;
  };
  std::vector<Group> groups;
  std::unordered_map<std::string, size_t> group_of;
  auto rank_of = [](const Json& t) { return outcome_rank(outcome_text(required(t, "outcome"))); };
  if (tests.is_array()) {
    for (const Json& t : tests) {
      const std::string module = module_of(py_str(required(t, "test_id")));
      auto [it, fresh] = group_of.try_emplace(module, groups.size());
      if (fresh) groups.push_back(Group{module, {}, 99, 0});
      Group& g = groups[it->second];
      g.tests.push_back(&t);
      g.best_rank = std::min(g.best_rank, rank_of(t));
      if (required(t, "outcome") != "passed") ++g.not_passed;
    }
  }
  // Of two modules with equally bad worst outcomes, the one with more tests not passed comes
  // first: 3 before 1. Module names are unique among the groups, so the last comparison leaves no
  // ties.
  std::sort(groups.begin(), groups.end(), [](const Group& a, const Group& b) {
    if (a.best_rank != b.best_rank) return a.best_rank < b.best_rank;
    if (a.not_passed != b.not_passed) return a.not_passed > b.not_passed;
    return a.module < b.module;
  });

  std::vector<std::string> parts{
      "<div class=\"card tests\">",
      "<div class=\"row top\"><div class=\"section-title\">用例结果</div>" + render_test_toolbar(counts) + "</div>"};
  // Says outright that nothing was recorded, instead of leaving the card blank below its toolbar.
  if (groups.empty())
    parts.push_back(
        "<div class=\"muted\">本次 session 没有任何用例记录。请确认 env.yaml 里 <code>record.enabled: "
        "true</code>,并已跑过 pytest。</div>");
  for (Group& g : groups) {
    // Within a module the order is by outcome rank and then by id. Reading test_id with plain
    // brackets relies on the grouping loop, where required has already thrown for a test without
    // one.
    std::sort(g.tests.begin(), g.tests.end(), [&rank_of](const Json* a, const Json* b) {
      const int ra = rank_of(*a), rb = rank_of(*b);
      if (ra != rb) return ra < rb;
      return py_str((*a)["test_id"]) < py_str((*b)["test_id"]);
    });
    // The module block opened here is closed after its tests; both parts must stay paired or later
    // modules would nest inside this one.
    parts.push_back("<div class=\"module\"><div class=\"module-name\">" + html_escape(g.module) + "</div>");
    for (const Json* t : g.tests) parts.push_back(render_test(*t, stats));
    parts.push_back("</div>");
  }
  parts.push_back("</div>");
  return join(parts, "\n");
}

// Turns the report data into the finished page. The summary, tests and counts are required; the
// comparison card appears only when its key is present.
std::string render_html(const Json& data) {
  const Json& session = required(data, "session");
  const Json& name = jget(session, "name");
  const std::string title =
      "velkin report \u2014 " + (py_truthy(name) ? py_str(name) : py_str(jget(session, "id")));

  std::vector<std::string> parts{render_summary(data)};
  // generate_report sets at most one of the two keys. A comparison that succeeded takes
  // precedence, and without either key the page has no such card.
  if (data.contains("diff"))
    parts.push_back(render_diff(data["diff"]));
  else if (data.contains("diff_error"))
    parts.push_back("<div class=\"card warn\">diff embedding failed: " + esc(data["diff_error"]) + "</div>");
  const Json& stats = jget(data, "stats");
  parts.push_back(
      render_tests(required(data, "tests"), py_truthy(stats) ? stats : Json::object(), required(data, "counts")));
  const std::string body = join(parts, "\n");

  // Each placeholder once, left to right; inserted text is never rescanned.
  std::string page;
  std::string_view rest = HTML_TEMPLATE;
  // The order must match that of the placeholders in the template, since the search only moves
  // forward. Title and body have no fixed text here because theirs is built for each report.
  const std::pair<std::string_view, std::string_view> fills[] = {
      {"{title}", ""}, {"{css}", CSS}, {"{body}", ""}, {"{js}", JS}};
  // Kept in a named variable because the loop below takes a view of it, which must not outlive the
  // text.
  const std::string escaped_title = html_escape(title);
  for (const auto& [holder, fixed] : fills) {
    // Each round copies the template up to the placeholder, adds the replacement and continues
    // behind the placeholder. A "{js}" inside a recorded body therefore stays as it is. Each
    // placeholder has to be present in the remaining template text.
    const size_t at = rest.find(holder);
    page += rest.substr(0, at);
    page += holder == "{title}" ? std::string_view(escaped_title) : holder == "{body}" ? std::string_view(body) : fixed;
    rest = rest.substr(at + holder.size());
  }
  // The template's tail after the last placeholder.
  page += rest;
  return page;
}

// ---- report file ---------------------------------------------------------------------------

std::string default_output_path(std::string_view resolved_db_path, const Json& data) {
  const std::string base_dir = path_parent(path_resolve(resolved_db_path));
  const Json& session = jget(data, "session");
  const Json& name_v = jget(session, "name");
  const std::string name =
      py_truthy(name_v) ? py_str(name_v) : "session-" + py_str(jget(session, "id"));
  std::string safe;
  // Goes by code point, so letters of any script survive whole, while slashes, blanks and other
  // signs become "_". The name "smoke 1/2" gives "report-smoke_1_2.html".
  for (char32_t cp : to_u32(name)) {
    if (py_isalpha_cp(cp) || py_isnumeric_cp(cp) || cp == U'-' || cp == U'_' || cp == U'.')
      append_utf8(safe, cp);
    else
      safe += '_';
  }
  return path_join(base_dir, "report-" + safe + ".html");
}

// Loads, optionally compares, renders and writes, in that order, and returns the path written. An
// unknown session throws before any file is touched.
std::string generate_report(std::string_view db_path, int64_t session_id, const ReportOptions& options) {
  const std::string resolved = db::resolve_db_path(db_path);
  Json data;
  {
    // Lives only inside this block, so this connection is gone before diff_sessions is given the
    // database path.
    db::Connection conn = db::get_connection(resolved);
    data = load_report_data(conn, session_id);
  }
  // Both are needed: the option alone, without a baseline session, gives a report without a
  // comparison card.
  if (options.include_diff && options.baseline_session_id) {
    // A failed comparison is shown on the page; the report itself still stands.
    try {
      data["diff"] = skewglass::diff_sessions(resolved, *options.baseline_session_id, Json(session_id));
    } catch (const std::exception& e) {
      // The key makes render_html show the message as a card; the optional warnings stream gets it
      // too, for a user who does not open the page.
      data["diff_error"] = e.what();
      if (options.warnings) *options.warnings << "Warning: diff embedding failed: " << e.what() << "\n";
    }
  }
  const std::string output = options.output_path.empty() ? default_output_path(resolved, data) : options.output_path;
  // Rendered before the directory is created, so missing report data throws without leaving
  // anything on disk.
  const std::string page = render_html(data);
  make_dirs(path_parent(output));
  write_file_atomic(output, to_platform_newlines(page));
  return output;
}

std::string file_uri(std::string_view absolute_path) { return "file://" + url_quote(absolute_path); }

}  // namespace velkin::pagewright
