#pragma once
// Archive of analysis documents: moves the top-level ".json" files of the
// analysis directory into archive/<stamp>/ so that the next analysis round
// does not pick them up.
//
// archive report: a velkin::Json mapping with the keys, in this order,
//   archived     path texts (new paths after a move, present paths in a dry run)
//   archive_dir  path text of the archive folder, or null when nothing moves
// Its path texts are in the platform's own form (native_path_text).
//   dry_run      true after a dry run with files, false after a move; the
//                caller's flag when there is nothing to move
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/value.hpp"

namespace velkin::archive {

// Regular files (links by their target) directly in the directory whose last
// suffix is exactly ".json", as paths joined onto `velkin_dir`, sorted. Empty
// when the directory does not exist; a path that is no directory raises.
std::vector<std::string> top_level_json_files(std::string_view velkin_dir);

// True when the stamp is one plain folder name: not empty, not "." or "..",
// without "/", "\\" or NUL.
bool is_plain_stamp(std::string_view stamp);

// Moves (or, in a dry run, names) the top-level JSON files into
// <velkin_dir>/archive/<timestamp or local "%Y%m%d-%H%M%S">. An existing
// folder is added to, but a file of the same name already archived there is
// never replaced: the archiving then stops with velkin::Error before anything
// moves. A given stamp that is no plain folder name raises before anything
// is listed. Failures of the file system raise.
Json archive_old_jsons(std::string_view velkin_dir, const std::optional<std::string>& timestamp = std::nullopt,
                       bool dry_run = false);

// The number of files archive_old_jsons would move now.
size_t count_top_level_jsons(std::string_view velkin_dir);

}  // namespace velkin::archive
