// What is shown of a recorded run: a baseline and a run session with test
// outcomes go through dependency detection, the run report with the diff
// embedded, the repair report and the links view of the linked run calls. A marker
// value planted under every credential name (headers, query members, JSON
// and form bodies, the base URL's user info) appears in none of them. In the
// page body every "<" opens or closes one of the page's own tags and the
// container tags balance; the page has exactly one script and one style
// element; the page streamed to the file equals the page rendered from the
// loaded report data, and the repair report written as text equals the
// report made whole.
//
// Input: calls separated by a line "%%". Each is a first line
// "SIDE METHOD PATH STATUS [TEST-ID [OUTCOME]]" (SIDE "b" for the baseline,
// anything else for the run), then lines "> Name: value" (request header),
// "< Name: value" (response header) and "? name=value" (query piece), then
// the request body, a line "--" and the response body. A body that is JSON
// is sent as JSON, any other as a form.
#include <algorithm>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "analyzer/bondscope/bondscope.hpp"
#include "analyzer/bondscope/parts.hpp"
#include "analyzer/chainfinder/chainfinder.hpp"
#include "analyzer/chainfinder/parts.hpp"
#include "analyzer/pagewright/pagewright.hpp"
#include "analyzer/pagewright/parts.hpp"
#include "analyzer/skewglass/parts.hpp"
#include "analyzer/skewglass/skewglass.hpp"
#include "fuzz_check.hpp"
#include "recorder/db.hpp"
#include "recorder/normalize.hpp"
#include "support/credentials.hpp"
#include "support/files.hpp"
#include "support/pyjson.hpp"
#include "support/text.hpp"

using namespace velkin;
namespace fs = std::filesystem;

namespace {

// The planted value. Its "~" is taken out of the fuzzed texts (also when
// percent- or JSON-escaped), so only planting puts it anywhere.
constexpr std::string_view MARKER = "~mk7~";
constexpr size_t MAX_CALLS = 10;
// Besides the run report, which every input makes and checks, each stage
// below runs on a share of the inputs, chosen by the input's bytes (the two
// shares independent of each other): one input in this many renders the
// page again from the loaded report data and writes the repair report as
// text ...
constexpr unsigned RENDERED_SHARE = 2;
// ... and one in this many shows the links view of the first and of every
// linked call (every input shows one).
constexpr unsigned EVERY_VIEW_SHARE = 3;

std::string without_marker_char(std::string_view bytes) {
  std::string text = decode_utf8_replace(bytes);
  // Until none is left: taking one out may join the pieces of another.
  for (bool found = true; found;) {
    found = false;
    for (const char* escaped : {"~", "%7e", "%7E", "\\u007e", "\\u007E"}) {
      if (text.find(escaped) == std::string::npos) continue;
      text = replace_all(text, escaped, "");
      found = true;
    }
  }
  return text;
}

// Every non-empty scalar under a credential member replaced by the marker.
Json planted(const Json& value, bool under_credential) {
  if (value.is_object()) {
    Json out = Json::object();
    for (const auto& [key, member] : value.items())
      out[key] = planted(member, under_credential || is_credential_member(key));
    return out;
  }
  if (value.is_array()) {
    Json out = Json::array();
    for (const Json& item : value) out.push_back(planted(item, under_credential));
    return out;
  }
  return under_credential && !value.is_null() ? Json(std::string(MARKER)) : value;
}

// A form or query text with the marker as the value of every piece whose
// name, read as the server reads it, is a credential. A fuzzed query line
// may hold "&" itself: the server reads each part as a piece of its own.
std::string planted_form(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const std::string& line : lines) {
    for (const std::string& piece : py_split(line, "&")) {
      const std::string name = piece.substr(0, piece.find('='));
      const Json decoded = normalize::flatten_query_params(name + "=x");
      const bool credential = !decoded.empty() && is_credential_member(decoded.begin().key());
      out.push_back(credential ? name + "=" + std::string(MARKER) : piece);
    }
  }
  return join(out, "&");
}

struct Call {
  bool baseline = false;
  db::ApiCallFields fields;
  std::string outcome;
};

Call parse_call(std::string_view raw) {
  Call call;
  const std::string text = without_marker_char(raw);
  std::string_view rest = text;
  size_t eol = rest.find('\n');
  const std::vector<std::string> head = py_split_ws(rest.substr(0, eol));
  rest = eol == std::string_view::npos ? std::string_view() : rest.substr(eol + 1);
  db::ApiCallFields& f = call.fields;
  call.baseline = !head.empty() && head[0] == "b";
  f.method = head.size() > 1 ? head[1] : "GET";
  f.host = "app.local";
  f.path = head.size() > 2 ? head[2] : "/api/x";
  f.status_code = head.size() > 3 ? std::atoi(head[3].c_str()) : 200;
  if (head.size() > 4) f.test_id = head[4];
  call.outcome = head.size() > 5 ? head[5] : "passed";

  Json request_headers = Json::object(), response_headers = Json::object();
  std::vector<std::string> query;
  while (!rest.empty() && (rest[0] == '>' || rest[0] == '<' || rest[0] == '?')) {
    eol = rest.find('\n');
    const std::string line(rest.substr(1, eol == std::string_view::npos ? eol : eol - 1));
    if (rest[0] == '?') {
      query.push_back(line);
    } else {
      const size_t colon = line.find(':');
      const std::string name = py_strip(line.substr(0, colon));
      std::string value = colon == std::string::npos ? std::string() : py_strip(line.substr(colon + 1));
      if (is_credential_header(name)) value = "Bearer " + std::string(MARKER);
      (rest[0] == '>' ? request_headers : response_headers)[name] = value;
    }
    rest = eol == std::string_view::npos ? std::string_view() : rest.substr(eol + 1);
  }
  f.query_params = normalize::flatten_query_params(planted_form(query));

  const size_t cut = rest.find("\n--\n");
  const std::string_view request = rest.substr(0, cut);
  const std::string_view response = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 4);
  Json json;
  std::string request_text;
  if (try_loads(request, json)) {
    f.request_content_type = "application/json";
    request_text = dumps(planted(json, false));
  } else {
    f.request_content_type = "application/x-www-form-urlencoded";
    request_text = planted_form(py_split(request, "&"));
  }
  request_headers["Content-Type"] = f.request_content_type;
  std::tie(f.request_body, f.request_body_text) =
      normalize::parse_request_body(request_text, f.request_content_type.get<std::string>());
  std::string response_text(response);
  if (try_loads(response, json)) response_text = dumps(planted(json, false));
  f.content_type = "application/json";
  std::tie(f.response_body, f.response_body_text) = normalize::parse_response_body(response_text, "application/json");
  f.request_headers = normalize::filter_request_headers(request_headers);
  f.response_headers = normalize::extract_response_headers(response_headers);
  f.commit = false;
  return call;
}

const std::string BASE_URL = "http://admin:" + std::string(MARKER) + "@app.local";

// The store and the two sessions, made once: an input's calls, outcomes and
// links are emptied out before the next, the sessions hold nothing of it.
struct Scratch {
  fs::path root = fuzz::scratch_dir("report");
  std::string db_path = (root / "recordings.db").string();
  std::string page_path = (root / "report.html").string();
  db::Connection conn = db::init_db(db_path);
  int64_t baseline_id = db::create_session(conn, "baseline", BASE_URL);
  int64_t run_id = db::create_session(conn, "run-fuzz", BASE_URL);
};

// The run compared with the baseline as `diff` does, on the harness's
// connection: each opening of the store costs milliseconds under ASan, and
// nothing of the input reaches it.
skewglass::SessionComparison compared(db::Connection& conn, int64_t baseline_id, int64_t run_id, bool as_text = false) {
  skewglass::SessionComparison comparison(conn, baseline_id, "code", 0, as_text);
  db::for_each_api_call_view(conn, run_id, skewglass::SessionComparison::columns(),
                             [&comparison](const db::RowView& row) { comparison.add_run_call(row); });
  return comparison;
}

void check_hidden(std::string_view shown, const char* what) {
  if (shown.find(MARKER) == std::string_view::npos) return;
  std::fprintf(stderr, "a credential is shown in %s\n", what);
  FUZZ_CHECK(false);
}

constexpr std::string_view PAGE_TAGS[] = {"b",     "button", "code", "details", "div",     "input",
                                          "li",    "pre",    "span", "strong",  "summary", "table",
                                          "tbody", "td",     "th",   "thead",   "tr",      "ul"};
constexpr std::string_view VOID_TAG = "input";

bool is_page_tag(std::string_view name) {
  return std::find(std::begin(PAGE_TAGS), std::end(PAGE_TAGS), name) != std::end(PAGE_TAGS);
}

void check_page_shape(const std::string& page) {
  const auto count = [&page](std::string_view what) {
    size_t n = 0;
    for (size_t at = page.find(what); at != std::string::npos; at = page.find(what, at + 1)) ++n;
    return n;
  };
  FUZZ_CHECK(count("<script") == 1 && count("</script>") == 1);
  FUZZ_CHECK(count("<style") == 1 && count("</style>") == 1);
  // The one script (counted above) is found from the body on: a search
  // backwards would compare at every byte of the script.
  const size_t begin = page.find("<body>\n");
  const size_t end = begin == std::string::npos ? begin : page.find("\n<script>", begin);
  FUZZ_CHECK(begin != std::string::npos && end != std::string::npos && begin < end);
  const std::string_view body = std::string_view(page).substr(begin + 7, end - begin - 7);
  std::vector<std::string_view> open;
  for (size_t at = body.find('<'); at != std::string_view::npos; at = body.find('<', at + 1)) {
    const bool closing = at + 1 < body.size() && body[at + 1] == '/';
    const size_t name_start = at + (closing ? 2 : 1);
    size_t name_end = name_start;
    while (name_end < body.size() && std::isalnum(static_cast<unsigned char>(body[name_end]))) ++name_end;
    const std::string_view name = body.substr(name_start, name_end - name_start);
    FUZZ_CHECK(is_page_tag(name) && name_end < body.size());
    FUZZ_CHECK(body[name_end] == '>' || (!closing && body[name_end] == ' '));
    if (name == VOID_TAG) continue;
    if (!closing) {
      open.push_back(name);
    } else {
      FUZZ_CHECK(!open.empty() && open.back() == name);
      open.pop_back();
    }
  }
  FUZZ_CHECK(open.empty());
}

}  // namespace

// The pipeline runs thousands of branches per input: libFuzzer's entropic
// schedule, which weighs every feature after each input, would cost more
// than the input itself.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  fuzz::default_flag(argc, argv, "-entropic=0");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Scratch s;
  const int64_t baseline_id = s.baseline_id, run_id = s.run_id;
  // Emptied and filled in one transaction, committed once.
  for (const char* sql : {"DELETE FROM param_links", "DELETE FROM test_outcomes", "DELETE FROM api_calls"})
    s.conn.execute(sql);
  std::string_view text = fuzz::as_text(data, size);
  int64_t seq[2] = {0, 0};
  std::set<std::string> outcome_tests;
  for (size_t n = 0; n < MAX_CALLS; ++n) {
    const size_t cut = text.find("\n%%\n");
    const Call call = parse_call(text.substr(0, cut));
    const int side = call.baseline ? 0 : 1;
    db::insert_api_call(s.conn, call.baseline ? baseline_id : run_id, ++seq[side], call.fields);
    if (!call.baseline && call.fields.test_id.is_string() &&
        outcome_tests.insert(call.fields.test_id.get<std::string>()).second) {
      db::TestOutcomeFields outcome{.test_id = call.fields.test_id.get<std::string>(),
                                    .outcome = call.outcome,
                                    .when_phase = "call",
                                    .duration_ms = 12,
                                    .commit = false};
      if (call.outcome != "passed") outcome.longrepr = "AssertionError: " + call.outcome;
      db::insert_test_outcome(s.conn, run_id, outcome);
    }
    if (cut == std::string_view::npos) break;
    text = text.substr(cut + 4);
  }
  s.conn.commit();

  const Json run_calls = db::get_api_calls(s.conn, run_id);
  const Json links = chainfinder::find_dependencies(run_calls);
  chainfinder::replace_param_links(s.conn, run_id, links);

  std::ostringstream warnings;
  pagewright::ReportOptions options{
      .output_path = s.page_path, .baseline_session_id = baseline_id, .include_diff = true, .warnings = &warnings};
  pagewright::generate_report(s.conn, s.db_path, run_id, options);
  const std::string page = read_text_file(s.page_path);
  check_hidden(page, "the run report");
  check_hidden(warnings.str(), "the report's warnings");
  check_page_shape(page);

  if (fuzz::in_share(data, size, RENDERED_SHARE)) {
    Json loaded = pagewright::load_report_data(s.conn, run_id);
    try {
      loaded["diff"] = compared(s.conn, baseline_id, run_id).finish(run_id);
    } catch (const std::exception& e) {
      loaded["diff_error"] = e.what();
    }
    // Both were stamped to the second, perhaps not the same one.
    const std::string stamp = loaded["generated_at"].get<std::string>();
    std::string rendered = pagewright::render_html(loaded);
    const std::string label = "报告生成于 ";
    const size_t at = page.find(label);
    if (at != std::string::npos && at == rendered.find(label))
      rendered.replace(at, label.size() + stamp.size(), page, at, label.size() + stamp.size());
    FUZZ_CHECK(rendered == page);

    // The repair report written as it is made is the report made whole.
    std::string text;
    try {
      text = compared(s.conn, baseline_id, run_id, /*as_text=*/true).finish_text(run_id);
    } catch (const Error&) {
      FUZZ_CHECK(loaded.contains("diff_error"));
    }
    if (loaded.contains("diff")) FUZZ_CHECK(text == dumps_pretty(loaded["diff"]));
    check_hidden(text, "the repair report");
  }
  // The links view of the last linked call (else of the first call); on a
  // share of the inputs of the first and every linked call. Each view reads
  // the session's calls.
  std::set<int64_t> viewed;
  if (!links.empty())
    viewed.insert(links.back()["target_call_id"].get<int64_t>());
  else if (!run_calls.empty())
    viewed.insert(run_calls[0]["id"].get<int64_t>());
  if (fuzz::in_share(data, size, EVERY_VIEW_SHARE)) {
    if (!run_calls.empty()) viewed.insert(run_calls[0]["id"].get<int64_t>());
    for (const Json& link : links) viewed.insert(link["target_call_id"].get<int64_t>());
  }
  for (const int64_t call_id : viewed) {
    const Json shown = bondscope::masked_for_display(bondscope::collect_links(s.conn, call_id));
    check_hidden(dumps(shown), "the links view (JSON)");
    check_hidden(bondscope::format_human(shown), "the links view");
  }
  return 0;
}
