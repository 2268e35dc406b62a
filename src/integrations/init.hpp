#pragma once
// `velkin init`: scaffolds a generated pytest project from the package
// templates: four files into the test directory, velkin.yaml into the
// working directory. Existing destinations are left alone unless forced.
#include <array>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velkin::init {

struct TemplatePlacement {
  const char* name;  // template file name, also the destination file name
  const char* base;  // "test_dir" or "project_root"
};

// Which template goes where, in the order files are written and reported.
extern const std::array<TemplatePlacement, 5> TEMPLATE_LAYOUT;

// Test directory (`dir` resolved against the working directory) and project
// root (the resolved working directory), as init and upgrade both use them.
std::string resolve_test_dir(std::string_view dir);
std::string resolve_project_root();

struct ScaffoldResult {
  std::string test_dir;                                      // absolute, resolved
  std::vector<std::pair<std::string, std::string>> written;  // (template, destination)
  std::vector<std::pair<std::string, std::string>> skipped;
};

// Copies the templates byte for byte; anything standing at a destination is
// skipped unless `force`. File-system failures raise (naming the path) and
// leave what was already written.
ScaffoldResult scaffold(std::string_view dir, bool force, std::string_view templates_dir);
// The report lines after a scaffold, next steps included.
void print_scaffold_report(const ScaffoldResult& result, std::ostream& out);

}  // namespace velkin::init
