#include "integrations/package_data.hpp"

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <system_error>
#include <vector>

#include "support/files.hpp"
#include "support/paths.hpp"

namespace velkin::setup {

std::string executable_path() { return velkin::executable_path(); }

std::string package_data_dir() {
  const std::string exe = executable_path();
  if (!exe.empty()) {
    const std::string installed = path_join(path_parent(path_parent(exe)), "share/velkin");
    if (dir_exists(installed)) return installed;
  }
  return path_join(VELKIN_SOURCE_DIR, "data");
}

std::string package_entry(std::string_view name) { return path_join(package_data_dir(), name); }

std::string checkout_root() { return VELKIN_SOURCE_DIR; }

bool lexists(std::string_view path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(to_fs_path(path), ec));
}

void write_bytes(std::string_view path, std::string_view bytes, std::optional<int> exact_mode) {
  // Temporary file, then rename: a full disk leaves the old file whole.
  // 0666 less the umask, as a plain newly created file would get.
  if (exact_mode)
    write_file_atomic(path, bytes, *exact_mode, true);
  else
    write_file_atomic(path, bytes, 0666);
}

}  // namespace velkin::setup
