/*
 * Walks a repository for Java files, decodes them, and scans their text for comments, literals,
 * annotations and type declarations without a full parser. Most scanners share one scheme: a
 * single index moves forward, literals are jumped over through string_end and char_end, and a
 * depth counter tells top-level characters from nested ones. Annotation arguments pass in stages,
 * from find_annotations to parse_annotation_args and then to the decoders for strings, arrays and
 * class references. The scanners do not skip comments themselves, so text should go through
 * strip_comments first. The functions keep no state between calls apart from constant patterns and
 * name sets.
 */
#include "analyzer/backend_enrich/tokenmill.hpp"
#include "analyzer/backend_enrich/tokenmill_parts.hpp"

#include <cassert>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <system_error>
#include <unordered_map>
#include <vector>

#include "support/error.hpp"
#include "support/files.hpp"
#include "support/os.hpp"
#include "support/paths.hpp"
#include "support/text.hpp"

namespace velkin::tokenmill {

namespace {

namespace fs = std::filesystem;

bool is_space(char32_t c) { return py_isspace_cp(c); }

std::u32string strip(std::u32string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && is_space(s[b])) ++b;
  while (e > b && is_space(s[e - 1])) --e;
  return std::u32string(s.substr(b, e - b));
}

std::u32string without_spaces(std::u32string_view s) {
  std::u32string out;
  out.reserve(s.size());
  for (char32_t c : s)
    if (!is_space(c)) out.push_back(c);
  return out;
}

// Gives "C" for "a.b.C", and the whole input when there is no dot.
std::u32string last_dotted_segment(std::u32string_view s) {
  const size_t dot = s.rfind(U'.');
  return std::u32string(dot == std::u32string_view::npos ? s : s.substr(dot + 1));
}

bool is_hex_digit(char32_t c) {
  return (c >= U'0' && c <= U'9') || (c >= U'a' && c <= U'f') || (c >= U'A' && c <= U'F');
}

int hex_value(char32_t c) {
  if (c >= U'0' && c <= U'9') return static_cast<int>(c - U'0');
  if (c >= U'a' && c <= U'f') return static_cast<int>(c - U'a') + 10;
  return static_cast<int>(c - U'A') + 10;
}

// Four hexadecimal digits at `at`, or -1.
long hex4(std::u32string_view text, size_t at) {
  if (at + 4 > text.size()) return -1;
  long v = 0;
  for (size_t k = 0; k < 4; ++k) {
    if (!is_hex_digit(text[at + k])) return -1;
    v = v * 16 + hex_value(text[at + k]);
  }
  return v;
}

// With the multiline flag "^" matches at the start of each line, so a licence header above the
// declaration does not hide it.
const Regex32& package_decl_re() {
  static const Regex32 re("^\\s*package\\s+([\\w.]+)\\s*;", RE_MULTILINE);
  return re;
}

// Spaces are allowed after the "@" and around the dots, as Java allows them; without_spaces
// removes them from the captured name afterwards.
const Regex32& annotation_re() {
  static const Regex32 re("@\\s*([A-Za-z_][\\w]*(?:\\s*\\.\\s*[A-Za-z_][\\w]*)*)");
  return re;
}

const Regex32& annotation_removal_re() {
  static const Regex32 re("@\\s*[A-Za-z_][\\w]*(?:\\s*\\.\\s*[A-Za-z_][\\w]*)*");
  return re;
}

const Regex32& assignment_key_re() {
  static const Regex32 re("[A-Za-z_]\\w*");
  return re;
}

const Regex32& class_ref_re() {
  static const Regex32 re("^\\s*([A-Za-z_][\\w]*(?:\\s*\\.\\s*[A-Za-z_][\\w]*)*)\\s*\\.\\s*class\\s*$");
  return re;
}

// The result 0 marks a character that opens nothing, which find_balanced turns into NPOS.
char32_t closer_of(char32_t opener) {
  switch (opener) {
    case U'(':
      return U')';
    case U'{':
      return U'}';
    case U'[':
      return U']';
    default:
      return 0;
  }
}

bool is_opener(char32_t c) { return c == U'(' || c == U'{' || c == U'['; }
bool is_closer(char32_t c) { return c == U')' || c == U'}' || c == U']'; }

std::string join_path(const std::string& dir, const std::string& name) {
  if (!dir.empty() && dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

// One directory, top-down; false once the visitor asked to stop.
bool walk_dir(const std::string& dir, const std::function<bool(const std::string&)>& visit) {
  std::vector<std::string> files, dirs;
  std::error_code ec;
  // A failed increment sets the error code and ends the loop, so an error halfway through a
  // listing is treated like a directory that could not be opened.
  for (fs::directory_iterator it(to_fs_path(dir), ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    // Follows links: a link to a directory counts as a directory, and is
    // never entered. The listing's own type tells a link without a stat.
    if (it->is_directory(type_ec)) {
      // Directories are only collected here and entered after the files, so a directory's own
      // files are visited before anything below it.
      if (!it->is_symlink(type_ec)) dirs.push_back(it->path().filename().string());
      continue;
    }
    std::string name = it->path().filename().string();
    if (!ends_with(name, ".java")) continue;
    // No FIFOs or devices: a FIFO would block the read that follows, a link
    // to /dev/zero would never end. A link whose target is gone stays listed
    // and fails to read like any unreadable file. The listing's own file type
    // answers for plain files, so they cost no stat.
    if (!it->is_regular_file(type_ec) && !(it->is_symlink(type_ec) && !it->exists(type_ec))) continue;
    files.push_back(std::move(name));
  }
  if (ec) return true;  // cannot be listed: skipped with everything below it

  for (const std::string& name : files)
    if (!visit(join_path(dir, name))) return false;
  for (const std::string& name : dirs) {
    // The skip list applies to subdirectories only. A root or module root is walked even when its
    // own name is on the list.
    if (is_skipped_dir(name)) continue;
    const std::string sub = join_path(dir, name);
    // A false result is handed up through every level, so one refusal by the visitor ends the
    // whole walk.
    if (!walk_dir(sub, visit)) return false;
  }
  return true;
}

}  // namespace

// ---- repository walk and decoding --------------------------------------------

bool is_skipped_dir(std::string_view name) {
  static const std::unordered_set<std::string_view> SKIP_DIRS = {
      "target", "build", "out",       "node_modules",      ".git", ".idea", ".gradle",
      ".mvn",   "bin",   "generated", "generated-sources", "test", "tests"};
  return SKIP_DIRS.count(name) > 0 || starts_with(name, ".");
}

// Walks the root, or only the given module roots below it when there are some. Bases that do not
// exist are passed over, and a stop from the visitor also cancels the bases still to come. Bases
// are not compared with each other, so a file under two overlapping ones is visited twice.
void iter_java_files(std::string_view root, const std::vector<std::string>& module_roots,
                     const std::function<bool(const std::string&)>& visit) {
  const std::string resolved = path_resolve(root);
  std::vector<std::string> bases;
  if (module_roots.empty()) {
    bases.push_back(resolved);
  } else {
    for (const std::string& m : module_roots)
      if (!m.empty()) bases.push_back(path_join(resolved, m));
  }
  for (const std::string& base : bases) {
    std::error_code ec;
    if (!fs::exists(to_fs_path(base), ec)) continue;
    if (!walk_dir(base, visit)) return;
  }
}

std::vector<std::string> list_java_files(std::string_view root, const std::vector<std::string>& module_roots) {
  std::vector<std::string> out;
  iter_java_files(root, module_roots, [&out](const std::string& p) {
    out.push_back(p);
    return true;
  });
  return out;
}

void TreeFingerprint::add(const std::string& path) {
  // FNV-1a over what stat tells of each file, in walk order: cheap enough to
  // take on every start, and any edit, removal, addition or move shows.
  auto mix = [this](const void* data, size_t size) {
    const unsigned char* p = static_cast<const unsigned char*>(data);
    // Each byte is mixed in before the multiplication, so the result depends on byte order and
    // therefore on the order in which files are added.
    for (size_t i = 0; i < size; ++i) hash_ = (hash_ ^ p[i]) * 1099511628211ull;
  };
  ++count_;
  mix(path.data(), path.size() + 1);  // with the terminating NUL as separator
  const std::optional<os::ChangeStamp> st = os::change_stamp(path);
  if (!st) {
    // A file whose facts cannot be read still leaves a mark, so its hash input differs from that
    // of the same path with facts.
    mix("?", 1);
    return;
  }
  // All the facts are 64-bit integers, so the array has no padding and hashing its raw bytes is
  // well defined. The bytes follow the machine's own byte order.
  const int64_t facts[] = {st->size,         st->modified_sec, st->modified_nsec, st->changed_sec,
                           st->changed_nsec, st->file_id,      st->volume};
  mix(facts, sizeof facts);
}

std::string TreeFingerprint::text() const {
  // Sixteen hexadecimal digits and the terminating NUL.
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(hash_));
  return std::to_string(count_) + " files " + hex;
}

// Two fingerprints compare equal only if the files came in the same order, so the same root and
// module roots must be passed in the same order each time.
std::string java_tree_fingerprint(std::string_view root, const std::vector<std::string>& module_roots) {
  TreeFingerprint fingerprint;
  iter_java_files(root, module_roots, [&](const std::string& path) {
    fingerprint.add(path);
    return true;
  });
  return fingerprint.text();
}

std::u32string read_text(std::string_view path) {
  const std::string bytes = read_file_bytes(path);
  // The order goes from strict to lenient. Bytes that are not valid UTF-8 are tried as GBK, and
  // Latin-1 comes last because it gives a character for any byte and cannot fail.
  if (std::optional<std::string> utf8 = decode_utf8_strict(bytes)) return to_u32(*utf8);
  if (std::optional<std::string> gbk = decode_gbk(bytes)) return to_u32(*gbk);
  return to_u32(decode_latin1(bytes));
}

std::u32string find_package(std::u32string_view text) {
  // The first match counts. Without a package declaration the result is empty, which is also how
  // the default package reads.
  const std::optional<Match32> m = package_decl_re().search(text);
  return m ? std::u32string(m->group(1)) : std::u32string();
}

// ---- comments and literals ------------------------------------------------------

std::u32string strip_comments(std::u32string_view text) {
  const size_t n = text.size();
  std::u32string out;
  out.reserve(n);
  size_t i = 0;
  while (i < n) {
    // Plain text up to the next character that may open a comment or literal.
    const size_t special = text.find_first_of(U"/\"'", i);
    if (special == std::u32string_view::npos) {
      out.append(text.substr(i));
      break;
    }
    out.append(text.substr(i, special - i));
    i = special;
    const char32_t c = text[i];
    if (c == U'/' && i + 1 < n) {
      if (text[i + 1] == U'/') {
        const size_t nl = text.find(U'\n', i + 2);
        // A line comment without a line feed after it runs to the end of the text, so nothing is
        // left to copy.
        if (nl == std::u32string_view::npos) break;
        i = nl;  // the line feed itself is kept as ordinary text
        continue;
      }
      if (text[i + 1] == U'*') {
        const size_t close = text.find(U"*/", i + 2);
        if (close == std::u32string_view::npos) break;
        // Line feeds inside a block comment go with it, so offsets and line counts in the result
        // are not those of the file.
        i = close + 2;
        continue;
      }
    }
    if (c == U'"' || c == U'\'') {
      const size_t e = c == U'"' ? string_end(text, i) : char_end(text, i);
      out.append(text.substr(i, e + 1 - i));
      i = e + 1;
      continue;
    }
    // A slash that opens no comment, such as a division sign, is ordinary text.
    out.push_back(c);
    ++i;
  }
  return out;
}

namespace {
// Gives the index of the closing quote, or the last index of the text when the literal is never
// closed. Callers continue at the result plus one, so an unclosed literal takes them exactly to
// the end of the text and not past it.
size_t literal_end(std::u32string_view text, size_t start, char32_t quote) {
  assert(start < text.size() && text[start] == quote);
  const size_t n = text.size();
  size_t i = start + 1;
  while (i < n) {
    const char32_t c = text[i];
    if (c == U'\\' && i + 1 < n) {
      // Skipping the backslash together with the next character keeps an escaped quote from
      // closing the literal, and an escaped backslash from escaping the quote after it.
      i += 2;
      continue;
    }
    if (c == quote) return i;
    ++i;
  }
  return n == 0 ? 0 : n - 1;
}
}  // namespace

size_t string_end(std::u32string_view text, size_t start) { return literal_end(text, start, U'"'); }
size_t char_end(std::u32string_view text, size_t start) { return literal_end(text, start, U'\''); }

// Decodes the literal that opens at `start` and gives its value with the offset just behind the
// closing quote: for "ab" at 0 that is 4. Anything but a double quote at `start` throws. An
// unclosed literal gives what was read so far and the text's length.
std::pair<std::u32string, size_t> parse_string_literal(std::u32string_view text, size_t start) {
  const size_t n = text.size();
  if (start >= n || text[start] != U'"') {
    std::string got = "''";
    if (start < n) got = "'" + from_u32(text.substr(start, 1)) + "'";
    throw Error("expected '\"' at offset " + std::to_string(start) + ", got " + got);
  }
  std::u32string value;
  size_t i = start + 1;
  while (i < n) {
    const char32_t c = text[i];
    if (c == U'"') return {value, i + 1};
    if (c != U'\\') {
      value.push_back(c);
      ++i;
      continue;
    }
    if (i + 1 >= n) {  // a lone backslash at the very end
      value.push_back(c);
      ++i;
      continue;
    }
    const char32_t e = text[i + 1];
    switch (e) {
      case U'n':
        value.push_back(U'\n');
        i += 2;
        continue;
      case U't':
        value.push_back(U'\t');
        i += 2;
        continue;
      case U'r':
        value.push_back(U'\r');
        i += 2;
        continue;
      case U'b':
        value.push_back(U'\b');
        i += 2;
        continue;
      case U'f':
        value.push_back(U'\f');
        i += 2;
        continue;
      case U'"':
        value.push_back(U'"');
        i += 2;
        continue;
      case U'\'':
        value.push_back(U'\'');
        i += 2;
        continue;
      case U'\\':
        value.push_back(U'\\');
        i += 2;
        continue;
      case U'0':
        value.push_back(U'\0');
        i += 2;
        continue;
      default:
        break;
    }
    // The escape takes the six characters i to i + 5, so the last of them must still lie in the
    // text. If the four digits are not hexadecimal, the code falls through to the unknown escape
    // below and the "u" is kept as a plain letter.
    if (e == U'u' && i + 5 < n) {
      const long cp = hex4(text, i + 2);
      if (cp >= 0) {
        i += 6;
        // A surrogate pair written as two escapes stands for one character.
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 5 < n && text[i] == U'\\' && text[i + 1] == U'u') {
          const long low = hex4(text, i + 2);
          if (low >= 0xDC00 && low <= 0xDFFF) {
            // For D83D and DE00 this is 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
            value.push_back(static_cast<char32_t>(0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00)));
            i += 6;
            continue;
          }
        }
        // A high surrogate without its partner is stored as it stands. Only the first escape has
        // been consumed then, so whatever follows is decoded on the next turn.
        value.push_back(static_cast<char32_t>(cp));
        continue;
      }
    }
    value.push_back(e);  // unknown escape: the backslash is dropped
    i += 2;
  }
  return {value, n};
}

// ---- brackets and annotations -------------------------------------------------------

size_t find_balanced(std::u32string_view text, size_t open_at) {
  const size_t n = text.size();
  if (open_at >= n) return NPOS;
  const char32_t opener = text[open_at];
  const char32_t closer = closer_of(opener);
  // A character that is not one of the three openers has no partner.
  if (!closer) return NPOS;
  int depth = 1;
  size_t i = open_at + 1;
  while (i < n) {
    const char32_t c = text[i];
    if (c == U'"') {
      i = string_end(text, i) + 1;
      continue;
    }
    if (c == U'\'') {
      i = char_end(text, i) + 1;
      continue;
    }
    // Only brackets of the opener's own kind are counted. From the "(" in "(a[)]" the ")" closes
    // at depth 0, whatever the square brackets do.
    if (c == opener) {
      ++depth;
    } else if (c == closer) {
      if (--depth == 0) return i;
    }
    ++i;
  }
  return NPOS;
}

namespace {

// Annotations inside more argument lists than this are not listed, like an
// annotation whose list is never closed: each listed level copies its
// arguments, so unbounded nesting would cost memory with the square of the
// text. Real code nests two or three levels.
constexpr size_t MAX_ANNOTATION_NESTING = 16;

// find_balanced for many "(" of one text. A walk from one "(" also settles
// every "(" it passes outside literals, since a walk started there reads the
// rest of the text the same way; nested argument lists are thus walked once,
// not once per level.
class ParenCloser {
 public:
  explicit ParenCloser(std::u32string_view text) : text_(text) {}

  // `open_at` must be the position of a "(" in the text. The walk records an answer for it in
  // every case, NPOS included, so the lookup with at() cannot fail.
  size_t close_of(size_t open_at) {
    if (auto it = known_.find(open_at); it != known_.end()) return it->second;
    walk(open_at);
    return known_.at(open_at);
  }

 private:
  void walk(size_t open_at) {
    const size_t n = text_.size();
    // The stack holds the parentheses still open. In "a(b(c)d)" the walk from 1 pushes 3, records
    // 3 with 5 and then 1 with 7, and stops there because the stack is empty.
    std::vector<size_t> open{open_at};
    size_t i = open_at + 1;
    while (i < n && !open.empty()) {
      const char32_t c = text_[i];
      if (c == U'"') {
        i = string_end(text_, i) + 1;
        continue;
      }
      if (c == U'\'') {
        i = char_end(text_, i) + 1;
        continue;
      }
      if (c == U'(') {
        open.push_back(i);
      } else if (c == U')') {
        known_.emplace(open.back(), i);
        open.pop_back();
      }
      ++i;
    }
    // Whatever is still open at the end of the text is never closed. Recording that too spares a
    // second walk to the end for each of them.
    for (size_t o : open) known_.emplace(o, NPOS);
  }

  std::u32string_view text_;
  std::unordered_map<size_t, size_t> known_;
};

}  // namespace

// Lists annotations in text order. The search goes on behind an annotation's name, not behind its
// arguments, so nested ones are listed too: "@A(@B(1))" gives A with "@B(1)" and then B with "1".
// When `names` is given, it is compared with the last segment of a dotted name.
std::vector<AnnotationMatch> find_annotations(std::u32string_view text, const NameSet* names) {
  std::vector<AnnotationMatch> out;
  const size_t n = text.size();
  ParenCloser closer(text);
  std::vector<size_t> enclosing_ends;  // ends of the listed argument lists around the current match
  for (const Match32& m : annotation_re().finditer(text)) {
    while (!enclosing_ends.empty() && enclosing_ends.back() <= m.start()) enclosing_ends.pop_back();
    // Only lists that were themselves put into the result count here; annotations left out by
    // `names` add no level.
    if (enclosing_ends.size() >= MAX_ANNOTATION_NESTING) continue;
    std::u32string simple = last_dotted_segment(without_spaces(m.group(1)));
    if (names && !names->count(simple)) continue;
    size_t j = m.end();
    while (j < n && (text[j] == U' ' || text[j] == U'\t')) ++j;
    if (j < n && text[j] == U'(') {
      const size_t close = closer.close_of(j);
      // The search continues behind the name, so annotations inside the unclosed list can still be
      // found.
      if (close == NPOS) continue;
      // The end offset is exclusive. In "@A(x)" the parentheses stand at 2 and 4, so the arguments
      // are the one character at 3 and the end is 5.
      out.push_back({std::move(simple), std::u32string(text.substr(j + 1, close - j - 1)), m.start(), close + 1});
      enclosing_ends.push_back(close + 1);
    } else {
      out.push_back({std::move(simple), std::u32string(), m.start(), m.end()});
    }
  }
  return out;
}

// Splits at commas outside literals and brackets, so `{1, 2}, b` gives "{1, 2}" and "b". Blank
// input gives no parts. An empty part between two commas is kept, while one behind the last comma
// is dropped.
std::vector<std::u32string> split_annotation_args(std::u32string_view args) {
  std::vector<std::u32string> parts;
  const size_t n = args.size();
  size_t i = 0;
  while (i < n && is_space(args[i])) ++i;
  if (i == n) return parts;
  long depth = 0;
  size_t part_start = 0;
  i = 0;
  while (i < n) {
    const char32_t c = args[i];
    if (c == U'"') {
      i = string_end(args, i) + 1;
      continue;
    }
    if (c == U'\'') {
      i = char_end(args, i) + 1;
      continue;
    }
    if (is_opener(c)) {
      ++depth;
    } else if (is_closer(c)) {
      --depth;  // may go negative; kinds are not paired up
    } else if (c == U',' && depth == 0) {
      parts.push_back(strip(args.substr(part_start, i - part_start)));
      part_start = i + 1;
    }
    ++i;
  }
  std::u32string rest = strip(args.substr(std::min(part_start, n)));
  if (!rest.empty()) parts.push_back(std::move(rest));
  return parts;
}

// Splits at the first "=" outside literals and brackets. In `name = "a=b"` the second sign lies
// inside the string and stays in the value.
std::optional<std::pair<std::u32string, std::u32string>> split_assignment(std::u32string_view part) {
  const size_t n = part.size();
  long depth = 0;
  size_t i = 0;
  while (i < n) {
    const char32_t c = part[i];
    if (c == U'"') {
      i = string_end(part, i) + 1;
      continue;
    }
    if (c == U'\'') {
      i = char_end(part, i) + 1;
      continue;
    }
    if (is_opener(c)) {
      ++depth;
    } else if (is_closer(c)) {
      --depth;
    } else if (c == U'=' && depth == 0) {
      // A comparison is stepped over as a pair; otherwise its first "=" would be taken for an
      // assignment.
      if (i + 1 < n && part[i + 1] == U'=') {
        i += 2;
        continue;
      }
      std::u32string key = strip(part.substr(0, i));
      std::u32string value = strip(part.substr(i + 1));
      // The text on the left must be one plain identifier. This also turns away `x >= 2`, whose
      // left side would be "x >".
      if (!assignment_key_re().fullmatch(key)) return std::nullopt;
      return std::make_pair(std::move(key), std::move(value));
    }
    ++i;
  }
  return std::nullopt;
}

// Gives the arguments as keys with raw, undecoded values, in order of first appearance. A repeated
// key replaces the value but keeps its place: "a=1, b=2, a=3" gives a with 3, then b with 2.
AnnotationArgs parse_annotation_args(std::u32string_view args) {
  AnnotationArgs out;
  auto store = [&out](std::u32string key, std::u32string value) {
    for (auto& [k, v] : out) {
      if (k == key) {
        v = std::move(value);
        return;
      }
    }
    out.emplace_back(std::move(key), std::move(value));
  };
  for (std::u32string& part : split_annotation_args(args)) {
    if (auto kv = split_assignment(part)) {
      store(std::move(kv->first), std::move(kv->second));
    } else {
      // Java's short form: `@A("x")` means the same as `@A(value = "x")`.
      store(U"value", std::move(part));
    }
  }
  return out;
}

// The pointer leads into `args` and is valid only while those arguments live and stay unchanged;
// nullptr means the key is absent.
const std::u32string* arg_value(const AnnotationArgs& args, std::u32string_view key) {
  for (const auto& [k, v] : args)
    if (k == key) return &v;
  return nullptr;
}

std::optional<std::u32string> decode_string_value(std::u32string_view raw) {
  const std::u32string s = strip(raw);
  if (s.empty() || s[0] != U'"') return std::nullopt;
  auto [value, end] = parse_string_literal(s, 0);
  // The literal must fill the whole value. For `"a" + "b"` it ends at 3 while the value has 9
  // characters, so an expression is not mistaken for its first string.
  if (end != s.size()) return std::nullopt;
  return std::move(value);
}

std::optional<std::vector<std::u32string>> decode_array_value(std::u32string_view raw) {
  const std::u32string s = strip(raw);
  if (s.empty() || s.front() != U'{' || s.back() != U'}' || s.size() < 2) return std::nullopt;
  // The elements come back as source text, so strings still carry their quotes and need
  // decode_string_value. An empty array gives an empty list, not nullopt.
  return split_annotation_args(std::u32string_view(s).substr(1, s.size() - 2));
}

std::u32string strip_annotations(std::u32string_view text) {
  const size_t n = text.size();
  std::u32string out;
  out.reserve(n);
  size_t i = 0;
  while (i < n) {
    // The pattern begins with "@": only there can it match.
    std::optional<Match32> m;
    if (text[i] == U'@') m = annotation_removal_re().match(text, i);
    if (!m) {
      out.push_back(text[i]);
      ++i;
      continue;
    }
    size_t j = m->end();
    // `k` looks ahead for an argument list while `j` stays at the end of the name, so without a
    // list the white space after the annotation is kept.
    size_t k = j;
    while (k < n && (text[k] == U' ' || text[k] == U'\t' || text[k] == U'\r' || text[k] == U'\n')) ++k;
    if (k < n && text[k] == U'(') {
      const size_t close = find_balanced(text, k);
      if (close == NPOS) {
        // Without a closing parenthesis the annotation's end is unknown, so the rest is copied
        // unchanged, the annotation included.
        out.append(text.substr(i));
        return out;
      }
      j = close + 1;
    }
    // One space takes the annotation's place, so the words on either side of it cannot run
    // together.
    out.push_back(U' ');
    i = j;
  }
  return out;
}

// ---- type declarations ---------------------------------------------------------------

const Regex32& class_decl_re() {
  static const Regex32 re(
      "\\b(?:public\\s+|protected\\s+|private\\s+|abstract\\s+|final\\s+|static\\s+|sealed\\s+|non-sealed\\s+)*"
      "(class|interface|enum|@interface)\\s+([A-Za-z_]\\w*)");
  return re;
}

// Gives "Foo" for "com.x.Foo.class". Anything that is not a single class literal, such as a bare
// "Foo", gives nullopt.
std::optional<std::u32string> parse_class_ref(std::u32string_view raw) {
  const std::optional<Match32> m = class_ref_re().match(raw);
  if (!m) return std::nullopt;
  return last_dotted_segment(without_spaces(m->group(1)));
}

// Describes the first type declaration in the text. In "class A extends B { }" the head ends at 7
// and the brace opens at 18, so the piece " extends B " goes on to be split. If that first
// declaration has no body or its braces do not balance, the result is nullopt and later
// declarations are not tried.
std::optional<ClassDecl> find_class_decl(std::u32string_view text) {
  const std::optional<Match32> m = class_decl_re().search(text);
  if (!m) return std::nullopt;
  const size_t head_end = m->end();
  const size_t open = find_class_body_open(text, head_end);
  if (open == NPOS) return std::nullopt;
  const size_t close = find_balanced(text, open);
  if (close == NPOS) return std::nullopt;
  auto [extends, implements] = split_extends_implements(text.substr(head_end, open - head_end));
  return ClassDecl{
      std::u32string(m->group(1)), std::u32string(m->group(2)), std::move(extends), std::move(implements), open, close};
}

size_t find_class_body_open(std::u32string_view text, size_t start) {
  const size_t n = text.size();
  size_t depth = 0;
  size_t i = start;
  while (i < n) {
    const char32_t c = text[i];
    if (c == U'"') {
      i = string_end(text, i) + 1;
    } else if (c == U'\'') {
      i = char_end(text, i) + 1;
    } else if (c == U'<') {
      ++depth;
      ++i;
    } else if (c == U'>') {
      // The depth is unsigned, so a stray ">" must not take it below zero, where it would wrap
      // around and hide every later brace.
      if (depth > 0) --depth;
      ++i;
    } else if (c == U'{' && depth == 0) {
      return i;
    } else {
      ++i;
    }
  }
  return NPOS;
}

// `rest` is the text between the type's name and its body. For "<T extends X> extends B<T>
// implements C, D" the results are "B<T>" and "C, D": the bound inside the angle brackets is at
// depth 1 and is ignored. A clause that is absent gives an empty string.
std::pair<std::u32string, std::u32string> split_extends_implements(std::u32string_view rest) {
  static constexpr std::u32string_view EXTENDS = U"extends";
  static constexpr std::u32string_view IMPLEMENTS = U"implements";
  const size_t n = rest.size();
  const auto word_starts_at = [rest](size_t i, std::u32string_view word) {
    if (rest.substr(i, word.size()) != word) return false;
    if (i == 0) return true;
    const char32_t before = rest[i - 1];
    // A keyword cannot begin in the middle of a name, so "Myextends" does not count.
    return !(py_isalnum_cp(before) || before == U'_');
  };
  size_t depth = 0;
  long extends_start = -1, implements_start = -1;
  size_t i = 0;
  while (i < n) {
    const char32_t c = rest[i];
    if (c == U'<') {
      ++depth;
      ++i;
    } else if (c == U'>') {
      if (depth > 0) --depth;
      ++i;
    } else if (depth == 0 && word_starts_at(i, EXTENDS)) {
      // The position kept is the one just behind the keyword, and -1 stands for a keyword not
      // seen.
      extends_start = static_cast<long>(i + EXTENDS.size());
      i += EXTENDS.size();
    } else if (depth == 0 && word_starts_at(i, IMPLEMENTS)) {
      implements_start = static_cast<long>(i + IMPLEMENTS.size());
      i += IMPLEMENTS.size();
    } else {
      ++i;
    }
  }
  std::u32string extends, implements;
  if (extends_start != -1) {
    // The stored start lies behind "implements", so the keyword's length is taken off again to end
    // the extends clause in front of it.
    const long stop =
        implements_start != -1 ? implements_start - static_cast<long>(IMPLEMENTS.size()) : static_cast<long>(n);
    if (stop > extends_start) extends = strip(rest.substr(extends_start, stop - extends_start));
  }
  if (implements_start != -1) implements = strip(rest.substr(implements_start));
  return {std::move(extends), std::move(implements)};
}

}  // namespace velkin::tokenmill
