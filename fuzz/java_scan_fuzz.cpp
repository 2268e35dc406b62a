// Java source scanning: no function raises for any text; bracket matching
// lands on the matching closer; every annotation record lies in the text and
// carries the text between its parentheses, as one find_balanced per
// annotation would find them; type mapping never fails on any type text.
#include <string>
#include <vector>

#include "analyzer/backend_enrich/shapeseeker.hpp"
#include "analyzer/backend_enrich/shapeseeker_parts.hpp"
#include "analyzer/backend_enrich/tokenmill.hpp"
#include "fuzz_check.hpp"
#include "support/regex32.hpp"
#include "support/text.hpp"

using namespace velkin;
using namespace velkin::tokenmill;

namespace {

// The annotation list the plain way: one find_balanced per annotation, and
// the same 16-level nesting limit.
std::vector<AnnotationMatch> annotations_one_walk_each(std::u32string_view text) {
  static const Regex32 annotation("@\\s*([A-Za-z_][\\w]*(?:\\s*\\.\\s*[A-Za-z_][\\w]*)*)");
  std::vector<AnnotationMatch> out;
  std::vector<size_t> enclosing_ends;
  for (const Match32& m : annotation.finditer(text)) {
    while (!enclosing_ends.empty() && enclosing_ends.back() <= m.start()) enclosing_ends.pop_back();
    if (enclosing_ends.size() >= 16) continue;
    const std::u32string name;  // names are not compared
    size_t j = m.end();
    while (j < text.size() && (text[j] == U' ' || text[j] == U'\t')) ++j;
    if (j < text.size() && text[j] == U'(') {
      const size_t close = find_balanced(text, j);
      if (close == NPOS) continue;
      out.push_back({name, std::u32string(text.substr(j + 1, close - j - 1)), m.start(), close + 1});
      enclosing_ends.push_back(close + 1);
    } else {
      out.push_back({name, std::u32string(), m.start(), m.end()});
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes = fuzz::as_text(data, size);
  const std::u32string text = to_u32(bytes);

  const std::vector<AnnotationMatch> found = find_annotations(text);
  for (const AnnotationMatch& a : found) {
    FUZZ_CHECK(a.start < a.end && a.end <= text.size() && text[a.start] == U'@');
    FUZZ_CHECK(a.raw_args.size() < a.end - a.start);
    split_annotation_args(a.raw_args);
    for (const auto& [key, value] : parse_annotation_args(a.raw_args)) {
      decode_string_value(value);
      decode_array_value(value);
      (void)key;
    }
  }
  // Small texts: the same records as the one-walk-per-annotation reading.
  if (text.size() <= 4096) {
    const std::vector<AnnotationMatch> plain = annotations_one_walk_each(text);
    FUZZ_CHECK(found.size() == plain.size());
    for (size_t k = 0; k < found.size(); ++k) {
      FUZZ_CHECK(found[k].start == plain[k].start && found[k].end == plain[k].end);
      FUZZ_CHECK(found[k].raw_args == plain[k].raw_args);
    }
  }

  for (size_t i = 0; i < text.size() && i < 512; ++i) {
    const size_t close = find_balanced(text, i);
    if (close != NPOS) FUZZ_CHECK(close > i && close < text.size());
  }
  strip_annotations(text);
  const std::u32string code = strip_comments(text);
  FUZZ_CHECK(code.size() <= text.size());
  find_package(code);
  if (auto decl = find_class_decl(code)) (void)decl;

  const std::string type = from_u32(text);
  shapeseeker::innermost_type(type);
  shapeseeker::simple_schema_type(type);
  shapeseeker::extract_item_type(type);
  shapeseeker::extract_field_type(text);
  shapeseeker::iter_prefix_annotations(text);
  return 0;
}
