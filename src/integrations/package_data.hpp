#pragma once
// Package data of the setup commands (templates, bundled skills, the Windows
// certificate installer) and the small file operations those commands share.
//
// The data tree is <prefix>/share/velkin beside the running executable's real
// path (<prefix>/bin/velkin); a build tree without an install falls back to
// the source tree's data/ directory.
#include <optional>
#include <string>
#include <string_view>

namespace velkin::setup {

// Real path of the running executable; "" when it cannot be determined.
std::string executable_path();
// The package data directory (see above). Never checks the entries inside.
std::string package_data_dir();
// package_data_dir() joined with `name` ("templates", "bundled_skills", ...).
std::string package_entry(std::string_view name);
// Top of the source checkout, where "scripts" and "skills" may live.
std::string checkout_root();

// True when anything (file, directory, dangling link) stands at the path.
bool lexists(std::string_view path);
// Writes the bytes whole and atomically (temporary file, then rename), so a
// failed write leaves the old file as it was; a replaced file keeps its mode,
// a new one gets 0666 less the umask, or exactly `exact_mode` when given.
// Throws FileError naming the path.
void write_bytes(std::string_view path, std::string_view bytes, std::optional<int> exact_mode = std::nullopt);

}  // namespace velkin::setup
