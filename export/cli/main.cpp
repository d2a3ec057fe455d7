// pelkar-export: ST-6 images into FITS files and PNG pictures.
#include <optional>
#include <string>
#include <vector>

#include "export/batch/worker_job.h"
#include "export/batch/workers.h"
#include "export/cli/command_line.h"
#include "export/cli/export_all.h"
#include "export/formats/exporter.h"
#include "services/terminal.h"

namespace ex = pelkar::exporter;

int main(int argc, char** argv) {
  // The arguments as UTF-8 bytes, on Windows from the wide command line.
  const std::vector<std::string> args = services::ProgramArguments(argc, argv);
  // A value means that this process ran as a worker, and it is the exit status. This comes before
  // the parser, so a worker's arguments are never read as a user's options.
  if (const std::optional<int> worker = ex::RunAsWorker(args, ex::WorkOnBatch)) return *worker;
  ex::CommandLine line = ex::ParseCommandLine(args);
  switch (line.action) {
    case ex::CommandLine::Action::Bad:
      services::PrintError("pelkar-export: %s\nTry 'pelkar-export --help' for more information.\n",
                           line.problem.c_str());
      // 2 tells a bad command line from a run with failures, which ends with 1.
      return 2;
    case ex::CommandLine::Action::Help:
      services::PutOutput(ex::HelpText().c_str());
      // Text that could not be written out makes the exit status 1, even though nothing else went
      // wrong.
      return services::FlushOutput() == 0 ? 0 : 1;
    case ex::CommandLine::Action::Version:
      services::PutOutput(ex::VersionText().c_str());
      return services::FlushOutput() == 0 ? 0 : 1;
    case ex::CommandLine::Action::Run:
      break;
  }
  return ex::ExportAll(line);
}
