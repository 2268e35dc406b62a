#pragma once
// The session listing: every session of the recording store, newest
// first, as a fixed-width table or as JSON.
#include <string>
#include <vector>

#include "support/value.hpp"

namespace velkin::tapeindex {

// The table of a session listing (db::tapeindex rows): header, a rule of 70
// "-", one line per session; every line ends with "\n". Cells are escaped for
// the console (console_text). "No recording sessions found.\n" for an empty
// list.
std::string format_table(const Json& sessions);

// The listing as --json shows it: each text `base_url` without its user
// information (without_userinfo); everything else as the store gives it.
Json shown_sessions(Json sessions);

}  // namespace velkin::tapeindex
