// The session list command.
#include "analyzer/tapeindex/tapeindex.hpp"

#include <ostream>

#include "recorder/db.hpp"
#include "support/credentials.hpp"
#include "support/pyfmt.hpp"
#include "support/pyjson.hpp"
#include "support/text.hpp"
#include "support/textfmt.hpp"

namespace velkin::tapeindex {

namespace {

// Widths count characters, not bytes, so Chinese names line up by character.
std::string pad_right(std::string s, size_t width) {
  const size_t n = cp_len(s);
  if (n < width) s.append(width - n, ' ');
  return s;
}

std::string pad_left(const std::string& s, size_t width) {
  const size_t n = cp_len(s);
  return n < width ? std::string(width - n, ' ') + s : s;
}

std::string table_line(const std::string& id, const std::string& name, const std::string& calls,
                       const std::string& created) {
  return pad_left(id, 4) + "  " + pad_right(name, 30) + "  " + pad_left(calls, 5) + "  " + created + "\n";
}

}  // namespace

std::string format_table(const Json& sessions) {
  if (sessions.empty()) return "No recording sessions found.\n";
  std::string out = table_line("ID", "Name", "Calls", "Created At");
  out += std::string(70, '-') + "\n";
  // A session without a name is shown by its text form rather than failing
  // the whole listing; a cell is escaped before it is padded, so the columns
  // line up by what the console shows.
  auto cell = [](const Json& v) { return console_text(py_str(v)); };
  for (const Json& s : sessions)
    out += table_line(cell(jget(s, "id")), cell(jget(s, "name")), cell(jget(s, "call_count")),
                      cell(jget(s, "created_at")));
  return out;
}

Json shown_sessions(Json sessions) {
  for (Json& s : sessions) {
    auto url = s.find("base_url");
    if (url != s.end() && url->is_string()) *url = without_userinfo(url->get_ref<const std::string&>());
  }
  return sessions;
}

}  // namespace velkin::tapeindex
