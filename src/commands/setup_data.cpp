/*
 * Finds the package data that the setup commands copy from, and offers two small file helpers. The
 * data directory is looked up relative to the running program first and falls back to the source
 * tree fixed at build time.
 */
#include "commands/setup_data.hpp"

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <system_error>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>
#if defined(__APPLE__)
#include <mach-o/dyld.h>
#endif

#include "support/files.hpp"
#include "support/paths.hpp"

namespace velkin::setup {

std::string executable_path() {
#if defined(__APPLE__)
  uint32_t size = 0;
  // With no buffer this call only reports the size needed; the second one fills the buffer.
  _NSGetExecutablePath(nullptr, &size);
  std::vector<char> buf(size + 1, '\0');
  if (_NSGetExecutablePath(buf.data(), &size) != 0) return "";
  return path_resolve(buf.data());
#else
  std::error_code ec;
  const fs::path p = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return "";
  return p.string();
#endif
}

std::string package_data_dir() {
  const std::string exe = executable_path();
  if (!exe.empty()) {
    // Two levels up from the program: /usr/local/bin/velkin leads to /usr/local/share/velkin.
    const std::string installed = path_join(path_parent(path_parent(exe)), "share/velkin");
    if (dir_exists(installed)) return installed;
  }
  return path_join(VELKIN_SOURCE_DIR, "data");
}

std::string package_entry(std::string_view name) { return path_join(package_data_dir(), name); }

std::string checkout_root() { return VELKIN_SOURCE_DIR; }

// lstat does not follow links, so a symbolic link whose target is gone still counts as present.
bool lexists(std::string_view path) {
  struct stat st;
  return ::lstat(std::string(path).c_str(), &st) == 0;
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
