#pragma once
// Building blocks of the class index (a file's package, imports and types)
// and its one-pass build, for typeledger.cpp, its tests and bench. Callers use
// typeledger.hpp.
#include <string>
#include <string_view>
#include <vector>

#include "analyzer/backend_enrich/typeledger.hpp"

namespace velkin::typeledger {

// What a source file declares before its types.
struct PackageAndImports {
  std::string package;
  std::vector<std::string> imports;
};

// The first "package" line's name ("" when none) and every import, in order.
PackageAndImports parse_package_and_imports(std::u32string_view text);

// The first top-level type of a source text, then the types nested directly
// in it; indices into `text`. Empty when the text declares no type.
std::vector<TypeDecl> iter_type_decls(std::u32string_view text);

// One pass over the repository's Java files (tokenmill::iter_java_files),
// unreadable files skipped silently. Throws velkin::Error when a file lies
// outside the resolved root (an absolute module root elsewhere).
Typeledger build_typeledger(std::string_view backend_repo, const std::vector<std::string>& module_roots = {});

}  // namespace velkin::typeledger
