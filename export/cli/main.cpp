// pelkar-export: ST-6 images into FITS files and PNG pictures.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "export/cli/command_line.h"
#include "export/cli/export_all.h"
#include "export/formats/exporter.h"

namespace ex = pelkar::exporter;

int main(int argc, char** argv) {
  ex::CommandLine line =
      ex::ParseCommandLine(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc));
  switch (line.action) {
    case ex::CommandLine::Action::Bad:
      std::fprintf(stderr, "pelkar-export: %s\nTry 'pelkar-export --help' for more information.\n",
                   line.problem.c_str());
      return 2;
    case ex::CommandLine::Action::Help:
      std::fputs(ex::HelpText().c_str(), stdout);
      return std::fflush(stdout) == 0 ? 0 : 1;
    case ex::CommandLine::Action::Version:
      std::printf("%s\n", ex::ProgramVersion().c_str());
      return std::fflush(stdout) == 0 ? 0 : 1;
    case ex::CommandLine::Action::Run:
      break;
  }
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
  return ex::ExportAll(line);
}
