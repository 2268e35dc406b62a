#pragma once
// Java sources read as plain text: the repository walk, decoding, comment
// removal, literals, brackets, annotations and type declarations.
//
// Java text is a std::u32string: every index taken or returned counts code
// points from 0, and a range is [first, one past last). Scanners work on the
// text that strip_comments returns, so offsets exchanged between modules are
// offsets into that comment-free text. "Not found" is NPOS for an index, an
// empty optional or an empty list: nothing here raises for malformed Java.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "support/regex32.hpp"

namespace velkin::tokenmill {

inline constexpr size_t NPOS = std::u32string::npos;

// ---- repository walk and decoding --------------------------------------------

// Calls `visit` with the path of every ".java" file (case-sensitive suffix;
// FIFOs, devices and sockets, or links to them, are passed over) below `root`, or below each non-empty entry of
// `module_roots` joined onto it, top-down in directory-listing order: a directory's own files before its
// subdirectories. Links to directories are not followed; missing bases and
// unreadable directories give nothing. `visit` returns false to stop the walk.
// An empty `module_roots` walks the whole root; one holding only empty texts
// walks nothing.
void iter_java_files(std::string_view root, const std::vector<std::string>& module_roots,
                     const std::function<bool(const std::string& path)>& visit);

// A fingerprint of the files that iter_java_files gives (path, size,
// modification and change time, inode of each): a source added, removed,
// rewritten or moved changes it. Reads no file content.
std::string java_tree_fingerprint(std::string_view root, const std::vector<std::string>& module_roots = {});

// The same fingerprint taken file by file, for a walk that reads the files
// anyway: add every path the walk gives, in its order.
class TreeFingerprint {
 public:
  void add(const std::string& path);
  std::string text() const;

 private:
  uint64_t hash_ = 14695981039346656037ull;
  size_t count_ = 0;
};

// The file decoded as strict UTF-8, else strict GBK, else Latin-1; decoding
// never fails, a byte-order mark stays as U+FEFF. Throws FileError when the
// file cannot be read (missing, a directory, no rights, not a regular file).
std::u32string read_text(std::string_view path);

// Package name of the first "package x.y;" that begins a line, or "".
std::u32string find_package(std::u32string_view text);

// ---- comments and literals ------------------------------------------------------

// The text without "//" and "/* */" comments; nothing is put in their place,
// the line feed ending a line comment stays, literals are copied whole and an
// unclosed comment runs to the end.
std::u32string strip_comments(std::u32string_view text);

// Index of the quote closing the string (char) literal opened at `start`, or
// the last index of the text when it is not closed. `start` must hold the
// opening quote.
size_t string_end(std::u32string_view text, size_t start);
size_t char_end(std::u32string_view text, size_t start);

// ---- brackets and annotations -------------------------------------------------------

// Index of the bracket closing the "(", "{" or "[" at `open_at` (literals
// skipped, the other two kinds ignored), or NPOS.
size_t find_balanced(std::u32string_view text, size_t open_at);

struct AnnotationMatch {
  std::u32string simple_name;  // last dotted segment, white space removed
  std::u32string raw_args;     // between the parentheses, as written; "" without
  size_t start = 0;            // the at sign
  size_t end = 0;              // after ")" or after the name
  bool operator==(const AnnotationMatch&) const = default;
};

using NameSet = std::unordered_set<std::u32string>;

// Annotations in at-sign order, also those inside other annotations' arguments
// and inside string literals. The argument list must open on the same line;
// an annotation whose "(" is never closed is dropped, and so is one inside the
// argument lists of 16 listed annotations already (damaged or hostile text;
// this keeps time and memory linear in the text). `names` filters by simple
// name when given.
std::vector<AnnotationMatch> find_annotations(std::u32string_view text, const NameSet* names = nullptr);
inline std::vector<AnnotationMatch> find_annotations(std::u32string_view text, const NameSet& names) {
  return find_annotations(text, &names);
}

// Top-level comma-separated parts of an argument list, each trimmed; an empty
// middle part stays, a trailing empty part is dropped.
std::vector<std::u32string> split_annotation_args(std::u32string_view args);

// key -> raw value in first-key order; a positional part goes under "value";
// a later store under the same key replaces the value in place.
using AnnotationArgs = std::vector<std::pair<std::u32string, std::u32string>>;
AnnotationArgs parse_annotation_args(std::u32string_view args);
// The value stored under `key`, or nullptr.
const std::u32string* arg_value(const AnnotationArgs& args, std::u32string_view key);

// The decoded text when `raw` is exactly one string literal (surrounding white
// space aside), else nullopt.
std::optional<std::u32string> decode_string_value(std::u32string_view raw);
// The parts between "{" and "}" when `raw` is brace-enclosed, else nullopt.
std::optional<std::vector<std::u32string>> decode_array_value(std::u32string_view raw);

// Each annotation (with its argument list, which may follow on another line)
// replaced by one blank; an annotation whose "(" is never closed leaves the
// rest of the text unchanged.
std::u32string strip_annotations(std::u32string_view text);

// ---- type declarations ---------------------------------------------------------------

struct ClassDecl {
  std::u32string kind;  // "class", "interface", "enum" or "@interface"
  std::u32string name;
  std::u32string extends;     // raw clause, trimmed; "" when none
  std::u32string implements;  // raw clause, trimmed; "" when none
  size_t body_open = 0;       // index of "{"
  size_t body_close = 0;      // index of the matching "}"
  bool operator==(const ClassDecl&) const = default;
};

// The pattern of a type declaration head: modifiers, kind (group 1), name (group 2).
const Regex32& class_decl_re();

// Simple name of a class literal ("a.b.Foo.class" -> "Foo"), or nullopt.
std::optional<std::u32string> parse_class_ref(std::u32string_view raw);

// The first type declaration of the text (only the leftmost head is tried),
// or nullopt when it has no body.
std::optional<ClassDecl> find_class_decl(std::u32string_view text);

// Index of the "{" opening a type body, scanning from `start` (just after the
// declared name) over generic brackets and literals; NPOS when none.
size_t find_class_body_open(std::u32string_view text, size_t start);

}  // namespace velkin::tokenmill
