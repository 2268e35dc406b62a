/*
 * Implements Python-style string operations on UTF-8 bytes held in std::string: decoding,
 * code-point lengths and slices, character classes, case mapping, trimming, splitting and URL
 * quoting. Text is walked with decode_at, which yields a code point and the number of bytes to
 * advance, so invalid bytes show up as U+FFFD instead of stopping a scan. Predicates on single
 * code points feed the templates all_chars, skip_left and skip_right, which turn them into
 * whole-string tests and trims. ICU supplies Unicode properties, case mapping and the GBK table.
 * The only state kept between calls is the case map opened on first use.
 */
#include "support/text.hpp"
#include "support/text_parts.hpp"

#include <cstring>

#include <unicode/ucasemap.h>
#include <unicode/uchar.h>
#include <unicode/ucnv.h>
#include <unicode/ucnv_err.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <memory>

#include "support/error.hpp"

namespace velkin {

namespace {

// ---- UTF-8 decoding with the maximal-subpart rule ------------------------------

using Decoded = Utf8Char;

inline bool in_range(unsigned char b, unsigned char lo, unsigned char hi) { return b >= lo && b <= hi; }

// Decodes one character at s[i]. An invalid sequence consumes its maximal
// subpart: the longest prefix that could still start a well-formed sequence,
// or one byte when the lead byte itself is impossible.
inline Decoded decode_at(std::string_view s, size_t i) {
  // The caller must pass i < s.size(). The returned length is at least 1 in each branch, and loops
  // here rely on that to make progress.
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {b0, 1, true};
  size_t need;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  char32_t cp;
  // Lead bytes 0xC0 and 0xC1 are left out because they could only encode values below 0x80 in two
  // bytes, an overlong form. They fall to the last branch along with stray continuation bytes and
  // 0xF5 and up.
  if (in_range(b0, 0xC2, 0xDF)) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (in_range(b0, 0xE0, 0xEF)) {
    need = 2;
    cp = b0 & 0x0F;
    // After 0xE0 a second byte below 0xA0 would be an overlong form of a two-byte character. The
    // 0xF0 limit below does the same for three-byte ones, and the 0xF4 limit keeps values at or
    // below U+10FFFF.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (in_range(b0, 0xF0, 0xF4)) {
    need = 3;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return {0xFFFD, 1, false};
  }
  size_t k = 1;
  for (; k <= need; ++k) {
    // Input that ends inside a sequence consumes just the bytes that are left: a final E4 B8 gives
    // length 2, which lands exactly on the end.
    if (i + k >= s.size()) return {0xFFFD, k, false};
    const auto b = static_cast<unsigned char>(s[i + k]);
    const bool ok = k == 1 ? in_range(b, lo, hi) : in_range(b, 0x80, 0xBF);
    // The offending byte is not consumed, since it may start the next character. In E2 82 41 the
    // third byte fails at k = 2, so two bytes become one U+FFFD and the next decode reads 'A'.
    if (!ok) return {0xFFFD, k, false};
    cp = (cp << 6) | (b & 0x3F);
  }
  return {cp, need + 1, true};
}

inline bool is_cont(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Start of the character that ends right before byte offset `end` (> 0).
inline size_t prev_start(std::string_view s, size_t end) {
  // Walks back over at most three continuation bytes, because a UTF-8 character has at most four
  // bytes. For E4 B8 AD with end = 3 it goes from index 2 to 0, and decoding there gives length 3,
  // which meets end.
  size_t i = end - 1;
  size_t steps = 0;
  while (i > 0 && is_cont(s[i]) && steps < 3) {
    --i;
    ++steps;
  }
  // Only accept the step back when it yields exactly one whole character.
  const Decoded d = decode_at(s, i);
  // When the bytes do not form one whole character ending at end, just the last byte is taken. A
  // backward walk can therefore see a broken sequence as several U+FFFD where a forward walk sees
  // one.
  if (d.valid && i + d.len == end) return i;
  return end - 1;
}

// ---- Python's Unicode database is 14.0; ICU here may be newer ----------------------

// Characters assigned after Unicode 14.0 are unassigned for Python 3.11.
inline bool known_to_python(char32_t cp) {
  UVersionInfo age;
  u_charAge(static_cast<UChar32>(cp), age);
  // Code points with no assigned character report age 0.0 and so pass this test; the property
  // lookups that follow still classify them as unassigned.
  return age[0] < 14 || (age[0] == 14 && age[1] == 0);
}

inline int8_t category(char32_t cp) {
  // The range check comes before the ICU calls. Characters newer than Unicode 14.0 are reported as
  // unassigned, so the letter and printable tests built on this reject them even when ICU knows
  // them.
  if (cp > 0x10FFFF) return U_UNASSIGNED;
  if (!known_to_python(cp)) return U_UNASSIGNED;
  return u_charType(static_cast<UChar32>(cp));
}

inline int numeric_type(char32_t cp) {
  // ICU sorts numeric characters into decimal, digit and other numeric. The three Python tests
  // below accept one, two and all three of these kinds.
  if (cp > 0x10FFFF || !known_to_python(cp)) return U_NT_NONE;
  return u_getIntPropertyValue(static_cast<UChar32>(cp), UCHAR_NUMERIC_TYPE);
}

template <class Pred>
bool all_chars(std::string_view s, Pred pred) {
  // Python's is* methods are false for an empty string, so this is not the usual vacuous truth.
  // py_isascii does not come through here and is true for an empty string.
  if (s.empty()) return false;
  for (size_t i = 0; i < s.size();) {
    const Decoded d = decode_at(s, i);
    if (!pred(d.cp)) return false;
    i += d.len;
  }
  return true;
}

bool is_ascii_text(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// ---- strip helpers -------------------------------------------------------------

template <class Pred>
size_t skip_left(std::string_view s, Pred pred) {
  // Returns a byte offset that lies on a character boundary, or s.size() when the predicate holds
  // for the whole string.
  size_t i = 0;
  while (i < s.size()) {
    const Decoded d = decode_at(s, i);
    if (!pred(d.cp)) break;
    i += d.len;
  }
  return i;
}

template <class Pred>
size_t skip_right(std::string_view s, size_t floor, Pred pred) {
  // Trims from the end but not past floor, which callers set to the result of skip_left. If the
  // left trim already took the whole string, floor equals s.size() and the loop does not run, so
  // the two trims cannot overlap.
  size_t end = s.size();
  while (end > floor) {
    const size_t start = prev_start(s, end);
    if (start < floor) break;
    const Decoded d = decode_at(s, start);
    if (!pred(d.cp)) break;
    end = start;
  }
  return end;
}

// Invalid bytes in chars turn into U+FFFD, so such a set also matches invalid bytes in the text
// being trimmed.
std::u32string char_set(std::string_view chars) { return to_u32(chars); }

inline bool in_set(const std::u32string& set, char32_t cp) { return set.find(cp) != std::u32string::npos; }

// ---- case mapping ----------------------------------------------------------------

const UCaseMap* root_case_map() {
  // Initialisation of a function-local static runs once even with several threads. If opening
  // fails the exception leaves the static uninitialised, so the next call tries again. The map is
  // kept for the life of the process.
  static const UCaseMap* map = [] {
    UErrorCode err = U_ZERO_ERROR;
    UCaseMap* m = ucasemap_open("", 0, &err);
    if (U_FAILURE(err)) throw Error("cannot open the Unicode case mapper");
    return m;
  }();
  return map;
}

using Utf8CaseFn = int32_t (*)(const UCaseMap*, char*, int32_t, const char*, int32_t, UErrorCode*);

std::string map_case(std::string_view s, Utf8CaseFn fn) {
  // The first guess leaves room for growth, as some characters map to longer sequences. A 100-byte
  // input gets 158 bytes, which usually avoids a second pass.
  std::string out(s.size() + s.size() / 2 + 8, '\0');
  UErrorCode err = U_ZERO_ERROR;
  int32_t n =
      fn(root_case_map(), out.data(), static_cast<int32_t>(out.size()), s.data(), static_cast<int32_t>(s.size()), &err);
  // On overflow ICU still returns the full length needed, so one retry with exactly that size is
  // enough. err must be reset first, because ICU functions return at once when handed a failure
  // code. With no room for a terminating NUL the retry yields a warning, which U_FAILURE does not
  // count.
  if (err == U_BUFFER_OVERFLOW_ERROR) {
    out.assign(static_cast<size_t>(n), '\0');
    err = U_ZERO_ERROR;
    n = fn(root_case_map(), out.data(), n, s.data(), static_cast<int32_t>(s.size()), &err);
  }
  if (U_FAILURE(err)) throw Error("Unicode case mapping failed");
  out.resize(static_cast<size_t>(n));
  return out;
}

bool is_line_break(char32_t cp) {
  // This is the set str.splitlines uses, which is wider than '\n' and '\r' but narrower than
  // whitespace: 0x1F counts as a space in py_isspace_cp yet does not end a line.
  switch (cp) {
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x1C:
    case 0x1D:
    case 0x1E:
    case 0x85:
    case 0x2028:
    case 0x2029:
      return true;
    default:
      return false;
  }
}

}  // namespace

// ---- UTF-8 <-> code points ----------------------------------------------------------

Utf8Char decode_utf8_at(std::string_view bytes, size_t i) { return decode_at(bytes, i); }

size_t skip_ascii(std::string_view bytes, size_t from) {
  // Returns the offset of the first non-ASCII byte at or after from, or bytes.size() if there is
  // none.
  size_t i = from;
  const size_t n = bytes.size();
  while (i + 8 <= n) {
    uint64_t word;
    // memcpy reads eight bytes without requiring alignment. The mask tests the top bit of each of
    // them, so byte order does not matter, and the byte loop below finds the exact position within
    // the word that stopped the scan.
    std::memcpy(&word, bytes.data() + i, 8);
    if (word & 0x8080808080808080ULL) break;
    i += 8;
  }
  while (i < n && static_cast<unsigned char>(bytes[i]) < 0x80) ++i;
  return i;
}

bool is_valid_utf8(std::string_view bytes) {
  // ASCII runs are skipped in bulk, and decode_at is called just for bytes of 0x80 and above.
  for (size_t i = 0; i < bytes.size();) {
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {
      i = skip_ascii(bytes, i);
      continue;
    }
    const Decoded d = decode_at(bytes, i);
    if (!d.valid) return false;
    i += d.len;
  }
  return true;
}

void append_utf8(std::string& out, char32_t cp) {
  // Lone surrogates and out-of-range values have no UTF-8 form.
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
  // Each trailing byte carries six bits, and the lead byte holds the rest together with the length
  // marker. U+4E2D gives 0xE0 | 4, 0x80 | 0x38 and 0x80 | 0x2D, that is E4 B8 AD.
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::u32string to_u32(std::string_view utf8) {
  std::u32string out;
  // Each decoded character uses at least one byte, so the byte count is an upper bound and the
  // string does not reallocate.
  out.reserve(utf8.size());
  for (size_t i = 0; i < utf8.size();) {
    const Decoded d = decode_at(utf8, i);
    out.push_back(d.cp);
    i += d.len;
  }
  return out;
}

std::string from_u32(std::u32string_view cps) {
  std::string out;
  // The reservation is exact for ASCII only; the string grows when characters need more bytes.
  // Surrogates and out-of-range values come out as U+FFFD through append_utf8.
  out.reserve(cps.size());
  for (char32_t cp : cps) append_utf8(out, cp);
  return out;
}

std::string decode_utf8_replace(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  size_t i = 0;
  while (i < bytes.size()) {
    // Copy valid runs in one piece; only invalid subparts are rewritten.
    const size_t run_start = i;
    // The inner loop ends before the end of the input only after an invalid decode, so when i <
    // bytes.size() below, d describes the bad subpart and d.len is what to skip. For 'a' E4 B8 'b'
    // the result is 'a', one U+FFFD, 'b'.
    Decoded d{0, 0, true};
    while (i < bytes.size()) {
      if (static_cast<unsigned char>(bytes[i]) < 0x80) {
        ++i;
        continue;
      }
      d = decode_at(bytes, i);
      if (!d.valid) break;
      i += d.len;
    }
    out.append(bytes.substr(run_start, i - run_start));
    if (i < bytes.size()) {
      out.append("\xEF\xBF\xBD");
      i += d.len;
    }
  }
  return out;
}

std::optional<std::string> decode_utf8_strict(std::string_view bytes) {
  // Nothing is repaired here: a single bad sequence makes the whole result empty, unlike
  // decode_utf8_replace.
  if (!is_valid_utf8(bytes)) return std::nullopt;
  return std::string(bytes);
}

std::optional<std::string> decode_gbk(std::string_view bytes) {
  // ASCII bytes mean the same in GBK, so such input needs no converter.
  if (is_ascii_text(bytes)) return std::string(bytes);
  UErrorCode err = U_ZERO_ERROR;
  std::unique_ptr<UConverter, void (*)(UConverter*)> conv(ucnv_open("gbk", &err), ucnv_close);
  if (U_FAILURE(err)) return std::nullopt;
  // ICU's default is to substitute a replacement character for malformed input. The stop callback
  // turns that into an error, which is how a caller learns that the bytes are not GBK.
  ucnv_setToUCallBack(conv.get(), UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &err);
  if (U_FAILURE(err)) return std::nullopt;
  std::u16string utf16(bytes.size() + 1, u'\0');
  int32_t n = ucnv_toUChars(conv.get(), reinterpret_cast<UChar*>(utf16.data()), static_cast<int32_t>(utf16.size()),
                            bytes.data(), static_cast<int32_t>(bytes.size()), &err);
  if (U_FAILURE(err)) return std::nullopt;
  // ICU's table is wider than the strict one: it maps the user-defined rows to
  // private-use characters and the single byte 0x80 to the euro sign; a strict
  // GBK decoder rejects both.
  for (int32_t k = 0; k < n; ++k) {
    const char16_t u = utf16[static_cast<size_t>(k)];
    if ((u >= 0xE000 && u <= 0xF8FF) || u == 0x20AC) return std::nullopt;
  }
  std::string out;
  // A UTF-16 unit needs at most three UTF-8 bytes, and a surrogate pair needs four for its two
  // units, so n * 3 suffices; the extra byte leaves room for the terminator.
  out.resize(static_cast<size_t>(n) * 3 + 1);
  int32_t out_len = 0;
  u_strToUTF8(out.data(), static_cast<int32_t>(out.size()), &out_len, reinterpret_cast<const UChar*>(utf16.data()), n,
              &err);
  if (U_FAILURE(err)) return std::nullopt;
  out.resize(static_cast<size_t>(out_len));
  return out;
}

std::string decode_latin1(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  // Latin-1 byte values are the code points themselves. The cast to unsigned char prevents sign
  // extension where char is signed: 0xE9 must become U+00E9, written as C3 A9.
  for (char c : bytes) append_utf8(out, static_cast<unsigned char>(c));
  return out;
}

// ---- length and slicing -----------------------------------------------------------------

size_t cp_len(std::string_view utf8) {
  // In valid UTF-8 each character has exactly one byte that is not a continuation, so counting
  // those is enough. Invalid text must be decoded, since a lone 0x80 would count as zero although
  // it decodes to one U+FFFD.
  if (is_valid_utf8(utf8)) {
    size_t n = 0;
    for (char c : utf8) n += is_cont(c) ? 0 : 1;
    return n;
  }
  size_t n = 0;
  for (size_t i = 0; i < utf8.size(); i += decode_at(utf8, i).len) ++n;
  return n;
}

size_t cp_byte_offset(std::string_view utf8, size_t cp_index) {
  // Maps a character index to a byte offset, and an index past the end to utf8.size(). For index 5
  // in "ab中cd", the ASCII run moves to i = 2, k = 2, the three-byte character to i = 5, k = 3, and
  // the last run to i = 7, k = 5.
  size_t i = 0;
  size_t k = 0;
  while (k < cp_index && i < utf8.size()) {
    if (static_cast<unsigned char>(utf8[i]) < 0x80) {
      // A run of ASCII counts one character a byte.
      const size_t end = skip_ascii(utf8.substr(0, std::min(utf8.size(), i + (cp_index - k))), i);
      k += end - i;
      i = end;
      continue;
    }
    i += decode_at(utf8, i).len;
    ++k;
  }
  return i;
}

std::string cp_slice(std::string_view utf8, long long start, long long stop) {
  // Follows Python's s[start:stop]: negative positions count from the end, out-of-range ones are
  // clamped, and a reversed range is empty. For "a中b" with -2 and 3, the positions become 1 and 3,
  // the byte offsets 1 and 5, and the result is "中b".
  const long long n = static_cast<long long>(cp_len(utf8));
  auto norm = [n](long long v) {
    if (v < 0) v += n;
    return std::clamp(v, 0LL, n);
  };
  start = norm(start);
  stop = norm(stop);
  if (start >= stop) return {};
  const size_t b0 = cp_byte_offset(utf8, static_cast<size_t>(start));
  // The second lookup starts at b0, so the prefix is not walked again. Both offsets are character
  // boundaries, and invalid bytes inside the slice are copied unchanged.
  const size_t b1 = b0 + cp_byte_offset(utf8.substr(b0), static_cast<size_t>(stop - start));
  return std::string(utf8.substr(b0, b1 - b0));
}

std::string cp_slice_from(std::string_view utf8, long long start) {
  // A non-negative start needs no character count, so the cp_len pass is avoided.
  if (start >= 0) return std::string(utf8.substr(cp_byte_offset(utf8, static_cast<size_t>(start))));
  // The byte length is never less than the character count, so this stop is clamped to the end of
  // the text.
  return cp_slice(utf8, start, static_cast<long long>(utf8.size()) + 1);
}

// ---- character classes ------------------------------------------------------------------

bool py_isspace_cp(char32_t cp) {
  // The list is fixed instead of asking ICU, so it does not change with the ICU version.
  switch (cp) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x1C:
    case 0x1D:
    case 0x1E:
    case 0x1F:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2000:
    case 0x2001:
    case 0x2002:
    case 0x2003:
    case 0x2004:
    case 0x2005:
    case 0x2006:
    case 0x2007:
    case 0x2008:
    case 0x2009:
    case 0x200A:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return false;
  }
}

bool py_isprintable_cp(char32_t cp) {
  // ASCII has to be settled first: U+0020 is printable in Python, yet its category is space
  // separator, which the switch rejects for characters such as U+00A0 and U+3000.
  if (cp < 0x80) return cp >= 0x20 && cp < 0x7F;
  switch (category(cp)) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_SPACE_SEPARATOR:
      return false;
    default:
      return true;
  }
}

bool py_isdecimal_cp(char32_t cp) {
  if (cp < 0x80) return cp >= '0' && cp <= '9';
  return numeric_type(cp) == U_NT_DECIMAL;
}

int py_decimal_value_cp(char32_t cp) {
  // Returns -1 for anything that is not a decimal digit. U+0663 gives 3, while superscript two
  // gives -1 although py_isdigit_cp accepts it.
  if (cp < 0x80) return cp >= '0' && cp <= '9' ? static_cast<int>(cp - '0') : -1;
  if (numeric_type(cp) != U_NT_DECIMAL) return -1;
  return u_charDigitValue(static_cast<UChar32>(cp));
}

bool py_isdigit_cp(char32_t cp) {
  if (cp < 0x80) return cp >= '0' && cp <= '9';
  const int t = numeric_type(cp);
  // Adds digits that cannot form a positional number, such as superscript two; U+00BD, one half,
  // is accepted by py_isnumeric_cp only.
  return t == U_NT_DECIMAL || t == U_NT_DIGIT;
}

bool py_isnumeric_cp(char32_t cp) {
  if (cp < 0x80) return cp >= '0' && cp <= '9';
  return numeric_type(cp) != U_NT_NONE;
}

bool py_isalpha_cp(char32_t cp) {
  if (cp < 0x80) return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z');
  switch (category(cp)) {
    case U_UPPERCASE_LETTER:
    case U_LOWERCASE_LETTER:
    case U_TITLECASE_LETTER:
    case U_MODIFIER_LETTER:
    case U_OTHER_LETTER:
      return true;
    default:
      return false;
  }
}

bool py_isalnum_cp(char32_t cp) {
  return py_isalpha_cp(cp) || py_isnumeric_cp(cp);  // numeric covers decimal and digit
}

bool py_isspace(std::string_view s) { return all_chars(s, py_isspace_cp); }
bool py_isdigit(std::string_view s) { return all_chars(s, py_isdigit_cp); }
bool py_isdecimal(std::string_view s) { return all_chars(s, py_isdecimal_cp); }
bool py_isalpha(std::string_view s) { return all_chars(s, py_isalpha_cp); }
bool py_isalnum(std::string_view s) { return all_chars(s, py_isalnum_cp); }
bool py_isnumeric(std::string_view s) { return all_chars(s, py_isnumeric_cp); }
bool py_isascii(std::string_view s) { return is_ascii_text(s); }

// ---- case and trimming --------------------------------------------------------------------

std::string ascii_lower(std::string_view s) {
  // Changes only the 26 ASCII letters. Bytes of multi-byte characters are 0x80 or above, so UTF-8
  // text stays intact.
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

std::string py_lower(std::string_view s) {
  // Pure ASCII, including the empty string, takes the short path without ICU. Other text gets full
  // Unicode mapping, whose result may differ in byte length from the input.
  if (is_ascii_text(s)) return ascii_lower(s);
  return map_case(s, ucasemap_utf8ToLower);
}

std::string py_upper(std::string_view s) {
  if (is_ascii_text(s)) return ascii_upper(s);
  return map_case(s, ucasemap_utf8ToUpper);
}

std::string py_strip(std::string_view s) {
  const size_t b = skip_left(s, py_isspace_cp);
  return std::string(s.substr(b, skip_right(s, b, py_isspace_cp) - b));
}

std::string_view py_strip_view(std::string_view s) {
  // The result points into the caller's bytes and is usable only while they live; py_strip does
  // the same trim but returns a copy.
  const size_t b = skip_left(s, py_isspace_cp);
  return s.substr(b, skip_right(s, b, py_isspace_cp) - b);
}

std::string py_lstrip(std::string_view s) { return std::string(s.substr(skip_left(s, py_isspace_cp))); }

std::string py_rstrip(std::string_view s) { return std::string(s.substr(0, skip_right(s, 0, py_isspace_cp))); }

std::string py_strip_chars(std::string_view s, std::string_view chars) {
  // chars is a set of characters, not a prefix or suffix: stripping "yx" from "xyaxy" leaves "a".
  // It is decoded once so that multi-byte characters are compared whole, and an empty set strips
  // nothing.
  const std::u32string set = char_set(chars);
  auto pred = [&set](char32_t cp) { return in_set(set, cp); };
  const size_t b = skip_left(s, pred);
  return std::string(s.substr(b, skip_right(s, b, pred) - b));
}

std::string py_lstrip_chars(std::string_view s, std::string_view chars) {
  const std::u32string set = char_set(chars);
  return std::string(s.substr(skip_left(s, [&set](char32_t cp) { return in_set(set, cp); })));
}

std::string py_rstrip_chars(std::string_view s, std::string_view chars) {
  const std::u32string set = char_set(chars);
  return std::string(s.substr(0, skip_right(s, 0, [&set](char32_t cp) { return in_set(set, cp); })));
}

// ---- splitting and joining ------------------------------------------------------------------

std::vector<std::string> py_split_ws(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    i += skip_left(s.substr(i), py_isspace_cp);
    // Trailing whitespace ends here without adding an empty piece, so runs of whitespace act as
    // one separator and blank input gives an empty list.
    if (i >= s.size()) break;
    size_t j = i;
    while (j < s.size()) {
      const Decoded d = decode_at(s, j);
      if (py_isspace_cp(d.cp)) break;
      j += d.len;
    }
    out.emplace_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

std::vector<std::string> py_split(std::string_view s, std::string_view sep, int maxsplit) {
  // An empty separator would match at start each time without moving forward, so it is refused, as
  // Python does.
  if (sep.empty()) throw Error("empty separator");
  std::vector<std::string> out;
  size_t start = 0;
  int splits = 0;
  // A negative maxsplit means no limit, and 0 returns the whole text as one piece. "a,b,c" with a
  // limit of 1 gives "a" and "b,c".
  while (maxsplit < 0 || splits < maxsplit) {
    const size_t at = s.find(sep, start);
    if (at == std::string_view::npos) break;
    out.emplace_back(s.substr(start, at - start));
    start = at + sep.size();
    ++splits;
  }
  // The remainder is added even when empty, so the result has one piece more than the splits made,
  // and an empty input gives one empty string.
  out.emplace_back(s.substr(start));
  return out;
}

std::vector<std::string> py_rsplit(std::string_view s, std::string_view sep, int maxsplit) {
  if (sep.empty()) throw Error("empty separator");
  std::vector<std::string> out;
  size_t end = s.size();
  int splits = 0;
  while (maxsplit < 0 || splits < maxsplit) {
    if (end < sep.size()) break;
    // The search is limited to the part left of the previous hit, so matches do not overlap.
    // Scanning from the right matters: "aaa" split by "aa" gives "a" and "" here, but "" and "a"
    // in py_split.
    const size_t at = s.substr(0, end).rfind(sep);
    if (at == std::string_view::npos) break;
    out.emplace_back(s.substr(at + sep.size(), end - at - sep.size()));
    end = at;
    ++splits;
  }
  out.emplace_back(s.substr(0, end));
  // Pieces were collected from right to left, so they are reversed into text order.
  std::reverse(out.begin(), out.end());
  return out;
}

std::vector<std::string> py_splitlines(std::string_view s, bool keepends) {
  std::vector<std::string> out;
  size_t line_start = 0;
  size_t i = 0;
  while (i < s.size()) {
    const Decoded d = decode_at(s, i);
    if (!is_line_break(d.cp)) {
      i += d.len;
      continue;
    }
    size_t brk_end = i + d.len;
    // CR followed by LF is one break; without this step "a\r\nb" would gain an empty line between
    // its two lines.
    if (d.cp == '\r' && brk_end < s.size() && s[brk_end] == '\n') ++brk_end;
    out.emplace_back(s.substr(line_start, (keepends ? brk_end : i) - line_start));
    line_start = i = brk_end;
  }
  // Text after the last break is added only if there is any, so "a\n" gives one line, unlike
  // py_split on "\n", which gives a second, empty piece.
  if (line_start < s.size()) out.emplace_back(s.substr(line_start));
  return out;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  size_t total = 0;
  // Counts one separator too many, which only reserves slightly more than needed.
  for (const auto& p : parts) total += p.size() + sep.size();
  std::string out;
  out.reserve(total);
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out.append(sep);
    out.append(parts[k]);
  }
  return out;
}

std::string replace_all(std::string_view s, std::string_view from, std::string_view to) {
  std::string out;
  if (from.empty()) {
    // Like Python: the replacement goes before every character and at the end.
    out.reserve(s.size() + (s.size() + 1) * to.size());
    // Steps by whole characters so that the insertion never splits a multi-byte one: "ab" with "-"
    // becomes "-a-b-", and an empty input gives the replacement once.
    for (size_t i = 0; i < s.size();) {
      out.append(to);
      const size_t len = decode_at(s, i).len;
      out.append(s.substr(i, len));
      i += len;
    }
    out.append(to);
    return out;
  }
  out.reserve(s.size());
  size_t start = 0;
  // The search runs over s, not out, so inserted text is not searched again. Matches do not
  // overlap: replacing "aa" in "aaa" with "b" gives "ba".
  for (size_t at = s.find(from); at != std::string_view::npos; at = s.find(from, start)) {
    out.append(s.substr(start, at - start));
    out.append(to);
    start = at + from.size();
  }
  out.append(s.substr(start));
  return out;
}

std::string url_quote(std::string_view s, std::string_view safe) {
  static const char HEX[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  // Works on bytes, so a character outside ASCII becomes several escapes: "中" gives %E4%B8%AD. The
  // unsigned type keeps both HEX indexes within 0 to 15.
  for (const unsigned char c : s) {
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                       c == '.' || c == '-' || c == '~';
    // Bytes of 0x80 and above are escaped even if safe contains them, since a match there would be
    // with part of a character. '%' becomes %25 unless safe lists it.
    const bool keep = plain || (c < 0x80 && safe.find(static_cast<char>(c)) != std::string_view::npos);
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += HEX[c >> 4];
      out += HEX[c & 15];
    }
  }
  return out;
}

namespace {

int url_hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string url_unquote_plus(std::string_view s) {
  std::string bytes;
  bytes.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '+') {
      bytes += ' ';
    } else if (c == '%' && i + 2 < s.size() && url_hex_digit(s[i + 1]) >= 0 && url_hex_digit(s[i + 2]) >= 0) {
      bytes += static_cast<char>(url_hex_digit(s[i + 1]) * 16 + url_hex_digit(s[i + 2]));
      i += 2;
    } else {
      bytes += c;
    }
  }
  // Validity is checked only after all escapes are joined, because one character may be spread
  // over several of them. Bytes that still do not form UTF-8 are replaced by U+FFFD, so the result
  // is valid UTF-8.
  if (is_valid_utf8(bytes)) return bytes;
  return decode_utf8_replace(bytes);
}

}  // namespace velkin
