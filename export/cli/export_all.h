// A whole run of pelkar-export: the inputs found (archive.h) and exported by the run's
// scheduler (scheduler.h), and what the user is told of them: a line for each input in input
// order, the progress line, the index pages and the summary.
#pragma once

#include "export/cli/command_line.h"

namespace pelkar::exporter {

/// Runs the export that the command line asks for; gives the exit status (0 when every input
/// was converted or skipped, 1 otherwise). Ends by a termination signal when one comes.
int ExportAll(CommandLine& line);

}  // namespace pelkar::exporter
