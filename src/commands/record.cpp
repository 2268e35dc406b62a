/*
 * Answers `velkin record` with a fixed notice on standard error and status 2; the arguments are
 * not even parsed, so `--help` gets the same reply.
 */
#include "commands/commands.hpp"

namespace velkin::commands {

int cmd_record(const std::vector<std::string>& /*args*/, cli::Io& io) {
  io.err << "velkin record: the proxy recorder is a separate component not included in this build; "
            "record a baseline with the in-process recorder instead "
            "(velkin.recorder.inproc.InProcessRecorder attached to the requests sessions that drive the "
            "application, as the demo's record_demo.py does)\n";
  return 2;
}

}  // namespace velkin::commands
