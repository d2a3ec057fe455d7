// The run itself: start-up state, the command line, the keyboard break and the exit.
#pragma once

#include "services/pstring.h"

namespace services {

using TailStr = Str<127>;

/// The system's command tail: the host arguments joined by one blank, cut to 127 characters.
extern TailStr CommandTail;

/// Takes the command tail from the host (argv serves hosts that hand over arguments one by one).
void TakeCommandTail(int argc, char** argv);

/// Puts every variable of the services back to zero, takes the command tail from the host,
/// binds the console to standard output and arms the keyboard break.
void StartServices(int argc, char** argv);

/// The number of arguments: maximal runs of codes 33 to 255 in the command tail.
int ParamCount();

/// Argument n (counted from 1), or the empty string when there are fewer than n.
TailStr ParamStr(int n);

/// Removes an uncommitted rewrite, writes out buffered console output and ends the process with
/// the low byte of code.
[[noreturn]] void EndRun(int code);

/// Writes a console report framed by two empty lines before and one after, then ends the run.
[[noreturn]] void ConsoleReport(const char* const* lines, int count, int exitCode);

}  // namespace services
