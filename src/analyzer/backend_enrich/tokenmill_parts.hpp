#pragma once
// Building blocks of the Java text scanners (the walk's skipped folders, the
// walk as a list, literal and clause splitting), for tokenmill.cpp and its
// tests. Callers use tokenmill.hpp.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "analyzer/backend_enrich/tokenmill.hpp"

namespace velkin::tokenmill {

// Directory names never entered below a walked base (compared exactly);
// names beginning with "." are never entered either.
bool is_skipped_dir(std::string_view name);

// iter_java_files's whole walk as a list.
std::vector<std::string> list_java_files(std::string_view root, const std::vector<std::string>& module_roots = {});

// Decodes the string literal at `start`: (value, index after the closing
// quote, or the text's length when unclosed). Throws velkin::Error when no
// double quote stands at `start`.
std::pair<std::u32string, size_t> parse_string_literal(std::u32string_view text, size_t start = 0);

// (key, value) of a named argument "key = value", or nullopt.
std::optional<std::pair<std::u32string, std::u32string>> split_assignment(std::u32string_view part);

// (extends clause, implements clause) of the header between name and body.
std::pair<std::u32string, std::u32string> split_extends_implements(std::u32string_view rest);

}  // namespace velkin::tokenmill
