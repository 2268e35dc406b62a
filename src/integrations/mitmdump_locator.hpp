#pragma once
// Where the recording proxy's mitmdump program lives.
#include <string>

namespace velkin::mitmdump_locator {

// Path of a runnable mitmdump: on PATH first, then the user-level script
// directory (~/.local/bin) that "pip install --user" fills. "" when none.
std::string find_mitmdump();

}  // namespace velkin::mitmdump_locator
