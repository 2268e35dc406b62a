#pragma once
// `velkin cases push`: the run over the project's rows, printed.
#include <string>
#include <string_view>

#include "cli/io.hpp"

namespace velkin::uplinker {

// Runs the push, printing on io.out / io.err. Returns 2 without a contract or
// base URL, or with a header value that still holds a "{NAME}" placeholder
// (nothing is sent or printed on io.out then), else 0 whatever the rows'
// results. A request that gets no HTTP
// response raises Error and stops the run at that row.
int push(std::string_view project_dir, bool apply, const std::string& external_id_key, double timeout, cli::Io& io);

}  // namespace velkin::uplinker
