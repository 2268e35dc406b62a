#pragma once
// A small argument parser that behaves like Python's argparse: the same usage
// line, help layout, error texts ("<prog>: error: ...") and exit statuses
// (0 for --help, 2 for argument errors). Long options may be abbreviated to
// a unique prefix; "--opt=value", "-sVALUE" and "-ix" (two flags) work as
// there. Int values follow Python's int() in base 10 but must fit 64 bits
// (a larger number is an "invalid int value"); Float values follow float().
// Help texts are shown as written (no %-expansion); the description and the
// epilog expand "%(prog)s".
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "cli/io.hpp"
#include "support/value.hpp"

namespace velkin::cli {

enum class ArgType { Str, Int, Float };
enum class Action { Store, StoreTrue, StoreFalse, StoreConst, Append, Count };

// Designated initializers name only what differs from the defaults:
//   parser.add({.flags = {"--db"}, .default_value = "x.db", .help = "..."});
// (every member has a default, so none is reported missing).
struct Argument {
  std::vector<std::string> flags{};  // e.g. {"--session-id", "-s"}; first long name gives dest
  std::string dest{};                // default: first long flag without "--", "-" -> "_"
  Action action = Action::Store;
  ArgType type = ArgType::Str;
  Json default_value = nullptr;  // value when absent (a text is converted by `type`);
                                 // StoreTrue/StoreFalse default to false/true
  Json const_value = nullptr;    // StoreConst, and nargs '?' given without a value
  bool optional_value = false;   // nargs='?': the flag may stand without a value
  bool required = false;
  std::vector<std::string> choices{};  // compared as text after conversion to type
  std::string help{};
  std::string metavar{};  // default: dest upper-cased
};

// Thrown after the parser has printed what it had to print (help, or usage and
// error); the command returns `status`.
struct ParserExit {
  int status;
};

class Namespace {
 public:
  const Json& get(const std::string& dest) const;  // null when unknown
  bool has(const std::string& dest) const;
  std::string str(const std::string& dest) const;  // "" when null
  long long integer(const std::string& dest) const;
  double number(const std::string& dest) const;
  bool flag(const std::string& dest) const;
  std::map<std::string, Json> values;
};

class ArgumentParser {
 public:
  ArgumentParser(std::string prog, std::string description = "", std::string epilog = "");
  ArgumentParser& add(Argument arg);
  // Shorthand for common kinds.
  ArgumentParser& add_flag(std::vector<std::string> flags, std::string help, std::string dest = "");
  // Mutually exclusive group over already-added dests; required => exactly one.
  // The usage shows it as "(a | b)" or "[a | b]" only when its options were
  // added one after the other, in the group's order.
  ArgumentParser& add_exclusive_group(std::vector<std::string> dests, bool required);

  // Parses args; prints help (exit 0) or usage + "<prog>: error: <msg>" (exit 2)
  // to io and throws ParserExit in those cases.
  Namespace parse(const std::vector<std::string>& args, Io& io) const;

  std::string format_usage() const;  // "usage: prog [-h] ...\n"
  std::string format_help() const;
  [[noreturn]] void error(const std::string& message, Io& io) const;

  // An exclusive group as added.
  struct Group {
    std::vector<std::string> dests;
    bool required;
  };

 private:
  std::string prog_, description_, epilog_;
  std::vector<Argument> args_;
  std::vector<Group> groups_;
};

}  // namespace velkin::cli
