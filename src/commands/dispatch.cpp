/*
 * Turns a command line into one call of a command entry and an exit status. dispatch answers help,
 * `--version` and `record` itself, then looks up the remaining words in command_table and passes
 * the arguments behind them to run_command. run_command is the boundary for exceptions: what
 * escapes an entry becomes a message and a status there. The usage text and the lookup read the
 * same table, so a new row is both listed and callable.
 */
#include "commands/dispatch.hpp"

#include <cerrno>
#include <exception>
#include <filesystem>
#include <system_error>

#include "cli/argparse.hpp"
#include "commands/commands.hpp"
#include "support/error.hpp"
#include "support/textfmt.hpp"

namespace velkin::commands {

// The table is a function-local static, built on the first call and kept until the program ends,
// so the pointer find_command returns into it stays valid.
const std::vector<Command>& command_table() {
  // Longest word sequences are matched first, so order does not matter here.
  static const std::vector<Command> table = {
      {{"analyze", "deps"}, "Detect parameter dependencies between recorded calls", cmd_analyze_deps},
      {{"analyze", "convert"}, "Convert a recorded call into an analysis document", cmd_analyze_convert},
      {{"detect-login"}, "Detect the login chain of a recorded session", cmd_detect_login},
      {{"analyze", "diff"}, "Diff a run recording against a baseline recording", cmd_analyze_diff},
      {{"analyze", "report"}, "Render a recorded session as an HTML run report", cmd_analyze_report},
      {{"analyze", "links"}, "Show the parameter links of one recorded call", cmd_analyze_links},
      {{"analyze", "enrich"}, "Enrich the analysis documents from a Java backend repository", cmd_analyze_enrich},
      {{"analyze", "archive"}, "Archive the analysis documents of the last round", cmd_analyze_archive},
      {{"sessions"}, "List the recorded sessions", cmd_sessions},
      {{"auth", "import"}, "Import browser request cookies and headers into env.local.yaml", cmd_auth_import},
      {{"validate"}, "Validate a generated pytest project", cmd_validate},
      {{"baseline", "check"}, "Check recorded baselines against the golden manifest", cmd_baseline_check},
      {{"init"}, "Scaffold a generated pytest project", cmd_init},
      {{"upgrade"}, "Refresh a generated project's runtime files", cmd_upgrade},
      {{"cert", "install"}, "Create and trust the recording proxy's CA certificate", cmd_cert_install},
      {{"skills", "install"}, "Install the bundled agent skills", cmd_skills_install},
      {{"cases", "export"}, "Export the generated project's test cases", cmd_cases_export},
      {{"cases", "push"}, "Push the generated project's test cases to Orvale", cmd_cases_push},
  };
  return table;
}

namespace {

void print_usage(std::ostream& os) {
  os << "usage: velkin <command> [options]\n\ncommands:\n";
  for (const Command& c : command_table()) {
    std::string words;
    for (const std::string& w : c.words) words += (words.empty() ? "" : " ") + w;
    os << "  " << words;
    // Pads the words to 24 columns so the summaries line up: "analyze deps" has 12 characters and
    // gets 12 spaces, then the separating one. Longer words would still get that one space.
    for (size_t n = words.size(); n < 24; ++n) os << ' ';
    os << ' ' << c.summary << '\n';
  }
  os << "\nRun 'velkin <command> --help' for the options of a command.\n";
}

// Returns the command whose words all equal the start of argv, or null, and sets `used` to the
// number of words matched. For {"analyze", "deps", "--db", "x"} it is 2; without a match it stays
// 0.
const Command* find_command(const std::vector<std::string>& argv, size_t& used) {
  const Command* best = nullptr;
  used = 0;
  for (const Command& c : command_table()) {
    // The first test keeps argv[i] below in range. The second lets only a strictly longer match
    // replace the best one, which is what makes the table order irrelevant.
    if (c.words.size() > argv.size() || c.words.size() <= used) continue;
    bool ok = true;
    for (size_t i = 0; i < c.words.size(); ++i) ok = ok && argv[i] == c.words[i];
    if (ok) {
      best = &c;
      used = c.words.size();
    }
  }
  return best;
}

// Output lost to a full disk or a failing device must not pass as success.
int checked_output(int status, cli::Io& io) {
  // Cleared first, so that a value found after the flush does not stem from some earlier call. If
  // the stream had already failed before, errno may stay 0 and the message then gives no reason.
  errno = 0;
  io.out.flush();
  // A command that already failed keeps its own status; only a success can be turned into 1 here.
  if (status != 0 || !io.out.bad()) return status;
  const int err = errno;
  io.err << "Error: cannot write standard output"
         << (err != 0 ? ": " + std::generic_category().message(err) : std::string()) << '\n';
  return 1;
}

}  // namespace

int dispatch(const std::vector<std::string>& argv, cli::Io& io) {
  // The same usage text is an error without arguments (standard error, 2) and an answer when asked
  // for (standard output, 0).
  if (argv.empty() || argv[0] == "-h" || argv[0] == "--help") {
    print_usage(argv.empty() ? io.err : io.out);
    return argv.empty() ? 2 : 0;
  }
  if (argv[0] == "--version") {
    io.out << "velkin " << VELKIN_VERSION << '\n';
    return 0;
  }
  // Not a command of this build, but named by `velkin init`'s next steps.
  if (argv[0] == "record") return cmd_record({argv.begin() + 1, argv.end()}, io);
  size_t used = 0;
  const Command* cmd = find_command(argv, used);
  if (!cmd) {
    // Name the words given, up to the first option, so "analyze foo" reads as one command.
    std::string words;
    for (const std::string& w : argv) {
      if (!w.empty() && w[0] == '-') break;
      words += (words.empty() ? "" : " ") + w;
    }
    print_usage(io.err);
    // If the first argument is an option, no words were collected and that option is named
    // instead.
    io.err << "velkin: error: unknown command '" << (words.empty() ? argv[0] : words) << "'\n";
    return 2;
  }
  // Only the arguments behind the command words are passed on: {"analyze", "deps", "--db", "x"}
  // becomes {"--db", "x"}.
  return run_command(cmd->entry, {argv.begin() + static_cast<long>(used), argv.end()}, io);
}

int run_command(cli::Entry entry, const std::vector<std::string>& args, cli::Io& io) {
  try {
    return checked_output(entry(args, io), io);
  } catch (const cli::ParserExit& e) {
    // Carries a status only, so nothing is printed here.
    return e.status;
  } catch (const velkin::Error& e) {
    // Flushed before the message, so that output already produced comes ahead of the error when
    // both streams share a terminal.
    io.out.flush();
    io.err << "Error: " << console_text(e.what(), true) << '\n';
    return 1;
  } catch (const std::filesystem::filesystem_error& e) {
    // This handler must stand before the one for std::exception, its base class, which would
    // otherwise take the error and word it through failure_text.
    io.out.flush();
    io.err << "Error: " << console_text(e.what(), true) << '\n';
    return 1;
  } catch (const std::exception& e) {
    io.out.flush();
    io.err << "Error: " << console_text(failure_text(e), true) << '\n';
    return 1;
  } catch (...) {
    io.out.flush();
    io.err << "Error: unexpected failure\n";
    return 1;
  }
}

}  // namespace velkin::commands
