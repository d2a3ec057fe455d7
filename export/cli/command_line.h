// The command line of pelkar-export, GNU style: long options (unambiguous abbreviations
// allowed, values after "=" or as the next argument), short options combined (-rj4, -ro DIR,
// -oDIR), options and files in any order, "--" ending the options.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "export/batch/workers.h"
#include "export/formats/exporter.h"

namespace pelkar::exporter {

/// How the inputs of a run are found and worked through.
struct ArchiveOptions {
  bool recursive = false;     // folders: their subfolders too
  bool skipExisting = false;  // an input whose outputs all exist is skipped
  int jobs = 0;               // inputs at once; 0: the usable cores
  bool index = false;         // index.html in each output folder
};

struct CommandLine {
  enum class Action { Run, Help, Version, Bad };
  Action action = Action::Run;
  Options options;
  ArchiveOptions archive;
  std::vector<std::string> files;
  std::string problem;  // for Bad
};

/// Parses the arguments after the program name.
CommandLine ParseCommandLine(std::span<const std::string> args);

/// Every option that the command line takes: "--name", and "-x" for one with a letter.
std::vector<std::string> OptionNames();

/// The text of --help, within 80 columns.
std::string HelpText();
/// The text of --version: the program, its package and version, the copyright and licence.
std::string VersionText();

}  // namespace pelkar::exporter
