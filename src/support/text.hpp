#pragma once
// Unicode text with Python str semantics over UTF-8 std::string.
// Lengths and indices are in code points unless a name says bytes.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velkin {

// ---- UTF-8 <-> code points ---------------------------------------------------
// Index of the first byte at or after `from` that is not ASCII (size() when
// none): skips plain text a word at a time.
size_t skip_ascii(std::string_view bytes, size_t from = 0);
bool is_valid_utf8(std::string_view bytes);
std::u32string to_u32(std::string_view utf8);  // invalid bytes become U+FFFD
// Lone surrogates and values above U+10FFFF are written as U+FFFD.
std::string from_u32(std::u32string_view cps);
void append_utf8(std::string& out, char32_t cp);

// The character at byte offset i (< bytes.size()). An invalid sequence gives
// valid == false, cp U+FFFD and the length of its maximal subpart (>= 1): the
// unit that bytes.decode("utf-8", "replace") turns into one U+FFFD.
struct Utf8Char {
  char32_t cp;
  size_t len;
  bool valid;
};
Utf8Char decode_utf8_at(std::string_view bytes, size_t i);

// bytes.decode("utf-8", "replace"): each invalid sequence becomes U+FFFD
// (maximal-subpart rule, like CPython).
std::string decode_utf8_replace(std::string_view bytes);
// Strict decoders for Java sources; nullopt when the bytes are not valid.
std::optional<std::string> decode_utf8_strict(std::string_view bytes);
std::optional<std::string> decode_gbk(std::string_view bytes);
std::string decode_latin1(std::string_view bytes);

// ---- length and slicing (code points) ----------------------------------------
size_t cp_len(std::string_view utf8);  // len(s)
// s[start:stop] with Python slice rules (negative indices count from the end,
// out-of-range clamps). Never cuts inside a UTF-8 sequence.
std::string cp_slice(std::string_view utf8, long long start, long long stop);
std::string cp_slice_from(std::string_view utf8, long long start);  // s[start:]
// Byte offset of code point index i (clamped to the end).
size_t cp_byte_offset(std::string_view utf8, size_t cp_index);

// ---- character classes (Python's str methods) ----------------------------------
// Python 3.11 knows Unicode 14.0: characters assigned later count as unassigned.
bool py_isspace_cp(char32_t cp);      // includes U+001C..U+001F, U+0085, U+00A0, U+3000; not U+200B
bool py_isprintable_cp(char32_t cp);  // as used by repr()
bool py_isdecimal_cp(char32_t cp);    // Unicode Nd
bool py_isdigit_cp(char32_t cp);      // Nd plus digit-type characters (e.g. superscripts)
bool py_isalpha_cp(char32_t cp);      // L*
bool py_isalnum_cp(char32_t cp);
bool py_isnumeric_cp(char32_t cp);
int py_decimal_value_cp(char32_t cp);  // unicodedata.decimal(c, -1): 0..9, or -1

// Whole-string forms: false for the empty string, like Python.
bool py_isdigit(std::string_view s);
bool py_isdecimal(std::string_view s);
bool py_isascii(std::string_view s);  // true for the empty string

// ---- case and trimming -----------------------------------------------------------
std::string py_lower(std::string_view s);  // full Unicode lower-case mapping
std::string py_upper(std::string_view s);  // full mapping: "ß" -> "SS"
std::string ascii_lower(std::string_view s);
std::string ascii_upper(std::string_view s);

std::string py_strip(std::string_view s);            // Python whitespace set
std::string_view py_strip_view(std::string_view s);  // the same, as a view into `s`
std::string py_lstrip(std::string_view s);
std::string py_rstrip(std::string_view s);
// strip(chars): remove any of the given code points at both ends.
std::string py_strip_chars(std::string_view s, std::string_view chars);
std::string py_lstrip_chars(std::string_view s, std::string_view chars);
std::string py_rstrip_chars(std::string_view s, std::string_view chars);

// ---- splitting and joining ---------------------------------------------------------
std::vector<std::string> py_split_ws(std::string_view s);  // s.split()
// s.split(sep); an empty sep throws Error like Python's ValueError.
std::vector<std::string> py_split(std::string_view s, std::string_view sep, int maxsplit = -1);
std::vector<std::string> py_splitlines(std::string_view s, bool keepends = false);
std::string join(const std::vector<std::string>& parts, std::string_view sep);

// An ASCII digit 0-9 (never another script's digits).
inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

// ---- searching and replacing (byte-wise, exact) ---------------------------------------
inline bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
inline bool ends_with(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}
inline bool contains(std::string_view s, std::string_view p) { return s.find(p) != std::string_view::npos; }
std::string replace_all(std::string_view s, std::string_view from, std::string_view to);

// urllib.parse.quote(s, safe): UTF-8 bytes other than ASCII letters, digits,
// "_.-~" and the `safe` characters become %XX (upper-case hex).
std::string url_quote(std::string_view s, std::string_view safe = "/");
// urllib.parse.unquote_plus(s): "+" is a blank, %XX the byte it names (a "%"
// without two hex digits stays as it is), then UTF-8 with invalid bytes
// replaced by U+FFFD. The decoding of a form or query field's name and value.
std::string url_unquote_plus(std::string_view s);

}  // namespace velkin
