/*
 * Builds and runs command lines for the end-to-end tests and judges the files that result.
 * RunExport starts the command from ExportCommand, through a shell when standard output must be
 * closed. WithoutItsMoment makes FITS outputs of different runs comparable, and FitsClean passes a
 * file only if two independent checkers accept it.
 */
#include "export/run_export.h"

namespace pelkar::exporter::testing {

std::vector<std::string> ExportCommand(const std::vector<std::string>& args) {
  std::vector<std::string> command = {PELKAR_EXPORT_BINARY};
  command.insert(command.end(), args.begin(), args.end());
  return command;
}

testsupport::RunResult RunExport(const std::vector<std::string>& args,
                                 const testsupport::RunOptions& options, bool closedStdout) {
  std::vector<std::string> command = ExportCommand(args);
  // The shell takes the binary as $0 and the arguments as $@, so they need no further quoting;
  // exec replaces the shell, so the exit status or signal is the program's own.
  if (closedStdout) command.insert(command.begin(), {"/bin/sh", "-c", "exec \"$0\" \"$@\" >&-"});
  return testsupport::RunProgram(command, options);
}

std::string WithoutItsMoment(const std::string& name, const std::string& bytes) {
  if (!name.ends_with(".fits")) return bytes;
  std::string kept = bytes;
  // Looks at no more than 288 cards of 80 bytes (23040 in all) and stops at END, so image data
  // after it stays as it is.
  for (std::size_t at = 0; at + 80 <= kept.size() && at < 2880 * 8; at += 80) {
    const std::string card = kept.substr(at, 8);
    if (card == "DATE    " || card == "CHECKSUM" || card == "DATASUM ")
      kept.replace(at, 80, std::string(80, ' '));
    // Cards are blanked, not cut out, so every other byte keeps its offset.
    if (card == "END     ") break;
  }
  return kept;
}

::testing::AssertionResult FitsClean(const std::string& path) {
  const std::string program = FITSVERIFY;
  if (program.empty())
    return ::testing::AssertionFailure() << "fitsverify not found: install the Debian package "
                                            "fitsverify and configure again";
  testsupport::RunResult r = testsupport::RunProgram({program, path});
  if (r.exitCode != 0 ||
      r.out.find("**** Verification found 0 warning(s) and 0 error(s). ****") == std::string::npos)
    return ::testing::AssertionFailure()
           << "fitsverify " << path << " (exit " << r.exitCode << "):\n"
           << r.out << r.err;
  // astropy's fitscheck has no entry of its own as a module: its main is called.
  r = testsupport::RunProgram({"/usr/bin/python3", "-c",
                               "import sys; from astropy.io.fits.scripts.fitscheck import main; "
                               "sys.exit(main(sys.argv[1:]))",
                               path});
  // Anything printed counts as a failure, even with exit code 0.
  if (r.exitCode != 0 || !r.out.empty() || !r.err.empty())
    return ::testing::AssertionFailure()
           << "fitscheck " << path << " (exit " << r.exitCode << "):\n"
           << r.out << r.err;
  return ::testing::AssertionSuccess();
}

}  // namespace pelkar::exporter::testing
