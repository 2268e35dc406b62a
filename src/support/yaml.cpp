#include "support/yaml.hpp"

#include <yaml.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <limits>
#include <optional>
#include <unordered_map>
#include <vector>

#include "support/numparse.hpp"
#include "support/pyfmt.hpp"
#include "support/text.hpp"

namespace velkin {

namespace {

constexpr std::string_view TAG_NULL = "tag:yaml.org,2002:null";
constexpr std::string_view TAG_BOOL = "tag:yaml.org,2002:bool";
constexpr std::string_view TAG_INT = "tag:yaml.org,2002:int";
constexpr std::string_view TAG_FLOAT = "tag:yaml.org,2002:float";
constexpr std::string_view TAG_STR = "tag:yaml.org,2002:str";
constexpr std::string_view TAG_TIMESTAMP = "tag:yaml.org,2002:timestamp";
constexpr std::string_view TAG_BINARY = "tag:yaml.org,2002:binary";
constexpr std::string_view TAG_MERGE = "tag:yaml.org,2002:merge";
constexpr std::string_view TAG_VALUE = "tag:yaml.org,2002:value";
constexpr std::string_view TAG_SEQ = "tag:yaml.org,2002:seq";
constexpr std::string_view TAG_MAP = "tag:yaml.org,2002:map";
constexpr std::string_view TAG_SET = "tag:yaml.org,2002:set";
constexpr std::string_view TAG_OMAP = "tag:yaml.org,2002:omap";
constexpr std::string_view TAG_PAIRS = "tag:yaml.org,2002:pairs";

// Guards against hostile input: nodes that aliases and merges may add on top
// of the document's own nodes, and nesting depth (recursion in construction).
constexpr size_t MAX_ALIAS_EXPANSION = 1'000'000;
constexpr int MAX_DEPTH = 1000;
// Each ':' that libyaml refuses in a flow scalar and PyYAML reads, and each
// mend of empty flow keys, costs one more reading of the text; past this
// many the text is refused.
constexpr size_t MAX_REREADS = 1000;

// ---- implicit resolvers (PyYAML's YAML 1.1 regular expressions, by hand) -----------

// Consumes [0-9][0-9_]* at i; false when no leading digit.
bool digits_underscored(std::string_view s, size_t& i) {
  if (i >= s.size() || !is_digit(s[i])) return false;
  ++i;
  while (i < s.size() && (is_digit(s[i]) || s[i] == '_')) ++i;
  return true;
}

void skip_sign(std::string_view s, size_t& i) {
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
}

// (?::[0-5]?[0-9])+ : one or more groups of one digit, or two with the first 0-5.
bool sexagesimal_groups(std::string_view s, size_t& i) {
  size_t groups = 0;
  while (i < s.size() && s[i] == ':') {
    size_t j = i + 1;
    if (j + 1 < s.size() && s[j] >= '0' && s[j] <= '5' && is_digit(s[j + 1])) {
      j += 2;
    } else if (j < s.size() && is_digit(s[j])) {
      j += 1;
    } else {
      break;
    }
    i = j;
    ++groups;
  }
  return groups > 0;
}

// (?:[eE][-+][0-9]+)? at i; returns false only when an exponent starts but is malformed.
bool optional_exponent(std::string_view s, size_t& i) {
  if (i >= s.size() || (s[i] != 'e' && s[i] != 'E')) return true;
  size_t j = i + 1;
  if (j >= s.size() || (s[j] != '-' && s[j] != '+')) return false;
  ++j;
  if (j >= s.size() || !is_digit(s[j])) return false;
  while (j < s.size() && is_digit(s[j])) ++j;
  i = j;
  return true;
}

bool resolves_bool(std::string_view s) {
  static const std::string_view WORDS[] = {"yes",   "Yes",   "YES",   "no", "No", "NO", "true", "True", "TRUE",
                                           "false", "False", "FALSE", "on", "On", "ON", "off",  "Off",  "OFF"};
  return std::find(std::begin(WORDS), std::end(WORDS), s) != std::end(WORDS);
}

bool resolves_null(std::string_view s) { return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL"; }

bool resolves_float(std::string_view s) {
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return true;
  size_t i = 0;
  skip_sign(s, i);
  std::string_view rest = s.substr(i);
  if (rest == ".inf" || rest == ".Inf" || rest == ".INF") return true;
  // \.[0-9][0-9_]*(?:[eE][-+][0-9]+)?  (no sign allowed)
  if (i == 0 && !s.empty() && s[0] == '.') {
    size_t j = 1;
    return digits_underscored(s, j) && optional_exponent(s, j) && j == s.size();
  }
  size_t j = i;
  if (!digits_underscored(s, j)) return false;
  // [-+]?[0-9][0-9_]*\.[0-9_]*(?:[eE][-+][0-9]+)?
  if (j < s.size() && s[j] == '.') {
    size_t k = j + 1;
    while (k < s.size() && (is_digit(s[k]) || s[k] == '_')) ++k;
    if (optional_exponent(s, k) && k == s.size()) return true;
  }
  // [-+]?[0-9][0-9_]*(?::[0-5]?[0-9])+\.[0-9_]*
  if (j < s.size() && s[j] == ':' && sexagesimal_groups(s, j) && j < s.size() && s[j] == '.') {
    ++j;
    while (j < s.size() && (is_digit(s[j]) || s[j] == '_')) ++j;
    return j == s.size();
  }
  return false;
}

bool resolves_int(std::string_view s) {
  size_t i = 0;
  skip_sign(s, i);
  std::string_view r = s.substr(i);
  auto all_of = [](std::string_view t, auto pred) { return !t.empty() && std::all_of(t.begin(), t.end(), pred); };
  if (r.size() > 2 && r[0] == '0' && r[1] == 'b')
    return all_of(r.substr(2), [](char c) { return c == '0' || c == '1' || c == '_'; });
  if (r.size() > 2 && r[0] == '0' && r[1] == 'x')
    return all_of(r.substr(2), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) || c == '_'; });
  if (r.size() > 1 && r[0] == '0')
    return all_of(r.substr(1), [](char c) { return (c >= '0' && c <= '7') || c == '_'; });
  if (r == "0") return true;
  if (r.empty() || r[0] < '1' || r[0] > '9') return false;
  size_t j = 0;
  digits_underscored(r, j);
  if (j == r.size()) return true;
  return r[j] == ':' && sexagesimal_groups(r, j) && j == r.size();
}

bool resolves_timestamp(std::string_view s) {
  auto digits = [&](size_t& i, size_t min, size_t max) {
    size_t n = 0;
    while (i < s.size() && n < max && is_digit(s[i])) ++i, ++n;
    return n >= min;
  };
  size_t i = 0;
  // yyyy-mm-dd exactly, or yyyy-m-d followed by a time.
  if (!digits(i, 4, 4) || i >= s.size() || s[i] != '-') return false;
  ++i;
  size_t month_start = i;
  if (!digits(i, 1, 2)) return false;
  size_t month_len = i - month_start;
  if (i >= s.size() || s[i] != '-') return false;
  ++i;
  size_t day_start = i;
  if (!digits(i, 1, 2)) return false;
  if (i == s.size()) return month_len == 2 && i - day_start == 2;
  if (s[i] == 'T' || s[i] == 't') {
    ++i;
  } else if (s[i] == ' ' || s[i] == '\t') {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  } else {
    return false;
  }
  if (!digits(i, 1, 2)) return false;
  for (int part = 0; part < 2; ++part) {
    if (i >= s.size() || s[i] != ':') return false;
    ++i;
    if (!digits(i, 2, 2)) return false;
  }
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && is_digit(s[i])) ++i;
  }
  if (i == s.size()) return true;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  if (i < s.size() && s[i] == 'Z') return i + 1 == s.size();
  if (i >= s.size() || (s[i] != '-' && s[i] != '+')) return false;
  ++i;
  if (!digits(i, 1, 2)) return false;
  if (i == s.size()) return true;
  if (s[i] != ':') return false;
  ++i;
  return digits(i, 2, 2) && i == s.size();
}

// Tag of a plain scalar, in PyYAML's resolver order for its first character.
std::string_view resolve_plain(std::string_view v) {
  if (v.empty()) return TAG_NULL;
  char c = v[0];
  if (c == '\0') return TAG_STR;
  if (std::strchr("yYnNtTfFoO", c) && resolves_bool(v)) return TAG_BOOL;
  if (std::strchr("-+0123456789.", c) && resolves_float(v)) return TAG_FLOAT;
  if (std::strchr("-+0123456789", c) && resolves_int(v)) return TAG_INT;
  if (c == '<' && v == "<<") return TAG_MERGE;
  if (std::strchr("~nN", c) && resolves_null(v)) return TAG_NULL;
  if (is_digit(c) && resolves_timestamp(v)) return TAG_TIMESTAMP;
  if (c == '=' && v == "=") return TAG_VALUE;
  return TAG_STR;
}

// ---- the composed document -------------------------------------------------------------

// A libyaml scanner and the token it hands out, each freed with its scope.
struct TokenScanner {
  yaml_parser_t p;
  TokenScanner() { yaml_parser_initialize(&p); }
  ~TokenScanner() { yaml_parser_delete(&p); }
  TokenScanner(const TokenScanner&) = delete;
  TokenScanner& operator=(const TokenScanner&) = delete;
};
struct ScannedToken {
  yaml_token_t t;
  ~ScannedToken() { yaml_token_delete(&t); }
};

struct Mark {
  size_t index = 0;
  size_t line = 0;
  size_t column = 0;
};

enum class NodeKind { Scalar, Sequence, Mapping };

const char* node_id(NodeKind k) {
  switch (k) {
    case NodeKind::Scalar:
      return "scalar";
    case NodeKind::Sequence:
      return "sequence";
    default:
      return "mapping";
  }
}

struct Node {
  NodeKind kind = NodeKind::Scalar;
  std::string tag;
  std::string value;
  std::vector<Node*> items;  // sequence items, or key, value, key, value, ...
  Mark start;
  bool complete = false;
  bool anchored = false;
  bool flow = false;  // a [...] or {...} collection
};

struct Pair {
  Node* key;
  Node* value;
  bool key_as_str;  // a "=" key reads as the text "="
};

struct Built {
  Json value;
  size_t size = 0;
  int height = 1;  // nesting levels of the value, counted as build() counts depth
};

bool is_line_break(char32_t c) { return c == 0 || c == '\r' || c == '\n' || c == 0x85 || c == 0x2028 || c == 0x2029; }

bool is_printable(char32_t c) {
  return c == 0x09 || c == 0x0A || c == 0x0D || (c >= 0x20 && c <= 0x7E) || c == 0x85 || (c >= 0xA0 && c <= 0xD7FF) ||
         (c >= 0xE000 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0x10FFFF);
}

class Loader {
 public:
  explicit Loader(std::string_view text) : text_(text), source_(text) {}

  Json load() {
    check_characters();
    Node* root = compose();
    if (root == nullptr) return nullptr;
    used_ = 0;
    limit_ = arena_.size() + MAX_ALIAS_EXPANSION;
    return build(root, 0).value;
  }

 private:
  struct ErrorParts {
    std::string kind;
    std::optional<std::string> context;
    std::optional<Mark> context_mark;
    std::optional<std::string> problem;
    std::optional<Mark> problem_mark;
  };

  // ---- errors ---------------------------------------------------------------------------

  const std::u32string& buffer() {
    if (!buffer_ready_) {
      buffer_ = to_u32(text_);
      buffer_.push_back(U'\0');
      bom_ = !buffer_.empty() && buffer_[0] == 0xFEFF;
      buffer_ready_ = true;
    }
    return buffer_;
  }

  // libyaml's marks do not count a leading byte-order mark; PyYAML's buffer holds it.
  size_t pointer_of(const Mark& m) {
    buffer();
    return std::min(m.index + (bom_ ? 1 : 0), buffer_.size() - 1);
  }

  // The text as given, for showing: mended directive lines show as written.
  const std::u32string& source_buffer() {
    if (mended_.empty()) return buffer();
    if (source_buffer_.empty()) {
      source_buffer_ = to_u32(source_);
      source_buffer_.push_back(U'\0');
    }
    return source_buffer_;
  }

  std::string snippet(const Mark& m) {
    const std::u32string& buf = source_buffer();
    const size_t pointer = std::min(shown(m).index + (bom_ ? 1 : 0), buf.size() - 1);
    std::string head, tail;
    size_t start = pointer;
    while (start > 0 && !is_line_break(buf[start - 1])) {
      --start;
      if (pointer - start > 36) {
        head = " ... ";
        start += 5;
        break;
      }
    }
    size_t end = pointer;
    while (end < buf.size() && !is_line_break(buf[end])) {
      ++end;
      if (end - pointer > 36) {
        tail = " ... ";
        end -= 5;
        break;
      }
    }
    std::string out = "    " + head + from_u32(std::u32string_view(buf).substr(start, end - start)) + tail + "\n";
    out.append(4 + pointer - start + head.size(), ' ');
    out += '^';
    return out;
  }

  std::string mark_text(const Mark& m) {
    const Mark at = shown(m);
    return "  in \"<unicode string>\", line " + std::to_string(at.line + 1) + ", column " +
           std::to_string(at.column + 1) + ":\n" + snippet(m);
  }

  // PyYAML's scanner takes a tab only inside quoted and block scalars and
  // comments; anywhere else it cannot start a token. libyaml is more lenient
  // ("a:\tb" loads), so such tabs are looked for here. Returns the mark of
  // the first one before `limit`.
  std::optional<Mark> first_stray_tab(size_t limit) {
    if (text_.find('\t') == std::string_view::npos) return std::nullopt;
    const std::u32string& buf = buffer();
    size_t i = bom_ ? 1 : 0;
    size_t span = 0;
    Mark m;
    bool in_comment = false;
    for (; i + 1 < buf.size() && m.index < limit; ++i) {
      char32_t c = buf[i];
      while (span < scalar_spans_.size() && scalar_spans_[span].end <= m.index) ++span;
      bool in_scalar = span < scalar_spans_.size() && scalar_spans_[span].start <= m.index;
      bool is_break = c == '\n' || c == '\r' || c == 0x85 || c == 0x2028 || c == 0x2029;
      if (is_break) {
        in_comment = false;
      } else if (in_comment) {
        // tabs are fine in comments
      } else if (in_scalar) {
        if (c == '\t' && !scalar_spans_[span].allows_tab) return m;
      } else if (c == '#') {
        in_comment = true;  // outside every scalar a '#' always starts a comment
      } else if (c == '\t') {
        return m;
      }
      ++m.index;
      if (is_break && !(c == '\r' && buf[i + 1] == '\n')) {
        ++m.line;
        m.column = 0;
      } else if (!is_break) {
        ++m.column;
      }
    }
    return std::nullopt;
  }

  void fail_on_stray_tab(size_t limit) {
    composing_ = false;
    if (auto tab = first_stray_tab(limit)) {
      // Outside scalars and comments a line starting with "%" is a
      // directive, whose own rules meet the tab first.
      const size_t line_start = pointer_of(*tab) - tab->column;
      if (buffer()[line_start] == '%') read_directive(line_start, Mark{tab->index - tab->column, tab->line, 0});
      fail({"ScannerError", "while scanning for the next token", *tab,
            std::string("found character '\\t' that cannot start any token"), *tab});
    }
  }

  [[noreturn]] void fail(const ErrorParts& e) {
    // While composing, an earlier tab that PyYAML refuses is the first error.
    if (composing_) {
      const Mark& at = e.problem_mark ? *e.problem_mark : e.context_mark ? *e.context_mark : Mark{};
      fail_on_stray_tab(std::min(at.index, events_end_));
    }
    std::vector<std::string> lines;
    if (e.context) lines.push_back(*e.context);
    if (e.context_mark && (!e.problem || !e.problem_mark || e.context_mark->line != e.problem_mark->line ||
                           e.context_mark->column != e.problem_mark->column))
      lines.push_back(mark_text(*e.context_mark));
    if (e.problem) lines.push_back(*e.problem);
    if (e.problem_mark) lines.push_back(mark_text(*e.problem_mark));
    const Mark& at = e.problem_mark ? *e.problem_mark : e.context_mark ? *e.context_mark : Mark{};
    throw YamlError(join(lines, "\n"), shown(at).line + 1, shown(at).column + 1, e.kind);
  }

  [[noreturn]] void fail_at(const std::string& kind, const std::string& problem, const Mark& mark) {
    fail({kind, std::nullopt, std::nullopt, problem, mark});
  }

  [[noreturn]] void fail_value_error(const std::string& message, const Mark& mark) {
    // Python's own exception text, without marks; the position still travels along.
    throw YamlError(message, shown(mark).line + 1, shown(mark).column + 1, "ValueError");
  }

  // PyYAML refuses the whole text up front when it holds a character outside
  // the printable set, before any scanning.
  void check_characters() {
    if (!is_valid_utf8(text_)) throw YamlError("the text is not valid UTF-8", 1, 1, "ReaderError");
    if (all_printable()) return;
    // The refused character's place, counted as PyYAML's reader counts it.
    size_t position = 0, line = 0, column = 0;
    char32_t prev = 0;
    for (char32_t c : to_u32(text_)) {
      if (!is_printable(c)) {
        char hex[16];
        std::snprintf(hex, sizeof hex, "#x%04x", static_cast<unsigned>(c));
        throw YamlError(std::string("unacceptable character ") + hex +
                            ": special characters are not allowed\n  in \"<unicode string>\", position " +
                            std::to_string(position),
                        line + 1, column + 1, "ReaderError");
      }
      if (c == '\n' && prev == '\r') {
        // CR LF is one line break.
      } else if (c == '\n' || c == '\r' || c == 0x85 || c == 0x2028 || c == 0x2029) {
        ++line;
        column = 0;
      } else if (c != 0xFEFF) {
        ++column;
      }
      prev = c;
      ++position;
    }
  }

  // Every text read passes here: plain ASCII is checked a byte at a time,
  // without decoding or counting lines.
  bool all_printable() const {
    for (size_t i = 0; i < text_.size();) {
      const auto byte = static_cast<unsigned char>(text_[i]);
      if (byte < 0x80) {
        if (!is_printable(byte)) return false;
        ++i;
        continue;
      }
      const Utf8Char c = decode_utf8_at(text_, i);
      if (!is_printable(c.cp)) return false;
      i += c.len;
    }
    return true;
  }

  static Mark mark_of(const yaml_mark_t& m) { return {m.index, m.line, m.column}; }

  // PyYAML's name of a token libyaml scanned; none for a block end and the stream start.
  static std::optional<std::string> token_name(yaml_token_type_t type) {
    switch (type) {
      case YAML_STREAM_END_TOKEN:
        return "<stream end>";
      case YAML_VERSION_DIRECTIVE_TOKEN:
      case YAML_TAG_DIRECTIVE_TOKEN:
        return "<directive>";
      case YAML_DOCUMENT_START_TOKEN:
        return "<document start>";
      case YAML_DOCUMENT_END_TOKEN:
        return "<document end>";
      case YAML_BLOCK_SEQUENCE_START_TOKEN:
        return "<block sequence start>";
      case YAML_BLOCK_MAPPING_START_TOKEN:
        return "<block mapping start>";
      case YAML_FLOW_SEQUENCE_START_TOKEN:
        return "[";
      case YAML_FLOW_SEQUENCE_END_TOKEN:
        return "]";
      case YAML_FLOW_MAPPING_START_TOKEN:
        return "{";
      case YAML_FLOW_MAPPING_END_TOKEN:
        return "}";
      case YAML_BLOCK_ENTRY_TOKEN:
        return "-";
      case YAML_FLOW_ENTRY_TOKEN:
        return ",";
      case YAML_KEY_TOKEN:
        return "?";
      case YAML_VALUE_TOKEN:
        return ":";
      case YAML_ALIAS_TOKEN:
        return "<alias>";
      case YAML_ANCHOR_TOKEN:
        return "<anchor>";
      case YAML_TAG_TOKEN:
        return "<tag>";
      case YAML_SCALAR_TOKEN:
        return "<scalar>";
      default:
        return std::nullopt;
    }
  }

  // PyYAML's name of the first token that starts at `index` (a block end
  // only when nothing else starts there), scanning the text again.
  std::optional<std::string> token_at(size_t index) {
    TokenScanner scanner;
    yaml_parser_set_input_string(&scanner.p, reinterpret_cast<const unsigned char*>(text_.data()), text_.size());
    bool block_end_here = false;
    for (;;) {
      ScannedToken token;
      if (!yaml_parser_scan(&scanner.p, &token.t)) return std::nullopt;
      size_t at = token.t.start_mark.index;
      if (at > index) break;
      if (at == index) {
        if (token.t.type == YAML_BLOCK_END_TOKEN) {
          block_end_here = true;
          continue;
        }
        if (token.t.type == YAML_STREAM_START_TOKEN) continue;  // consumed before anything can fail
        return token_name(token.t.type);
      }
      if (token.t.type == YAML_STREAM_END_TOKEN) break;
    }
    if (block_end_here) return "<block end>";
    return std::nullopt;
  }

  // PyYAML's name of the first token of `text` read on its own.
  static std::optional<std::string> first_token_name(std::string_view text) {
    TokenScanner scanner;
    yaml_parser_set_input_string(&scanner.p, reinterpret_cast<const unsigned char*>(text.data()), text.size());
    for (;;) {
      ScannedToken token;
      if (!yaml_parser_scan(&scanner.p, &token.t)) return std::nullopt;
      if (token.t.type != YAML_STREAM_START_TOKEN) return token_name(token.t.type);
    }
  }

  [[noreturn]] void fail_libyaml(const yaml_parser_t& p) {
    ErrorParts e;
    switch (p.error) {
      case YAML_READER_ERROR:
        e.kind = "ReaderError";
        break;
      case YAML_SCANNER_ERROR:
        e.kind = "ScannerError";
        break;
      case YAML_PARSER_ERROR:
        e.kind = "ParserError";
        break;
      case YAML_MEMORY_ERROR:
        throw YamlError("out of memory while parsing YAML", 1, 1, "MemoryError");
      default:
        e.kind = "YAMLError";
        break;
    }
    if (p.error == YAML_READER_ERROR) {
      throw YamlError(std::string(p.problem ? p.problem : "cannot read the text"), 1, 1, e.kind);
    }
    if (p.context) {
      e.context = p.context;
      e.context_mark = mark_of(p.context_mark);
    }
    e.problem_mark = mark_of(p.problem_mark);
    std::string problem = p.problem ? p.problem : "";
    // PyYAML words a few scanner problems differently; these lead the message.
    static const std::pair<std::string_view, std::string_view> REWORDED[] = {
        {"found duplicate %YAML directive", "found duplicate YAML directive"},
        {"mapping values are not allowed in this context", "mapping values are not allowed here"},
        {"mapping keys are not allowed in this context", "mapping keys are not allowed here"},
        {"block sequence entries are not allowed in this context", "sequence entries are not allowed here"},
    };
    for (const auto& [from, to] : REWORDED) {
      if (problem == from) problem = to;
    }
    if (problem == "found duplicate %TAG directive") {
      const std::u32string& buf = buffer();
      size_t i = pointer_of(*e.problem_mark) + 4;
      while (buf[i] == ' ' || buf[i] == '\t') ++i;
      size_t end = i;
      while (buf[end] != ' ' && buf[end] != '\t' && !is_break_or_end(buf[end])) ++end;
      problem = "duplicate tag handle " + py_repr_str(from_u32(std::u32string_view(buf).substr(i, end - i)));
    }
    // The parser's problems name the token it found, as PyYAML's do.
    static const std::pair<std::string_view, std::string_view> TOKEN_PROBLEMS[] = {
        {"did not find expected <document start>", "expected '<document start>', but found "},
        {"did not find expected key", "expected <block end>, but found "},
        {"did not find expected '-' indicator", "expected <block end>, but found "},
        {"did not find expected ',' or ']'", "expected ',' or ']', but got "},
        {"did not find expected ',' or '}'", "expected ',' or '}', but got "},
        {"did not find expected node content", "expected the node content, but found "},
    };
    if (problem == "did not find expected <document start>") {
      const Mark at = *e.problem_mark;
      if (std::any_of(blanked_.begin(), blanked_.end(), [&](const Mark& d) { return d.line + 1 == at.line; })) {
        fail_after_directive_line(Mark{at.index - at.column, at.line, 0});
      }
    }
    for (const auto& [from, to] : TOKEN_PROBLEMS) {
      if (problem != from) continue;
      if (auto token = token_at(e.problem_mark->index)) problem = std::string(to) + py_repr_str(*token);
      break;
    }
    // Scanner problems that name the character found.
    static const std::pair<std::string_view, std::string_view> CHAR_PROBLEMS[] = {
        {"did not find expected alphabetic or numeric character",
         "expected alphabetic or numeric character, but found "},
        {"did not find expected comment or line break", "expected a comment or a line break, but found "},
    };
    for (const auto& [from, to] : CHAR_PROBLEMS) {
      if (problem != from) continue;
      size_t at = pointer_of(*e.problem_mark);
      char32_t c = buffer()[at];
      // Straight after "|" or ">" and their indicators PyYAML wants those first.
      bool header = p.context && std::strcmp(p.context, "while scanning a block scalar") == 0 && at > 0 &&
                    buffer()[at - 1] != ' ';
      problem = std::string(header ? "expected chomping or indentation indicators, but found " : to) +
                py_repr_str(from_u32(std::u32string_view(&c, 1)));
    }
    if (problem.find("tab character") != std::string::npos && buffer()[pointer_of(*e.problem_mark)] == U'\t') {
      e.context = "while scanning for the next token";
      e.context_mark = e.problem_mark;
      problem = "found character that cannot start any token";
    }
    if (problem == "found character that cannot start any token") {
      char32_t c = buffer()[pointer_of(*e.problem_mark)];
      problem = "found character " + py_repr_str(from_u32(std::u32string_view(&c, 1))) + " that cannot start any token";
    }
    e.problem = problem;
    fail(e);
  }

  // ---- "?" in flow scalars --------------------------------------------------------------------

  struct FlowStart {
    bool sequence;
    Mark at;  // the "[" or "{"
  };

  struct FlowScan {
    std::optional<ErrorParts> fault;
    std::vector<FlowStart> open;  // flow collections open where the scan stopped
  };

  // PyYAML ends a plain scalar inside a flow collection at a "?", which then
  // starts a key where only "," or the closing bracket may stand: the error
  // for the first "?" in the plain scalar starting at `start`, searched
  // before the character index `limit`.
  std::optional<ErrorParts> question_fault(const FlowStart& in, const Mark& start, size_t limit) {
    const std::u32string& buf = buffer();
    const size_t end = std::min(pointer_of(Mark{limit, 0, 0}), buf.size() - 1);
    Mark at = start;
    for (size_t i = pointer_of(start); i < end; ++i) {
      const char32_t c = buf[i];
      if (c == '?') {
        return ErrorParts{
            "ParserError", in.sequence ? "while parsing a flow sequence" : "while parsing a flow mapping", in.at,
            std::string(in.sequence ? "expected ',' or ']', but got '?'" : "expected ',' or '}', but got '?'"), at};
      }
      ++at.index;
      if (c == '\r' && buf[i + 1] == '\n') {
        ++at.column;  // the pair is one break, counted at its '\n'
      } else if (c == '\r' || c == '\n' || c == 0x85 || c == 0x2028 || c == 0x2029) {
        ++at.line;
        at.column = 0;
      } else {
        ++at.column;
      }
    }
    return std::nullopt;
  }

  // Scans the tokens of the text before the character index `limit` for a
  // plain scalar inside a flow collection holding a "?"; stops quietly where
  // libyaml's scanner fails. The text is cut at `limit` so that libyaml's
  // look-ahead cannot fail past it before handing out the tokens before it.
  FlowScan scan_flow_scalars(size_t limit) {
    TokenScanner scanner;
    const std::u32string& buf = buffer();
    const size_t stop = std::min(pointer_of(Mark{limit, 0, 0}), buf.size() - 1);
    size_t bytes = 0;
    for (size_t i = 0; i < stop; ++i) bytes += buf[i] < 0x80 ? 1 : buf[i] < 0x800 ? 2 : buf[i] < 0x10000 ? 3 : 4;
    yaml_parser_set_input_string(&scanner.p, reinterpret_cast<const unsigned char*>(text_.data()), bytes);
    FlowScan out;
    for (;;) {
      ScannedToken token;
      if (!yaml_parser_scan(&scanner.p, &token.t)) return out;
      const yaml_token_t& t = token.t;
      if (t.type == YAML_STREAM_END_TOKEN || t.start_mark.index >= limit) return out;
      switch (t.type) {
        case YAML_FLOW_SEQUENCE_START_TOKEN:
        case YAML_FLOW_MAPPING_START_TOKEN:
          out.open.push_back({t.type == YAML_FLOW_SEQUENCE_START_TOKEN, mark_of(t.start_mark)});
          break;
        case YAML_FLOW_SEQUENCE_END_TOKEN:
        case YAML_FLOW_MAPPING_END_TOKEN:
          if (!out.open.empty()) out.open.pop_back();
          break;
        case YAML_SCALAR_TOKEN:
          if (!out.open.empty() && t.data.scalar.style == YAML_PLAIN_SCALAR_STYLE) {
            out.fault = question_fault(out.open.back(), mark_of(t.start_mark), std::min(t.end_mark.index, limit));
            if (out.fault) return out;
          }
          break;
        default:
          break;
      }
    }
  }

  static bool is_plain_colon_error(const yaml_parser_t& p) {
    return p.error == YAML_SCANNER_ERROR && p.context && std::strcmp(p.context, "while scanning a plain scalar") == 0 &&
           p.problem && std::strcmp(p.problem, "found unexpected ':'") == 0;
  }

  // libyaml reads on past a "?" that ends a plain scalar in a flow
  // collection; PyYAML stops there, so that "?" is the first fault when it
  // lies before where libyaml failed.
  void fail_on_flow_question(const yaml_parser_t& p) {
    if (!has_question_ || (p.error != YAML_SCANNER_ERROR && p.error != YAML_PARSER_ERROR)) return;
    const bool in_plain = p.context && std::strcmp(p.context, "while scanning a plain scalar") == 0;
    const FlowScan scan = scan_flow_scalars(in_plain ? p.context_mark.index : p.problem_mark.index);
    if (scan.fault) fail(*scan.fault);
    if (is_plain_colon_error(p) && !scan.open.empty()) {
      // The scalar libyaml gave up on: PyYAML takes a ':' that a '?' follows into it.
      if (auto fault = question_fault(scan.open.back(), mark_of(p.context_mark), p.problem_mark.index + 2)) {
        fail(*fault);
      }
    }
  }

  // libyaml refuses a ':' right before one of ",[]{}" in a plain scalar of
  // a flow collection; PyYAML ends the scalar there and reads the ':' as a
  // value indicator, as libyaml does when a space follows it. The space is
  // put in and the text read again (marks are shown where the user wrote
  // them); true when it was.
  bool mend_flow_colon(const yaml_parser_t& p) {
    if (!is_plain_colon_error(p) || rereads_ >= MAX_REREADS) return false;
    const std::u32string& buf = buffer();
    const Mark colon = mark_of(p.problem_mark);
    const size_t at = pointer_of(colon);
    if (buf[at] != ':' || std::u32string_view(U",[]{}").find(buf[at + 1]) == std::u32string_view::npos) {
      return false;
    }
    insert_chars({{Mark{colon.index + 1, colon.line, colon.column + 1}, U' '}});
    return true;
  }

  // libyaml drops the token after an explicit key with no content in a flow
  // sequence ("[? : x]", "[?]"), which PyYAML reads as [{null: x}] and
  // [{null: null}]. Where libyaml failed after such keys, each gets a "~"
  // (and a blank after its ':') and the text is read again; true when it was.
  bool mend_empty_flow_keys(const yaml_parser_t& p) {
    if (!has_question_ || p.error != YAML_PARSER_ERROR || rereads_ >= MAX_REREADS) return false;
    TokenScanner scanner;
    const std::u32string& buf = buffer();
    const size_t stop = std::min(pointer_of(mark_of(p.problem_mark)), buf.size() - 1);
    size_t bytes = 0;
    for (size_t i = 0; i < stop; ++i) bytes += buf[i] < 0x80 ? 1 : buf[i] < 0x800 ? 2 : buf[i] < 0x10000 ? 3 : 4;
    yaml_parser_set_input_string(&scanner.p, reinterpret_cast<const unsigned char*>(text_.data()), bytes);
    std::vector<bool> in_sequence;
    std::vector<std::pair<Mark, char32_t>> inserts;
    std::optional<Mark> key_end;
    for (;;) {
      ScannedToken token;
      if (!yaml_parser_scan(&scanner.p, &token.t)) break;
      const yaml_token_t& t = token.t;
      if (t.type == YAML_STREAM_END_TOKEN) break;
      if (key_end &&
          (t.type == YAML_VALUE_TOKEN || t.type == YAML_FLOW_ENTRY_TOKEN || t.type == YAML_FLOW_SEQUENCE_END_TOKEN)) {
        inserts.push_back({*key_end, U'~'});
        const char32_t next = buf[pointer_of(mark_of(t.end_mark))];
        if (t.type == YAML_VALUE_TOKEN && next != ' ' && next != '\t' && !is_break_or_end(next)) {
          inserts.push_back({mark_of(t.end_mark), U' '});
        }
      }
      key_end.reset();
      switch (t.type) {
        case YAML_FLOW_SEQUENCE_START_TOKEN:
        case YAML_FLOW_MAPPING_START_TOKEN:
          in_sequence.push_back(t.type == YAML_FLOW_SEQUENCE_START_TOKEN);
          break;
        case YAML_FLOW_SEQUENCE_END_TOKEN:
        case YAML_FLOW_MAPPING_END_TOKEN:
          if (!in_sequence.empty()) in_sequence.pop_back();
          break;
        case YAML_KEY_TOKEN:
          // An explicit key spans its "?"; one libyaml put in for a simple key spans nothing.
          if (!in_sequence.empty() && in_sequence.back() && t.end_mark.index > t.start_mark.index) {
            key_end = mark_of(t.end_mark);
          }
          break;
        default:
          break;
      }
    }
    if (inserts.empty()) return false;
    insert_chars(inserts);
    return true;
  }

  // Puts characters into the text libyaml reads, each before the character
  // at its mark (marks of that text, in text order), and keeps where they
  // went so that marks can be shown in the text as given.
  void insert_chars(const std::vector<std::pair<Mark, char32_t>>& inserts) {
    std::u32string mended = buffer();
    mended.pop_back();  // the end marker
    size_t line = std::numeric_limits<size_t>::max();
    size_t done = 0, on_line = 0;
    for (const auto& [at, c] : inserts) {
      if (at.line != line) {
        line = at.line;
        on_line = 0;
      }
      const Mark placed{at.index + done, at.line, at.column + on_line};
      mended.insert(pointer_of(placed), 1, c);
      // Characters put in before stay exact (rereading never goes back, though).
      for (Mark& earlier : inserted_) {
        if (earlier.index >= placed.index) {
          ++earlier.index;
          if (earlier.line == placed.line) ++earlier.column;
        }
      }
      inserted_.push_back(placed);
      ++done;
      ++on_line;
    }
    std::sort(inserted_.begin(), inserted_.end(), [](const Mark& a, const Mark& b) { return a.index < b.index; });
    mended_ = from_u32(mended);
    text_ = mended_;
    buffer_ready_ = false;
    ++rereads_;
  }

  // Where a mark of the text libyaml read stands in the text as given.
  Mark shown(const Mark& m) const {
    Mark out = m;
    for (const Mark& space : inserted_) {
      if (space.index >= m.index) break;
      --out.index;
      if (space.line == m.line) --out.column;
    }
    return out;
  }

  void check_flow_questions(size_t limit) {
    if (auto fault = scan_flow_scalars(limit).fault) fail(*fault);
  }

  // ---- directives ----------------------------------------------------------------------------

  struct Directive {
    enum Kind { Unknown, Version, Tag } kind = Unknown;
    bool major_is_one = false;
    size_t major_begin = 0, major_end = 0, minor_begin = 0, minor_end = 0;  // buffer pointers
  };

  static bool is_break_or_end(char32_t c) {
    return c == 0 || c == '\r' || c == '\n' || c == 0x85 || c == 0x2028 || c == 0x2029;
  }

  // The directive line starting at buffer pointer `at` (mark `m`), read by
  // PyYAML's rules: an unknown name and the rest of its line are ignored, a
  // %YAML directive takes any 1.x version. Throws PyYAML's scanner error for
  // a line it refuses; a %TAG line is left to libyaml.
  Directive read_directive(size_t at, const Mark& m) {
    const std::u32string& buf = buffer();
    auto refuse = [&](const std::string& expected, size_t i) {
      Mark here{m.index + (i - at), m.line, m.column + (i - at)};
      fail({"ScannerError", "while scanning a directive", m,
            expected + ", but found " + py_repr_str(from_u32(std::u32string_view(&buf[i], 1))), here});
    };
    auto word = [](char32_t c) { return (c < 0x80 && std::isalnum(static_cast<int>(c))) || c == '-' || c == '_'; };
    size_t i = at + 1;
    while (word(buf[i])) ++i;
    if (i == at + 1 || !(buf[i] == ' ' || is_break_or_end(buf[i]))) {
      refuse("expected alphabetic or numeric character", i);
    }
    const std::u32string name = buf.substr(at + 1, i - at - 1);
    Directive d;
    if (name == U"TAG") {
      d.kind = Directive::Tag;
      return d;
    }
    if (name != U"YAML") return d;
    d.kind = Directive::Version;
    auto digits = [&](size_t& begin, size_t& end) {
      if (!is_digit_cp(buf[i])) refuse("expected a digit", i);
      begin = i;
      while (is_digit_cp(buf[i])) ++i;
      end = i;
    };
    while (buf[i] == ' ') ++i;
    digits(d.major_begin, d.major_end);
    if (buf[i] != '.') refuse("expected a digit or '.'", i);
    ++i;
    digits(d.minor_begin, d.minor_end);
    if (!(buf[i] == ' ' || is_break_or_end(buf[i]))) refuse("expected a digit or ' '", i);
    while (buf[i] == ' ') ++i;
    if (buf[i] == '#') {
      while (!is_break_or_end(buf[i])) ++i;
    }
    if (!is_break_or_end(buf[i])) refuse("expected a comment or a line break", i);
    size_t first = d.major_begin;
    while (first + 1 < d.major_end && buf[first] == '0') ++first;
    d.major_is_one = first + 1 == d.major_end && buf[first] == '1';
    return d;
  }

  static bool is_digit_cp(char32_t c) { return c >= '0' && c <= '9'; }

  // Where libyaml refused a directive that PyYAML reads, mends the first
  // document's directive lines in place (same characters, same places) and
  // returns true. A directive PyYAML refuses raises its error here.
  bool mend_directives(const yaml_parser_t& p, bool have_document, bool in_flow, Node* root) {
    Mark m;
    if (p.context && (std::strcmp(p.context, "while scanning a directive") == 0 ||
                      std::strcmp(p.context, "while scanning a %YAML directive") == 0)) {
      m = mark_of(p.context_mark);
    } else if (p.problem && std::strcmp(p.problem, "found incompatible YAML document") == 0) {
      m = mark_of(p.problem_mark);
    } else {
      return false;
    }
    const std::u32string& buf = buffer();
    size_t at = pointer_of(m);
    if (m.column != 0 || buf[at] != '%') return false;
    // The directive named by libyaml, then the directive, blank and comment
    // lines after it.
    std::u32string mended = buf;
    bool changed = false;
    for (bool first = true;; first = false) {
      size_t i = at;
      while (buf[i] == ' ') ++i;
      if (buf[i] == '%' && i == at) {
        std::optional<Directive> d;
        if (first) {
          d = read_directive(at, m);
        } else {
          try {
            d = read_directive(at, m);
          } catch (const YamlError&) {
            break;  // raised when libyaml gets there, after what lies before it
          }
        }
        if (d->kind == Directive::Unknown) {
          if (have_document) fail_directive_in_document(m, at, in_flow, root);
          for (size_t k = at; !is_break_or_end(buf[k]); ++k) mended[k] = ' ';
          blanked_.push_back(m);
          changed = true;
        } else if (d->kind == Directive::Version) {
          if (!d->major_is_one) {
            if (!first) break;
            fail_at("ParserError", "found incompatible YAML document (version 1.* is required)", m);
          }
          // Any 1.x is read as 1.1: the major's last digit and the minor's
          // first become "1", the other digits spaces.
          for (size_t k = d->major_begin; k < d->major_end; ++k) mended[k] = k + 1 == d->major_end ? '1' : ' ';
          for (size_t k = d->minor_begin; k < d->minor_end; ++k) mended[k] = k == d->minor_begin ? '1' : ' ';
          changed = changed || !std::equal(buf.begin() + static_cast<std::ptrdiff_t>(d->major_begin),
                                           buf.begin() + static_cast<std::ptrdiff_t>(d->minor_end),
                                           mended.begin() + static_cast<std::ptrdiff_t>(d->major_begin));
        }
      } else if (buf[i] != '#' && !is_break_or_end(buf[i])) {
        break;
      } else if (buf[i] == 0) {
        break;
      }
      // On to the next line.
      while (!is_break_or_end(buf[at])) ++at;
      if (buf[at] == 0) break;
      at += buf[at] == '\r' && buf[at + 1] == '\n' ? 2 : 1;
      m = Mark{at - (bom_ ? 1 : 0), m.line + 1, 0};
    }
    if (!changed) return false;
    mended.pop_back();  // the end marker
    mended_ = from_u32(mended);
    text_ = mended_;
    buffer_ready_ = false;
    return true;
  }

  // PyYAML's error for a document without "---" whose first token stands
  // on the line (starting at `line`) right after a directive line: the
  // directive took that line's break, so no simple key may start there.
  // libyaml reads a line after a directive of its own the same way.
  [[noreturn]] void fail_after_directive_line(const Mark& line) {
    const std::u32string& buf = buffer();
    const size_t from = pointer_of(line);
    const std::string shown = "%YAML 1.1\n" + from_u32(std::u32string_view(buf).substr(from, buf.size() - 1 - from));
    constexpr size_t PREFIX = 10;
    auto shifted = [&](const yaml_mark_t& f) {
      return Mark{line.index + f.index - PREFIX, line.line + f.line - 1, f.column};
    };
    TokenScanner scanner;
    yaml_parser_set_input_string(&scanner.p, reinterpret_cast<const unsigned char*>(shown.data()), shown.size());
    for (;;) {
      ScannedToken token;
      if (!yaml_parser_scan(&scanner.p, &token.t)) {
        const yaml_parser_t& p = scanner.p;
        std::string problem = p.problem ? p.problem : "";
        static const std::pair<std::string_view, std::string_view> REWORDED[] = {
            {"mapping values are not allowed in this context", "mapping values are not allowed here"},
            {"mapping keys are not allowed in this context", "mapping keys are not allowed here"},
            {"block sequence entries are not allowed in this context", "sequence entries are not allowed here"},
        };
        for (const auto& [from, to] : REWORDED) {
          if (problem == from) problem = to;
        }
        ErrorParts e{"ScannerError", std::nullopt, std::nullopt, problem, shifted(p.problem_mark)};
        if (p.context) {
          e.context = p.context;
          e.context_mark = shifted(p.context_mark);
        }
        fail(e);
      }
      const yaml_token_t& t = token.t;
      if (t.type == YAML_STREAM_START_TOKEN || t.type == YAML_VERSION_DIRECTIVE_TOKEN) continue;
      fail_at("ParserError", "expected '<document start>', but found " + py_repr_str(token_name(t.type).value_or("?")),
              shifted(t.start_mark));
    }
  }

  // A directive inside the document ends it for PyYAML, which then wants
  // the next document's "---".
  [[noreturn]] void fail_directive_in_document(const Mark& m, size_t at, bool in_flow, Node* root) {
    if (in_flow) {
      fail({"ParserError", "while parsing a flow node", m,
            std::string("expected the node content, but found '<directive>'"), m});
    }
    // The first line after the directive, blank and comment lines.
    const std::u32string& buf = buffer();
    Mark next = m;
    bool after_directive = true;
    for (;;) {
      while (!is_break_or_end(buf[at])) ++at;
      if (buf[at] == 0) break;
      at += buf[at] == '\r' && buf[at + 1] == '\n' ? 2 : 1;
      next = Mark{at - (bom_ ? 1 : 0), next.line + 1, 0};
      size_t i = at;
      while (buf[i] == ' ') ++i;
      if (buf[i] == '%' && i == at) {
        after_directive = true;
        continue;
      }
      if (buf[i] != '#' && !is_break_or_end(buf[i])) break;
      after_directive = false;
    }
    const bool document_start = buf[at] == '-' && buf[at + 1] == '-' && buf[at + 2] == '-' &&
                                (buf[at + 3] == ' ' || buf[at + 3] == '\t' || is_break_or_end(buf[at + 3]));
    if (document_start) {
      fail({"ComposerError", "expected a single document in the stream", root ? root->start : m,
            "but found another document", m});
    }
    if (buf[at] != 0 && after_directive) fail_after_directive_line(next);
    std::string token = "<stream end>";
    if (buf[at] != 0) {
      // What PyYAML finds there, with every block closed by the directive.
      const std::u32string_view rest(&buf[at], buf.size() - 1 - at);
      const std::string tail = from_u32(rest);
      token = first_token_name(tail).value_or("<stream end>");
      while (buf[at] == ' ') {
        ++at;
        ++next.column;
        ++next.index;
      }
    } else {
      next.column = 0;
    }
    fail_at("ParserError", "expected '<document start>', but found " + py_repr_str(token), next);
  }

  // ---- composing ---------------------------------------------------------------------------

  Node* new_node(NodeKind kind, const yaml_event_t& ev) {
    Node& n = arena_.emplace_back();
    n.kind = kind;
    n.start = mark_of(ev.start_mark);
    return &n;
  }

  void register_anchor(const yaml_char_t* anchor, Node* node, const yaml_event_t& ev) {
    if (anchor == nullptr) return;
    std::string name(reinterpret_cast<const char*>(anchor));
    auto [it, fresh] = anchors_.try_emplace(name, node);
    if (!fresh) {
      fail({"ComposerError", "found duplicate anchor " + py_repr_str(name) + "; first occurrence", it->second->start,
            "second occurrence", mark_of(ev.start_mark)});
    }
    node->anchored = true;
  }

  static std::string collection_tag(const yaml_char_t* tag, std::string_view fallback) {
    if (tag == nullptr || std::strcmp(reinterpret_cast<const char*>(tag), "!") == 0) return std::string(fallback);
    return reinterpret_cast<const char*>(tag);
  }

  Node* compose() {
    // Directive lines libyaml refuses but PyYAML reads are mended in place
    // and the text read again; only the first document's directives are
    // mended, so this happens once or twice.
    for (;;) {
      arena_.clear();
      anchors_.clear();
      scalar_spans_.clear();
      events_end_ = 0;
      Node* root = nullptr;
      if (compose_once(root)) return root;
    }
  }

  // False when directive lines were mended and the text must be read again.
  bool compose_once(Node*& root) {
    struct Parser {
      yaml_parser_t p;
      Parser() { yaml_parser_initialize(&p); }
      ~Parser() { yaml_parser_delete(&p); }
    } parser;
    yaml_parser_set_input_string(&parser.p, reinterpret_cast<const unsigned char*>(text_.data()), text_.size());

    bool have_document = false;
    composing_ = true;
    has_question_ = text_.find('?') != std::string_view::npos;
    std::vector<Node*> open;
    size_t flow_open = 0;
    auto attach = [&](Node* n) {
      if (open.empty()) {
        root = n;
      } else {
        open.back()->items.push_back(n);
      }
    };
    for (;;) {
      struct Event {
        yaml_event_t e;
        ~Event() { yaml_event_delete(&e); }
      } event;
      if (!yaml_parser_parse(&parser.p, &event.e)) {
        fail_on_flow_question(parser.p);
        if (mend_directives(parser.p, have_document, flow_open > 0, root)) return false;
        if (mend_flow_colon(parser.p) || mend_empty_flow_keys(parser.p)) return false;
        fail_libyaml(parser.p);
      }
      const yaml_event_t& ev = event.e;
      events_end_ = ev.end_mark.index;
      switch (ev.type) {
        case YAML_STREAM_END_EVENT:
          if (!have_document && !blanked_.empty()) {
            fail_at("ParserError", "expected '<document start>', but found '<stream end>'", mark_of(ev.start_mark));
          }
          fail_on_stray_tab(std::numeric_limits<size_t>::max());
          return true;
        case YAML_DOCUMENT_START_EVENT:
          if (have_document) {
            fail({"ComposerError", "expected a single document in the stream", root->start,
                  "but found another document", mark_of(ev.start_mark)});
          }
          // An ignored directive still asks for an explicit document start.
          if (!blanked_.empty() && ev.data.document_start.implicit) {
            const Mark at = mark_of(ev.start_mark);
            if (std::any_of(blanked_.begin(), blanked_.end(), [&](const Mark& d) { return d.line + 1 == at.line; })) {
              fail_after_directive_line(Mark{at.index - at.column, at.line, 0});
            }
            const std::optional<std::string> token = token_at(ev.start_mark.index);
            fail_at("ParserError", "expected '<document start>', but found " + py_repr_str(token.value_or("?")), at);
          }
          have_document = true;
          break;
        case YAML_DOCUMENT_END_EVENT:
          anchors_.clear();
          break;
        case YAML_ALIAS_EVENT: {
          std::string name(reinterpret_cast<const char*>(ev.data.alias.anchor));
          auto it = anchors_.find(name);
          if (it == anchors_.end()) {
            fail_at("ComposerError", "found undefined alias " + py_repr_str(name), mark_of(ev.start_mark));
          }
          // An alias inside its own anchor would make a cyclic value.
          if (!it->second->complete) {
            fail_at("ConstructorError", "found unconstructable recursive node", mark_of(ev.start_mark));
          }
          attach(it->second);
          break;
        }
        case YAML_SCALAR_EVENT: {
          Node* n = new_node(NodeKind::Scalar, ev);
          n->value.assign(reinterpret_cast<const char*>(ev.data.scalar.value), ev.data.scalar.length);
          scalar_spans_.push_back(
              {ev.start_mark.index, ev.end_mark.index, ev.data.scalar.style != YAML_PLAIN_SCALAR_STYLE});
          const auto* tag = reinterpret_cast<const char*>(ev.data.scalar.tag);
          if (tag != nullptr && std::strcmp(tag, "!") == 0) {
            n->tag = resolve_plain(n->value);  // "!" resolves any scalar, even "a: !" alone
          } else if (tag == nullptr) {
            n->tag = ev.data.scalar.plain_implicit ? resolve_plain(n->value) : TAG_STR;
          } else {
            n->tag = tag;
          }
          register_anchor(ev.data.scalar.anchor, n, ev);
          // PyYAML has the scalar (and its anchor) before it meets the '?'.
          // A plain scalar's value holds its "?" (folding changes only
          // white space), so a text is rescanned once, at the scalar that fails.
          if (flow_open > 0 && ev.data.scalar.style == YAML_PLAIN_SCALAR_STYLE &&
              n->value.find('?') != std::string::npos) {
            check_flow_questions(ev.end_mark.index);
          }
          n->complete = true;
          attach(n);
          break;
        }
        case YAML_SEQUENCE_START_EVENT:
        case YAML_MAPPING_START_EVENT: {
          bool seq = ev.type == YAML_SEQUENCE_START_EVENT;
          Node* n = new_node(seq ? NodeKind::Sequence : NodeKind::Mapping, ev);
          n->tag = seq ? collection_tag(ev.data.sequence_start.tag, TAG_SEQ)
                       : collection_tag(ev.data.mapping_start.tag, TAG_MAP);
          register_anchor(seq ? ev.data.sequence_start.anchor : ev.data.mapping_start.anchor, n, ev);
          n->flow = seq ? ev.data.sequence_start.style == YAML_FLOW_SEQUENCE_STYLE
                        : ev.data.mapping_start.style == YAML_FLOW_MAPPING_STYLE;
          flow_open += n->flow ? 1 : 0;
          attach(n);
          open.push_back(n);
          if (open.size() > MAX_DEPTH) {
            fail_at("ComposerError", "nesting deeper than " + std::to_string(MAX_DEPTH) + " levels",
                    mark_of(ev.start_mark));
          }
          break;
        }
        case YAML_SEQUENCE_END_EVENT:
        case YAML_MAPPING_END_EVENT:
          open.back()->complete = true;
          flow_open -= open.back()->flow ? 1 : 0;
          open.pop_back();
          break;
        default:
          break;
      }
    }
  }

  // ---- constructing ---------------------------------------------------------------------------

  void charge(size_t nodes, const Mark& at) {
    used_ += nodes;
    if (used_ > limit_) {
      fail_at("ConstructorError",
              "the document expands to too many nodes through aliases (more than " +
                  std::to_string(MAX_ALIAS_EXPANSION) + " added)",
              at);
    }
  }

  Built build(Node* n, int depth) {
    if (n->anchored) {
      auto it = cache_.find(n);
      if (it != cache_.end()) {
        // An alias puts its whole value at this depth: its deepest level
        // counts against the cap like a node written out there.
        if (depth + it->second.height - 1 > MAX_DEPTH) too_deep(n);
        charge(it->second.size, n->start);
        return it->second;
      }
    }
    if (depth > MAX_DEPTH) too_deep(n);
    charge(1, n->start);
    Built out;
    out.size = 1;
    switch (n->kind) {
      case NodeKind::Scalar:
        out.value = build_scalar(n);
        break;
      case NodeKind::Sequence:
        build_sequence(n, depth, out);
        break;
      case NodeKind::Mapping:
        build_mapping_node(n, depth, out);
        break;
    }
    if (n->anchored) cache_.emplace(n, out);
    return out;
  }

  [[noreturn]] void too_deep(Node* n) {
    fail_at("ConstructorError", "nesting deeper than " + std::to_string(MAX_DEPTH) + " levels", n->start);
  }

  [[noreturn]] void no_constructor(Node* n) {
    fail_at("ConstructorError", "could not determine a constructor for the tag " + py_repr_str(n->tag), n->start);
  }

  static bool is_scalar_tag(std::string_view t) {
    return t == TAG_NULL || t == TAG_BOOL || t == TAG_INT || t == TAG_FLOAT || t == TAG_STR || t == TAG_TIMESTAMP ||
           t == TAG_BINARY;
  }

  [[noreturn]] void wrong_node(Node* n, const char* expected) {
    fail_at("ConstructorError", std::string("expected a ") + expected + " node, but found " + node_id(n->kind),
            n->start);
  }

  Json build_scalar(Node* n) {
    const std::string& t = n->tag;
    const std::string& v = n->value;
    if (t == TAG_STR || t == TAG_TIMESTAMP) return v;
    if (t == TAG_NULL) return nullptr;
    if (t == TAG_BOOL) {
      std::string low = ascii_lower(v);
      if (low == "yes" || low == "true" || low == "on") return true;
      if (low == "no" || low == "false" || low == "off") return false;
      throw YamlError(py_repr_str(low), shown(n->start).line + 1, shown(n->start).column + 1, "KeyError");
    }
    if (t == TAG_INT) return construct_int(v, n->start);
    if (t == TAG_FLOAT) return construct_float(v, n->start);
    if (t == TAG_BINARY) return construct_binary(n);
    if (t == TAG_SEQ || t == TAG_OMAP || t == TAG_PAIRS) {
      if (t == TAG_SEQ) wrong_node(n, "sequence");
      fail({"ConstructorError", t == TAG_OMAP ? "while constructing an ordered map" : "while constructing pairs",
            n->start, std::string("expected a sequence, but found scalar"), n->start});
    }
    if (t == TAG_MAP || t == TAG_SET) wrong_node(n, "mapping");
    no_constructor(n);
  }

  void build_sequence(Node* n, int depth, Built& out) {
    const std::string& t = n->tag;
    if (t == TAG_OMAP || t == TAG_PAIRS) {
      build_pairs(n, depth, out);
      return;
    }
    if (t != TAG_SEQ) {
      if (is_scalar_tag(t)) wrong_node(n, "scalar");
      if (t == TAG_MAP || t == TAG_SET) wrong_node(n, "mapping");
      no_constructor(n);
    }
    out.value = Json::array();
    auto& arr = out.value.get_ref<Json::array_t&>();
    arr.reserve(n->items.size());
    for (Node* item : n->items) {
      Built b = build(item, depth + 1);
      out.size += b.size;
      out.height = std::max(out.height, b.height + 1);
      arr.push_back(std::move(b.value));
    }
  }

  void build_pairs(Node* n, int depth, Built& out) {
    const char* context = n->tag == TAG_OMAP ? "while constructing an ordered map" : "while constructing pairs";
    out.value = Json::array();
    for (Node* sub : n->items) {
      if (sub->kind != NodeKind::Mapping) {
        fail({"ConstructorError", context, n->start,
              std::string("expected a mapping of length 1, but found ") + node_id(sub->kind), sub->start});
      }
      if (sub->items.size() != 2) {
        fail({"ConstructorError", context, n->start,
              "expected a single mapping item, but found " + std::to_string(sub->items.size() / 2) + " items",
              sub->start});
      }
      Built k = build(sub->items[0], depth + 1);
      Built v = build(sub->items[1], depth + 1);
      out.size += k.size + v.size;
      out.height = std::max({out.height, k.height + 1, v.height + 1});
      out.value.push_back(Json::array({std::move(k.value), std::move(v.value)}));
    }
  }

  void build_mapping_node(Node* n, int depth, Built& out) {
    const std::string& t = n->tag;
    if (t == TAG_MAP || t == TAG_SET) {
      build_mapping(n, depth, out);
      if (t == TAG_SET) {
        for (Json& member : out.value) member = nullptr;
      }
      return;
    }
    if (is_scalar_tag(t)) wrong_node(n, "scalar");
    if (t == TAG_SEQ) wrong_node(n, "sequence");
    if (t == TAG_OMAP || t == TAG_PAIRS) {
      fail({"ConstructorError", t == TAG_OMAP ? "while constructing an ordered map" : "while constructing pairs",
            n->start, std::string("expected a sequence, but found mapping"), n->start});
    }
    no_constructor(n);
  }

  // The key/value pairs of a mapping with merge keys expanded: merged pairs
  // first (from the last listed mapping to the first, so earlier ones win),
  // then the mapping's own pairs, which win over all merged ones.
  std::vector<Pair> flatten(Node* n, int depth) {
    if (depth > MAX_DEPTH) {
      too_deep(n);
    }
    std::vector<Pair> merged, own;
    own.reserve(n->items.size() / 2);
    for (size_t i = 0; i + 1 < n->items.size(); i += 2) {
      Node* k = n->items[i];
      Node* v = n->items[i + 1];
      if (k->tag == TAG_MERGE) {
        if (v->kind == NodeKind::Mapping) {
          std::vector<Pair> sub = flatten(v, depth + 1);
          charge(sub.size(), v->start);
          merged.insert(merged.end(), sub.begin(), sub.end());
        } else if (v->kind == NodeKind::Sequence) {
          std::vector<std::vector<Pair>> subs;
          for (Node* s : v->items) {
            if (s->kind != NodeKind::Mapping) {
              fail({"ConstructorError", "while constructing a mapping", n->start,
                    std::string("expected a mapping for merging, but found ") + node_id(s->kind), s->start});
            }
            subs.push_back(flatten(s, depth + 1));
            charge(subs.back().size(), s->start);
          }
          for (auto it = subs.rbegin(); it != subs.rend(); ++it) merged.insert(merged.end(), it->begin(), it->end());
        } else {
          fail({"ConstructorError", "while constructing a mapping", n->start,
                std::string("expected a mapping or list of mappings for merging, but found ") + node_id(v->kind),
                v->start});
        }
      } else {
        own.push_back({k, v, k->tag == TAG_VALUE});
      }
    }
    if (merged.empty()) return own;
    merged.insert(merged.end(), own.begin(), own.end());
    return merged;
  }

  // Python's dict key equality: 1, 1.0 and True are one key; "1" is another.
  std::string key_identity(const Json& k) {
    if (k.is_string()) return "s" + k.get<std::string>();
    if (k.is_null()) return "N";
    if (k.is_boolean()) return k.get<bool>() ? "n1" : "n0";
    if (k.is_number_unsigned()) return "n" + std::to_string(k.get<uint64_t>());
    if (k.is_number_integer()) return "n" + std::to_string(k.get<int64_t>());
    double d = k.get<double>();
    if (std::isnan(d)) return "x" + std::to_string(++nan_keys_);  // NaN equals nothing
    char buf[64];
    // A whole float inside the integer keys' range is the integer key; past
    // it, integer keys are floats too and share the "f" form below.
    constexpr double TWO_POW_63 = 9223372036854775808.0;
    if (std::isfinite(d) && d == std::floor(d) && d >= -TWO_POW_63 && d < 2 * TWO_POW_63) {
      if (d < 0) return "n" + std::to_string(static_cast<int64_t>(d));
      return "n" + std::to_string(static_cast<uint64_t>(d));
    }
    std::snprintf(buf, sizeof buf, "f%.17g", d);
    return buf;
  }

  void build_mapping(Node* n, int depth, Built& out) {
    std::vector<Pair> pairs = flatten(n, depth);
    std::vector<std::pair<std::string, Json>> entries;
    entries.reserve(pairs.size());
    std::unordered_map<std::string, size_t> by_identity, by_text;
    for (const Pair& p : pairs) {
      Built key;
      if (p.key_as_str) {
        key.value = p.key->value;
        key.size = 1;
        charge(1, p.key->start);
      } else {
        key = build(p.key, depth + 1);
      }
      if (key.value.is_array() || key.value.is_object()) {
        fail({"ConstructorError", "while constructing a mapping", n->start, std::string("found unhashable key"),
              p.key->start});
      }
      Built value = build(p.value, depth + 1);
      out.size += key.size + value.size;
      out.height = std::max({out.height, key.height + 1, value.height + 1});
      std::string identity = key_identity(key.value);
      auto found = by_identity.find(identity);
      if (found != by_identity.end()) {
        entries[found->second].second = std::move(value.value);
        continue;
      }
      // Two Python keys may share a text form (1 and "1"); the JSON object
      // then keeps one member, at the first place, with the last value.
      std::string text = key.value.is_string() ? key.value.get<std::string>() : py_str(key.value);
      auto [slot, fresh] = by_text.try_emplace(text, entries.size());
      if (fresh) {
        entries.emplace_back(std::move(text), std::move(value.value));
      } else {
        entries[slot->second].second = std::move(value.value);
      }
      by_identity.emplace(std::move(identity), slot->second);
    }
    out.value = Json::object();
    auto& members = static_cast<Json::object_t::Container&>(out.value.get_ref<Json::object_t&>());
    members.reserve(entries.size());
    for (auto& [k, v] : entries) members.emplace_back(std::move(k), std::move(v));
  }

  // ---- scalar constructors (SafeConstructor) ---------------------------------------------------

  // Digits of `s` in `base`; nullopt when one is not a digit of the base.
  // Values beyond 64 bits are kept as a double.
  struct Magnitude {
    unsigned __int128 exact = 0;
    long double approx = 0;
    bool overflow = false;
  };

  static std::optional<Magnitude> parse_magnitude(std::string_view s, int base) {
    if (s.empty()) return std::nullopt;
    Magnitude m;
    for (char c : s) {
      int d = is_digit(c)              ? c - '0'
              : (c >= 'a' && c <= 'f') ? c - 'a' + 10
              : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                       : 99;
      if (d >= base) return std::nullopt;
      m.approx = m.approx * base + d;
      if (!m.overflow) {
        m.exact = m.exact * static_cast<unsigned>(base) + static_cast<unsigned>(d);
        if (m.exact > std::numeric_limits<uint64_t>::max()) m.overflow = true;
      }
    }
    return m;
  }

  static Json signed_value(const Magnitude& m, int sign) {
    if (!m.overflow) {
      uint64_t u = static_cast<uint64_t>(m.exact);
      if (sign > 0) {
        if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return static_cast<int64_t>(u);
        return u;
      }
      if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return -static_cast<int64_t>(u);
      if (u == static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + 1)
        return std::numeric_limits<int64_t>::min();
    }
    return static_cast<double>(sign * m.approx);
  }

  Json construct_int(const std::string& text, const Mark& at) {
    std::string v;
    for (char c : text)
      if (c != '_') v += c;
    if (v.empty()) {
      throw YamlError("string index out of range", shown(at).line + 1, shown(at).column + 1, "IndexError");
    }
    int sign = 1;
    if (v[0] == '-') sign = -1;
    if (v[0] == '-' || v[0] == '+') v.erase(0, 1);
    auto invalid = [&](std::string_view digits, int base) {
      fail_value_error(
          "invalid literal for int() with base " + std::to_string(base) + ": " + py_repr_str(std::string(digits)), at);
    };
    auto parse = [&](std::string_view digits, int base) {
      auto m = parse_magnitude(digits, base);
      if (!m) invalid(digits, base);
      return signed_value(*m, sign);
    };
    if (v == "0") return 0;
    if (starts_with(v, "0b")) return parse(std::string_view(v).substr(2), 2);
    if (starts_with(v, "0x")) return parse(std::string_view(v).substr(2), 16);
    if (v[0] == '0') {
      std::string_view digits = v;
      if (starts_with(v, "0o") || starts_with(v, "0O")) digits.remove_prefix(2);
      auto m = parse_magnitude(digits, 8);
      if (!m) invalid(v, 8);
      return signed_value(*m, sign);
    }
    if (v.find(':') != std::string::npos) {
      Magnitude total;
      unsigned __int128 place = 1;
      long double place_approx = 1;
      std::vector<std::string> parts = py_split(v, ":");
      for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
        auto m = parse_magnitude(*it, 10);
        if (!m) invalid(*it, 10);
        total.approx += m->approx * place_approx;
        if (!total.overflow && !m->overflow && place <= std::numeric_limits<uint64_t>::max()) {
          total.exact += m->exact * place;
          if (total.exact > std::numeric_limits<uint64_t>::max()) total.overflow = true;
        } else if (m->exact != 0 || m->overflow) {
          total.overflow = true;
        }
        place_approx *= 60;
        if (place <= std::numeric_limits<uint64_t>::max()) place *= 60;
      }
      return signed_value(total, sign);
    }
    return parse(v, 10);
  }

  Json construct_float(const std::string& text, const Mark& at) {
    std::string v;
    for (char c : text)
      if (c != '_') v += c;
    v = py_lower(v);
    if (v.empty()) {
      throw YamlError("string index out of range", shown(at).line + 1, shown(at).column + 1, "IndexError");
    }
    double sign = 1;
    if (v[0] == '-') sign = -1;
    if (v[0] == '-' || v[0] == '+') v.erase(0, 1);
    if (v == ".inf") return sign * std::numeric_limits<double>::infinity();
    if (v == ".nan") return std::numeric_limits<double>::quiet_NaN();
    auto to_float = [&](const std::string& part) {
      std::optional<double> d = py_float(part);
      if (!d) fail_value_error("could not convert string to float: " + py_repr_str(part), at);
      return *d;
    };
    if (v.find(':') != std::string::npos) {
      std::vector<std::string> parts = py_split(v, ":");
      double value = 0.0, base = 1;
      for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
        value += to_float(*it) * base;
        base *= 60;
      }
      return sign * value;
    }
    return sign * to_float(v);
  }

  // base64.decodebytes: characters outside the alphabet are skipped; "="
  // ends the data once it completes a quad and is skipped before that; a quad
  // left open is refused.
  Json construct_binary(Node* n) {
    static constexpr std::string_view ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    if (auto refusal = ascii_refusal(n->value)) {
      fail_at("ConstructorError", "failed to convert base64 data into ascii: " + *refusal, n->start);
    }
    std::string out;
    uint32_t left = 0;
    int quad_pos = 0;
    int pads = 0;
    for (char c : n->value) {
      if (c == '=') {
        if (quad_pos >= 2 && quad_pos + ++pads >= 4) {
          quad_pos = 0;
          break;
        }
        continue;
      }
      size_t d = ALPHABET.find(c);
      if (d == std::string_view::npos) continue;
      pads = 0;
      const auto bits = static_cast<uint32_t>(d);
      switch (quad_pos) {
        case 0:
          left = bits;
          break;
        case 1:
          out += static_cast<char>((left << 2) | (bits >> 4));
          left = bits & 0x0F;
          break;
        case 2:
          out += static_cast<char>((left << 4) | (bits >> 2));
          left = bits & 0x03;
          break;
        default:
          out += static_cast<char>((left << 6) | bits);
          break;
      }
      quad_pos = (quad_pos + 1) % 4;
    }
    if (quad_pos == 1) {
      fail_at("ConstructorError",
              "failed to decode base64 data: Invalid base64-encoded string: number of data characters (" +
                  std::to_string(out.size() / 3 * 4 + 1) + ") cannot be 1 more than a multiple of 4",
              n->start);
    }
    if (quad_pos != 0) fail_at("ConstructorError", "failed to decode base64 data: Incorrect padding", n->start);
    if (!is_valid_utf8(out)) fail_at("ConstructorError", "binary data is not UTF-8 text", n->start);
    return out;
  }

  // Python's text of the UnicodeEncodeError that str.encode("ascii") raises
  // for `text`: its first run of non-ASCII characters; nullopt when all ASCII.
  static std::optional<std::string> ascii_refusal(const std::string& text) {
    if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
      return std::nullopt;
    const std::u32string chars = to_u32(text);
    size_t first = 0;
    while (chars[first] < 0x80) ++first;
    size_t end = first;
    while (end < chars.size() && chars[end] >= 0x80) ++end;
    if (end - first > 1) {
      return "'ascii' codec can't encode characters in position " + std::to_string(first) + "-" +
             std::to_string(end - 1) + ": ordinal not in range(128)";
    }
    char escaped[16];
    const auto cp = static_cast<unsigned>(chars[first]);
    std::snprintf(escaped, sizeof escaped, cp <= 0xFF ? "\\x%02x" : cp <= 0xFFFF ? "\\u%04x" : "\\U%08x", cp);
    return "'ascii' codec can't encode character '" + std::string(escaped) + "' in position " + std::to_string(first) +
           ": ordinal not in range(128)";
  }

  std::string_view text_;
  std::deque<Node> arena_;
  std::unordered_map<std::string, Node*> anchors_;
  std::unordered_map<const Node*, Built> cache_;
  size_t used_ = 0;
  size_t limit_ = 0;
  size_t nan_keys_ = 0;
  std::u32string buffer_;
  bool buffer_ready_ = false;
  // Extents of scalars (libyaml indexes) in text order, and the end of the
  // last event: where a tab or a '#' may stand, and how far we know.
  struct ScalarSpan {
    size_t start, end;
    bool allows_tab;  // quoted and block scalars
  };
  std::vector<ScalarSpan> scalar_spans_;
  size_t events_end_ = 0;
  bool composing_ = false;
  bool bom_ = false;
  std::string_view source_;  // the text as given; text_ is what libyaml reads
  std::string mended_;       // the text with directive lines mended, when they were
  std::u32string source_buffer_;
  std::vector<Mark> blanked_;   // ignored directives, blanked in text_
  std::vector<Mark> inserted_;  // characters put into text_ (its marks), in text order
  size_t rereads_ = 0;
  bool has_question_ = false;
};

}  // namespace

Json yaml_safe_load(std::string_view text) { return Loader(text).load(); }

}  // namespace velkin
