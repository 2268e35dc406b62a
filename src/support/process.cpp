/*
 * Looks programs up on a PATH, builds Windows command lines and checks a start request before the
 * platform layer launches it. run_process resolves a bare name first, then checks the working
 * directory, and only then calls os::run_child. Problems found in those checks are thrown as
 * Error, while the search functions report a miss as an empty string.
 */
#include "support/process.hpp"
#include "support/process_parts.hpp"

#include <cerrno>
#include <cstdlib>
#include <set>
#include <system_error>

#include "support/error.hpp"
#include "support/os.hpp"
#include "support/paths.hpp"

namespace velkin {

namespace {

std::string default_search_path() { return os::WINDOWS ? "" : "/bin:/usr/bin"; }

std::string search_path() { return os::environment_value("PATH").value_or(default_search_path()); }

bool is_separator(char c) { return c == '/' || (os::WINDOWS && c == '\\'); }

}  // namespace

std::string find_executable_in(const std::string& name, const std::string& path_value) {
  if (name.empty()) return "";
  // A name that is itself a path never falls back to the PATH search, even when no candidate is
  // executable.
  if (os::names_a_path(name)) {
    for (const std::string& candidate : os::executable_candidates(name)) {
      if (os::is_executable_file(candidate)) return candidate;
    }
    return "";
  }
  std::set<std::string> seen;
  size_t start = 0;
  // The <= gives an empty PATH value one pass over one empty entry, which is skipped.
  while (start <= path_value.size()) {
    size_t end = path_value.find(os::PATH_LIST_SEPARATOR, start);
    if (end == std::string::npos) end = path_value.size();
    std::string dir = path_value.substr(start, end - start);
    // Must advance before the continue statements below, or a skipped entry would repeat forever.
    start = end + 1;
    // Empty entries and "." mean the working directory, which is never searched.
    if (dir.empty() || dir == "." || (dir.size() == 2 && dir[0] == '.' && is_separator(dir[1]))) continue;
    if (!seen.insert(dir).second) continue;
    std::string base = is_separator(dir.back()) ? dir : dir + "/";
    for (const std::string& candidate : os::executable_candidates(name)) {
      if (os::is_executable_file(base + candidate)) return base + candidate;
    }
  }
  return "";
}

std::string find_executable(const std::string& name) { return find_executable_in(name, search_path()); }

std::string windows_command_line(const std::vector<std::string>& argv) {
  std::string line;
  for (const std::string& arg : argv) {
    if (!line.empty()) line += ' ';
    if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string::npos) {
      line += arg;
      continue;
    }
    // Backslashes are literal except before a quote, where they escape in
    // pairs; those before the closing quote are doubled for the same reason.
    line += '"';
    // Counts a pending run of backslashes, written once the next character is known: a\"b becomes
    // "a\\\"b", its one backslash growing to 2 * 1 + 1.
    size_t backslashes = 0;
    for (char c : arg) {
      if (c == '\\') {
        ++backslashes;
        continue;
      }
      line.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
      backslashes = 0;
      line += c;
    }
    line.append(backslashes * 2, '\\');
    line += '"';
  }
  return line;
}

ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& opt) {
  if (argv.empty() || argv[0].empty()) throw Error("cannot start a process without a program name");
  const std::string& name = argv[0];

  // Only program receives the resolved path; argv[0] reaches the child as the caller wrote it.
  std::string program = name;
  if (!os::names_a_path(name)) {
    auto path_override = opt.extra_env.find("PATH");
    program = find_executable_in(name, path_override != opt.extra_env.end() ? path_override->second : search_path());
    if (program.empty()) throw Error("cannot start '" + name + "': " + errno_text(ENOENT));
  }
  if (!opt.cwd.empty()) {
    const os::Status st = os::status(opt.cwd, true);
    // A failed status keeps its own error; an existing non-directory becomes ENOTDIR.
    int err = st.err != 0 ? st.err : st.kind == os::Kind::directory ? 0 : ENOTDIR;
    if (err != 0) throw Error("cannot start '" + name + "' in '" + native_path_text(opt.cwd) + "': " + errno_text(err));
  }
  return os::run_child(program, argv, opt);
}

}  // namespace velkin
