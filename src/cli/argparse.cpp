/*
 * Parses command lines and lays out usage and help after the rules of Python's argparse. Options
 * are declared first through add and its relatives, which throw std::logic_error on an invalid or
 * conflicting declaration. parse then builds a View of the options, with the built-in help at
 * index 0, and gives it to a ParseRun, which classifies all arguments, consumes them from left to
 * right and checks what is missing. Bound fields are stored only after that succeeds. Wrong
 * arguments end in ParserExit 2 after a usage message, a help request in ParserExit 0.
 */
#include "cli/argparse.hpp"

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <unordered_map>

#include "support/numparse.hpp"
#include "support/pyfmt.hpp"
#include "support/text.hpp"

namespace velkin::cli {

namespace {

// Help and usage are laid out for an 80-column terminal, like argparse when
// the output is not a terminal.
constexpr size_t WIDTH = 78;
// Upper bound for the column where help texts start; an invocation too long for the column gets
// its help on the lines below it.
constexpr size_t MAX_HELP_POSITION = 24;

const char* const HELP_TEXT = "show this help message and exit";

// ---- code point helpers --------------------------------------------------------

bool ascii_ws(char32_t cp) { return cp == ' ' || (cp >= '\t' && cp <= '\r'); }

// \w of Python's re on text: letters, numbers and the underscore.
bool word_char(char32_t cp) { return cp == '_' || py_isalnum_cp(cp); }

bool letter(char32_t cp) { return word_char(cp) && !py_isdecimal_cp(cp); }

// Characters after which a run of hyphens can be split off as an em-dash, which includes closing
// quotes and sentence marks.
bool word_punct(char32_t cp) {
  return word_char(cp) || cp == '!' || cp == '"' || cp == '\'' || cp == '&' || cp == '.' || cp == ',' || cp == '?';
}

// ---- text wrapping (the standard library's textwrap, default settings) ------------

// Splits text into the chunks textwrap breaks between: runs of whitespace,
// words, hyphenated word parts ("auth-" "related") and em-dashes ("--").
std::vector<std::u32string> wrap_chunks(const std::u32string& s) {
  std::vector<std::u32string> chunks;
  const size_t n = s.size();
  // Reading past the end gives 0, which is neither a letter nor a hyphen, so the look-ahead below
  // needs no bounds checks.
  auto at = [&](size_t k) -> char32_t { return k < n ? s[k] : 0; };
  size_t p = 0;
  while (p < n) {
    if (ascii_ws(s[p])) {
      size_t e = p;
      while (e < n && ascii_ws(s[e])) ++e;
      chunks.push_back(s.substr(p, e - p));
      p = e;
      continue;
    }
    // A run of two or more hyphens between word punctuation and a word character becomes its own
    // chunk: "a--b" gives "a", "--" and "b".
    if (s[p] == '-' && p > 0 && word_punct(s[p - 1])) {
      size_t e = p;
      while (e < n && s[e] == '-') ++e;
      if (e - p >= 2 && e < n && word_char(s[e])) {
        chunks.push_back(s.substr(p, e - p));
        p = e;
        continue;
      }
    }
    // Starting one past p gives every word chunk at least one character, so the outer loop moves
    // on each time.
    size_t e = p + 1;
    while (true) {
      if (at(e) == '-') {
        // The hyphen stays with the left part. In "auth-related" two letters stand before it and
        // two after, so the chunk is "auth-"; "x-ray" stays whole because only one letter comes
        // before. The second form allows "a-b-cd" to break after its second hyphen.
        const bool after_two_letters = e >= 2 && letter(s[e - 1]) && letter(s[e - 2]);
        const bool after_letter_hyphen = e >= 3 && letter(s[e - 1]) && s[e - 2] == '-' && letter(s[e - 3]);
        const bool before_word = letter(at(e + 1)) && (letter(at(e + 2)) || (at(e + 2) == '-' && letter(at(e + 3))));
        if ((after_two_letters || after_letter_hyphen) && before_word) {
          ++e;
          break;
        }
      }
      if (e >= n || ascii_ws(s[e])) break;
      if (word_punct(s[e - 1]) && s[e] == '-') {
        size_t d = e;
        while (d < n && s[d] == '-') ++d;
        // Stop ahead of an em-dash under the same conditions as above, so that the next round can
        // split it off.
        if (d - e >= 2 && d < n && word_char(s[d])) break;
      }
      ++e;
    }
    chunks.push_back(s.substr(p, e - p));
    p = e;
  }
  return chunks;
}

bool all_space(const std::u32string& s) { return std::all_of(s.begin(), s.end(), py_isspace_cp); }

// Fills one line per round, as full as it gets. The chunks are reversed so that the next one can
// be popped cheaply from the back. Lengths are counted in code points, since the chunks are
// UTF-32.
std::vector<std::string> textwrap(const std::string& text, size_t width) {
  std::vector<std::u32string> chunks = wrap_chunks(to_u32(text));
  std::reverse(chunks.begin(), chunks.end());
  std::vector<std::string> lines;
  while (!chunks.empty()) {
    std::vector<std::u32string> cur;
    size_t cur_len = 0;
    // The blank at which the previous line was broken must not open the next one; leading blanks
    // of the whole text are kept.
    if (!lines.empty() && all_space(chunks.back())) chunks.pop_back();
    while (!chunks.empty()) {
      const size_t l = chunks.back().size();
      if (cur_len + l > width) break;
      cur.push_back(chunks.back());
      chunks.pop_back();
      cur_len += l;
    }
    // This applies even if the line already has content: the head of the oversized chunk fills the
    // room that is left.
    if (!chunks.empty() && chunks.back().size() > width) {
      // A word longer than a line is cut, after a hyphen when one fits.
      const size_t space_left = width < 1 ? 1 : width - cur_len;
      std::u32string& chunk = chunks.back();
      size_t end = space_left;
      if (chunk.size() > space_left) {
        // The search starts at space_left - 1, so the piece still fits with its hyphen included. A
        // hyphen preceded by nothing but hyphens does not count, which keeps a long flag from
        // being cut right after its leading "--".
        const size_t hyphen = space_left == 0 ? std::u32string::npos : chunk.rfind('-', space_left - 1);
        if (hyphen != std::u32string::npos && hyphen > 0 &&
            std::any_of(chunk.begin(), chunk.begin() + static_cast<long>(hyphen),
                        [](char32_t c) { return c != '-'; })) {
          end = hyphen + 1;
        }
      }
      cur.push_back(chunk.substr(0, end));
      chunk = chunk.substr(end);
    }
    // With no room left, the cut above adds an empty piece. all_space is true for it, so it is
    // removed here, and the oversized chunk starts the next line.
    if (!cur.empty() && all_space(cur.back())) cur.pop_back();
    if (!cur.empty()) {
      std::u32string line;
      for (const auto& c : cur) line += c;
      lines.push_back(from_u32(line));
    }
  }
  return lines;
}

// argparse collapses ASCII whitespace runs and trims Python whitespace.
std::string normalize_ws(const std::string& text) {
  // ASCII bytes never occur inside a multi-byte sequence, so the runs can be
  // collapsed on the bytes.
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    if (ascii_ws(static_cast<unsigned char>(text[i]))) {
      while (i < text.size() && ascii_ws(static_cast<unsigned char>(text[i]))) ++i;
      out += ' ';
    } else {
      out += text[i++];
    }
  }
  return py_strip(out);
}

std::string spaces(size_t n) { return std::string(n, ' '); }

enum class Nargs { Zero, One, Optional };

// optional_value matters only for Store and Append; the other actions take no value whatever it
// says.
Nargs nargs_of(const Argument& a) {
  switch (a.action) {
    case Action::Store:
    case Action::Append:
      return a.optional_value ? Nargs::Optional : Nargs::One;
    default:
      return Nargs::Zero;
  }
}

bool is_long(const std::string& flag) { return flag.size() > 1 && flag[0] == '-' && flag[1] == '-'; }

// ---- usage splitting, as argparse's part regexp does it ---------------------------

// Splits the optionals' usage into the parts that wrapping keeps together:
// a bracketed or parenthesised group up to a closing run followed by a
// blank, otherwise a run of non-blanks.
std::vector<std::string> usage_parts(const std::string& text) {
  std::vector<std::string> parts;
  const size_t n = text.size();
  size_t i = 0;
  auto blank = [&](size_t k) { return k >= n || text[k] == ' ' || (text[k] >= '\t' && text[k] <= '\r'); };
  while (i < n) {
    if (blank(i)) {
      ++i;
      continue;
    }
    const char open = text[i];
    if (open == '(' || open == '[') {
      const char close = open == '(' ? ')' : ']';
      size_t p = i + 1;
      size_t found = std::string::npos;
      // Nesting is not counted; the first run of closing brackets followed by a blank ends the
      // group. In "[--x [X]]" that run is two long and reaches the end of the text, so the part
      // stays whole.
      for (; p < n && text[p] != '\n'; ++p) {
        if (text[p] != close) continue;
        size_t q = p;
        while (q < n && text[q] == close) ++q;
        if (blank(q)) {
          found = q;
          break;
        }
      }
      if (found != std::string::npos) {
        parts.push_back(text.substr(i, found - i));
        i = found;
        continue;
      }
    }
    // A bracket without such a closing run is treated like any other word.
    size_t e = i;
    while (e < n && !blank(e)) ++e;
    parts.push_back(text.substr(i, e - i));
    i = e;
  }
  return parts;
}

}  // namespace

// ---- Namespace -------------------------------------------------------------------

const Json& Namespace::get(const std::string& dest) const {
  // Static, so that the reference stays valid after the call. An unknown dest thus reads the same
  // as one holding null; has tells them apart.
  static const Json null_value = nullptr;
  auto it = values.find(dest);
  return it == values.end() ? null_value : it->second;
}

bool Namespace::has(const std::string& dest) const { return values.count(dest) > 0; }

// Null becomes the empty text, so an option left out with a null default looks like one given as
// "".
std::string option_text(const Json& v) {
  if (v.is_null()) return "";
  if (v.is_string()) return v.get<std::string>();
  return py_str(v);
}

// Converts and does not throw on another type: a float is cut toward zero, so 2.9 gives 2, while
// null, text and lists give 0. The unsigned test comes first because is_number_integer is true for
// unsigned numbers too.
long long option_integer(const Json& v) {
  if (v.is_number_unsigned()) return static_cast<long long>(v.get<uint64_t>());
  if (v.is_number_integer()) return v.get<long long>();
  if (v.is_number_float()) return static_cast<long long>(v.get<double>());
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  return 0;
}

double option_number(const Json& v) { return as_double(v); }

bool option_flag(const Json& v) { return py_truthy(v); }

std::string Namespace::str(const std::string& dest) const { return option_text(get(dest)); }

long long Namespace::integer(const std::string& dest) const { return option_integer(get(dest)); }

double Namespace::number(const std::string& dest) const { return option_number(get(dest)); }

bool Namespace::flag(const std::string& dest) const { return option_flag(get(dest)); }

// ---- ArgumentParser ----------------------------------------------------------------

ArgumentParser::ArgumentParser(std::string prog, std::string description, std::string epilog)
    : prog_(std::move(prog)), description_(std::move(description)), epilog_(std::move(epilog)) {}

// All checks run before anything is stored, so a refused option leaves the parser as it was. -h
// and --help are refused because View adds them itself. An empty dest is derived from the first
// long flag, or from the first flag if none is long: "-o" and "--out-dir" give out_dir.
ArgumentParser& ArgumentParser::add(Argument arg) {
  if (arg.flags.empty()) throw std::logic_error("argparse: an option needs at least one flag");
  for (const std::string& f : arg.flags) {
    if (f.size() < 2 || f[0] != '-') throw std::logic_error("argparse: invalid option string " + f);
    if (f == "-h" || f == "--help") throw std::logic_error("argparse: conflicting option string " + f);
    for (const Argument& other : args_) {
      if (std::find(other.flags.begin(), other.flags.end(), f) != other.flags.end()) {
        throw std::logic_error("argparse: conflicting option string " + f);
      }
    }
  }
  if (arg.dest.empty()) {
    std::string source = arg.flags[0];
    for (const std::string& f : arg.flags) {
      if (is_long(f)) {
        source = f;
        break;
      }
    }
    size_t k = 0;
    while (k < source.size() && source[k] == '-') ++k;
    arg.dest = source.substr(k);
    std::replace(arg.dest.begin(), arg.dest.end(), '-', '_');
  }
  // A default given by the caller is kept, but the constant is set by the action whatever the
  // caller put there.
  switch (arg.action) {
    case Action::StoreTrue:
      if (arg.default_value.is_null()) arg.default_value = false;
      arg.const_value = true;
      break;
    case Action::StoreFalse:
      if (arg.default_value.is_null()) arg.default_value = true;
      arg.const_value = false;
      break;
    default:
      break;
  }
  args_.push_back(std::move(arg));
  return *this;
}

// dest is read back from args_ because the other add may have derived it, and because
// option.argument has been moved from by then.
ArgumentParser& ArgumentParser::add(Option option) {
  add(std::move(option.argument));
  fields_.emplace_back(args_.back().dest, std::move(option.store));
  return *this;
}

ArgumentParser& ArgumentParser::add_flag(std::vector<std::string> flags, std::string help, std::string dest) {
  Argument a;
  a.flags = std::move(flags);
  a.dest = std::move(dest);
  a.action = Action::StoreTrue;
  a.help = std::move(help);
  return add(std::move(a));
}

// The options must be added before their group, since a dest not yet known is refused.
ArgumentParser& ArgumentParser::add_exclusive_group(std::vector<std::string> dests, bool required) {
  for (const std::string& d : dests) {
    bool known = std::any_of(args_.begin(), args_.end(), [&](const Argument& a) { return a.dest == d; });
    if (!known) throw std::logic_error("argparse: unknown dest in exclusive group: " + d);
  }
  groups_.push_back({std::move(dests), required});
  return *this;
}

namespace {

// The parser's view of its options: the built-in help first, then the
// declared ones, each with the index of its Argument (-1 for help).
struct View {
  struct Opt {
    int arg;  // index into args, -1 for -h/--help
    const Argument* a;
  };
  std::vector<Opt> opts;
  // opts points at this member, so a View must stay where it was built; its users keep it as a
  // local and pass it by reference.
  Argument help;
  std::vector<std::pair<std::string, size_t>> option_strings;  // in declaration order
  // Serves exact lookups, while option_strings serves the prefix search, where declaration order
  // decides how ambiguous matches are listed.
  std::unordered_map<std::string, size_t> by_string;

  // The entries point into args, so that vector must neither change nor go away while the View is
  // in use.
  explicit View(const std::vector<Argument>& args) {
    help.flags = {"-h", "--help"};
    help.dest = "help";
    help.action = Action::StoreTrue;
    help.help = HELP_TEXT;
    opts.push_back({-1, &help});
    for (size_t i = 0; i < args.size(); ++i) opts.push_back({static_cast<int>(i), &args[i]});
    for (size_t o = 0; o < opts.size(); ++o) {
      for (const std::string& f : opts[o].a->flags) {
        option_strings.emplace_back(f, o);
        by_string.emplace(f, o);
      }
    }
  }
};

std::string metavar_of(const Argument& a) {
  if (!a.metavar.empty()) return a.metavar;
  if (!a.choices.empty()) return "{" + join(a.choices, ",") + "}";
  return ascii_upper(a.dest);
}

std::string format_args(const Argument& a) {
  const std::string m = metavar_of(a);
  return nargs_of(a) == Nargs::Optional ? "[" + m + "]" : m;
}

// The value is repeated after every flag, as in "-o OUT, --out OUT"; options without a value give
// "-v, --verbose".
std::string invocation(const Argument& a) {
  if (nargs_of(a) == Nargs::Zero) return join(a.flags, ", ");
  std::vector<std::string> parts;
  const std::string args = format_args(a);
  for (const std::string& f : a.flags) parts.push_back(f + " " + args);
  return join(parts, ", ");
}

std::string action_name(const Argument& a) { return join(a.flags, "/"); }

// argparse's clean-up of group separators in the usage text.
std::string tidy_usage(const std::string& text) {
  // Group marks are joined with blanks like ordinary parts, so a group arrives as "[ -a | -b ]".
  // The first pass removes the blank after an opening bracket and the second the one before a
  // closing bracket, which leaves "[-a | -b]".
  std::string a;
  for (size_t i = 0; i < text.size(); ++i) {
    a += text[i];
    if ((text[i] == '[' || text[i] == '(') && i + 1 < text.size() && text[i + 1] == ' ') ++i;
  }
  std::string b;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i] == ' ' && i + 1 < a.size() && (a[i + 1] == ']' || a[i + 1] == ')')) {
      b += a[i + 1];
      ++i;
    } else {
      b += a[i];
    }
  }
  // The last pass drops groups with nothing but blanks inside. i jumps to the closing bracket, and
  // the loop step moves past it.
  std::string c;
  for (size_t i = 0; i < b.size(); ++i) {
    if (b[i] == '[' || b[i] == '(') {
      size_t k = i + 1;
      while (k < b.size() && b[k] == ' ') ++k;
      if (k < b.size() && (b[k] == ']' || b[k] == ')')) {
        i = k;
        continue;
      }
    }
    c += b[i];
  }
  return c;
}

std::string fill_text(const std::string& raw, const std::string& prog) {
  std::string text = raw;
  // Without "%(prog)" in the text nothing is substituted, so "%%" then stays as two characters.
  if (text.find("%(prog)") != std::string::npos) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
      if (text.compare(i, 8, "%(prog)s") == 0) {
        out += prog;
        i += 7;
      } else if (text.compare(i, 2, "%%") == 0) {
        out += '%';
        ++i;
      } else {
        out += text[i];
      }
    }
    text = out;
  }
  return join(textwrap(normalize_ws(text), WIDTH), "\n");
}

}  // namespace

// Makes one part per option, splices the group marks in between and joins everything. The text is
// broken into lines only if it exceeds WIDTH together with the prefix.
std::string ArgumentParser::format_usage() const {
  const View view(args_);
  const size_t n = view.opts.size();
  // Which options belong to a group that is shown as a group: its options
  // must stand next to each other in declaration order.
  std::vector<bool> in_group(n, false);
  // Marks to splice in, keyed by the index of the option they precede; key n means after the last
  // option. Where one group ends and the next begins, both marks share a key and are joined with a
  // blank.
  std::map<size_t, std::string> inserts;
  for (const Group& g : groups_) {
    std::vector<size_t> members;
    for (const std::string& d : g.dests) {
      // Index 0 is the built-in help, which belongs to no group. If several options share a dest,
      // the first one stands for it.
      for (size_t o = 1; o < n; ++o) {
        if (view.opts[o].a->dest == d) {
          members.push_back(o);
          break;
        }
      }
    }
    if (members.empty()) continue;
    const size_t start = members[0];
    const size_t end = start + members.size();
    bool contiguous = end <= n;
    // Dests listed in another order than their options were declared fail here too. Such a group
    // is not drawn, but its conflicts are still enforced while parsing, because ParseRun collects
    // the members on its own.
    for (size_t k = 0; contiguous && k < members.size(); ++k) contiguous = members[k] == start + k;
    if (!contiguous) continue;
    for (size_t m : members) in_group[m] = true;
    if (!g.required) {
      inserts[start] = inserts.count(start) ? inserts[start] + " [" : "[";
      inserts[end] = inserts.count(end) ? inserts[end] + "]" : "]";
    } else if (members.size() > 1) {
      // A required group of one gets no parentheses. Its option still loses its own brackets
      // through in_group and so reads as required.
      inserts[start] = inserts.count(start) ? inserts[start] + " (" : "(";
      inserts[end] = inserts.count(end) ? inserts[end] + ")" : ")";
    }
    for (size_t k = start + 1; k < end; ++k) inserts[k] = "|";
  }
  std::vector<std::string> parts;
  for (size_t o = 0; o < n; ++o) {
    const Argument& a = *view.opts[o].a;
    std::string part = nargs_of(a) == Nargs::Zero ? a.flags[0] : a.flags[0] + " " + format_args(a);
    if (!a.required && !in_group[o]) part = "[" + part + "]";
    parts.push_back(part);
  }
  // Going from the highest index down keeps the positions still to be used valid. A group over
  // options 1 and 2 has its opening mark at 1, "|" at 2 and its closing mark at 3; inserting at 3
  // first does not shift 2 or 1.
  for (auto it = inserts.rbegin(); it != inserts.rend(); ++it) {
    const size_t at = std::min(it->first, parts.size());
    parts.insert(parts.begin() + static_cast<long>(at), it->second);
  }
  const std::string opt_usage = py_strip(tidy_usage(join(parts, " ")));

  const std::string prefix = "usage: ";
  std::string usage = prog_;
  if (!opt_usage.empty()) usage += (usage.empty() ? "" : " ") + opt_usage;
  if (cp_len(prefix) + cp_len(usage) > WIDTH) {
    const std::vector<std::string> opt_parts = usage_parts(opt_usage);
    auto get_lines = [&](const std::vector<std::string>& ps, const std::string& indent, const std::string* pre) {
      std::vector<std::string> lines;
      std::vector<std::string> line;
      // Starting one below the width already used makes up for the blank that is added with every
      // part: with the 7 characters of "usage: " it is 6, and a 3-letter program name brings it to
      // 10.
      long line_len = pre ? static_cast<long>(cp_len(*pre)) - 1 : static_cast<long>(indent.size()) - 1;
      for (const std::string& part : ps) {
        const long plen = static_cast<long>(cp_len(part));
        // A break needs a line that already holds something, so a part wider than the limit gets a
        // line to itself and no empty line is made.
        if (line_len + 1 + plen > static_cast<long>(WIDTH) && !line.empty()) {
          lines.push_back(indent + join(line, " "));
          line.clear();
          line_len = static_cast<long>(indent.size()) - 1;
        }
        line.push_back(part);
        line_len += plen + 1;
      }
      if (!line.empty()) lines.push_back(indent + join(line, " "));
      // The first line follows the prefix and begins with the program name, so the indent it was
      // given is taken off again.
      if (pre && !lines.empty()) lines[0] = lines[0].substr(indent.size());
      return lines;
    };
    std::vector<std::string> lines;
    // The limit is 58.5, so a program name of up to 51 characters shares its line with the
    // options, which then align behind it. A longer name stands alone, with the options below it.
    if (static_cast<double>(cp_len(prefix) + cp_len(prog_)) <= 0.75 * WIDTH) {
      const std::string indent = spaces(cp_len(prefix) + cp_len(prog_) + 1);
      if (!opt_parts.empty()) {
        std::vector<std::string> all = {prog_};
        all.insert(all.end(), opt_parts.begin(), opt_parts.end());
        lines = get_lines(all, indent, &prefix);
      } else {
        lines = {prog_};
      }
    } else {
      const std::string indent = spaces(cp_len(prefix));
      lines = get_lines(opt_parts, indent, nullptr);
      lines.insert(lines.begin(), prog_);
    }
    usage = join(lines, "\n");
  }
  return prefix + usage + "\n";
}

std::string ArgumentParser::format_help() const {
  const View view(args_);
  std::string out = format_usage() + "\n";
  if (!description_.empty()) {
    const std::string text = fill_text(description_, prog_);
    if (!text.empty()) out += text + "\n\n";
  }
  // The help column starts two places after the longest invocation, at most
  // at column 24.
  const size_t indent = 2;
  size_t max_len = 0;
  for (const auto& o : view.opts) max_len = std::max(max_len, cp_len(invocation(*o.a)) + indent);
  // If "-h, --help" is the longest invocation, max_len is 12, the help column is 14 and
  // action_width is 10, so that header just fits, followed by two blanks.
  const size_t help_position = std::min(max_len + 2, MAX_HELP_POSITION);
  const size_t help_width = std::max<long>(static_cast<long>(WIDTH) - static_cast<long>(help_position), 11);
  const size_t action_width = help_position - indent - 2;
  out += "options:\n";
  for (const auto& o : view.opts) {
    const Argument& a = *o.a;
    const std::string header = invocation(a);
    const bool has_help = !py_strip(a.help).empty();
    // Stays 0 while the first help line shares the line with the invocation; otherwise that line
    // is indented like the others.
    size_t indent_first = 0;
    if (a.help.empty()) {
      out += spaces(indent) + header + "\n";
    } else if (cp_len(header) <= action_width) {
      out += spaces(indent) + header + spaces(action_width - cp_len(header)) + "  ";
    } else {
      out += spaces(indent) + header + "\n";
      indent_first = help_position;
    }
    if (has_help) {
      const std::vector<std::string> lines = textwrap(normalize_ws(a.help), help_width);
      for (size_t k = 0; k < lines.size(); ++k) {
        out += spaces(k == 0 ? indent_first : help_position) + lines[k] + "\n";
      }
    } else if (!a.help.empty()) {
      // Reached for a help text of blanks only, which gives no wrapped lines.
      out += "\n";
    }
  }
  if (!epilog_.empty()) {
    const std::string text = fill_text(epilog_, prog_);
    if (!text.empty()) out += "\n" + text + "\n";
  }
  return out;
}

// Does not return, and its callers rely on that. out is flushed first, so that earlier output
// comes before the message when both streams go to one terminal.
void ArgumentParser::error(const std::string& message, Io& io) const {
  io.out.flush();
  io.err << format_usage() << prog_ << ": error: " << message << "\n";
  io.err.flush();
  throw ParserExit{2};
}

namespace {

// Carries a message out of nested calls to ParseRun::run, which passes it to
// ArgumentParser::error. ParserExit is a different type and goes through that handler untouched.
struct ArgumentError {
  std::string message;
};

[[noreturn]] void fail(const Argument& a, const std::string& msg) {
  throw ArgumentError{"argument " + action_name(a) + ": " + msg};
}

Json convert(const Argument& a, const std::string& text) {
  switch (a.type) {
    case ArgType::Str:
      return Json(text);
    case ArgType::Int: {
      // Fields hold signed 64-bit values: a larger number would wrap.
      if (auto v = py_int(text)) return Json(static_cast<int64_t>(*v));
      // fail does not return, so a bad integer never falls through into the Float case.
      fail(a, "invalid int value: " + py_repr_str(text));
    }
    case ArgType::Float:
      if (auto v = py_float(text)) return Json(*v);
      fail(a, "invalid float value: " + py_repr_str(text));
  }
  return Json(text);
}

// Compares converted values, not the texts: for a number type, any input that converts to the same
// number as a choice is accepted. An empty choice list allows everything.
void check_choice(const Argument& a, const Json& value) {
  if (a.choices.empty()) return;
  std::vector<Json> options;
  for (const std::string& c : a.choices) options.push_back(a.type == ArgType::Str ? Json(c) : convert(a, c));
  for (const Json& c : options) {
    if (py_equal(c, value)) return;
  }
  std::vector<std::string> shown;
  for (const Json& c : options) shown.push_back(py_repr(c));
  fail(a, "invalid choice: " + py_repr(value) + " (choose from " + join(shown, ", ") + ")");
}

}  // namespace

namespace {

// One parse of one argument list, step by step as argparse takes it: the
// defaults, the classification of every argument, the exclusive groups'
// conflicts, the consumption of options and values, and the final checks.
class ParseRun {
 public:
  // Keeps references to what it is given, so it must not outlive the call that made it. The
  // collected state is not reset, so one object serves one run.
  ParseRun(const ArgumentParser& parser, const std::vector<ArgumentParser::Group>& groups,
           const std::vector<std::string>& args, const View& view, Io& io)
      : parser_(parser),
        groups_(groups),
        args_(args),
        view(view),
        io(io),
        n(args.size()),
        seen(view.opts.size(), false),
        seen_non_default(view.opts.size(), false),
        conflicts(view.opts.size()) {}

  // The order is fixed: consume reads the pattern and option_at that classify fills, and
  // take_action and check_required read the tables of note_group_conflicts. Leftover arguments are
  // reported last, so a missing required option is named before an unknown argument.
  Namespace run() {
    set_defaults();
    classify();
    note_group_conflicts();
    try {
      consume();
      check_required();
    } catch (const ArgumentError& e) {
      parser_.error(e.message, io);
    }
    if (!extras.empty()) parser_.error("unrecognized arguments: " + join(extras, " "), io);
    return ns;
  }

 private:
  struct OptionTuple {
    long opt;  // -1: looks like an option but is unknown
    std::string option_string;
    // The value glued to the option. An empty text, as in "--x=", is a value; nullopt means that
    // none was glued on.
    std::optional<std::string> explicit_arg;
  };

  const ArgumentParser& parser_;
  const std::vector<ArgumentParser::Group>& groups_;
  const std::vector<std::string>& args_;
  const View& view;
  Io& io;
  const size_t n;
  Namespace ns;
  // Keyed by position in args_; consume relies on the sorted order to find the next option.
  std::map<size_t, OptionTuple> option_at;
  // One letter per argument: O for an option, A for a plain argument, a hyphen for "--" itself.
  std::string pattern;
  std::vector<std::string> extras;
  // seen means that the option occurred, seen_non_default that it also did more than confirm a
  // null default. Required options are judged by the first, exclusive groups by the second.
  std::vector<bool> seen, seen_non_default;
  // Options in a shown-or-not exclusive group conflict with the others of it.
  std::vector<std::vector<size_t>> conflicts;
  // Filled in the order of groups_, so one index serves both.
  std::vector<std::vector<size_t>> group_members;

  void error(const std::string& message) { parser_.error(message, io); }

  void set_defaults() {
    // Index 0 is help, which stores no value. When several options share a dest, the first one
    // declared sets the default.
    for (size_t o = 1; o < view.opts.size(); ++o) {
      const Argument& a = *view.opts[o].a;
      if (!ns.values.count(a.dest)) ns.values[a.dest] = a.default_value;
    }
  }

  // "-5" and "-.5" are plain arguments (negative numbers).
  static bool is_negative_number(const std::string& s) {
    size_t k = 1;
    while (k < s.size() && s[k] >= '0' && s[k] <= '9') ++k;
    if (k == s.size() && k > 1) return true;
    if (k < s.size() && s[k] == '.') {
      size_t d = k + 1;
      while (d < s.size() && s[d] >= '0' && s[d] <= '9') ++d;
      // At least one digit must follow the point, so "-5." is not a number here, while "-.5" is.
      return d == s.size() && d > k + 1;
    }
    return false;
  }

  // The options an argument that is no exact flag may abbreviate or glue
  // together with its value.
  std::vector<OptionTuple> option_candidates(const std::string& s) const {
    std::vector<OptionTuple> tuples;
    if (s[1] == '-') {
      const size_t eq = s.find('=');
      const std::string prefix = eq == std::string::npos ? s : s.substr(0, eq);
      std::optional<std::string> explicit_arg;
      if (eq != std::string::npos) explicit_arg = s.substr(eq + 1);
      // An abbreviation matches every long flag it begins: "--ver" fits both "--verbose" and
      // "--version", which classify then reports as ambiguous. A value after "=" goes along with
      // each match.
      for (const auto& [flag, o] : view.option_strings) {
        if (flag.compare(0, prefix.size(), prefix) == 0) tuples.push_back({static_cast<long>(o), flag, explicit_arg});
      }
    } else {
      const std::string short_prefix = s.substr(0, 2);
      for (const auto& [flag, o] : view.option_strings) {
        // "-ofile" is read as -o with the value "file". A single-hyphen flag such as -output can
        // also be abbreviated, so "-ou" would be ambiguous if both flags exist.
        if (flag == short_prefix) {
          tuples.push_back({static_cast<long>(o), flag, s.substr(2)});
        } else if (flag.compare(0, s.size(), s) == 0) {
          tuples.push_back({static_cast<long>(o), flag, std::nullopt});
        }
      }
    }
    return tuples;
  }

  // Classify every argument first: an option (with its action and any value
  // glued to it) or a plain argument. Ambiguous abbreviations stop here.
  void classify() {
    for (size_t i = 0; i < n; ++i) {
      const std::string& s = args_[i];
      // From here on no flag is looked up; whatever follows is marked plain even if it starts with
      // a hyphen.
      if (s == "--") {
        pattern += '-';
        for (++i; i < n; ++i) pattern += 'A';
        break;
      }
      if (s.empty() || s[0] != '-') {
        pattern += 'A';
        continue;
      }
      // An exact flag wins over abbreviations: "--ver" is itself if declared, even with
      // "--version" next to it.
      if (auto it = view.by_string.find(s); it != view.by_string.end()) {
        option_at[i] = {static_cast<long>(it->second), s, std::nullopt};
        pattern += 'O';
        continue;
      }
      // A lone "-" is plain. It has to be settled before option_candidates, which looks at the
      // second character.
      if (s.size() == 1) {
        pattern += 'A';
        continue;
      }
      // Only the first "=" splits, so "--out=a=b" gives --out the value "a=b".
      if (size_t eq = s.find('='); eq != std::string::npos) {
        const std::string name = s.substr(0, eq);
        if (auto it = view.by_string.find(name); it != view.by_string.end()) {
          option_at[i] = {static_cast<long>(it->second), name, s.substr(eq + 1)};
          pattern += 'O';
          continue;
        }
      }
      const std::vector<OptionTuple> tuples = option_candidates(s);
      if (tuples.size() > 1) {
        std::vector<std::string> names;
        for (const auto& t : tuples) names.push_back(t.option_string);
        // error throws, so at most one candidate is left below.
        error("ambiguous option: " + s + " could match " + join(names, ", "));
      }
      if (tuples.size() == 1) {
        option_at[i] = tuples[0];
        pattern += 'O';
        continue;
      }
      // Negative numbers are plain arguments, and so is any text with a blank in it.
      if (is_negative_number(s) || s.find(' ') != std::string::npos) {
        // The flag lookups come before this test, so "-5" is an option if such a flag was
        // declared.
        pattern += 'A';
        continue;
      }
      // Unknown options are marked O as well, so the option before them cannot take them as its
      // value. consume_optional moves them to extras.
      option_at[i] = {-1, s, std::nullopt};
      pattern += 'O';
    }
  }

  void note_group_conflicts() {
    for (const ArgumentParser::Group& g : groups_) {
      std::vector<size_t> members;
      for (const std::string& d : g.dests) {
        for (size_t o = 1; o < view.opts.size(); ++o) {
          if (view.opts[o].a->dest == d) {
            members.push_back(o);
            break;
          }
        }
      }
      // Conflicts are noted in both directions, so the check works whichever member comes second
      // on the command line.
      for (size_t m : members) {
        for (size_t other : members) {
          if (other != m) conflicts[m].push_back(other);
        }
      }
      group_members.push_back(std::move(members));
    }
  }

  // strings holds one value or none. The value is converted and checked against the conflicts
  // before anything is stored, and help is printed only when its turn comes, so an error in an
  // option before it is reported instead.
  void take_action(size_t o, std::vector<std::string> strings) {
    const Argument& a = *view.opts[o].a;
    seen[o] = true;
    const Nargs nargs = nargs_of(a);
    Json value;
    bool is_default = false;
    if (strings.empty() && nargs == Nargs::Optional) {
      // An option whose value may be left out takes its constant. A constant given as text is
      // converted for the number types, and choices are checked only if it is still text
      // afterwards.
      value = a.const_value;
      if (value.is_string() && a.type != ArgType::Str) value = convert(a, value.get<std::string>());
      if (value.is_string()) check_choice(a, value);
      // A null constant on top of a null default changes nothing, so it does not count as a use of
      // the option within an exclusive group.
      is_default = value.is_null() && a.default_value.is_null();
    } else if (strings.size() == 1 && nargs != Nargs::Zero) {
      value = convert(a, strings[0]);
      check_choice(a, value);
    }
    if (!is_default) {
      seen_non_default[o] = true;
      for (size_t c : conflicts[o]) {
        if (seen_non_default[c]) fail(a, "not allowed with argument " + action_name(*view.opts[c].a));
      }
    }
    if (view.opts[o].arg < 0) {
      io.out << parser_.format_help();
      io.out.flush();
      throw ParserExit{0};
    }
    Json& slot = ns.values[a.dest];
    switch (a.action) {
      case Action::Store:
        slot = value;
        break;
      case Action::StoreTrue:
      case Action::StoreFalse:
      case Action::StoreConst:
        slot = a.const_value;
        break;
      case Action::Append:
        // A default that is not a list, such as null, is replaced; a list default is kept and
        // extended.
        if (!slot.is_array()) slot = Json::array();
        slot.push_back(value);
        break;
      case Action::Count:
        // Counting starts at an integer default, or at 0 without one, so "-vvv" gives 3.
        slot = (slot.is_number_integer() ? slot.get<int64_t>() : 0) + 1;
        break;
    }
  }

  // Collects all actions of one argument before carrying any out, so "-ab" with an unknown b fails
  // before -a takes effect. Returns the index of the first argument not used up.
  size_t consume_optional(size_t start) {
    OptionTuple t = option_at.at(start);
    std::vector<std::pair<size_t, std::vector<std::string>>> actions;
    size_t stop = start + 1;
    while (true) {
      if (t.opt < 0) {
        // Only the unknown option is set aside here; a plain argument behind it is picked up by
        // consume.
        extras.push_back(args_[start]);
        return start + 1;
      }
      const Argument& a = *view.opts[static_cast<size_t>(t.opt)].a;
      const Nargs nargs = nargs_of(a);
      if (t.explicit_arg) {
        const std::string& ex = *t.explicit_arg;
        if (nargs == Nargs::Zero && t.option_string[1] != '-' && !ex.empty()) {
          // "-ix": -i takes no value, so x is the next single-letter option.
          actions.push_back({static_cast<size_t>(t.opt), {}});
          const std::string next = "-" + cp_slice(ex, 0, 1);
          const std::string rest = cp_slice_from(ex, 1);
          auto it = view.by_string.find(next);
          if (it == view.by_string.end()) fail(a, "ignored explicit argument " + py_repr_str(ex));
          t.opt = static_cast<long>(it->second);
          t.option_string = next;
          // For "-vofile", where only -o takes a value, the next round sees -o with "file". If
          // nothing is left over, -o looks at the following argument instead.
          t.explicit_arg = rest.empty() ? std::nullopt : std::optional<std::string>(rest);
          continue;
        }
        if (nargs != Nargs::Zero) {
          // A glued value is taken as it stands, even if it is empty or starts with a hyphen.
          actions.push_back({static_cast<size_t>(t.opt), {ex}});
          stop = start + 1;
          break;
        }
        // Reached by forms such as "--verbose=1" and "-v=", where the flag takes no value and the
        // rest cannot be read as further short flags.
        fail(a, "ignored explicit argument " + py_repr_str(ex));
      }
      // Only a plain argument directly behind counts. "-5" is classified as plain unless a flag
      // matches it, so "--n -5" works.
      const bool next_is_arg = start + 1 < n && pattern[start + 1] == 'A';
      if (nargs == Nargs::One && !next_is_arg) fail(a, "expected one argument");
      std::vector<std::string> values;
      if (nargs != Nargs::Zero && next_is_arg) values.push_back(args_[start + 1]);
      stop = start + 1 + values.size();
      actions.push_back({static_cast<size_t>(t.opt), std::move(values)});
      break;
    }
    for (auto& [o, strings] : actions) take_action(o, std::move(strings));
    return stop;
  }

  // No positional arguments can be declared, so plain arguments that no option claims go to
  // extras. consume_optional returns at least start + 1, which makes the loop end.
  void consume() {
    size_t start = 0;
    while (true) {
      auto next = option_at.lower_bound(start);
      if (next == option_at.end()) break;
      if (start != next->first) {
        for (size_t k = start; k < next->first; ++k) extras.push_back(args_[k]);
        start = next->first;
      }
      start = consume_optional(start);
    }
    for (size_t k = start; k < n; ++k) extras.push_back(args_[k]);
  }

  void check_required() {
    std::vector<std::string> required;
    for (size_t o = 1; o < view.opts.size(); ++o) {
      const Argument& a = *view.opts[o].a;
      if (seen[o]) continue;
      if (a.required) {
        required.push_back(action_name(a));
      } else if (a.default_value.is_string() && a.type != ArgType::Str && ns.values[a.dest] == a.default_value) {
        // A text default of a number option is converted only now: "5" becomes 5 if the option was
        // not given. The comparison with the stored value protects what another option with the
        // same dest may have written.
        ns.values[a.dest] = convert(a, a.default_value.get<std::string>());
      }
    }
    // All missing options are named in one message, before the required groups are looked at.
    if (!required.empty()) error("the following arguments are required: " + join(required, ", "));
    for (size_t g = 0; g < groups_.size(); ++g) {
      if (!groups_[g].required) continue;
      const auto& members = group_members[g];
      if (std::none_of(members.begin(), members.end(), [&](size_t m) { return seen_non_default[m]; })) {
        std::vector<std::string> names;
        for (size_t m : members) names.push_back(action_name(*view.opts[m].a));
        error("one of the arguments " + join(names, " ") + " is required");
      }
    }
  }
};

}  // namespace

Namespace ArgumentParser::parse(const std::vector<std::string>& args, Io& io) const {
  const View view(args_);
  Namespace ns = ParseRun(*this, groups_, args, view, io).run();
  // set_defaults gave every dest an entry, so a bound field gets its default when the option was
  // not given. Stores run in the order of declaration.
  for (const auto& [dest, store] : fields_) store(ns.get(dest));
  return ns;
}

}  // namespace velkin::cli
