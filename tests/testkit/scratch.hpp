// Scratch files for tests: a fresh directory per test, removed afterwards,
// and the few file operations tests need on it. Header-only, so any test
// executable can include it without another library.
#pragma once

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#ifndef _WIN32
#include <unistd.h>
#endif

namespace velkin::testkit {

// The bytes of a file; empty when it cannot be read.
inline std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// A file the program writes in text mode, as text mode reads it back on
// every system: Windows writes each "\n" as CR LF, which becomes "\n" again.
// A bare line feed there means the file was written in binary mode; it reads
// as "<bare LF>" so that any comparison fails on it.
inline std::string from_text_mode(std::string_view bytes) {
#ifdef _WIN32
  std::string out;
  out.reserve(bytes.size());
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (bytes[i] == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n') continue;
    if (bytes[i] == '\n' && (i == 0 || bytes[i - 1] != '\r')) out += "<bare LF>";
    out += bytes[i];
  }
  return out;
#else
  return std::string(bytes);
#endif
}
inline std::string slurp_text(const std::filesystem::path& path) { return from_text_mode(slurp(path)); }

// Every file and folder below `dir`, relative to it with "/" between
// components, sorted: two listings tell what a command left behind.
inline std::vector<std::string> tree_of(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    const std::u8string text = std::filesystem::relative(entry.path(), dir).generic_u8string();
    out.emplace_back(text.begin(), text.end());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Writes `text` to `path`, creating the parent folders.
inline void write_file(const std::filesystem::path& path, std::string_view text) {
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Makes a symbolic link; false where the system makes none for this user
// (Windows without the privilege for links), so that a test can skip.
inline bool make_symlink(const std::filesystem::path& target, const std::filesystem::path& link,
                         bool to_directory = false) {
  std::error_code ec;
  if (to_directory) {
    std::filesystem::create_directory_symlink(target, link, ec);
  } else {
    std::filesystem::create_symlink(target, link, ec);
  }
  return !ec;
}

// Whether taking read permission away stops this process from reading: not
// for root, and not on Windows, where the bits only mark a file read-only.
inline bool permissions_bind() {
#ifdef _WIN32
  return false;
#else
  return ::geteuid() != 0;
#endif
}

// A new, empty directory below the system's temporary folder, named after
// `prefix`, with symbolic links resolved (paths printed by commands compare
// equal). Removed with everything in it when the object goes.
class ScratchDir {
 public:
  explicit ScratchDir(std::string_view prefix = "velkin_test") {
    // A fresh random name made owner-only, as mkdtemp would (which Windows lacks).
    namespace fs = std::filesystem;
    std::random_device random;
    std::error_code ec;
    for (int attempt = 0; attempt < 100; ++attempt) {
      char suffix[16];
      std::snprintf(suffix, sizeof suffix, "_%08x", static_cast<unsigned>(random()));
      const fs::path candidate = fs::temp_directory_path() / (std::string(prefix) + suffix);
      if (fs::create_directory(candidate, ec)) {
        fs::permissions(candidate, fs::perms::owner_all, ec);
        path_ = fs::canonical(candidate);
        return;
      }
      if (ec) break;
    }
    throw fs::filesystem_error("cannot create a scratch directory", ec);
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // The path as UTF-8 text with "/" between components, as velkin writes paths.
  std::string str() const {
    const std::u8string text = path_.generic_u8string();
    return std::string(text.begin(), text.end());
  }
  std::filesystem::path operator/(std::string_view rel) const { return path_ / rel; }

  void write(std::string_view rel, std::string_view text) const { write_file(path_ / rel, text); }
  std::string read(std::string_view rel) const { return slurp(path_ / rel); }
  std::string read_text(std::string_view rel) const { return slurp_text(path_ / rel); }
  bool exists(std::string_view rel) const { return std::filesystem::exists(path_ / rel); }

 private:
  std::filesystem::path path_;
};

// Makes `dir` the working directory until the object goes: commands find
// their project from the working directory.
class WorkingDirectory {
 public:
  explicit WorkingDirectory(const std::filesystem::path& dir) : old_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
  }
  ~WorkingDirectory() {
    std::error_code ec;
    std::filesystem::current_path(old_, ec);
  }
  WorkingDirectory(const WorkingDirectory&) = delete;
  WorkingDirectory& operator=(const WorkingDirectory&) = delete;

 private:
  std::filesystem::path old_;
};

}  // namespace velkin::testkit
