#pragma once
// CSV rows like Python's csv module, HTML escaping like html.escape, and
// text made safe for a console.
#include <string>
#include <string_view>
#include <vector>

#include "support/value.hpp"

namespace velkin {

// One csv.writer row with minimal quoting and "\n" line end. A field is quoted
// when it holds the delimiter, a quote, "\n" or "\r" (quotes doubled); a row
// of one empty field is written as "\"\"". Python 3.11 leaves a lone "\r"
// unquoted, which splits the record for every reader (its own included);
// quoting it keeps the row whole.
std::string csv_row(const std::vector<std::string>& fields);
inline constexpr std::string_view UTF8_BOM = "\xEF\xBB\xBF";
// The text without a leading UTF-8 byte order mark.
inline std::string without_bom(std::string text) {
  if (text.starts_with(UTF8_BOM)) text.erase(0, UTF8_BOM.size());
  return text;
}

// html.escape(s, quote=True): & < > " ' -> &amp; &lt; &gt; &quot; &#x27;
std::string html_escape(std::string_view s);
// html_escape(s) appended to `out`.
void append_html_escaped(std::string& out, std::string_view s);

// Text for a console: each control character (U+0000..U+001F, U+007F and
// U+0080..U+009F) is written as \t, \n, \r or \xNN, and each byte that is not
// part of valid UTF-8 as \xNN, so that recorded text can neither move the
// cursor, clear the screen nor retitle the terminal. Everything else (non-ASCII
// text, backslashes) is unchanged. `keep_line_breaks`: "\n" stays a line break,
// for a text made of lines such as an error message.
std::string console_text(std::string_view s, bool keep_line_breaks = false);

}  // namespace velkin
