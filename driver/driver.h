// The conversion driver: the program's whole run, from the command line to the report.
#pragma once

namespace driver {

/// Puts every program-wide variable back to zero and starts the services with argv.
void StartUp(int argc, char** argv);

/// Runs one conversion as the command line asks and ends the process with its exit code.
[[noreturn]] void RunPelkar(int argc, char** argv);

}  // namespace driver
