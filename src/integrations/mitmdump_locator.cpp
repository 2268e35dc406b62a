#include "integrations/mitmdump_locator.hpp"

#include "support/paths.hpp"
#include "support/process.hpp"

namespace velkin::mitmdump_locator {

std::string find_mitmdump() {
  const std::string on_path = find_executable("mitmdump");
  if (!on_path.empty()) return on_path;
  return find_executable(path_join(home_dir(), ".local/bin/mitmdump"));
}

}  // namespace velkin::mitmdump_locator
