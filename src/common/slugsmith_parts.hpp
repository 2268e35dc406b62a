#pragma once
// Building blocks of endpoint naming (words, tokens, one path parameter's
// type and name, the prefix cut), for slugsmith.cpp and its tests. Callers
// use slugsmith.hpp.
#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "common/slugsmith.hpp"

namespace velkin::slugsmith {

// The 50 lower-case verbs that are never a parent resource.
bool is_action_word(std::string_view lower_word);

// "-" to "_", surrounding whitespace removed, lower-cased.
std::string normalize_token(std::string_view token);
// Singular form of the normalised token ("categories" -> "category").
std::string singularize(std::string_view token);
// "Long" when the whole segment is digits, else "String".
std::string infer_path_param_type(std::string_view segment);
// Name of the parameter at segments[index] ("user_id", "user_id_2", ...);
// the name is added to used_names, which the caller keeps per path.
std::string infer_path_param_name(const std::vector<std::string>& segments, size_t index,
                                  std::unordered_set<std::string>& used_names);

// Without context only the strong signals (placeholder, UUID, 5+ digits,
// 8+ hex digits) count. With context a short number is a parameter when the
// segment before it is a parent resource and not a parameter itself.
// Requires index < segments.size().
bool is_path_param(std::string_view segment);
bool is_path_param(std::string_view segment, const std::vector<std::string>& segments, size_t index);

// The path without "/admin-api/", "/app-api/", "/api/" (each once, in that
// order) and without "/" at either end.
std::string strip_api_prefix(std::string_view path);

}  // namespace velkin::slugsmith
