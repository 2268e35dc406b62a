/*
 * Copies the package templates into a project and reports the outcome. The layout table decides
 * destination and order; scaffolding checks the requested folder, resolves it, creates it and then
 * handles one template at a time. Its result, which lists written and skipped files separately, is
 * what the report prints.
 */
#include "integrations/init.hpp"

#include "integrations/package_data.hpp"
#include "support/files.hpp"
#include "support/paths.hpp"

namespace velkin::init {

const std::array<TemplatePlacement, 5> TEMPLATE_LAYOUT = {{
    {"env.yaml", "test_dir"},
    {"conftest.py", "test_dir"},
    {"pytest.ini", "test_dir"},
    {"fake_strategies.py", "test_dir"},
    {"velkin.yaml", "project_root"},
}};

std::string resolve_test_dir(std::string_view dir) { return path_resolve(path_join(current_dir(), dir)); }

std::string resolve_project_root() { return path_resolve(current_dir()); }

ScaffoldResult scaffold(std::string_view dir, bool force, std::string_view templates_dir) {
  // Resolving takes the links away: the folder as asked is checked first.
  check_write_stays_in_project(dir);
  const std::string test_dir = resolve_test_dir(dir);
  const std::string root = resolve_project_root();
  make_dirs(test_dir);

  ScaffoldResult result;
  result.test_dir = test_dir;
  for (const TemplatePlacement& t : TEMPLATE_LAYOUT) {
    // The view makes this a comparison of text instead of pointer addresses. Any base other than
    // "test_dir" falls to the project root.
    const std::string dest = path_join(std::string_view(t.base) == "test_dir" ? test_dir : root, t.name);
    if (setup::lexists(dest) && !force) {
      result.skipped.emplace_back(t.name, dest);
      continue;
    }
    // The template is read completely before the write begins, so a failed read leaves the
    // existing destination untouched.
    setup::write_bytes(dest, read_file_bytes(path_join(templates_dir, t.name)));
    result.written.emplace_back(t.name, dest);
  }
  return result;
}

void print_scaffold_report(const ScaffoldResult& result, std::ostream& out) {
  out << "scaffolded " << result.written.size() << " file(s):\n";
  for (const auto& [name, dest] : result.written) out << "  + " << native_path_text(dest) << "\n";
  // With force nothing is skipped, so this block and its hint disappear.
  if (!result.skipped.empty()) {
    out << "skipped " << result.skipped.size() << " existing file(s) (pass --force to overwrite):\n";
    for (const auto& [name, dest] : result.skipped) out << "  - " << native_path_text(dest) << "\n";
  }
  out << "\n"
      << "next steps:\n"
      << "  1. edit " << native_path_text(result.test_dir) << "/env.yaml (auth, etc.)\n"
      << "  2. velkin record start --name baseline --port 8888\n"
      << "  3. velkin analyze convert --db .velkin/recordings.db --session-id <id> ...\n";
}

}  // namespace velkin::init
