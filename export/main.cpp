// pelkar-export: ST-6 images into FITS files and PNG pictures.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "export/command_line.h"
#include "export/exporter.h"
#include "export/output_file.h"

namespace ex = pelkar::exporter;

int main(int argc, char** argv) {
  // Skips the program's name; with argc 0 the range is empty instead of starting past its end.
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  ex::CommandLine line = ex::ParseCommandLine(args);
  switch (line.action) {
    case ex::CommandLine::Action::Bad:
      std::fprintf(stderr, "pelkar-export: %s\nTry 'pelkar-export --help' for more information.\n",
                   line.problem.c_str());
      // Status 2 is for a bad command line, 1 for a failure while running.
      return 2;
    case ex::CommandLine::Action::Help:
      std::fputs(ex::HelpText().c_str(), stdout);
      // Output may sit in the buffer until now, so a failed write can first show here.
      return std::fflush(stdout) == 0 ? 0 : 1;
    case ex::CommandLine::Action::Version:
      std::printf("%s\n", ex::ProgramVersion().c_str());
      return std::fflush(stdout) == 0 ? 0 : 1;
    case ex::CommandLine::Action::Run:
      break;
  }
  // Checked once before any file is read, so a bad folder gives one message and no exports. The
  // folder isn't created here; a link to a folder passes, as stat follows it.
  if (!line.options.outputDir.empty()) {
    struct stat st {};
    const char* dir = line.options.outputDir.c_str();
    if (stat(dir, &st) != 0) {
      std::fprintf(stderr, "pelkar-export: %s: %s\n", dir, std::strerror(errno));
      return 1;
    }
    if (!S_ISDIR(st.st_mode)) {
      std::fprintf(stderr, "pelkar-export: %s: not a folder\n", dir);
      return 1;
    }
  }

  ex::RemoveTemporariesOnSignal();
  ex::Exporter exporter(line.options, ex::AnnounceLine);  // each line out as its files are
  int status = 0;
  for (const std::string& file : line.files) {
    ex::Expected<std::string> report = exporter.Export(file);
    // A file's report line is out and flushed when Export returns; its notes follow it.
    for (const std::string& note : exporter.TakeNotes())
      std::fprintf(stderr, "pelkar-export: %s: note: %s\n", file.c_str(), note.c_str());
    // A failed file doesn't stop the loop, and status is never set back to 0: one failure among
    // several files still ends in 1.
    if (!report) {
      // Flushed first so that the error follows earlier report lines when both streams go to the
      // same place.
      std::fflush(stdout);
      std::fprintf(stderr, "pelkar-export: %s: %s\n", file.c_str(), report.reason().c_str());
      status = 1;
    }
  }
  // ferror also catches a write that failed earlier, when the last flush has nothing left to write
  // and succeeds.
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    std::fprintf(stderr, "pelkar-export: standard output: %s\n", std::strerror(errno));
    status = 1;
  }
  return status;
}
