// The regex wrappers over subjects from outside, with patterns of the kinds
// the project scans with (HTML token fields, Java error codes and service
// calls, request lines, timestamps). Matching raises nothing but RegexError;
// matches lie in the subject, in order and without overlap; replacing every
// match by itself gives the subject back; an escaped text matches itself.
#include <string>
#include <vector>

#include "fuzz_check.hpp"
#include "support/regex.hpp"
#include "support/regex32.hpp"
#include "support/text.hpp"

using namespace velkin;

namespace {

const std::vector<Regex>& byte_patterns() {
  static const std::vector<Regex> patterns = [] {
    std::vector<Regex> v;
    v.emplace_back("(?i)csrf|xsrf");
    v.emplace_back(R"(<meta[^>]+name=["'](?P<name>csrf-token|xsrf-token)["'][^>]+content=["'](?P<value>[^"']+)["'])",
                   RE_IGNORECASE);
    v.emplace_back(R"(^[A-Z]+(?:\s+https?://\S+|\s+/\S*|\s+\*)(?:\s+HTTP/\d(?:\.\d)?)?$)");
    v.emplace_back(R"((?m)^base_url\s*:.*$)");
    v.emplace_back(R"((?:[0-9][0-9][0-9][0-9]-[0-9][0-9]?-[0-9][0-9]?)"
                   R"(|[0-9][0-9][0-9][0-9]-[0-9][0-9]?-[0-9][0-9]?(?:[Tt]|[ \t]+)[0-9][0-9]?:[0-9][0-9]:[0-9][0-9])"
                   R"((?:\.[0-9]*)?(?:[ \t]*(?:Z|[-+][0-9][0-9]?(?::[0-9][0-9])?))?))");
    v.emplace_back(R"(-?\d+\.\d+)");
    v.emplace_back(R"((\d+)(?:\.(\d+))?(?:\.(\d+))?)");
    v.emplace_back(R"(\s*(?P<k>\w+)\s*=\s*(?P=k)?\Z)");
    return v;
  }();
  return patterns;
}

const std::vector<Regex32>& code_point_patterns() {
  static const std::vector<Regex32> patterns = [] {
    std::vector<Regex32> v;
    v.emplace_back("@\\s*([A-Za-z_][\\w]*(?:\\s*\\.\\s*[A-Za-z_][\\w]*)*)");
    v.emplace_back(R"(\b([A-Z_][A-Z0-9_]+)\s*\(\s*(-?\d+)\s*,\s*\"((?:[^\"\\]|\\.)*)\"\s*\)\s*[,;])");
    v.emplace_back(R"(\b([a-z_][\w]*?(?:Service|Manager|Repo|Repository|Mapper|Dao))\s*\.\s*([a-zA-Z_]\w*)\s*\()");
    v.emplace_back(R"re(\bthrow\s+new\s+\w*Exception\w*\s*\(\s*"((?:[^"\\]|\\.)*)")re");
    v.emplace_back("(?m)^\\s*import\\s+(?:static\\s+)?([\\w.*]+)\\s*;");
    v.emplace_back("hasPermission(?:Any)?\\(['\"]([^'\"]+)['\"]\\)");
    return v;
  }();
  return patterns;
}

template <class Re, class Text>
void check_pattern(const Re& re, const Text& subject) {
  size_t last_end = 0;
  try {
    for (const auto& m : re.finditer(subject)) {
      FUZZ_CHECK(m.start() >= last_end && m.start() <= m.end() && m.end() <= subject.size());
      for (size_t g = 1; g <= m.group_count(); ++g) {
        if (m.matched(g)) FUZZ_CHECK(m.start(g) <= m.end(g) && m.end(g) <= subject.size());
      }
      last_end = m.end();
    }
    const auto same = re.sub_fn([](const auto& m) { return Text(m.group(0)); }, subject);
    FUZZ_CHECK(same == subject);
    if (auto m = re.search(subject)) FUZZ_CHECK(re.match(subject, m->start()).has_value());
  } catch (const RegexError&) {
    // The engine's limits: reported, never a wrong answer.
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string subject(fuzz::as_text(data, size));
  for (const Regex& re : byte_patterns()) check_pattern(re, subject);
  if (is_valid_utf8(subject)) {
    const std::u32string code_points = to_u32(subject);
    for (const Regex32& re : code_point_patterns()) check_pattern(re, code_points);
    const Regex literal(regex_escape(subject));
    FUZZ_CHECK(literal.fullmatch(subject).has_value());
  }
  return 0;
}
