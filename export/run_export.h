// Runs the built pelkar-export for the end-to-end tests (as testsupport's RunPelkar runs
// pelkar), and fitsverify on what it wrote.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "testsupport/testsupport.h"

namespace pelkar::exporter::testing {

struct ExportRun {
  std::string cwd = ".";
  long fileSizeLimit = -1;  // RLIMIT_FSIZE in bytes for the child, -1 for none
  bool closedStdout = false;
};

/// Runs pelkar-export with these arguments and waits for it.
testsupport::RunResult RunExport(const std::vector<std::string>& args, const ExportRun& run = {});

/// Starts pelkar-export without waiting, its output to /dev/null; wait with
/// testsupport::WaitPelkar.
pid_t StartExport(const std::vector<std::string>& args, const std::string& cwd);

/// Runs a program with these arguments (the first is the program) and waits for it.
testsupport::RunResult RunProgram(const std::vector<std::string>& argv,
                                  const std::string& cwd = ".");

/// Success when fitsverify finds 0 warnings and 0 errors in the file; its report otherwise.
::testing::AssertionResult FitsverifyClean(const std::string& path);

}  // namespace pelkar::exporter::testing
