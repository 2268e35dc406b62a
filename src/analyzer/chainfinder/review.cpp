// Dependency detection of one stored session: the driver, the terminal review
// and the console forms of the links.
#include <cstdio>
#include <iostream>

#include "analyzer/chainfinder/chainfinder.hpp"
#include "analyzer/chainfinder/parts.hpp"
#include "common/leafroll.hpp"
#include "support/pyfmt.hpp"
#include "support/text.hpp"
#include "support/textfmt.hpp"

namespace velkin::chainfinder {

namespace {

// Runs dependency detection for one stored session and turns the links into console text.
// detect_dependencies loads the calls, maps them by id, obtains links from find_dependencies,
// optionally passes them through interactive_confirm, and stores what remains when persistence is
// on. The call map points into the loaded calls, so these must stay alive until the review is
// over. Recorded text reaches the console through shown, and matched values through shown_value,
// which masks those tied to credential-like field names.
std::string plain_text(const Json& v) { return v.is_string() ? v.get<std::string>() : py_str(v); }
// A recorded value as the console shows it.
std::string shown(const Json& v) { return console_text(plain_text(v)); }

// The id goes through coerce_int because the map is keyed that way, so 7 and "7" reach the same
// record. An id without a record throws, which ends a review before anything is stored.
const Json& call_of(const CallMap& call_map, const Json& id) {
  auto it = call_map.find(coerce_int(id));
  if (it == call_map.end() || !it->second) throw Error("call " + plain_text(id) + " is not among the session's calls");
  return *it->second;
}

std::string explain_text(const Json& lines) {
  std::vector<std::string> parts;
  for (const Json& l : lines) parts.push_back(shown(l));
  return join(parts, " | ");
}

// Credentials shown on the console are masked; the links themselves, and
// what is stored, keep the value.
bool names_a_credential(const Json& field) {
  if (!field.is_string()) return false;
  return leafroll::any_field_name(field.get_ref<const std::string&>(), [](std::string_view name) {
    const std::string lower = py_lower(name);
    // A substring of the lower-cased name is enough, so "accessToken" and "user_password" both
    // count, as does "compass".
    for (const char* part : {"pass", "pwd", "secret", "token"})
      if (contains(lower, part)) return true;
    return false;
  });
}

// Either end of the link suffices: a value read from "access_token" and sent as "key" is masked
// too. An empty or zero value is not masked.
bool carries_credential(const Json& link) {
  return py_truthy(jget(link, "matched_value")) &&
         (names_a_credential(jget(link, "target_field")) || names_a_credential(jget(link, "source_field")));
}

std::string shown_value(const Json& link) {
  return carries_credential(link) ? std::string("***") : shown(jget(link, "matched_value"));
}

std::string fixed2(double d) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f", d);
  return buf;
}

}  // namespace

Json interactive_confirm(Json& links, const CallMap& call_map, Console& io) {
  Json accepted = Json::array();
  const size_t n = links.size();
  io.out << "\nDetected " << n << " parameter links. Confirm each:\n\n";
  for (size_t i = 0; i < n; ++i) {
    Json& link = links[i];
    const Json& target = call_of(call_map, jget(link, "target_call_id"));
    const Json& source = call_of(call_map, jget(link, "source_call_id"));
    io.out << "  [" << i + 1 << "/" << n << "]\n";
    io.out << "    Target: " << shown(jget(target, "method")) << " " << shown(jget(target, "path")) << " → "
           << shown(jget(link, "target_field")) << "\n";
    io.out << "    Source: " << shown(jget(source, "method")) << " " << shown(jget(source, "path")) << " → "
           << shown(jget(link, "source_field")) << "\n";
    io.out << "    Value:  " << shown_value(link) << "  (confidence: " << shown(jget(link, "confidence")) << ")\n";
    if (link.contains("_explain")) io.out << "    Explain: " << explain_text(link["_explain"]) << "\n";
    while (true) {
      io.out << "    Accept? [Y/n/q] " << std::flush;
      std::string line;
      // getline fails only when nothing could be read, so a last answer without a newline still
      // counts.
      if (!std::getline(io.in, line)) {
        io.out << "\n" << std::flush;
        throw ReviewAborted("input ended during the review; the stored links were left unchanged");
      }
      std::string answer = py_lower(py_strip(line));
      if (answer.empty() || answer == "y" || answer == "yes") {
        // Must precede the push_back, which copies the link; otherwise the returned copy would
        // keep its detected confidence.
        link["confidence"] = 1.0;
        accepted.push_back(link);
        break;
      }
      if (answer == "n" || answer == "no") break;
      if (answer == "q" || answer == "quit") {
        io.out << "    Skipping remaining links.\n";
        // A normal return, unlike the throw at end of input: the caller carries on with the links
        // accepted so far, and the unanswered ones are left out like declined ones.
        return accepted;
      }
      io.out << "    Please enter Y, n, or q.\n";
    }
  }
  return accepted;
}

Json detect_dependencies(std::string_view db_path, int64_t session_id, const DetectOptions& options, Console* io) {
  static Console process_console{std::cin, std::cout, std::cerr};
  Console& streams = io ? *io : process_console;
  db::Connection conn = db::get_connection(db_path);
  const Json calls = db::get_api_calls(conn, session_id);
  // Returns ahead of the persist step, so links already stored for a session without calls stay as
  // they are.
  if (calls.empty()) {
    streams.err << "Session #" << session_id << " has no API calls.\n";
    return Json::array();
  }
  const CallMap call_map = build_call_map(calls);
  Json kept = find_dependencies(calls, options, call_map);
  // The review comes before any write: quitting or losing stdin stores nothing.
  if (options.interactive && !kept.empty()) kept = interactive_confirm(kept, call_map, streams);
  // An empty list is written too: with persist on, a run that finds or accepts nothing clears the
  // session's earlier links.
  if (options.persist) replace_param_links(conn, session_id, kept);
  return kept;
}

// Masks a copy, so the caller's links keep the real values.
Json masked_for_display(const Json& links) {
  Json out = links;
  for (Json& link : out)
    if (carries_credential(link)) link["matched_value"] = "***";
  return out;
}

void print_links(const Json& links, bool explain, std::ostream& out) {
  if (links.empty()) {
    out << "No parameter links detected.\n";
    return;
  }
  out << "\nDetected " << links.size() << " parameter links:\n\n";
  for (const Json& link : links) {
    out << "  [" << fixed2(as_double(jget(link, "confidence"))) << "] call#" << shown(jget(link, "source_call_id"))
        << ":" << shown(jget(link, "source_field")) << " → call#" << shown(jget(link, "target_call_id")) << ":"
        << shown(jget(link, "target_field")) << " = " << shown_value(link) << "\n";
    if (explain && link.contains("_explain")) out << "          " << explain_text(link["_explain"]) << "\n";
  }
}

}  // namespace velkin::chainfinder
