// The console forms of a login chain: the --explain lines and the masked JSON.
#include <ostream>

#include "analyzer/authscout/authscout.hpp"
#include "support/credentials.hpp"
#include "support/pyfmt.hpp"
#include "support/pyjson.hpp"
#include "support/text.hpp"
#include "support/textfmt.hpp"

namespace velkin::authscout {

namespace {

// A recorded value as the explanation prints it: its text form, escaped for
// the console.
std::string shown(const Json& v) { return console_text(v.is_string() ? v.get_ref<const std::string&>() : py_str(v)); }

// Only text can hold user information, so it is cut from strings before they are escaped; a null
// or a number takes the ordinary route through shown().
std::string shown_url(const Json& v) {
  return v.is_string() ? console_text(without_userinfo(v.get_ref<const std::string&>())) : shown(v);
}

// Display only: a value under a name that reads like a credential is never
// printed, whatever the key tables say.
bool looks_like_secret_name(std::string_view name) {
  // The name is lowercased once and then searched for each part at any position: "X-Auth-Token"
  // matches on "token", but "Compass-Id" also matches on "pass". Such a wide match costs no more
  // than a hidden value on display.
  std::string lower = py_lower(name);
  for (const char* part : {"pass", "pwd", "secret", "token"})
    if (contains(lower, part)) return true;
  return false;
}

// Either name test is enough to mask a header. Falsy values such as "" or null are kept, so the
// output still shows that the header had no value. The result is a new object; input that is not
// an object comes back as it is.
Json masked_headers(const Json& headers) {
  if (!headers.is_object()) return headers;
  Json out = Json::object();
  for (auto it = headers.begin(); it != headers.end(); ++it)
    out[it.key()] = (is_credential_header(it.key()) || looks_like_secret_name(it.key())) && py_truthy(it.value())
                        ? Json("***")
                        : it.value();
  return out;
}

// The URL under `key` of a mapping, as shown: without user information.
void drop_userinfo(Json& holder, const char* key) {
  // A missing key or a value that is not text is left alone, so callers need not check for the key
  // first. The holder itself must be an object.
  auto it = holder.find(key);
  if (it != holder.end() && it->is_string()) *it = without_userinfo(it->get_ref<const std::string&>());
}

}  // namespace

void print_explain(const Json& chain, std::ostream& err) {
  const Json& mode = jget(chain, "mode");
  err << "Detected mode: " << shown(mode) << '\n';
  const Json& base = jget(chain, "global_base_url");
  err << "Global base_url: " << (base.is_null() ? std::string() : shown_url(base)) << '\n';
  const Json& notes = jget(chain, "notes");
  if (notes.is_array())
    for (const Json& n : notes) err << "  - " << shown(n) << '\n';
  // The diagnostics explain a failed detection, so they are printed only for the mode "unknown"; a
  // recognised chain goes straight on to its steps.
  if (mode.is_string() && mode.get<std::string>() == "unknown") {
    err << "Diagnostics（为什么没识别到登录链）：\n";
    const Json& diag = jget(chain, "diagnostics");
    const Json& signals = jget(diag, "missing_signals");
    if (signals.is_array())
      for (const Json& s : signals) err << "  - " << shown(s) << '\n';
    const Json& cands = jget(diag, "candidate_login_calls");
    if (cands.is_array())
      for (const Json& c : cands)
        err << "  candidate call_id=" << shown(jget(c, "call_id")) << ' ' << shown(jget(c, "method")) << ' '
            << shown(jget(c, "path")) << " status=" << shown(jget(c, "status")) << ": " << shown(jget(c, "skip_reason"))
            << '\n';
  }
  const Json& steps = jget(chain, "steps");
  if (steps.is_array()) {
    for (const Json& step : steps) {
      // A step without its own base URL, or with an empty one, is shown as "(global)" followed by
      // its path, for example "(global)/login".
      const Json& step_base = jget(step, "base_url");
      err << "Step [" << shown(jget(step, "name")) << "] " << shown(jget(step, "method")) << ' '
          << (py_truthy(step_base) ? shown_url(step_base) : std::string("(global)")) << shown(jget(step, "path"))
          << '\n';
      const Json& reasons = jget(step, "_explain");
      if (reasons.is_array())
        for (const Json& r : reasons) err << "    - " << shown(r) << '\n';
    }
  }
  const Json& headers = jget(chain, "common_headers");
  if (headers.is_object() && !headers.empty()) {
    err << "Common headers (≥" << static_cast<int>(COMMON_HEADER_THRESHOLD * 100) << "% of business calls):\n";
    // Masking comes before the loop, so the raw header values never reach the stream.
    Json safe = masked_headers(headers);
    for (auto it = safe.begin(); it != safe.end(); ++it)
      err << "  - " << console_text(it.key()) << ": " << shown(it.value()) << '\n';
  }
}

Json safe_chain_for_json(const Json& chain) {
  // The round trip through text yields a separate tree. All masking below edits this copy, and the
  // caller's chain keeps its real values for writing env.yaml.
  Json copy = loads(dumps(chain));
  if (!copy.is_object()) return copy;
  // A key that is absent stays absent. A key that is present becomes "***" when it holds something
  // and "" otherwise, so null also turns into "".
  for (const char* key : {"username", "password"})
    if (copy.contains(key)) copy[key] = py_truthy(copy[key]) ? Json("***") : Json("");

  // User names count as credentials here too, so a step body has both its login name and its
  // password masked.
  std::vector<std::string> credential_keys = PASSWORD_KEYS;
  credential_keys.insert(credential_keys.end(), USERNAME_KEYS.begin(), USERNAME_KEYS.end());
  drop_userinfo(copy, "global_base_url");
  if (copy.contains("steps") && copy["steps"].is_array()) {
    for (Json& step : copy["steps"]) {
      if (step.is_object()) drop_userinfo(step, "base_url");
      if (!step.is_object() || !step.contains("body") || !step["body"].is_object()) continue;
      Json masked = Json::object();
      for (auto it = step["body"].begin(); it != step["body"].end(); ++it) {
        const Json& v = it.value();
        // Only null and empty text count as unset. A 0 or false under a credential name is
        // therefore masked here, while the header and account rules go by truthiness and leave it
        // visible.
        bool unset = v.is_null() || (v.is_string() && v.get_ref<const std::string&>().empty());
        bool credential = key_matches(Json(it.key()), credential_keys) || looks_like_secret_name(it.key());
        masked[it.key()] = credential && !unset ? Json("***") : v;
      }
      // The masked mapping is built aside and assigned after the loop, because replacing the body
      // during the walk would invalidate its iterators.
      step["body"] = sanitize_form_mapping(masked, false);
    }
  }
  if (copy.contains("accounts") && copy["accounts"].is_array()) {
    for (Json& account : copy["accounts"]) {
      if (!account.is_object()) continue;
      // Unlike the top-level pair, a falsy account value keeps its original form, so null stays
      // null.
      for (const char* key : {"password", "username"})
        if (account.contains(key) && py_truthy(account[key])) account[key] = "***";
    }
  }
  if (copy.contains("common_headers")) copy["common_headers"] = masked_headers(copy["common_headers"]);
  return copy;
}

}  // namespace velkin::authscout
