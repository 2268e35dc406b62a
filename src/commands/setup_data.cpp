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
    const std::string installed = path_join(path_parent(path_parent(exe)), "share/velkin");
    if (dir_exists(installed)) return installed;
  }
  return path_join(VELKIN_SOURCE_DIR, "data");
}

std::string package_entry(std::string_view name) { return path_join(package_data_dir(), name); }

std::string checkout_root() { return VELKIN_SOURCE_DIR; }

bool lexists(std::string_view path) {
  struct stat st;
  return ::lstat(std::string(path).c_str(), &st) == 0;
}

void write_bytes(std::string_view path, std::string_view bytes) {
  const std::string p(path);
  std::FILE* f = std::fopen(p.c_str(), "wb");
  if (!f) throw FileError("cannot write '" + p + "': " + std::generic_category().message(errno));
  const size_t n = bytes.empty() ? 0 : std::fwrite(bytes.data(), 1, bytes.size(), f);
  const int write_err = n == bytes.size() ? 0 : errno;
  if (std::fclose(f) != 0 || write_err != 0)
    throw FileError("cannot write '" + p + "': " +
                    std::generic_category().message(write_err != 0 ? write_err : errno));
}

}  // namespace velkin::setup
