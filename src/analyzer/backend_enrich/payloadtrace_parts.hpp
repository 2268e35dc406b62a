#pragma once
// Building blocks of envelope resolution (type text splitting, the envelope's
// fields), for payloadtrace.cpp and its tests. Callers use payloadtrace.hpp.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "analyzer/backend_enrich/payloadtrace.hpp"
#include "analyzer/backend_enrich/typeledger.hpp"

namespace velkin::payloadtrace {

// (outer simple name, inner text). A "<" that is never closed gives the
// simple name of the whole text and an empty inner text.
std::pair<std::string, std::string> split_outer_inner(std::string_view raw_type);
// The envelope record of a class found through the ledger: its fields, and
// which of them are the code, data and message; null when the class or its
// file cannot be found or read.
std::shared_ptr<const WrapperSchema> extract_wrapper_schema(std::string_view class_name, std::string_view repo_root,
                                                            const typeledger::Typeledger& typeledger,
                                                            const ResolveHints& hints = {});
// (name, Java type text) of the fields declared in a class body, in
// declaration order; a name declared again keeps its place, its last type.
std::vector<std::pair<std::string, std::string>> collect_fields(std::u32string_view body);
// Field name as declared for the first candidate found case-insensitively.
std::optional<std::string> pick_first_match(const std::vector<std::pair<std::string, std::string>>& fields,
                                            const std::vector<std::string>& candidates);
// True when the outer simple name is List, Set, Collection, Iterable, Page or
// PageResult.
bool is_collection_type(std::string_view raw_type);
// The inner type's outer simple name of such a collection; nullopt for any
// other type or an empty inner text.
std::optional<std::string> peel_collection_inner(std::string_view raw_type);

}  // namespace velkin::payloadtrace
