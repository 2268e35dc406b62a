/*
 * Declares `--db` for the commands that share it, writing the default before parsing can replace
 * it.
 */
#include "commands/shared_options.hpp"

#include <utility>

#include "recorder/db.hpp"

namespace velkin::commands {

cli::Option store_option(std::string* path, std::string help) {
  *path = std::string(db::DEFAULT_DB_PATH);
  return cli::Option({"--db"}, path, std::move(help));
}

}  // namespace velkin::commands
