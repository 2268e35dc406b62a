// The links view: collection over the store, the text view and the command.
#include "analyzer/bondscope/bondscope.hpp"
#include "analyzer/bondscope/parts.hpp"

#include <cmath>
#include <cstdio>
#include <ostream>
#include <unordered_map>

#include "analyzer/blueprinter/blueprinter.hpp"
#include "common/leafroll.hpp"
#include "recorder/db.hpp"
#include "support/credentials.hpp"
#include "support/pyfmt.hpp"
#include "support/pyjson.hpp"
#include "support/text.hpp"
#include "support/textfmt.hpp"

namespace velkin::bondscope {

namespace {

// A recorded value in the text view: its text form, escaped for the console.
std::string shown(const Json& v) { return console_text(py_str(v)); }

// `value or fallback` as shown.
std::string text_or(const Json& v, std::string_view fallback) {
  // Falsy covers an empty text as well as null, so both show the fallback, which is a fixed
  // literal and needs no console escaping.
  return py_truthy(v) ? shown(v) : std::string(fallback);
}

// Ids are stored as integers; anything else looks up nothing.
int64_t id_of(const Json& v) {
  if (v.is_number_integer()) return v.get<int64_t>();
  // The finite test has to come before the cast, since converting NaN or infinity to an integer is
  // undefined. A fraction is cut, so 12.9 becomes 12.
  if (v.is_number_float() && std::isfinite(v.get<double>())) return static_cast<int64_t>(v.get<double>());
  return 0;
}

// Two decimals for numbers and booleans, so true shows as 1.00 and 0.125 as 0.12; null or a text
// such as "high" shows a dash.
std::string confidence_text(const Json& c) {
  if (!c.is_number() && !c.is_boolean()) return "—";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f", as_double(c));
  return buf;
}

// A field that is null or not a string names nothing, so its link value stays visible unless the
// other end of the link matches.
bool names_a_credential(const Json& field) {
  return field.is_string() && leafroll::any_field_name(field.get_ref<const std::string&>(), is_credential_member);
}

// A raw body text as shown: a JSON text is written again from its masked
// value when masking changed it, a form text gets its credential values hidden.
Json masked_body_text(const Json& text) {
  // A null or non-text body passes through as it is.
  if (!text.is_string()) return text;
  Json parsed;
  if (try_loads(text.get_ref<const std::string&>(), parsed)) {
    Json shown = masked_members(parsed);
    // When masking changed nothing the recorded text itself is returned, which keeps its spacing
    // and escapes; dumps would write them in its own style.
    return shown == parsed ? text : Json(dumps(shown));
  }
  return masked_form_text(text.get_ref<const std::string&>());
}

}  // namespace

// Masks a copy, so the caller's result keeps the real values. Headers, parsed bodies and raw body
// texts each need their own masking, because the same secret can appear in all three.
Json masked_for_display(const Json& result) {
  Json out = result;
  // On the mutable copy operator[] adds a missing "target" as null, which the object test then
  // skips.
  Json& target = out["target"];
  if (target.is_object()) {
    // The contains test in these loops keeps masking from adding keys that the record did not
    // have.
    for (const char* key : {"request_headers", "response_headers"})
      if (target.contains(key)) target[key] = masked_headers(target[key]);
    for (const char* key : {"query_params", "request_body", "response_body"})
      if (target.contains(key)) target[key] = masked_members(target[key]);
    for (const char* key : {"request_body_text", "response_body_text"})
      if (target.contains(key)) target[key] = masked_body_text(target[key]);
  }
  Json& links = out["param_links"];
  if (links.is_array()) {
    // Both ends of a link carry the same value, so a credential name on either end hides it. A
    // null or empty value is left as it is, so the view still shows that nothing was matched.
    for (Json& link : links) {
      if (py_truthy(jget(link, "matched_value")) &&
          (names_a_credential(jget(link, "target_field")) || names_a_credential(jget(link, "source_field"))))
        link["matched_value"] = "***";
    }
  }
  // The guessed prior call describes its request body by examples taken from
  // the recording: a credential field's example is the credential itself.
  Json* schema =
      out.contains("prior_call") && out["prior_call"].is_object() && out["prior_call"].contains("body_schema")
          ? &out["prior_call"]["body_schema"]
          : nullptr;
  // The field's own name decides whether its examples are hidden whole. Under another name only
  // credential members inside the example are masked: "profile" keeps "age" but loses "token".
  if (schema && schema->is_object()) {
    for (auto& [name, field] : schema->items()) {
      if (!field.is_object()) continue;
      for (const char* key : {"example", "enum_values"})
        if (field.contains(key)) field[key] = masked_members(field[key], is_credential_member(name));
    }
  }
  return out;
}

Json collect_links(std::string_view db_path, int64_t call_id) {
  db::Connection conn = db::open_existing_store(db_path);
  return collect_links(conn, call_id);
}

// Reads the call first, then its links and the calls of its session, joins each link to its source
// call and finally lets the blueprinter infer the prior call.
Json collect_links(db::Connection& conn, int64_t call_id) {
  Json result = Json::object();
  Json target = db::get_api_call(conn, call_id), links, calls;
  if (!target.is_null()) {
    links = db::get_links_for_call(conn, call_id);
    // Only the target's own session is loaded, so a link from another session finds no source
    // below.
    calls = db::get_api_calls(conn, id_of(jget(target, "session_id")));
  }
  if (target.is_null()) {
    result["target"] = nullptr;
    result["param_links"] = Json::array();
    result["prior_call"] = nullptr;
    return result;
  }

  // The index holds pointers into `calls`, so `calls` must not grow or give up its elements before
  // the link loop is done.
  std::unordered_map<int64_t, const Json*> by_id;
  for (const Json& call : calls) by_id[id_of(jget(call, "id"))] = &call;

  Json param_links = Json::array();
  for (const Json& link : links) {
    Json entry = link;
    auto it = by_id.find(id_of(jget(link, "source_call_id")));
    // A link without a known source is kept: the null record makes its source_method, source_path
    // and source_actor null instead of dropping the link.
    static const Json no_source;
    const Json& source = it == by_id.end() ? no_source : *it->second;
    entry["source_method"] = jget(source, "method");
    entry["source_path"] = jget(source, "path");
    entry["source_actor"] = jget(source, "actor");
    param_links.push_back(std::move(entry));
  }

  // The links are done with the calls: the index takes them over uncopied.
  std::vector<Json> records;
  records.reserve(calls.size());
  // From here on the pointers in `by_id` lead to moved-from values and must not be read.
  for (Json& call : calls) records.push_back(std::move(call));
  const blueprinter::CallIndex call_map(std::move(records));
  // Inference reads `target`, so it has to run before the move into the result.
  Json prior = blueprinter::infer_stateful_dependency(target, call_map);

  // The order of these assignments is the key order of the result.
  result["target"] = std::move(target);
  result["param_links"] = std::move(param_links);
  result["prior_call"] = std::move(prior);
  return result;
}

std::string format_human(const Json& result) {
  const Json& target = jget(result, "target");
  // Returns before any other key is read, so a result holding only a null target is enough here.
  if (target.is_null()) return "Call not found.";
  std::vector<std::string> lines;
  lines.push_back("Call #" + shown(jget(target, "id")) + "  " + shown(jget(target, "method")) + " " +
                  shown(jget(target, "path")) + "  → " + shown(jget(target, "status_code")) + "  (session #" +
                  shown(jget(target, "session_id")) + ", actor=" + text_or(jget(target, "actor"), "-") + ")");
  lines.emplace_back();

  const Json& links = jget(result, "param_links");
  lines.push_back("Detected param_links: " + std::to_string(links.is_array() ? links.size() : 0));
  // A missing or non-list param_links is reported like an empty one, with count 0 and this line.
  if (!links.is_array() || links.empty()) lines.push_back("  (none — analyzer didn't find any incoming param_link)");
  if (links.is_array()) {
    for (const Json& link : links) {
      // The star marks a confirmed link; the blank in its place keeps the columns aligned. The
      // matched value is shown in quoted form, so the text '101' can be told from a number.
      lines.push_back("  [" + confidence_text(jget(link, "confidence")) + "]" +
                      (py_truthy(jget(link, "is_confirmed")) ? "*" : " ") + " " +
                      text_or(jget(link, "target_location"), "") + "." + text_or(jget(link, "target_field"), "") + "=" +
                      py_repr(jget(link, "matched_value")) + "  ←  #" + shown(jget(link, "source_call_id")) + " " +
                      text_or(jget(link, "source_method"), "?") + " " + text_or(jget(link, "source_path"), "?") +
                      "  ." + text_or(jget(link, "source_field"), "?"));
    }
  }
  lines.emplace_back();

  const Json& prior = jget(result, "prior_call");
  // Both null and an empty mapping count as no prior call.
  if (py_truthy(prior)) {
    lines.push_back("Stateful prior_call inference:");
    lines.push_back("  → #" + shown(jget(prior, "source_call_id")) + " " + shown(jget(prior, "method")) + " " +
                    shown(jget(prior, "path")) + "  (resource=" + shown(jget(prior, "resource_name")) +
                    ", ref_field=" + shown(jget(prior, "ref_field")) + ")");
    const Json& description = jget(prior, "description");
    if (py_truthy(description)) lines.push_back("    " + shown(description));
  } else {
    lines.push_back("Stateful prior_call inference: (none)");
  }
  return join(lines, "\n");
}

}  // namespace velkin::bondscope
