#pragma once
// A small argument parser that behaves like Python's argparse: the same usage
// line, help layout, error texts ("<prog>: error: ...") and exit statuses
// (0 for --help, 2 for argument errors). Long options may be abbreviated to
// a unique prefix; "--opt=value", "-sVALUE" and "-ix" (two flags) work as
// there. Int values follow Python's int() in base 10 but must fit a signed
// 64-bit integer (any other number is an "invalid int value"); Float values
// follow float().
// Help texts are shown as written (no %-expansion); the description and the
// epilog expand "%(prog)s".
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "cli/io.hpp"
#include "support/value.hpp"

namespace velkin::cli {

enum class ArgType { Str, Int, Float };
enum class Action { Store, StoreTrue, StoreFalse, StoreConst, Append, Count };

// An option as the parser keeps it. Commands declare theirs with Option
// (below), which binds the value to a field.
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

// A parsed value as a field takes it, as Namespace reads it: text ("" for
// null, other values in their str() form), integer (0 for null), float, flag.
std::string option_text(const Json& v);
long long option_integer(const Json& v);
double option_number(const Json& v);
bool option_flag(const Json& v);

// An option bound to a field: after a successful parse the field holds the
// option's value, and what the field held before is the default. The field's
// type picks the kind: bool a flag, std::string text, an integer type an int,
// double a float, std::vector<std::string> a repeatable option, and
// std::optional<std::string> or std::optional<int64_t> stays empty when the
// option is absent. An empty text, vector or optional means no default.
//   parser.add(cli::Option({"--session-id", "-s"}, &opts.session_id, "Session ID").required());
class Option {
 public:
  template <class T>
  Option(std::vector<std::string> flags, T* field, std::string help = "");

  Option& dest(std::string name) {  // default: the first long flag, "-" as "_"
    argument.dest = std::move(name);
    return *this;
  }
  Option& required() {
    argument.required = true;
    return *this;
  }
  Option& choices(std::vector<std::string> names) {
    argument.choices = std::move(names);
    return *this;
  }
  Option& metavar(std::string name) {
    argument.metavar = std::move(name);
    return *this;
  }
  Option& bare_value(std::string value) {  // may stand without a value, then holds this
    argument.optional_value = true;
    argument.const_value = std::move(value);
    return *this;
  }

  Argument argument;
  std::function<void(const Json&)> store;  // the parsed value into the field
};

template <class T>
Option::Option(std::vector<std::string> flags, T* field, std::string help) {
  argument.flags = std::move(flags);
  argument.help = std::move(help);
  if constexpr (std::is_same_v<T, bool>) {
    argument.action = Action::StoreTrue;
    store = [field](const Json& v) { *field = option_flag(v); };
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!field->empty()) argument.default_value = *field;
    store = [field](const Json& v) { *field = option_text(v); };
  } else if constexpr (std::is_same_v<T, std::optional<std::string>>) {
    if (*field) argument.default_value = **field;
    store = [field](const Json& v) { *field = v.is_null() ? std::nullopt : std::optional(option_text(v)); };
  } else if constexpr (std::is_integral_v<T>) {
    argument.type = ArgType::Int;
    argument.default_value = static_cast<long long>(*field);
    store = [field](const Json& v) { *field = static_cast<T>(option_integer(v)); };
  } else if constexpr (std::is_same_v<T, std::optional<int64_t>>) {
    argument.type = ArgType::Int;
    if (*field) argument.default_value = **field;
    store = [field](const Json& v) { *field = v.is_null() ? std::nullopt : std::optional<int64_t>(option_integer(v)); };
  } else if constexpr (std::is_same_v<T, double>) {
    argument.type = ArgType::Float;
    argument.default_value = *field;
    store = [field](const Json& v) { *field = option_number(v); };
  } else {
    static_assert(std::is_same_v<T, std::vector<std::string>>, "no option kind for this field type");
    argument.action = Action::Append;
    if (!field->empty()) argument.default_value = *field;
    store = [field](const Json& v) {
      field->clear();
      if (v.is_array())
        for (const Json& item : v) field->push_back(option_text(item));
    };
  }
}

class ArgumentParser {
 public:
  ArgumentParser(std::string prog, std::string description = "", std::string epilog = "");
  ArgumentParser& add(Argument arg);
  ArgumentParser& add(Option option);  // parse() fills the option's field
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
  std::vector<std::pair<std::string, std::function<void(const Json&)>>> fields_;  // dest -> store
};

}  // namespace velkin::cli
