#pragma once
// Building blocks of the error-code search (source patterns, the dictionary's
// one-pass build, method bodies and injected services), for faultbook.cpp and
// its tests. Callers use faultbook.hpp.
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "analyzer/backend_enrich/faultbook.hpp"
#include "analyzer/backend_enrich/typeledger.hpp"
#include "support/regex32.hpp"

namespace velkin::faultbook {

// The source patterns, compiled once.
const Regex32& new_errorcode_re();
const Regex32& enum_errorcode_re();
const Regex32& throw_exception_re();
const Regex32& service_call_re();
const Regex32& throw_message_re();
const Regex32& service_field_re();
const Regex32& final_service_field_re();

// One pass over the repository's Java files; unreadable files are skipped.
// Throws velkin::Error for a file outside the resolved root (a module root
// pointing elsewhere).
ErrorCodeIndex build_error_code_index(std::string_view backend_repo, const std::vector<std::string>& module_roots = {});

// package + "." + file stem, or the stem alone without a package line.
std::string file_fqn_prefix(std::u32string_view text, std::string_view java_file);

// \n \t \r \" \\ decoded; any other backslash pair stays as written.
std::u32string decode_string_escapes(std::u32string_view raw);

// Error-code names thrown in the controller method and one hop of the service
// implementations it calls, split by whether the dictionary knows them.
// Read errors of the source files reach the caller.
EndpointFaults collect_endpoint_faultbook(const typeledger::ClassRecord& controller_record,
                                          std::string_view method_name, std::string_view repo_root,
                                          const typeledger::Typeledger& typeledger, const ErrorCodeIndex& error_index);

// Distinct literal messages thrown in the same bodies, trimmed, in order.
std::vector<std::string> collect_endpoint_error_messages(const typeledger::ClassRecord& controller_record,
                                                         std::string_view method_name, std::string_view repo_root,
                                                         const typeledger::Typeledger& typeledger);

// Body of the first method of that name that has one, or nullopt.
std::optional<std::u32string> find_method_body(std::u32string_view text, std::u32string_view method_name);
// Injected service variable -> type simple name.
std::unordered_map<std::u32string, std::u32string> collect_service_fields(std::u32string_view controller_text);
// "<Service>Impl", else a class (not interface) named like the service.
std::optional<typeledger::ClassRecord> find_service_impl(std::string_view service_simple,
                                                         const typeledger::Typeledger& typeledger);

}  // namespace velkin::faultbook
