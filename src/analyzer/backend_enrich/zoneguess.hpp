#pragma once
// Module names of matched apis taken from their controllers' Java packages:
// the package root that every controller shares is cut off and the next
// segment names the business module. Pure functions, no state.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velkin::zoneguess {

// The dot-segment prefix that all non-empty packages share, joined with "."
// and followed by "."; "" when fewer than two packages remain, they share no
// first segment, or one of them is the whole shared prefix (nothing would be
// left to name a module by). Repeated packages count again.
std::string longest_common_package_prefix(const std::vector<std::string>& packages);

// The first segment after `common_prefix` (used whole when the package does
// not start with it), made safe as a file-name segment and lower-cased;
// nullopt for an empty package or when nothing usable remains.
std::optional<std::string> infer_module_from_package(const std::optional<std::string>& package,
                                                     std::string_view common_prefix);

}  // namespace velkin::zoneguess
