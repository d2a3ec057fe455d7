// Runs the built pelkar-export for the end-to-end tests (as testsupport's RunPelkar runs
// pelkar), and fitsverify and fitscheck on what it wrote.
#pragma once

#include <string>
#include <vector>

#include "testsupport/testsupport.h"

namespace pelkar::exporter::testing {

/// The built pelkar-export and these arguments, as a command.
std::vector<std::string> ExportCommand(const std::vector<std::string>& args);

/// Runs pelkar-export with these arguments and waits for it, with standard output closed when
/// closedStdout is true.
testsupport::RunResult RunExport(const std::vector<std::string>& args,
                                 const testsupport::RunOptions& options = {},
                                 bool closedStdout = false);

/// An output's bytes without what tells when it was made (a FITS file's DATE card and the
/// checksums that cover it, blanked): what two exports of one image have in common.
std::string WithoutItsMoment(const std::string& name, const std::string& bytes);

/// Success when fitsverify finds 0 warnings and 0 errors in the file and astropy's fitscheck
/// finds its checksums right; the report of the one that does not otherwise.
::testing::AssertionResult FitsClean(const std::string& path);

}  // namespace pelkar::exporter::testing
