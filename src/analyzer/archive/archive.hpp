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
#include <optional>
#include <string>
#include <string_view>

#include "support/value.hpp"

namespace velkin::archive {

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

}  // namespace velkin::archive
