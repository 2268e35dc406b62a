#pragma once
// Operating-system calls that only tests use: the checks of owner-only files
// and the environment a test sets for itself and its children. Both platform
// files define them. Callers use os.hpp.
#include <optional>
#include <string>
#include <vector>

#include "support/os.hpp"

namespace velkin::os {

// Whether what create_new gives an owner-only file passes owner_only, judged
// on the access list itself rather than a file (always true on POSIX).
bool creates_owner_only();
// Whether files in `dir` keep the access list they are created with: not
// under Wine, which answers every query with a default list.
bool keeps_access_lists(const std::string& dir);
// The steps the last replace_file of this thread took, in order (Windows:
// "owner-only list" for each time it set the list, "ReplaceFileW",
// "MoveFileExW"): what a system that keeps no access lists still shows of an
// owner-only replace. Empty on POSIX.
std::vector<std::string> last_replace_steps();

// Sets an environment variable for this process and the children it starts;
// nullopt removes it.
void set_environment_value(const std::string& name, const std::optional<std::string>& value);

}  // namespace velkin::os
