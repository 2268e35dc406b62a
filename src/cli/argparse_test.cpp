/*
 * Exercises the argument parser by building parsers, feeding them argument lists and comparing the
 * printed text, exit status and parsed values with fixed expectations. Six factory functions build
 * the sample parsers; a table maps short names to them, and run() looks up a name, parses with
 * in-memory streams and returns what happened as an Outcome. The table-driven tests cover help,
 * errors and values through that path. Later tests go past the table, checking 64-bit integer
 * limits, mistakes in a parser's definition, and options bound to struct fields. Because each run
 * builds its parser anew, cases share no parse state and may stand in any order.
 */
#include "cli/argparse.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/pyjson.hpp"

namespace velkin::cli {
namespace {

// Parsers shaped like the commands' own; the expected texts are what
// Python 3.11's argparse prints for the same definitions.
Argument opt(std::vector<std::string> flags, std::string help, ArgType type = ArgType::Str, Json def = nullptr) {
  // The dest, metavar and action stay at their struct defaults, so the parser derives the dest
  // from the first long flag and stores one value. Callers that need something else change the
  // returned copy before adding it.
  Argument a;
  a.flags = flags;
  a.help = help;
  a.type = type;
  a.default_value = def;
  return a;
}

// The smallest realistic shape: one required integer, text and float options with defaults, and
// plain flags. The error and value tests lean on it most, so a new option here changes the
// expected usage, help and value texts of many cases.
ArgumentParser make_deps() {
  ArgumentParser p("velkin analyze deps", "检测 API 调用间的参数依赖关系");
  p.add(opt({"--db"}, "SQLite 数据库路径", ArgType::Str, ".velkin/recordings.db"));
  // The short flag comes first here. Error texts join flags in declared order, which gives
  // "-s/--session-id", and the usage line shows the first one, "-s SESSION_ID". The dest is still
  // session_id, since it comes from the first long flag.
  auto s = opt({"-s", "--session-id"}, "Session ID", ArgType::Int);
  // Being required takes the brackets off in the usage line and makes an empty argument list fail
  // with "the following arguments are required".
  s.required = true;
  p.add(s);
  p.add(opt({"--threshold", "-t"}, "置信度阈值", ArgType::Float, 0.5));
  p.add(opt({"--high-freq-threshold"}, "高频值过滤阈值（比例，0~1）", ArgType::Float, 0.5));
  // The default is the integer 0 although the type is Float. Only text defaults are converted, so
  // an absent option yields 0 in the expected values, while a given " 12 " is converted and yields
  // 12.0.
  p.add(opt({"--time-window"}, "依赖时间窗（秒），0 表示不限制", ArgType::Float, 0));
  p.add_flag({"-i", "--interactive"}, "交互式确认");
  p.add_flag({"--explain"}, "打印每条依赖的置信度计算细节");
  p.add_flag({"--json"}, "以 JSON 格式输出结果");
  return p;
}
// Combines two required exclusive groups, renamed dests, an option whose value may be left out,
// and a list of choices. A successful parse needs one member from each group, which is why the
// value cases pass a pair such as -s and --call-id.
ArgumentParser make_convert() {
  ArgumentParser p("velkin analyze convert", "将录制数据转换为 .velkin/*.json");
  p.add(opt({"--db"}, "SQLite 数据库路径", ArgType::Str, ".velkin/recordings.db"));
  p.add(opt({"--session-id", "-s"}, "单 Session ID", ArgType::Int));
  p.add(opt({"--sessions"}, "多 Session 合并分析（逗号分隔），用于跨角色流程。示例：--sessions 5,6,7"));
  // Groups name dests, not flags, so the entry is session_id rather than --session-id. The options
  // have to be added first, because a group with an unknown dest throws std::logic_error. The two
  // stand next to each other in group order, so the usage line can show them as "(a | b)".
  p.add_exclusive_group({"session_id", "sessions"}, true);
  auto c = opt({"--call-id"}, "目标 API call ID", ArgType::Int);
  // The new dest changes the key in the Namespace and the derived metavar, so the usage shows
  // "--call-id TARGET_CALL_ID". Error texts go on naming the flag, as in "argument --call-id:
  // invalid int value: 'x'".
  c.dest = "target_call_id";
  p.add(c);
  auto pa = opt({"--path"}, "目标 API path");
  pa.dest = "target_path";
  p.add(pa);
  p.add_exclusive_group({"target_call_id", "target_path"}, true);
  auto m = opt({"--method"}, "目标 HTTP method（与 --path 配合）");
  m.dest = "target_method";
  p.add(m);
  p.add(opt({"--api-name"}, "接口中文名称"));
  p.add(opt({"--output-dir", "-o"}, "输出目录", ArgType::Str, ".velkin"));
  p.add_flag({"--stdout"}, "输出到 stdout 而不是文件");
  auto g = opt({"--gen-env"}, "从录制数据生成 env.yaml（默认路径 api_tests/env.yaml）");
  // Gives the option three outcomes: null when absent, const_value when the flag stands alone, and
  // the given text otherwise. An explicit "--gen-env=" counts as given and yields an empty text,
  // not the const value.
  g.optional_value = true;
  g.const_value = "api_tests/env.yaml";
  // Without this the metavar would be the dest in upper case, GEN_ENV. With the optional value it
  // appears in the usage as "[--gen-env [PATH]]".
  g.metavar = "PATH";
  p.add(g);
  auto e = opt({"--env-yaml"},
               "读取 test_strategy: 块的 env.yaml 路径（默认 "
               "api_tests/env.yaml）；文件不存在或无该块时按内置默认全开",
               ArgType::Str, "api_tests/env.yaml");
  e.metavar = "PATH";
  p.add(e);
  auto am = opt({"--auth-mode"},
                "传给 --gen-env 的认证模式：auto（默认，识别失败时返回 mode=unknown + diagnostics，不再 "
                "fallback 到其它模式）/ multi_step（强制构造 multi_step，找不到登录调用时写占位）。",
                ArgType::Str, "auto");
  // With no metavar set, the choices take its place, so usage and help show "--auth-mode
  // {auto,multi_step}". Matching is exact and case-sensitive: both "AUTO" and the empty text are
  // refused.
  am.choices = {"auto", "multi_step"};
  p.add(am);
  return p;
}
// Differs from the deps parser in putting the long flag of the session option first, so messages
// read "--session-id/-s" and the usage shows "--session-id SESSION_ID". The two parsers together
// pin down that declared order decides both texts.
ArgumentParser make_login() {
  ArgumentParser p("velkin detect-login", "Detect auth/login chain from recorded traffic");
  // An empty help text leaves the row as just "--db DB", with no padding after it. Compare the
  // blank but non-empty help of --alpha in make_misc().
  p.add(opt({"--db"}, "", ArgType::Str, ".velkin/recordings.db"));
  auto s = opt({"--session-id", "-s"}, "", ArgType::Int);
  s.required = true;
  p.add(s);
  p.add_flag({"--explain"}, "Print decision reasons to stderr");
  p.add_flag({"--json"}, "Print detected chain as JSON");
  // Same three outcomes as --gen-env in make_convert(): null, the const path, or the given text.
  // Followed by another option such as --json, the flag takes the const path and the next argument
  // is parsed as an option of its own.
  auto w = opt({"--write-env"}, "Write detected auth config into env.yaml");
  w.optional_value = true;
  w.const_value = "api_tests/env.yaml";
  w.metavar = "PATH";
  p.add(w);
  p.add_flag({"--no-merge"}, "Overwrite env.yaml instead of merging blocks");
  p.add_flag({"--force-overwrite"}, "Write auth even if env.yaml already has a complete auth block (default: skip)");
  auto am = opt({"--auth-mode"},
                "auto（默认）：识别失败时返回 mode=unknown + diagnostics，禁止自动 fallback "
                "到其他模式。multi_step：强制构造 multi_step，找不到登录调用时写占位。",
                ArgType::Str, "auto");
  am.choices = {"auto", "multi_step"};
  p.add(am);
  return p;
}
// Has no required options, so an empty argument list parses and shows the defaults alone. It also
// holds --curl beside --curl-file: the exact text "--curl" selects the first although it is a
// prefix of the second, while "--cu" fits both and is refused as ambiguous.
ArgumentParser make_browser() {
  ArgumentParser p("velkin auth import-browser", "Import browser request cookies and headers into env.local.yaml");
  p.add(opt({"--curl"}, "Raw curl command text or raw HTTP request text"));
  p.add(opt({"--curl-file"}, "Path to a file containing raw curl command text or a raw HTTP request"));
  p.add(opt({"--request-file"}, "Path to a file containing raw curl command text or a raw HTTP request"));
  p.add(opt({"--url"}, "Request URL when not using --curl"));
  // The empty array as default makes an absent option come out as [] instead of null. Given values
  // are added in command-line order, so "--cookie a=1 --cookie b=2" yields ["a=1", "b=2"].
  auto c = opt({"--cookie"}, "Cookie string, e.g. a=1; b=2", ArgType::Str, Json::array());
  c.action = Action::Append;
  p.add(c);
  auto h = opt({"--header"}, "Header line, e.g. Authorization: Bearer x", ArgType::Str, Json::array());
  h.action = Action::Append;
  p.add(h);
  p.add(opt({"--output"}, "Target env.local.yaml path", ArgType::Str, "api_tests/env.local.yaml"));
  p.add(opt({"--request-scheme"}, "Scheme used for raw HTTP requests that only contain Host", ArgType::Str, "https"));
  // The only Int option of this parser. With nothing else required,
  // IntegerOutsideSigned64BitsIsRefused can use it to test a number on its own.
  p.add(opt({"--token-ttl-seconds"},
            "TTL used by auth.type=manual_session before runtime reapplies the same session state", ArgType::Int,
            1800));
  p.add_flag({"--auth-only"}, "Only keep auth-related headers instead of replaying the original request headers");
  p.add_flag({"--keep-accept"}, "Keep the plain Accept header");
  return p;
}
// Gathers layouts and actions that the command-shaped parsers lack: a program name too long to
// share a line with its options, blank help, a word longer than the help column, counting, a
// stored constant, a flag that stores false, and an optional exclusive group.
ArgumentParser make_misc() {
  // The long name makes the usage put the options on lines of their own, indented by seven spaces,
  // the width of "usage: ". The epilog holds "%(prog)s", which is replaced by this name before the
  // text is wrapped, so the expected help breaks just before "again."
  ArgumentParser p("velkin some-very-long-command-name-for-wrapping-tests with-more-words",
                   "A description that is long enough to wrap around the line, with well-known "
                   "hyphenated words and an em--dash inside it, so that the layout is checked.",
                   "Run %(prog)s again.");
  auto v = opt({"-v", "--verbose"}, "");
  // Counting starts from null rather than 0: an absent -v gives null in the expected values,
  // "-vvv" gives 3, and "-v -v" gives 2.
  v.action = Action::Count;
  p.add(v);
  // Help made of spaces is not the same as empty help. The row is padded up to the help column and
  // nothing follows, so the expected text keeps trailing spaces after "--alpha ALPHA"; an editor
  // that strips them would break the case if they stood at the end of a source line.
  p.add(opt({"--alpha"}, "   "));
  auto b = opt({"--beta-option-with-a-really-long-name"},
               "a very-long-hyphenated-word-that-goes-on-and-on-and-on-beyond-the-help-width-limit text");
  b.metavar = "VALUE_WITH_LONG_NAME";
  p.add(b);
  // The choices 1 and 2 are used twice, here for a text option and below for an integer one. The
  // error for this one quotes its values: "invalid choice: '3' (choose from '1', '2')".
  auto g = opt({"--gamma"}, "");
  g.choices = {"1", "2"};
  p.add(g);
  // The value is converted before it is compared with the choices, so "02" becomes 2 and matches
  // "2". The error prints plain numbers: "invalid choice: 3 (choose from 1, 2)".
  auto d = opt({"--delta"}, "", ArgType::Int);
  d.choices = {"1", "2"};
  p.add(d);
  auto k = opt({"--const"}, "");
  // Takes no value: "--const" puts "K" under konst, and without the flag the value is null.
  k.action = Action::StoreConst;
  k.const_value = "K";
  k.dest = "konst";
  p.add(k);
  auto nc = opt({"--no-color"}, "");
  // Absent means true and "--no-color" means false. Setting the dest to color lets the stored
  // value read as a positive setting.
  nc.action = Action::StoreFalse;
  nc.dest = "color";
  p.add(nc);
  // The default is given as text on purpose. It goes through the same conversion as a typed value,
  // so the expected result is the number 0.25 and not the text "0.25".
  p.add(opt({"--level"}, "", ArgType::Float, "0.25"));
  p.add_flag({"--left"}, "");
  p.add_flag({"--right"}, "");
  // Not required, so giving neither flag is accepted and the usage uses square brackets, "[--left
  // | --right]". Giving both fails, and the message names the later one as not allowed with the
  // earlier one.
  p.add_exclusive_group({"left", "right"}, false);
  return p;
}
// Places --b between the two members of a required group. The usage then lists --a, --b and --c
// separately with no sign of the group, yet the rule still holds: "--b 1" alone fails with "one of
// the arguments --a --c is required".
ArgumentParser make_gapped() {
  ArgumentParser p("velkin gapped");
  p.add(opt({"--a"}, ""));
  p.add(opt({"--b"}, ""));
  p.add(opt({"--c"}, ""));
  p.add_exclusive_group({"a", "c"}, true);
  return p;
}

// Maps a short name to a factory instead of a finished parser, so each lookup followed by a call
// builds a new one. The static map is made on first use and lives until the program ends, which
// keeps the returned reference valid. A name missing from the map makes at() throw
// std::out_of_range.
const std::map<std::string, std::function<ArgumentParser()>>& parsers() {
  static const std::map<std::string, std::function<ArgumentParser()>> table = {
      {"deps", make_deps},       {"convert", make_convert}, {"login", make_login},
      {"browser", make_browser}, {"misc", make_misc},       {"gapped", make_gapped},
  };
  return table;
}

// The program names again, under the same keys as parsers(), because an error line starts with the
// name and ArgumentParser keeps its copy private. A renamed program or a new parser used in the
// error cases needs its entry here too.
const std::map<std::string, std::string> PROGS = {
    {"deps", "velkin analyze deps"},
    {"convert", "velkin analyze convert"},
    {"login", "velkin detect-login"},
    {"browser", "velkin auth import-browser"},
    {"misc", "velkin some-very-long-command-name-for-wrapping-tests with-more-words"},
    {"gapped", "velkin gapped"},
};

// What one run left behind. The Namespace is filled just when parsing returned normally; after a
// help or error exit it stays empty, so look at status before reading values from it.
struct Outcome {
  int status = -1;  // -1: parsed
  std::string out, err;
  Namespace ns;
};

// Turns the parser's exit into data: ParserExit becomes a status, and the two output streams
// become strings. Other exceptions, such as a definition error or an unknown parser name, are not
// caught and fail the calling test.
Outcome run(const std::string& parser, const std::vector<std::string>& argv) {
  std::istringstream in;
  std::ostringstream out, err;
  // Streams cannot be copied, so the Io refers to these locals, and they have to live until
  // parsing is done. The input stream is empty.
  Io io{in, out, err};
  Outcome r;
  try {
    // If parse() throws, this assignment does not happen, and r.ns remains empty while r.status
    // takes the thrown value.
    r.ns = parsers().at(parser)().parse(argv, io);
  } catch (const ParserExit& e) {
    r.status = e.status;
  }
  // Read after the try block so that the text is collected on both paths, which lets the tests
  // also check that a successful parse printed nothing.
  r.out = out.str();
  r.err = err.str();
  return r;
}

// Help layout: usage wrapping (short and long program names), groups shown
// as (a | b) and [a | b] only when their options stand together, choices as
// {a,b}, nargs '?' as [PATH], the help column at 24, Chinese help texts
// wrapped by code points, hyphenated words broken like textwrap, epilog.
TEST(ArgParse, HelpMatchesPython) {
  // Pairs a key of parsers() with the complete text expected on standard output, usage included.
  struct Case {
    const char* parser;
    const char* help;
  };
  // The help column explains most line breaks. With an indent of 2, a gap of 2 and the column at
  // 24, an option label may take 20 characters: "--sessions SESSIONS" has 19 and keeps its help on
  // the same line, while "--curl-file CURL_FILE" has 21 and sends it to the next. When all labels
  // are short the column moves left, as in the gapped parser, where "-h, --help" is the longest
  // with 10 and help starts at column 14.
  const std::vector<Case> cases = {
      {"deps",
       "usage: velkin analyze deps [-h] [--db DB] -s SESSION_ID\n                           "
       "[--threshold THRESHOLD]\n                           [--high-freq-threshold "
       "HIGH_FREQ_THRESHOLD]\n                           [--time-window TIME_WINDOW] [-i] "
       "[--explain]\n                           [--json]\n\n检测 API "
       "调用间的参数依赖关系\n\noptions:\n  -h, --help            show this help message and "
       "exit\n  --db DB               SQLite 数据库路径\n  -s SESSION_ID, --session-id "
       "SESSION_ID\n                        Session ID\n  --threshold THRESHOLD, -t THRESHOLD\n    "
       "                    置信度阈值\n  --high-freq-threshold HIGH_FREQ_THRESHOLD\n              "
       "          高频值过滤阈值（比例，0~1）\n  --time-window TIME_WINDOW\n                       "
       " 依赖时间窗（秒），0 表示不限制\n  -i, --interactive     交互式确认\n  --explain           "
       "  打印每条依赖的置信度计算细节\n  --json                以 JSON 格式输出结果\n"},
      {"convert",
       "usage: velkin analyze convert [-h] [--db DB]\n                              (--session-id "
       "SESSION_ID | --sessions SESSIONS)\n                              (--call-id TARGET_CALL_ID "
       "| --path TARGET_PATH)\n                              [--method TARGET_METHOD] [--api-name "
       "API_NAME]\n                              [--output-dir OUTPUT_DIR] [--stdout]\n            "
       "                  [--gen-env [PATH]] [--env-yaml PATH]\n                              "
       "[--auth-mode {auto,multi_step}]\n\n将录制数据转换为 .velkin/*.json\n\noptions:\n  -h, "
       "--help            show this help message and exit\n  --db DB               SQLite "
       "数据库路径\n  --session-id SESSION_ID, -s SESSION_ID\n                        单 Session "
       "ID\n  --sessions SESSIONS   多 Session "
       "合并分析（逗号分隔），用于跨角色流程。示例：--sessions 5,6,7\n  --call-id TARGET_CALL_ID\n "
       "                       目标 API call ID\n  --path TARGET_PATH    目标 API path\n  --method "
       "TARGET_METHOD\n                        目标 HTTP method（与 --path 配合）\n  --api-name "
       "API_NAME   接口中文名称\n  --output-dir OUTPUT_DIR, -o OUTPUT_DIR\n                        "
       "输出目录\n  --stdout              输出到 stdout 而不是文件\n  --gen-env [PATH]      "
       "从录制数据生成 env.yaml（默认路径 api_tests/env.yaml）\n  --env-yaml PATH       读取 "
       "test_strategy: 块的 env.yaml 路径（默认\n                        "
       "api_tests/env.yaml）；文件不存在或无该块时按内置默认全开\n  --auth-mode "
       "{auto,multi_step}\n                        传给 --gen-env "
       "的认证模式：auto（默认，识别失败时返回 mode=unknown +\n                        "
       "diagnostics，不再 fallback 到其它模式）/ multi_step（强制构造\n                        "
       "multi_step，找不到登录调用时写占位）。\n"},
      {"login",
       "usage: velkin detect-login [-h] [--db DB] --session-id SESSION_ID [--explain]\n            "
       "               [--json] [--write-env [PATH]] [--no-merge]\n                           "
       "[--force-overwrite] [--auth-mode {auto,multi_step}]\n\nDetect auth/login chain from "
       "recorded traffic\n\noptions:\n  -h, --help            show this help message and exit\n  "
       "--db DB\n  --session-id SESSION_ID, -s SESSION_ID\n  --explain             Print decision "
       "reasons to stderr\n  --json                Print detected chain as JSON\n  --write-env "
       "[PATH]    Write detected auth config into env.yaml\n  --no-merge            Overwrite "
       "env.yaml instead of merging blocks\n  --force-overwrite     Write auth even if env.yaml "
       "already has a complete\n                        auth block (default: skip)\n  --auth-mode "
       "{auto,multi_step}\n                        auto（默认）：识别失败时返回 mode=unknown + "
       "diagnostics，禁止自动\n                        fallback 到其他模式。multi_step：强制构造 "
       "multi_step，找不到登录调用时写占位。\n"},
      {"browser",
       "usage: velkin auth import-browser [-h] [--curl CURL] [--curl-file CURL_FILE]\n             "
       "                     [--request-file REQUEST_FILE] [--url URL]\n                           "
       "       [--cookie COOKIE] [--header HEADER]\n                                  [--output "
       "OUTPUT]\n                                  [--request-scheme REQUEST_SCHEME]\n             "
       "                     [--token-ttl-seconds TOKEN_TTL_SECONDS]\n                             "
       "     [--auth-only] [--keep-accept]\n\nImport browser request cookies and headers into "
       "env.local.yaml\n\noptions:\n  -h, --help            show this help message and exit\n  "
       "--curl CURL           Raw curl command text or raw HTTP request text\n  --curl-file "
       "CURL_FILE\n                        Path to a file containing raw curl command text or a\n  "
       "                      raw HTTP request\n  --request-file REQUEST_FILE\n                    "
       "    Path to a file containing raw curl command text or a\n                        raw HTTP "
       "request\n  --url URL             Request URL when not using --curl\n  --cookie COOKIE      "
       " Cookie string, e.g. a=1; b=2\n  --header HEADER       Header line, e.g. Authorization: "
       "Bearer x\n  --output OUTPUT       Target env.local.yaml path\n  --request-scheme "
       "REQUEST_SCHEME\n                        Scheme used for raw HTTP requests that only "
       "contain\n                        Host\n  --token-ttl-seconds TOKEN_TTL_SECONDS\n           "
       "             TTL used by auth.type=manual_session before runtime\n                        "
       "reapplies the same session state\n  --auth-only           Only keep auth-related headers "
       "instead of replaying\n                        the original request headers\n  "
       "--keep-accept         Keep the plain Accept header\n"},
      {"misc",
       "usage: velkin some-very-long-command-name-for-wrapping-tests with-more-words\n       [-h] "
       "[-v] [--alpha ALPHA]\n       [--beta-option-with-a-really-long-name "
       "VALUE_WITH_LONG_NAME]\n       [--gamma {1,2}] [--delta {1,2}] [--const] [--no-color] "
       "[--level LEVEL]\n       [--left | --right]\n\nA description that is long enough to wrap "
       "around the line, with well-known\nhyphenated words and an em--dash inside it, so that the "
       "layout is checked.\n\noptions:\n  -h, --help            show this help message and exit\n  "
       "-v, --verbose\n  --alpha ALPHA         \n  --beta-option-with-a-really-long-name "
       "VALUE_WITH_LONG_NAME\n                        a "
       "very-long-hyphenated-word-that-goes-on-and-on-and-\n                        "
       "on-beyond-the-help-width-limit text\n  --gamma {1,2}\n  --delta {1,2}\n  --const\n  "
       "--no-color\n  --level LEVEL\n  --left\n  --right\n\nRun velkin "
       "some-very-long-command-name-for-wrapping-tests with-more-words\nagain.\n"},
      {"gapped",
       "usage: velkin gapped [-h] [--a A] [--b B] [--c C]\n\noptions:\n  -h, --help  show this "
       "help message and exit\n  --a A\n  --b B\n  --c C\n"},
  };
  for (const Case& c : cases) {
    // Passing just "-h" also shows that help wins over missing arguments: the deps, convert, login
    // and gapped parsers have required options or groups, yet the status is 0 and not 2.
    const Outcome r = run(c.parser, {"-h"});
    EXPECT_EQ(r.status, 0) << c.parser;
    EXPECT_EQ(r.out, c.help) << c.parser;
    EXPECT_EQ(r.err, "") << c.parser;
  }
}

// Argument errors: status 2, the usage on standard error, then
// "<prog>: error: <message>".
TEST(ArgParse, ErrorsMatchPython) {
  // The message is the part after "error: ". The loop below adds the usage and the program name,
  // so the rows stay short and do not depend on line wrapping.
  struct Case {
    const char* parser;
    std::vector<std::string> argv;
    const char* message;
  };
  // Several rows fix which error is reported, not just its wording. "--db=" is a valid empty
  // value, so the complaint is the missing session ID. After "--" nothing is read as an option, so
  // "-- -s 1" also reports -s as missing. "-st" gives "t" to -s as its value. "--thresh= 2" uses
  // the empty text after the equals sign, not the 2. "-1e3" is not taken for a negative number, so
  // -t finds no value, whereas "-1" and "-.5" are accepted in ValuesMatchPython.
  const std::vector<Case> cases = {
      {"deps", {}, "the following arguments are required: -s/--session-id"},
      {"deps", {"-s", "x"}, "argument -s/--session-id: invalid int value: 'x'"},
      {"deps", {"-s", "0x10"}, "argument -s/--session-id: invalid int value: '0x10'"},
      {"deps", {"-s", "1", "-t", "x"}, "argument --threshold/-t: invalid float value: 'x'"},
      {"deps", {"-s"}, "argument -s/--session-id: expected one argument"},
      {"deps", {"-s", "-t", "1"}, "argument -s/--session-id: expected one argument"},
      {"deps", {"-s", "1", "--bogus"}, "unrecognized arguments: --bogus"},
      {"deps", {"-s", "1", "extra", "more"}, "unrecognized arguments: extra more"},
      {"deps", {"-s", "1", "-ix"}, "argument -i/--interactive: ignored explicit argument 'x'"},
      {"deps", {"-s", "1", "--json=yes"}, "argument --json: ignored explicit argument 'yes'"},
      {"deps", {"-s", "1", "-i="}, "argument -i/--interactive: ignored explicit argument ''"},
      {"deps", {"-s", "1", "--", "x"}, "unrecognized arguments: -- x"},
      {"deps", {"-s", "1", "-t", "-x"}, "argument --threshold/-t: expected one argument"},
      {"deps", {"-s", "1", "--db", "--", "x"}, "argument --db: expected one argument"},
      {"deps", {"--db="}, "the following arguments are required: -s/--session-id"},
      {"deps", {"-s", "1", "-t", "1 2"}, "argument --threshold/-t: invalid float value: '1 2'"},
      {"deps", {"-s", "1", "-"}, "unrecognized arguments: -"},
      {"deps", {"-s", "1", "-x", "-y"}, "unrecognized arguments: -x -y"},
      {"deps", {"--", "-s", "1"}, "the following arguments are required: -s/--session-id"},
      {"deps", {"-st"}, "argument -s/--session-id: invalid int value: 't'"},
      {"deps", {"--help=x"}, "argument -h/--help: ignored explicit argument 'x'"},
      {"deps", {"-hx"}, "argument -h/--help: ignored explicit argument 'x'"},
      {"deps", {"-s", "1", ""}, "unrecognized arguments: "},
      {"deps", {"-s", "1", "-t", "-1e3"}, "argument --threshold/-t: expected one argument"},
      {"deps", {"-s", "1", "-ti"}, "argument --threshold/-t: invalid float value: 'i'"},
      {"deps", {"-s", "1", "-i=x"}, "argument -i/--interactive: ignored explicit argument 'x'"},
      {"deps", {"-s", "1", "--thresh=", "2"}, "argument --threshold/-t: invalid float value: ''"},
      {"deps", {"--session-id", "1", "--session-id=x"}, "argument -s/--session-id: invalid int value: 'x'"},
      {"deps", {"-s", "1", "x", "--json", "y"}, "unrecognized arguments: x y"},
      {"deps", {"-s", "1", "--interactive=1"}, "argument -i/--interactive: ignored explicit argument '1'"},
      {"deps", {"-s", "1", "--", "--"}, "unrecognized arguments: -- --"},
      {"convert", {}, "one of the arguments --session-id/-s --sessions is required"},
      {"convert", {"-s", "1"}, "one of the arguments --call-id --path is required"},
      {"convert",
       {"-s", "1", "--sessions", "2", "--call-id", "3"},
       "argument --sessions: not allowed with argument --session-id/-s"},
      {"convert",
       {"--sessions", "2", "-s", "1", "--call-id", "3"},
       "argument --session-id/-s: not allowed with argument --sessions"},
      {"convert",
       {"-s", "1", "--call-id", "2", "--auth-mode", "x"},
       "argument --auth-mode: invalid choice: 'x' (choose from 'auto', 'multi_step')"},
      {"convert", {"-s", "1", "--call-id", "x"}, "argument --call-id: invalid int value: 'x'"},
      {"convert", {"--sess", "1"}, "ambiguous option: --sess could match --session-id, --sessions"},
      {"convert", {"--sess=1"}, "ambiguous option: --sess=1 could match --session-id, --sessions"},
      {"convert",
       {"-s", "1", "--path", "/x", "--call-id", "2"},
       "argument --call-id: not allowed with argument --path"},
      {"convert", {"--call-id", "2"}, "one of the arguments --session-id/-s --sessions is required"},
      {"convert",
       {"-s", "1", "--call-id", "2", "--auth-mode", "AUTO"},
       "argument --auth-mode: invalid choice: 'AUTO' (choose from 'auto', 'multi_step')"},
      {"convert",
       {"-s", "1", "--call-id", "2", "--auth-mode="},
       "argument --auth-mode: invalid choice: '' (choose from 'auto', 'multi_step')"},
      {"convert", {"-o"}, "argument --output-dir/-o: expected one argument"},
      {"convert",
       {"-s", "1", "--call-id", "2", "--output-dir", "--stdout"},
       "argument --output-dir/-o: expected one argument"},
      {"login", {}, "the following arguments are required: --session-id/-s"},
      {"login",
       {"-s", "3", "--auth-mode=multi"},
       "argument --auth-mode: invalid choice: 'multi' (choose from 'auto', 'multi_step')"},
      {"browser", {"--token-ttl-seconds", "1.5"}, "argument --token-ttl-seconds: invalid int value: '1.5'"},
      {"browser", {"--cu", "x"}, "ambiguous option: --cu could match --curl, --curl-file"},
      {"misc", {"--gamma", "3"}, "argument --gamma: invalid choice: '3' (choose from '1', '2')"},
      {"misc", {"--delta", "3"}, "argument --delta: invalid choice: 3 (choose from 1, 2)"},
      {"misc", {"--left", "--right"}, "argument --right: not allowed with argument --left"},
      {"misc", {"--right", "--left"}, "argument --left: not allowed with argument --right"},
      {"misc", {"--level", "x"}, "argument --level: invalid float value: 'x'"},
      {"misc", {"-vx"}, "argument -v/--verbose: ignored explicit argument 'x'"},
      {"misc", {"--alpha"}, "argument --alpha: expected one argument"},
      {"misc", {"--gamma", "it's \"q\""}, "argument --gamma: invalid choice: 'it\\'s \"q\"' (choose from '1', '2')"},
      {"gapped", {}, "one of the arguments --a --c is required"},
      {"gapped", {"--a", "1", "--c", "2"}, "argument --c: not allowed with argument --a"},
      {"gapped", {"--b", "1"}, "one of the arguments --a --c is required"},
  };
  for (const Case& c : cases) {
    const Outcome r = run(c.parser, c.argv);
    // The usage comes from a second, newly built parser, so these rows check that errors print the
    // same usage as format_usage(), not how it is wrapped. The literal layout is fixed by
    // HelpMatchesPython and ErrorPrintsUsageThenMessage.
    const std::string usage = parsers().at(c.parser)().format_usage();
    EXPECT_EQ(r.status, 2) << c.message;
    EXPECT_EQ(r.out, "") << c.message;
    // Comparing the whole stream, and not searching in it, also catches extra lines, a second
    // message or a missing final newline.
    EXPECT_EQ(r.err, usage + PROGS.at(c.parser) + ": error: " + c.message + "\n");
  }
}

// What the parser yields: defaults, int()/float() conversion of values,
// "--opt=value", "-sVALUE", unique prefixes of long options, "-ix" as two
// flags, nargs '?' bare (const) versus "--write-env=" (empty text), append,
// count, store_const/store_false, a text default converted by the type.
TEST(ArgParse, ValuesMatchPython) {
  // A row holds the arguments and the full set of parsed values, not just the changed ones, so an
  // option that disturbs another dest shows up as well.
  struct Case {
    const char* parser;
    std::vector<std::string> argv;
    const char* values;  // json.dumps(vars(namespace), sort_keys=True)
  };
  // Rows worth knowing before a change: "-it 0.9" sets -i and lets -t take the next argument, and
  // "-s=5" drops the equals sign. A repeated option keeps its last value, so "-s 1 --ses 2" gives
  // 2. After "--gen-env", "-s" is a known option and leaves the const value in place, but "-5"
  // looks like a negative number and becomes the value. "-x y" contains a space and is accepted as
  // a value for --db. Underscores and non-ASCII digits convert as in Python: "1_0.5" is 10.5.
  const std::vector<Case> cases = {
      {"deps",
       {"-s", "5"},
       "{\"db\": \".velkin/recordings.db\", \"explain\": false, \"high_freq_threshold\": 0.5, "
       "\"interactive\": false, \"json\": false, \"session_id\": 5, \"threshold\": 0.5, "
       "\"time_window\": 0}"},
      {"deps",
       {"-s5", "-t", "0.7"},
       "{\"db\": \".velkin/recordings.db\", \"explain\": false, \"high_freq_threshold\": 0.5, "
       "\"interactive\": false, \"json\": false, \"session_id\": 5, \"threshold\": 0.7, "
       "\"time_window\": 0}"},
      {"deps",
       {"--session-id=7", "--threshold=1e-3", "--time-window", " 12 "},
       "{\"db\": \".velkin/recordings.db\", \"explain\": false, \"high_freq_threshold\": 0.5, "
       "\"interactive\": false, \"json\": false, \"session_id\": 7, \"threshold\": 0.001, "
       "\"time_window\": 12.0}"},
      {"deps",
       {"-s", "+12"},
       "{\"db\": \".velkin/recordings.db\", \"explain\": false, \"high_freq_threshold\": 0.5, "
       "\"interactive\": false, \"json\": false, \"session_id\": 12, \"threshold\": 0.5, "
       "\"time_window\": 0}"},
      {"deps",
       {"-s", " 12 "},
       "{\"db\": \".velkin/recordings.db\", \"explain\": false, \"high_freq_threshold\": 0.5, "
       "\"interactive\": false, \"json\": false, \"session_id\": 12, \"threshold\": 0.5, "
       "\"time_window\": 0}"},
      {"deps",
       {"-s", "010"},  // base 10: a leading zero is no octal prefix
       "{\"db\": \".velkin/recordings.db\", \"explain\": false, \"high_freq_threshold\": 0.5, "
       "\"interactive\": false, \"json\": false, \"session_id\": 10, \"threshold\": 0.5, "
       "\"time_window\": 0}"},
      {"deps",
       {"-s", "1", "--ses", "2"},
       "{\"db\": \".velkin/recordings.db\", \"explain\": false, \"high_freq_threshold\": 0.5, "
       "\"interactive\": false, \"json\": false, \"session_id\": 2, \"threshold\": 0.5, "
       "\"time_window\": 0}"},
      {"deps",
       {"-s", "1", "--se", "2"},
       "{\"db\": \".velkin/recordings.db\", \"explain\": false, \"high_freq_threshold\": 0.5, "
       "\"interactive\": false, \"json\": false, \"session_id\": 2, \"threshold\": 0.5, "
       "\"time_window\": 0}"},
      {"deps",
       {"--session", "3", "-it", "0.9"},
       "{\"db\": \".velkin/recordings.db\", \"explain\": false, \"high_freq_threshold\": 0.5, "
       "\"interactive\": true, \"json\": false, \"session_id\": 3, \"threshold\": 0.9, "
       "\"time_window\": 0}"},
      {"deps",
       {"-s", "-5"},
       "{\"db\": \".velkin/recordings.db\", \"explain\": false, \"high_freq_threshold\": 0.5, "
       "\"interactive\": false, \"json\": false, \"session_id\": -5, \"threshold\": 0.5, "
       "\"time_window\": 0}"},
      {"deps",
       {"-s", "1", "-t", "-.5"},
       "{\"db\": \".velkin/recordings.db\", \"explain\": false, \"high_freq_threshold\": 0.5, "
       "\"interactive\": false, \"json\": false, \"session_id\": 1, \"threshold\": -0.5, "
       "\"time_window\": 0}"},
      {"deps",
       {"-s", "1", "-s", "2"},
       "{\"db\": \".velkin/recordings.db\", \"explain\": false, \"high_freq_threshold\": 0.5, "
       "\"interactive\": false, \"json\": false, \"session_id\": 2, \"threshold\": 0.5, "
       "\"time_window\": 0}"},
      {"deps",
       {"-s", "٣"},
       "{\"db\": \".velkin/recordings.db\", \"explain\": false, \"high_freq_threshold\": 0.5, "
       "\"interactive\": false, \"json\": false, \"session_id\": 3, \"threshold\": 0.5, "
       "\"time_window\": 0}"},
      {"deps",
       {"-s", "1", "--thr", "inf"},
       "{\"db\": \".velkin/recordings.db\", \"explain\": false, \"high_freq_threshold\": 0.5, "
       "\"interactive\": false, \"json\": false, \"session_id\": 1, \"threshold\": Infinity, "
       "\"time_window\": 0}"},
      {"deps",
       {"-s", "1", "-t", "nan"},
       "{\"db\": \".velkin/recordings.db\", \"explain\": false, \"high_freq_threshold\": 0.5, "
       "\"interactive\": false, \"json\": false, \"session_id\": 1, \"threshold\": NaN, "
       "\"time_window\": 0}"},
      {"deps",
       {"-s", "1", "--ti", "0.5", "--hi", "0.2"},
       "{\"db\": \".velkin/recordings.db\", \"explain\": false, \"high_freq_threshold\": 0.2, "
       "\"interactive\": false, \"json\": false, \"session_id\": 1, \"threshold\": 0.5, "
       "\"time_window\": 0.5}"},
      {"deps",
       {"-s=5"},
       "{\"db\": \".velkin/recordings.db\", \"explain\": false, \"high_freq_threshold\": 0.5, "
       "\"interactive\": false, \"json\": false, \"session_id\": 5, \"threshold\": 0.5, "
       "\"time_window\": 0}"},
      {"deps",
       {"-s", "1", "--js"},
       "{\"db\": \".velkin/recordings.db\", \"explain\": false, \"high_freq_threshold\": 0.5, "
       "\"interactive\": false, \"json\": true, \"session_id\": 1, \"threshold\": 0.5, "
       "\"time_window\": 0}"},
      {"deps",
       {"--js", "-s", "1"},
       "{\"db\": \".velkin/recordings.db\", \"explain\": false, \"high_freq_threshold\": 0.5, "
       "\"interactive\": false, \"json\": true, \"session_id\": 1, \"threshold\": 0.5, "
       "\"time_window\": 0}"},
      {"deps",
       {"-s1", "-t.5"},
       "{\"db\": \".velkin/recordings.db\", \"explain\": false, \"high_freq_threshold\": 0.5, "
       "\"interactive\": false, \"json\": false, \"session_id\": 1, \"threshold\": 0.5, "
       "\"time_window\": 0}"},
      {"deps",
       {"-it", "0.5", "-s", "1"},
       "{\"db\": \".velkin/recordings.db\", \"explain\": false, \"high_freq_threshold\": 0.5, "
       "\"interactive\": true, \"json\": false, \"session_id\": 1, \"threshold\": 0.5, "
       "\"time_window\": 0}"},
      {"deps",
       {"-s", "1", "-i", "-i"},
       "{\"db\": \".velkin/recordings.db\", \"explain\": false, \"high_freq_threshold\": 0.5, "
       "\"interactive\": true, \"json\": false, \"session_id\": 1, \"threshold\": 0.5, "
       "\"time_window\": 0}"},
      {"deps",
       {"-s", "1", "--db", "a b"},
       "{\"db\": \"a b\", \"explain\": false, \"high_freq_threshold\": 0.5, \"interactive\": "
       "false, \"json\": false, \"session_id\": 1, \"threshold\": 0.5, \"time_window\": 0}"},
      {"deps",
       {"-s", "1", "--db", "-x y"},
       "{\"db\": \"-x y\", \"explain\": false, \"high_freq_threshold\": 0.5, \"interactive\": "
       "false, \"json\": false, \"session_id\": 1, \"threshold\": 0.5, \"time_window\": 0}"},
      {"deps",
       {"-s", "1", "--db", "-"},
       "{\"db\": \"-\", \"explain\": false, \"high_freq_threshold\": 0.5, \"interactive\": false, "
       "\"json\": false, \"session_id\": 1, \"threshold\": 0.5, \"time_window\": 0}"},
      {"deps",
       {"-s", "1", "--db", ""},
       "{\"db\": \"\", \"explain\": false, \"high_freq_threshold\": 0.5, \"interactive\": false, "
       "\"json\": false, \"session_id\": 1, \"threshold\": 0.5, \"time_window\": 0}"},
      {"deps",
       {"-s", "1", "-t", "-1"},
       "{\"db\": \".velkin/recordings.db\", \"explain\": false, \"high_freq_threshold\": 0.5, "
       "\"interactive\": false, \"json\": false, \"session_id\": 1, \"threshold\": -1.0, "
       "\"time_window\": 0}"},
      {"deps",
       {"-s", "1", "-ii"},
       "{\"db\": \".velkin/recordings.db\", \"explain\": false, \"high_freq_threshold\": 0.5, "
       "\"interactive\": true, \"json\": false, \"session_id\": 1, \"threshold\": 0.5, "
       "\"time_window\": 0}"},
      {"deps",
       {"-is", "4"},
       "{\"db\": \".velkin/recordings.db\", \"explain\": false, \"high_freq_threshold\": 0.5, "
       "\"interactive\": true, \"json\": false, \"session_id\": 4, \"threshold\": 0.5, "
       "\"time_window\": 0}"},
      {"deps",
       {"-is4"},
       "{\"db\": \".velkin/recordings.db\", \"explain\": false, \"high_freq_threshold\": 0.5, "
       "\"interactive\": true, \"json\": false, \"session_id\": 4, \"threshold\": 0.5, "
       "\"time_window\": 0}"},
      {"deps",
       {"-s", "1", "-t", "1_0.5"},
       "{\"db\": \".velkin/recordings.db\", \"explain\": false, \"high_freq_threshold\": 0.5, "
       "\"interactive\": false, \"json\": false, \"session_id\": 1, \"threshold\": 10.5, "
       "\"time_window\": 0}"},
      {"deps",
       {"-s", "1", "-t", "٣.٥"},
       "{\"db\": \".velkin/recordings.db\", \"explain\": false, \"high_freq_threshold\": 0.5, "
       "\"interactive\": false, \"json\": false, \"session_id\": 1, \"threshold\": 3.5, "
       "\"time_window\": 0}"},
      {"deps",
       {"-s", " 1\t"},
       "{\"db\": \".velkin/recordings.db\", \"explain\": false, \"high_freq_threshold\": 0.5, "
       "\"interactive\": false, \"json\": false, \"session_id\": 1, \"threshold\": 0.5, "
       "\"time_window\": 0}"},
      {"convert",
       {"-s", "1", "--call-id", "2"},
       "{\"api_name\": null, \"auth_mode\": \"auto\", \"db\": \".velkin/recordings.db\", "
       "\"env_yaml\": \"api_tests/env.yaml\", \"gen_env\": null, \"output_dir\": \".velkin\", "
       "\"session_id\": 1, \"sessions\": null, \"stdout\": false, \"target_call_id\": 2, "
       "\"target_method\": null, \"target_path\": null}"},
      {"convert",
       {"--sessions", "5,6", "--path", "/a", "--method", "GET"},
       "{\"api_name\": null, \"auth_mode\": \"auto\", \"db\": \".velkin/recordings.db\", "
       "\"env_yaml\": \"api_tests/env.yaml\", \"gen_env\": null, \"output_dir\": \".velkin\", "
       "\"session_id\": null, \"sessions\": \"5,6\", \"stdout\": false, \"target_call_id\": null, "
       "\"target_method\": \"GET\", \"target_path\": \"/a\"}"},
      {"convert",
       {"-s", "1", "--call-id", "2", "--gen-env"},
       "{\"api_name\": null, \"auth_mode\": \"auto\", \"db\": \".velkin/recordings.db\", "
       "\"env_yaml\": \"api_tests/env.yaml\", \"gen_env\": \"api_tests/env.yaml\", \"output_dir\": "
       "\".velkin\", \"session_id\": 1, \"sessions\": null, \"stdout\": false, \"target_call_id\": "
       "2, \"target_method\": null, \"target_path\": null}"},
      {"convert",
       {"-s", "1", "--call-id", "2", "--gen-env="},
       "{\"api_name\": null, \"auth_mode\": \"auto\", \"db\": \".velkin/recordings.db\", "
       "\"env_yaml\": \"api_tests/env.yaml\", \"gen_env\": \"\", \"output_dir\": \".velkin\", "
       "\"session_id\": 1, \"sessions\": null, \"stdout\": false, \"target_call_id\": 2, "
       "\"target_method\": null, \"target_path\": null}"},
      {"convert",
       {"-s", "1", "--call-id", "2", "--gen-env", "x.yaml"},
       "{\"api_name\": null, \"auth_mode\": \"auto\", \"db\": \".velkin/recordings.db\", "
       "\"env_yaml\": \"api_tests/env.yaml\", \"gen_env\": \"x.yaml\", \"output_dir\": "
       "\".velkin\", \"session_id\": 1, \"sessions\": null, \"stdout\": false, \"target_call_id\": "
       "2, \"target_method\": null, \"target_path\": null}"},
      {"convert",
       {"-s", "1", "--call-id", "2", "--gen-env", "--stdout"},
       "{\"api_name\": null, \"auth_mode\": \"auto\", \"db\": \".velkin/recordings.db\", "
       "\"env_yaml\": \"api_tests/env.yaml\", \"gen_env\": \"api_tests/env.yaml\", \"output_dir\": "
       "\".velkin\", \"session_id\": 1, \"sessions\": null, \"stdout\": true, \"target_call_id\": "
       "2, \"target_method\": null, \"target_path\": null}"},
      {"convert",
       {"-s", "1", "--call-id", "2", "--auth-mode", "multi_step"},
       "{\"api_name\": null, \"auth_mode\": \"multi_step\", \"db\": \".velkin/recordings.db\", "
       "\"env_yaml\": \"api_tests/env.yaml\", \"gen_env\": null, \"output_dir\": \".velkin\", "
       "\"session_id\": 1, \"sessions\": null, \"stdout\": false, \"target_call_id\": 2, "
       "\"target_method\": null, \"target_path\": null}"},
      {"convert",
       {"-s", "1", "--call-id", "2", "--auth", "auto"},
       "{\"api_name\": null, \"auth_mode\": \"auto\", \"db\": \".velkin/recordings.db\", "
       "\"env_yaml\": \"api_tests/env.yaml\", \"gen_env\": null, \"output_dir\": \".velkin\", "
       "\"session_id\": 1, \"sessions\": null, \"stdout\": false, \"target_call_id\": 2, "
       "\"target_method\": null, \"target_path\": null}"},
      {"convert",
       {"-s", "1", "--call-id", "2", "-o", "out"},
       "{\"api_name\": null, \"auth_mode\": \"auto\", \"db\": \".velkin/recordings.db\", "
       "\"env_yaml\": \"api_tests/env.yaml\", \"gen_env\": null, \"output_dir\": \"out\", "
       "\"session_id\": 1, \"sessions\": null, \"stdout\": false, \"target_call_id\": 2, "
       "\"target_method\": null, \"target_path\": null}"},
      {"convert",
       {"-s", "1", "--call-id", "2", "--gen", "--api", "名称"},
       "{\"api_name\": \"名称\", \"auth_mode\": \"auto\", \"db\": \".velkin/recordings.db\", "
       "\"env_yaml\": \"api_tests/env.yaml\", \"gen_env\": \"api_tests/env.yaml\", \"output_dir\": "
       "\".velkin\", \"session_id\": 1, \"sessions\": null, \"stdout\": false, \"target_call_id\": "
       "2, \"target_method\": null, \"target_path\": null}"},
      {"convert",
       {"-s", "1", "--call-id", "2", "--gen-env", "-s", "3"},
       "{\"api_name\": null, \"auth_mode\": \"auto\", \"db\": \".velkin/recordings.db\", "
       "\"env_yaml\": \"api_tests/env.yaml\", \"gen_env\": \"api_tests/env.yaml\", \"output_dir\": "
       "\".velkin\", \"session_id\": 3, \"sessions\": null, \"stdout\": false, \"target_call_id\": "
       "2, \"target_method\": null, \"target_path\": null}"},
      {"convert",
       {"-s", "1", "--call-id", "2", "--gen-env", "-5"},
       "{\"api_name\": null, \"auth_mode\": \"auto\", \"db\": \".velkin/recordings.db\", "
       "\"env_yaml\": \"api_tests/env.yaml\", \"gen_env\": \"-5\", \"output_dir\": \".velkin\", "
       "\"session_id\": 1, \"sessions\": null, \"stdout\": false, \"target_call_id\": 2, "
       "\"target_method\": null, \"target_path\": null}"},
      {"convert",
       {"-s", "1", "--call-id", "2", "--me", "GET"},
       "{\"api_name\": null, \"auth_mode\": \"auto\", \"db\": \".velkin/recordings.db\", "
       "\"env_yaml\": \"api_tests/env.yaml\", \"gen_env\": null, \"output_dir\": \".velkin\", "
       "\"session_id\": 1, \"sessions\": null, \"stdout\": false, \"target_call_id\": 2, "
       "\"target_method\": \"GET\", \"target_path\": null}"},
      {"convert",
       {"-s", "1", "--call-id", "2", "--api-name=a=b"},
       "{\"api_name\": \"a=b\", \"auth_mode\": \"auto\", \"db\": \".velkin/recordings.db\", "
       "\"env_yaml\": \"api_tests/env.yaml\", \"gen_env\": null, \"output_dir\": \".velkin\", "
       "\"session_id\": 1, \"sessions\": null, \"stdout\": false, \"target_call_id\": 2, "
       "\"target_method\": null, \"target_path\": null}"},
      {"convert",
       {"-s", "1", "--path", "/a", "--path", "/b"},
       "{\"api_name\": null, \"auth_mode\": \"auto\", \"db\": \".velkin/recordings.db\", "
       "\"env_yaml\": \"api_tests/env.yaml\", \"gen_env\": null, \"output_dir\": \".velkin\", "
       "\"session_id\": 1, \"sessions\": null, \"stdout\": false, \"target_call_id\": null, "
       "\"target_method\": null, \"target_path\": \"/b\"}"},
      {"convert",
       {"-s", "1", "-s", "2", "--path", "x"},
       "{\"api_name\": null, \"auth_mode\": \"auto\", \"db\": \".velkin/recordings.db\", "
       "\"env_yaml\": \"api_tests/env.yaml\", \"gen_env\": null, \"output_dir\": \".velkin\", "
       "\"session_id\": 2, \"sessions\": null, \"stdout\": false, \"target_call_id\": null, "
       "\"target_method\": null, \"target_path\": \"x\"}"},
      {"convert",
       {"--call-id", "1", "--sessions", "1", "--call-id", "2"},
       "{\"api_name\": null, \"auth_mode\": \"auto\", \"db\": \".velkin/recordings.db\", "
       "\"env_yaml\": \"api_tests/env.yaml\", \"gen_env\": null, \"output_dir\": \".velkin\", "
       "\"session_id\": null, \"sessions\": \"1\", \"stdout\": false, \"target_call_id\": 2, "
       "\"target_method\": null, \"target_path\": null}"},
      {"convert",
       {"-s", "1", "--call-id", "2", "--gen-env=a", "--gen-env"},
       "{\"api_name\": null, \"auth_mode\": \"auto\", \"db\": \".velkin/recordings.db\", "
       "\"env_yaml\": \"api_tests/env.yaml\", \"gen_env\": \"api_tests/env.yaml\", \"output_dir\": "
       "\".velkin\", \"session_id\": 1, \"sessions\": null, \"stdout\": false, \"target_call_id\": "
       "2, \"target_method\": null, \"target_path\": null}"},
      {"convert",
       {"-s", "1", "--call-id", "2", "-oout"},
       "{\"api_name\": null, \"auth_mode\": \"auto\", \"db\": \".velkin/recordings.db\", "
       "\"env_yaml\": \"api_tests/env.yaml\", \"gen_env\": null, \"output_dir\": \"out\", "
       "\"session_id\": 1, \"sessions\": null, \"stdout\": false, \"target_call_id\": 2, "
       "\"target_method\": null, \"target_path\": null}"},
      {"convert",
       {"-s", "1", "--call-id", "2", "-o=x"},
       "{\"api_name\": null, \"auth_mode\": \"auto\", \"db\": \".velkin/recordings.db\", "
       "\"env_yaml\": \"api_tests/env.yaml\", \"gen_env\": null, \"output_dir\": \"x\", "
       "\"session_id\": 1, \"sessions\": null, \"stdout\": false, \"target_call_id\": 2, "
       "\"target_method\": null, \"target_path\": null}"},
      {"login",
       {"-s", "3"},
       "{\"auth_mode\": \"auto\", \"db\": \".velkin/recordings.db\", \"explain\": false, "
       "\"force_overwrite\": false, \"json\": false, \"no_merge\": false, \"session_id\": 3, "
       "\"write_env\": null}"},
      {"login",
       {"-s", "3", "--write-env"},
       "{\"auth_mode\": \"auto\", \"db\": \".velkin/recordings.db\", \"explain\": false, "
       "\"force_overwrite\": false, \"json\": false, \"no_merge\": false, \"session_id\": 3, "
       "\"write_env\": \"api_tests/env.yaml\"}"},
      {"login",
       {"-s", "3", "--write-env="},
       "{\"auth_mode\": \"auto\", \"db\": \".velkin/recordings.db\", \"explain\": false, "
       "\"force_overwrite\": false, \"json\": false, \"no_merge\": false, \"session_id\": 3, "
       "\"write_env\": \"\"}"},
      {"login",
       {"-s", "3", "--write-env", "a.yaml", "--json"},
       "{\"auth_mode\": \"auto\", \"db\": \".velkin/recordings.db\", \"explain\": false, "
       "\"force_overwrite\": false, \"json\": true, \"no_merge\": false, \"session_id\": 3, "
       "\"write_env\": \"a.yaml\"}"},
      {"login",
       {"-s", "3", "--no", "--force"},
       "{\"auth_mode\": \"auto\", \"db\": \".velkin/recordings.db\", \"explain\": false, "
       "\"force_overwrite\": true, \"json\": false, \"no_merge\": true, \"session_id\": 3, "
       "\"write_env\": null}"},
      {"login",
       {"-s", "3", "--explain", "--json", "--no-merge", "--force-overwrite", "--auth-mode", "multi_step"},
       "{\"auth_mode\": \"multi_step\", \"db\": \".velkin/recordings.db\", \"explain\": true, "
       "\"force_overwrite\": true, \"json\": true, \"no_merge\": true, \"session_id\": 3, "
       "\"write_env\": null}"},
      {"browser",
       {},
       "{\"auth_only\": false, \"cookie\": [], \"curl\": null, \"curl_file\": null, \"header\": "
       "[], \"keep_accept\": false, \"output\": \"api_tests/env.local.yaml\", \"request_file\": "
       "null, \"request_scheme\": \"https\", \"token_ttl_seconds\": 1800, \"url\": null}"},
      {"browser",
       {"--cookie", "a=1", "--cookie", "b=2", "--header", "X: y"},
       "{\"auth_only\": false, \"cookie\": [\"a=1\", \"b=2\"], \"curl\": null, \"curl_file\": "
       "null, \"header\": [\"X: y\"], \"keep_accept\": false, \"output\": "
       "\"api_tests/env.local.yaml\", \"request_file\": null, \"request_scheme\": \"https\", "
       "\"token_ttl_seconds\": 1800, \"url\": null}"},
      {"browser",
       {"--token-ttl-seconds", "1_800"},
       "{\"auth_only\": false, \"cookie\": [], \"curl\": null, \"curl_file\": null, \"header\": "
       "[], \"keep_accept\": false, \"output\": \"api_tests/env.local.yaml\", \"request_file\": "
       "null, \"request_scheme\": \"https\", \"token_ttl_seconds\": 1800, \"url\": null}"},
      {"browser",
       {"--curl", "x"},
       "{\"auth_only\": false, \"cookie\": [], \"curl\": \"x\", \"curl_file\": null, \"header\": "
       "[], \"keep_accept\": false, \"output\": \"api_tests/env.local.yaml\", \"request_file\": "
       "null, \"request_scheme\": \"https\", \"token_ttl_seconds\": 1800, \"url\": null}"},
      {"browser",
       {"--url=http://a/b?c=d"},
       "{\"auth_only\": false, \"cookie\": [], \"curl\": null, \"curl_file\": null, \"header\": "
       "[], \"keep_accept\": false, \"output\": \"api_tests/env.local.yaml\", \"request_file\": "
       "null, \"request_scheme\": \"https\", \"token_ttl_seconds\": 1800, \"url\": "
       "\"http://a/b?c=d\"}"},
      {"browser",
       {"--header=A: b=c"},
       "{\"auth_only\": false, \"cookie\": [], \"curl\": null, \"curl_file\": null, \"header\": "
       "[\"A: b=c\"], \"keep_accept\": false, \"output\": \"api_tests/env.local.yaml\", "
       "\"request_file\": null, \"request_scheme\": \"https\", \"token_ttl_seconds\": 1800, "
       "\"url\": null}"},
      {"misc",
       {},
       "{\"alpha\": null, \"beta_option_with_a_really_long_name\": null, \"color\": true, "
       "\"delta\": null, \"gamma\": null, \"konst\": null, \"left\": false, \"level\": 0.25, "
       "\"right\": false, \"verbose\": null}"},
      {"misc",
       {"-vvv"},
       "{\"alpha\": null, \"beta_option_with_a_really_long_name\": null, \"color\": true, "
       "\"delta\": null, \"gamma\": null, \"konst\": null, \"left\": false, \"level\": 0.25, "
       "\"right\": false, \"verbose\": 3}"},
      {"misc",
       {"-v", "-v"},
       "{\"alpha\": null, \"beta_option_with_a_really_long_name\": null, \"color\": true, "
       "\"delta\": null, \"gamma\": null, \"konst\": null, \"left\": false, \"level\": 0.25, "
       "\"right\": false, \"verbose\": 2}"},
      {"misc",
       {"--gamma", "1"},
       "{\"alpha\": null, \"beta_option_with_a_really_long_name\": null, \"color\": true, "
       "\"delta\": null, \"gamma\": \"1\", \"konst\": null, \"left\": false, \"level\": 0.25, "
       "\"right\": false, \"verbose\": null}"},
      {"misc",
       {"--delta", "02"},
       "{\"alpha\": null, \"beta_option_with_a_really_long_name\": null, \"color\": true, "
       "\"delta\": 2, \"gamma\": null, \"konst\": null, \"left\": false, \"level\": 0.25, "
       "\"right\": false, \"verbose\": null}"},
      {"misc",
       {"--const", "--no-color"},
       "{\"alpha\": null, \"beta_option_with_a_really_long_name\": null, \"color\": false, "
       "\"delta\": null, \"gamma\": null, \"konst\": \"K\", \"left\": false, \"level\": 0.25, "
       "\"right\": false, \"verbose\": null}"},
      {"misc",
       {"--alpha", "é"},
       "{\"alpha\": \"é\", \"beta_option_with_a_really_long_name\": null, \"color\": true, "
       "\"delta\": null, \"gamma\": null, \"konst\": null, \"left\": false, \"level\": 0.25, "
       "\"right\": false, \"verbose\": null}"},
      {"misc",
       {"--alpha", "it's"},
       "{\"alpha\": \"it's\", \"beta_option_with_a_really_long_name\": null, \"color\": true, "
       "\"delta\": null, \"gamma\": null, \"konst\": null, \"left\": false, \"level\": 0.25, "
       "\"right\": false, \"verbose\": null}"},
  };
  for (const Case& c : cases) {
    const Outcome r = run(c.parser, c.argv);
    // ASSERT ends the test at the first argument list that fails to parse, since the Namespace
    // would be empty and the comparison below would say nothing useful. The parser's own error
    // text is added to the failure output.
    ASSERT_EQ(r.status, -1) << c.values << r.err;
    // The values sit in a std::map, so they are copied into a JSON object to be printed in the
    // same form as the expected text.
    Json got = Json::object();
    for (const auto& [dest, value] : r.ns.values) got[dest] = value;
    // Comparing serialized text is stricter than comparing values: it separates 0 from 0.0 and 5
    // from "5". It also makes the NaN row possible, since a NaN is not equal to itself as a number
    // but its text "NaN" is.
    EXPECT_EQ(dumps_sorted(got), c.values);
    EXPECT_EQ(r.out + r.err, "");
  }
}

// One full error output, usage lines included.
TEST(ArgParse, ErrorPrintsUsageThenMessage) {
  // The usage is written out here instead of being taken from format_usage(), so a fault shared by
  // error() and format_usage() cannot hide. The continuation lines are indented by 27 spaces: 7
  // for "usage: ", 19 for "velkin analyze deps" and 1 for the space after it.
  const Outcome r = run("deps", {"-s", "1", "-t", "x"});
  EXPECT_EQ(r.err,
            "usage: velkin analyze deps [-h] [--db DB] -s SESSION_ID\n"
            "                           [--threshold THRESHOLD]\n"
            "                           [--high-freq-threshold HIGH_FREQ_THRESHOLD]\n"
            "                           [--time-window TIME_WINDOW] [-i] [--explain]\n"
            "                           [--json]\n"
            "velkin analyze deps: error: argument --threshold/-t: invalid float value: 'x'\n");
}

// Reads one parsed result through the typed accessors, with attention to the cases where null, an
// empty text and an unknown name could be confused.
TEST(ArgParse, NamespaceAccessors) {
  const Outcome r = run("convert", {"-s", "7", "--path", "/a", "--gen-env="});
  EXPECT_EQ(r.ns.integer("session_id"), 7);
  EXPECT_EQ(r.ns.str("target_path"), "/a");
  EXPECT_TRUE(r.ns.has("gen_env"));
  // str() returns "" both for null and for an empty text, so the type of the raw value is what
  // tells "--gen-env=" from an absent option.
  EXPECT_TRUE(r.ns.get("gen_env").is_string());  // given, but empty
  EXPECT_EQ(r.ns.str("gen_env"), "");
  // A declared option that was not given and has no default is stored as null; its group was
  // satisfied by --path instead.
  EXPECT_TRUE(r.ns.get("target_call_id").is_null());
  EXPECT_FALSE(r.ns.flag("stdout"));
  // An unknown name also gives null and does not throw, so a misspelled dest passed to get() looks
  // like an option that was not given.
  EXPECT_TRUE(r.ns.get("no_such_dest").is_null());
  const Outcome d = run("deps", {"-s", "1", "-t", "0.25"});
  EXPECT_DOUBLE_EQ(d.ns.number("threshold"), 0.25);
  // Asking for a number as text gives its printed form, so str() also works on dests that were
  // converted to a float.
  EXPECT_EQ(d.ns.str("threshold"), "0.25");
}

// An integer outside the signed 64-bit range is refused (Python would
// accept it): the fields have no room for it, and a cast would wrap it.
TEST(ArgParse, IntegerOutsideSigned64BitsIsRefused) {
  // The rows sit on both sides of each limit: 9223372036854775807 is 2^63 - 1, the largest value
  // that fits, and one more must fail. 18446744073709551615 and 18446744073709551616 are 2^64 - 1
  // and 2^64, which would turn into -1 and 0 if only the low 64 bits were kept. The smallest value
  // comes from numeric_limits because C++ reads its literal as a minus sign applied to
  // 9223372036854775808, which does not fit a long long.
  const struct {
    const char* text;
    std::optional<long long> value;  // nullopt: refused
  } cases[] = {
      {"9223372036854775807", 9223372036854775807LL},
      {"+9_223_372_036_854_775_807", 9223372036854775807LL},
      {"-9223372036854775808", std::numeric_limits<long long>::min()},
      {"9223372036854775808", std::nullopt},
      {"9223372036854775809", std::nullopt},
      {"18446744073709551615", std::nullopt},
      {"18446744073709551616", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"-9223372036854775809", std::nullopt},
  };
  for (const auto& c : cases) {
    // The rows starting with "-" reach the int conversion because they look like negative numbers
    // and this parser has no option of that form. The lowest one must be accepted and the one
    // below it refused by the conversion itself, not as a missing argument.
    const Outcome r = run("browser", {"--token-ttl-seconds", c.text});
    if (c.value) {
      EXPECT_EQ(r.status, -1) << c.text;
      EXPECT_EQ(r.ns.integer("token_ttl_seconds"), *c.value) << c.text;
    } else {
      EXPECT_EQ(r.status, 2) << c.text;
      const std::string message =
          std::string("error: argument --token-ttl-seconds: invalid int value: '") + c.text + "'\n";
      // Compares just the end of the error output, leaving out the usage and program name. The
      // min() keeps the start position from going below zero: with 10 characters of output and a
      // 70-character message the start is 10 - 10 = 0 and the comparison fails normally, whereas
      // 10 - 70 would wrap to a huge unsigned number and make substr() throw.
      EXPECT_EQ(r.err.substr(r.err.size() - std::min(r.err.size(), message.size())), message) << r.err;
    }
  }
}

// Mistakes in a parser's definition surface as std::logic_error while it is being built, separate
// from ParserExit, which reports what the user typed.
TEST(ArgParse, DefinitionErrorsAreProgrammingErrors) {
  ArgumentParser p("velkin x");
  Argument a;
  a.flags = {"--db"};
  // add() takes its Argument by value, so a remains intact and the same definition can be added
  // again below to cause the clash over "--db".
  p.add(a);
  EXPECT_THROW(p.add(a), std::logic_error);
  Argument h;
  // "-h" belongs to the help option that each parser already has, so it is refused even though the
  // test itself has not added it.
  h.flags = {"-h"};
  EXPECT_THROW(p.add(h), std::logic_error);
  // Shows why groups have to follow their options: each dest is looked up when the group is added,
  // and "nope" was not declared.
  EXPECT_THROW(p.add_exclusive_group({"nope"}, true), std::logic_error);
}

// Options bound to fields: each kind of field gets its value, a field's value
// before parsing is the default, and an absent optional stays empty; a given
// empty text is still a value. The bindings must also leave the help as the
// same options declared without fields would print it.
struct BoundFields {
  // A non-empty text before parsing becomes the option's default, so this value should come back
  // unchanged when --db is not given.
  std::string db = ".velkin/recordings.db";
  // Empty means no default. The parsed value is then null, and storing it writes "" back into the
  // field.
  std::string note;
  // The optional kinds keep apart what a plain field cannot: an option not given leaves
  // std::nullopt, while a given empty text or a given 0 is a real value.
  std::optional<std::string> path;
  std::optional<int64_t> call_id;
  // An integer field has no empty state, so its 0 is passed on as a default. Being required, the
  // option must still be given, and the default does not satisfy that.
  int64_t session = 0;
  // Uses long long beside the int64_t above, since these can be different types depending on the
  // platform; both go through the integral branch of the Option constructor.
  long long timeout = 15;
  double threshold = 0.5;
  bool json = false;
  std::vector<std::string> headers;
  std::string env;
};

// The options keep pointers into f, so f must outlive the returned parser's last parse() and must
// not be moved. Defaults are read from the fields while the options are built: changing a field
// afterwards does not change the default already taken.
ArgumentParser bound_parser(BoundFields& f) {
  ArgumentParser p("velkin bound");
  p.add(Option({"--db"}, &f.db, "SQLite 数据库路径"));
  // The setters return a reference to the same Option, so choices and the like can be chained and
  // the result passed straight to add(). The empty text is among the choices, yet the empty field
  // still counts as having no default.
  p.add(Option({"--note"}, &f.note, "note").choices({"a", ""}));
  // Only the name in the Namespace changes; the binding goes by pointer, so the value still ends
  // up in f.path.
  p.add(Option({"--path"}, &f.path, "path").dest("target_path"));
  p.add(Option({"--call-id"}, &f.call_id, "call"));
  p.add(Option({"--session-id", "-s"}, &f.session, "Session ID").required());
  p.add(Option({"--timeout"}, &f.timeout, "seconds"));
  p.add(Option({"--threshold", "-t"}, &f.threshold, "置信度阈值"));
  p.add(Option({"--json"}, &f.json, "JSON"));
  p.add(Option({"--header"}, &f.headers, "repeatable"));
  // A flag on its own stores the const path, which makes a bare "--write-env" differ from an
  // absent one even though the field is a plain string: "api_tests/env.yaml" against "".
  p.add(Option({"--write-env"}, &f.env, "env").bare_value("api_tests/env.yaml").metavar("PATH"));
  return p;
}

// Checks both ends of the binding: fields left at their starting values when options are absent,
// and fields overwritten when they are given.
TEST(ArgParse, BoundOptionsFillTheirFields) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    // Takes the struct as const so that a check can read the fields but not alter them.
    std::function<void(const BoundFields&)> check;
  };
  const std::vector<Case> cases = {
      {"defaults",
       {"-s", "3"},
       [](const BoundFields& f) {
         EXPECT_EQ(f.db, ".velkin/recordings.db");
         EXPECT_EQ(f.note, "");
         EXPECT_FALSE(f.path.has_value());
         EXPECT_FALSE(f.call_id.has_value());
         // The one option given in this case, and it has to be: --session-id is required, and
         // without it the parse would exit.
         EXPECT_EQ(f.session, 3);
         // The default makes a round trip, from the field into the option's JSON default and back
         // through store, so this also guards the conversion of untouched values.
         EXPECT_EQ(f.timeout, 15);
         EXPECT_DOUBLE_EQ(f.threshold, 0.5);
         EXPECT_FALSE(f.json);
         // With an empty vector there is no default, so the parsed value is null and not an array.
         // The store function clears the field and adds nothing.
         EXPECT_TRUE(f.headers.empty());
         EXPECT_EQ(f.env, "");
       }},
      {"given",
       {"-s", "4", "--db", "x.db", "--path=", "--call-id", "9", "--timeout", "2", "-t", "0.25", "--json", "--header",
        "A: 1", "--header", "B: 2", "--write-env"},
       [](const BoundFields& f) {
         EXPECT_EQ(f.db, "x.db");
         // Compared with an engaged optional, because "--path=" gives an empty text. Checking
         // value_or("") alone would also pass if the field had stayed empty.
         EXPECT_EQ(f.path, std::optional<std::string>(""));
         EXPECT_EQ(f.call_id, std::optional<int64_t>(9));
         EXPECT_EQ(f.session, 4);
         EXPECT_EQ(f.timeout, 2);
         EXPECT_DOUBLE_EQ(f.threshold, 0.25);
         EXPECT_TRUE(f.json);
         EXPECT_EQ(f.headers, (std::vector<std::string>{"A: 1", "B: 2"}));
         // "--write-env" is the last argument of the case, so no value follows and the const path
         // is stored.
         EXPECT_EQ(f.env, "api_tests/env.yaml");
       }},
  };
  for (const Case& c : cases) {
    // A new struct for each case matters because its current contents are the defaults: reusing it
    // would let the values of one case become the defaults of the next.
    BoundFields f;
    std::istringstream in;
    std::ostringstream out, err;
    Io io{in, out, err};
    // The parser is a temporary that is gone after this statement. That is fine for the fields,
    // which belong to f, and for the returned Namespace, which holds its own values. No ParserExit
    // is expected here, so none is caught and one would fail the test.
    const Namespace ns = bound_parser(f).parse(c.args, io);
    EXPECT_EQ(err.str(), "") << c.name;
    c.check(f);
    // The Namespace and the field must agree. str() gives "" for null, so the empty optional is
    // mapped to "" as well before comparing, and the lookup uses the renamed dest, not "path".
    EXPECT_EQ(ns.str("target_path"), f.path.value_or("")) << c.name;
  }
}

// Declares the options of bound_parser() a second time by hand, in the same order, and expects
// identical help. A change to one list has to be made in the other.
TEST(ArgParse, BoundOptionsPrintAsDeclaredArguments) {
  BoundFields f;
  ArgumentParser plain("velkin bound");
  plain.add(opt({"--db"}, "SQLite 数据库路径", ArgType::Str, ".velkin/recordings.db"));
  Argument note = opt({"--note"}, "note");
  note.choices = {"a", ""};
  plain.add(note);
  // No default is passed, which matches the empty optional in BoundFields; the --call-id line
  // below does the same for the integer kind.
  Argument path = opt({"--path"}, "path");
  path.dest = "target_path";
  plain.add(path);
  plain.add(opt({"--call-id"}, "call", ArgType::Int));
  // The bound version carries a default of 0 while this one has none. The help must be the same
  // anyway, since defaults are not printed in it.
  Argument session = opt({"--session-id", "-s"}, "Session ID", ArgType::Int);
  session.required = true;
  plain.add(session);
  plain.add(opt({"--timeout"}, "seconds", ArgType::Int, 15));
  plain.add(opt({"--threshold", "-t"}, "置信度阈值", ArgType::Float, 0.5));
  plain.add_flag({"--json"}, "JSON");
  // Append without a default matches what binding an empty vector produces. It differs from
  // make_browser(), where an empty array is given so that an absent option is not null.
  Argument header = opt({"--header"}, "repeatable");
  header.action = Action::Append;
  plain.add(header);
  Argument env = opt({"--write-env"}, "env");
  env.optional_value = true;
  env.const_value = "api_tests/env.yaml";
  env.metavar = "PATH";
  plain.add(env);
  // The help text starts with the usage line, so one comparison covers flag order, metavars,
  // choices, required marks and wrapping. Which value lands in which field is the task of
  // BoundOptionsFillTheirFields.
  EXPECT_EQ(bound_parser(f).format_help(), plain.format_help());
}

}  // namespace
}  // namespace velkin::cli
