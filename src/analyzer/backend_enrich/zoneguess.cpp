/*
 * Derives a module name from a Java package in two steps: the first function finds the segments
 * shared by a set of packages, and the second removes that prefix from one package and cleans the
 * next segment. Both compare whole dot-separated segments, case-sensitively, and hold no state, so
 * a caller passes the first result into the second.
 */
#include "analyzer/backend_enrich/zoneguess.hpp"

#include <algorithm>
#include <cstddef>

#include "common/slugsmith.hpp"
#include "support/text.hpp"

namespace velkin::zoneguess {

namespace {

// Empty segments are kept: "a..b" gives "a", "", "b", and empty text gives one empty segment, so
// the result is never empty.
std::vector<std::string> split_dots(std::string_view text) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    size_t dot = text.find('.', start);
    if (dot == std::string_view::npos) {
      parts.emplace_back(text.substr(start));
      return parts;
    }
    parts.emplace_back(text.substr(start, dot - start));
    start = dot + 1;
  }
}

// Unsafe runs to "_", "_" trimmed at both ends, runs of "_" collapsed; the
// text left holds only ASCII, so ASCII lower-casing is the whole mapping.
std::string safe_segment(std::string_view name) {
  std::string replaced = slugsmith::UNSAFE_FILENAME_CHARS.sub_literal("_", name);
  size_t first = replaced.find_first_not_of('_');
  if (first == std::string::npos) return "";
  size_t last = replaced.find_last_not_of('_');
  std::string out;
  out.reserve(last - first + 1);
  for (size_t i = first; i <= last; ++i) {
    char c = replaced[i];
    if (c == '_' && !out.empty() && out.back() == '_') continue;
    out.push_back(c);
  }
  return ascii_lower(out);
}

}  // namespace

std::string longest_common_package_prefix(const std::vector<std::string>& packages) {
  std::vector<std::vector<std::string>> split;
  for (const std::string& p : packages) {
    if (!p.empty()) split.push_back(split_dots(p));
  }
  if (split.size() < 2) return "";
  size_t shortest = split.front().size();
  for (const auto& segs : split) shortest = std::min(shortest, segs.size());
  std::vector<std::string> common;
  for (size_t i = 0; i < shortest; ++i) {
    const std::string& seg = split.front()[i];
    bool all_same = std::all_of(split.begin(), split.end(), [&](const auto& segs) { return segs[i] == seg; });
    if (!all_same) break;
    common.push_back(seg);
  }
  if (common.empty()) return "";
  for (const auto& segs : split) {
    if (segs.size() == common.size()) return "";
  }
  // The closing dot ends the prefix on a segment boundary: "p.q." cannot cut into "p.qa.user".
  return join(common, ".") + ".";
}

std::optional<std::string> infer_module_from_package(const std::optional<std::string>& package,
                                                     std::string_view common_prefix) {
  if (!package || package->empty()) return std::nullopt;
  std::string_view rest = *package;
  if (!common_prefix.empty() && rest.substr(0, common_prefix.size()) == common_prefix) {
    rest.remove_prefix(common_prefix.size());
  }
  for (const std::string& seg : split_dots(rest)) {
    if (seg.empty()) continue;
    std::string name = safe_segment(seg);
    // The first non-empty segment decides alone. If cleaning leaves nothing of it, later segments
    // are not tried, so "$$$.web" does not become "web".
    if (name.empty()) return std::nullopt;
    return name;
  }
  return std::nullopt;
}

}  // namespace velkin::zoneguess
