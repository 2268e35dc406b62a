// Archive of analysis documents and its command.
#include "analyzer/archive/archive.hpp"
#include "analyzer/archive/parts.hpp"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <ostream>
#include <system_error>

#include "support/error.hpp"
#include "support/files.hpp"
#include "support/paths.hpp"
#include "support/pyfmt.hpp"
#include "support/timeutil.hpp"

namespace velkin::archive {

namespace {

FileError fs_failure(const std::string& what, const std::string& path, const std::error_code& ec) {
  return FileError(what + " " + native_path_text(path) + ": " + ec.message());
}

// A rename, or across file systems a copy followed by removing the source.
void move_file(const std::string& from, const std::string& to) {
  std::error_code ec;
  fs::rename(to_fs_path(from), to_fs_path(to), ec);
  if (!ec) return;
  if (ec != std::errc::cross_device_link) throw fs_failure("cannot move", from, ec);
  fs::copy_file(to_fs_path(from), to_fs_path(to), fs::copy_options::overwrite_existing, ec);
  if (ec) throw fs_failure("cannot copy", from, ec);
  fs::remove(to_fs_path(from), ec);
  if (ec) throw fs_failure("cannot remove", from, ec);
}

}  // namespace

bool is_plain_stamp(std::string_view stamp) {
  if (stamp.empty() || stamp == "." || stamp == "..") return false;
  return stamp.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

std::vector<std::string> top_level_json_files(std::string_view velkin_dir) {
  const std::string dir(velkin_dir);
  std::error_code ec;
  if (!fs::exists(to_fs_path(dir), ec)) return {};
  fs::directory_iterator it(to_fs_path(dir), ec);
  if (ec) throw fs_failure("cannot list", dir, ec);
  std::vector<std::string> names;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = path_text(it->path().filename());
    if (path_suffix(name) != ".json") continue;
    std::error_code kind_ec;
    if (fs::is_regular_file(it->path(), kind_ec)) names.push_back(name);
  }
  if (ec) throw fs_failure("cannot list", dir, ec);
  // Same directory for all, so comparing names is comparing paths.
  std::sort(names.begin(), names.end(),
            [](const std::string& a, const std::string& b) { return host_name_less(a, b); });
  std::vector<std::string> paths;
  paths.reserve(names.size());
  for (const std::string& name : names) paths.push_back(path_join(dir, name));
  return paths;
}

Json archive_old_jsons(std::string_view velkin_dir, const std::optional<std::string>& timestamp, bool dry_run) {
  // The stamp names one folder under archive/; "../x" or "a/b" would move the
  // documents somewhere else entirely.
  if (timestamp && !timestamp->empty() && !is_plain_stamp(*timestamp))
    throw Error("timestamp must be a single folder name: " + py_repr_str(*timestamp));
  const std::vector<std::string> files = top_level_json_files(velkin_dir);
  Json report = Json::object();
  if (files.empty()) {
    report["archived"] = Json::array();
    report["archive_dir"] = nullptr;
    report["dry_run"] = dry_run;
    return report;
  }
  const std::string stamp = timestamp && !timestamp->empty() ? *timestamp : local_stamp();
  const std::string archive_dir = path_join(path_join(velkin_dir, "archive"), stamp);

  Json archived = Json::array();
  if (dry_run) {
    for (const std::string& f : files) archived.push_back(native_path_text(f));
  } else {
    // A reused stamp must not overwrite an earlier batch's document; check
    // every name before the first move so nothing is half done.
    for (const std::string& f : files) {
      const std::string dest = path_join(archive_dir, path_name(f));
      // A linked archive folder would carry the documents out of the project.
      check_write_stays_in_project(dest);
      std::error_code ec;
      if (fs::exists(fs::symlink_status(to_fs_path(dest), ec)))
        throw Error(native_path_text(dest) + " already exists; archive with another --timestamp");
    }
    make_dirs(archive_dir);
    for (const std::string& f : files) {
      const std::string dest = path_join(archive_dir, path_name(f));
      move_file(f, dest);
      archived.push_back(native_path_text(dest));
    }
  }
  report["archived"] = std::move(archived);
  report["archive_dir"] = native_path_text(archive_dir);
  report["dry_run"] = dry_run;
  return report;
}

size_t count_top_level_jsons(std::string_view velkin_dir) { return top_level_json_files(velkin_dir).size(); }

}  // namespace velkin::archive
