// The `analyze archive` command.
#include <optional>
#include <ostream>
#include <string>

#include "analyzer/archive/archive.hpp"
#include "cli/argparse.hpp"
#include "commands/commands.hpp"
#include "support/pyfmt.hpp"

namespace velkin::commands {

// Parses the flags, lets archive_old_jsons do the work, and prints from the report it returns. A
// dry run takes the same path, so both modes share one output format. Finding nothing to archive
// counts as success.
int cmd_analyze_archive(const std::vector<std::string>& args, cli::Io& io) {
  cli::configure_utf8_stdio();
  cli::ArgumentParser parser("velkin analyze archive",
                             "Archive stale .velkin/*.json files before a new analysis round");
  std::string dir = ".velkin";
  // Stays unset when the flag is absent, which leaves naming the subfolder to archive_old_jsons.
  // An empty value skips the folder-name check below and is passed on as given.
  std::optional<std::string> timestamp;
  bool dry_run = false;
  parser.add(cli::Option({"--dir"}, &dir, "Root directory holding analyzer output (default: .velkin)"));
  parser.add(cli::Option({"--timestamp"}, &timestamp, "Archive subfolder name (default: now in YYYYMMDD-HHMMSS)"));
  parser.add(cli::Option({"--dry-run"}, &dry_run, "List files that would be archived without moving them"));
  parser.parse(args, io);

  // Refused before anything is listed or moved, like any other bad argument.
  if (timestamp && !timestamp->empty() && !archive::is_plain_stamp(*timestamp))
    parser.error("argument --timestamp: not a single folder name: " + py_repr_str(*timestamp), io);
  const Json report = archive::archive_old_jsons(dir, timestamp, dry_run);

  const Json& archived = report["archived"];
  if (archived.empty()) {
    io.out << "No top-level .json files under " << dir << " — nothing to archive.\n";
    return 0;
  }
  io.out << (dry_run ? "Would archive" : "Archived") << " " << archived.size() << " file(s) -> "
         << report["archive_dir"].get<std::string>() << "\n";
  for (const Json& p : archived) io.out << "  " << p.get<std::string>() << "\n";
  if (dry_run) {
    // Flushed first because the note goes to the error stream; on a shared terminal it could
    // otherwise appear before the file list.
    io.out.flush();
    io.err << "\n(dry-run; re-run without --dry-run to apply)\n";
  }
  return 0;
}

}  // namespace velkin::commands
