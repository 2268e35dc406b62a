// Golden baseline check of recorded sample sessions.
#include "analyzer/tapecheck/tapecheck.hpp"

#include <cmath>
#include <ostream>

#include "analyzer/authscout/authscout.hpp"
#include "analyzer/chainfinder/chainfinder.hpp"
#include "common/domainsort.hpp"
#include "recorder/db.hpp"
#include "support/error.hpp"
#include "support/files.hpp"
#include "support/numparse.hpp"
#include "support/paths.hpp"
#include "support/pyfmt.hpp"
#include "support/pyjson.hpp"

namespace velkin::tapecheck {

namespace {

// The order of the checks in the report. Each key must also be set in "actual" by validate_sample,
// which reads it for every entry; members of "expected" outside this list are not compared.
constexpr const char* CHECK_KEYS[] = {"call_count", "inferred_base_url", "login_mode", "dependency_count"};

// Gives the shared lookup this module's wording, such as "golden sample lacks 'db_path'".
const Json& sample_member(const Json& sample, const char* key) {
  return required_member(sample, key, [&] { return std::string("golden sample lacks '") + key + "'"; });
}

// int(value) for a sample's session_id: whole numbers, integral texts with
// blanks around them, fractions cut toward zero.
int64_t session_id_of(const Json& v) {
  // A boolean counts as 1 or 0, as int() does it in Python.
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  // Must come before the next test, which is also true for unsigned numbers: reading 2^63 as
  // int64_t there would give a negative id.
  if (v.is_number_unsigned() && v.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX))
    throw Error("golden sample session_id " + py_str(v) + " is out of range");
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_number_float()) {
    const double d = v.get<double>();
    // The bound lies just under 2^63, about 9.223e18, so the cast cannot overflow. 2.9 gives 2 and
    // -2.9 gives -2; infinities, NaN and larger values go on to the error at the end.
    if (std::isfinite(d) && std::fabs(d) < 9.2e18) return static_cast<int64_t>(d);
  } else if (v.is_string()) {
    if (auto i = py_int(v.get<std::string>())) return *i;
  }
  throw Error("golden sample session_id " + py_repr(v) + " is not a whole number");
}

// The result of one sample object of the manifest.
Json validate_sample(const Json& sample) {
  if (!sample.is_object()) throw Error("golden sample must be an object, not " + py_type_name(sample));
  const Json& name = sample_member(sample, "name");
  const Json& db_path = sample_member(sample, "db_path");
  if (!db_path.is_string()) throw Error("golden sample db_path must be a text, not " + py_type_name(db_path));
  const int64_t session_id = session_id_of(sample_member(sample, "session_id"));
  // Without "expected" every check is compared with its own actual value and passes. The presence
  // test is needed, since operator[] on a const object must not be given a missing key.
  const Json expected = sample.contains("expected") ? sample["expected"] : Json::object();
  if (!expected.is_object()) throw Error("golden sample expected must be an object, not " + py_type_name(expected));
  const std::string path = db_path.get<std::string>();

  Json calls;
  {
    // The connection ends with this block, before detect_login_chain is given the path of the same
    // store. The calls are declared outside because the steps below need them.
    db::Connection conn = db::open_existing_store(path);
    calls = db::get_api_calls(conn, session_id);
  }
  Json actual = Json::object();
  actual["call_count"] = calls.size();
  actual["inferred_base_url"] = domainsort::infer_primary_base_url(calls);
  actual["login_mode"] = jget(authscout::detect_login_chain(path, session_id), "mode");
  // The computation alone: the stored links of the session stay as they are.
  actual["dependency_count"] = chainfinder::find_dependencies(calls).size();

  Json checks = Json::object();
  bool all_ok = true;
  for (const char* key : CHECK_KEYS) {
    // A key that the sample does not list takes the actual value and passes: {"call_count": 12}
    // tests the count alone, and the other three are only reported.
    const Json& want = expected.contains(key) ? expected[key] : actual[key];
    // Python equality: 12 == 12.0, but the text "12" never equals 12.
    const bool ok = py_equal(actual[key], want);
    // The loop does not stop at a failed check, so the report shows all of them.
    all_ok = all_ok && ok;
    Json check = Json::object();
    check["ok"] = ok;
    check["actual"] = actual[key];
    check["expected"] = want;
    checks[key] = std::move(check);
  }

  Json result = Json::object();
  result["name"] = name;
  result["session_id"] = session_id;
  result["db_path"] = db_path;
  result["ok"] = all_ok;
  result["checks"] = std::move(checks);
  return result;
}

}  // namespace

// A value that differs makes "ok" false, and the remaining samples still run. A malformed manifest
// or sample raises instead, and the results gathered so far are lost.
Json validate_manifest(std::string_view manifest_path) {
  Json manifest;
  try {
    manifest = loads(read_text_file(manifest_path));
  } catch (const JsonDecodeError& e) {
    throw Error("golden manifest '" + std::string(manifest_path) + "' is not valid JSON: " + e.what());
  }
  if (!manifest.is_object()) throw Error("golden manifest must be a JSON object, not " + py_type_name(manifest));
  // A manifest without samples gives an empty result list and passes.
  Json samples = manifest.contains("samples") ? manifest["samples"] : Json::array();
  if (!samples.is_array()) throw Error("golden manifest samples must be a list, not " + py_type_name(samples));
  Json results = Json::array();
  bool all_ok = true;
  for (const Json& sample : samples) {
    Json r = validate_sample(sample);
    all_ok = all_ok && r["ok"].get<bool>();
    results.push_back(std::move(r));
  }
  Json report = Json::object();
  report["manifest"] = std::string(manifest_path);
  report["ok"] = all_ok;
  report["results"] = std::move(results);
  return report;
}

std::string format_report(const Json& report) {
  std::string out = std::string("Golden baseline validation: ") + (jget(report, "ok") == true ? "PASS" : "FAIL") + "\n";
  for (const Json& r : jget(report, "results")) {
    const Json& name = jget(r, "name");
    // A text name is printed bare and any other value in Python's str form.
    out += "  " + (name.is_string() ? name.get<std::string>() : py_str(name)) + ": " +
           (jget(r, "ok") == true ? "OK" : "FAIL") + "\n";
    const Json& checks = jget(r, "checks");
    for (auto it = checks.begin(); it != checks.end(); ++it) {
      const Json& c = it.value();
      // Both values are shown as Python's repr, so the quotes tell the text '12' from the number
      // 12, which do not compare equal.
      out += "    " + it.key() + ": " + (jget(c, "ok") == true ? "OK" : "FAIL") +
             " (actual=" + py_repr(jget(c, "actual")) + ", expected=" + py_repr(jget(c, "expected")) + ")\n";
    }
  }
  return out;
}

}  // namespace velkin::tapecheck
