// The standard streams and the terminal: the one place where a program writes its lines to
// standard output and standard error through their buffers and asks what its terminal is, and
// where it takes its arguments. Files, folders and descriptors are the system table's
// (system.h). On Windows (terminal_win32.cpp) the streams are written without a buffer, and a
// console gets the characters of the UTF-8 bytes.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace services {

/// Writes the text to standard output, through its buffer.
void PutOutput(const char* text);
/// Writes the text and a newline to standard output and flushes it: a line that a reader of the
/// stream sees at once.
void PutOutputLine(const char* text);
/// Writes to standard error as printf does (standard error has no buffer).
[[gnu::format(printf, 1, 2)]] void PrintError(const char* format, ...);
/// Flushes standard output; 0, or the errno of its failure (EIO where the stream failed
/// earlier without telling why).
int FlushOutput();
/// Flushes both streams, so that a forked process does not write their bytes a second time.
void FlushStandardStreams();
/// Writes the bytes to standard output (fd 1) or standard error (2), all of them, waiting as
/// long as the stream takes; on a Windows console as the characters they encode. 0 or the
/// errno.
int WriteStandardStream(int fd, const char* data, size_t n);
/// A character that the last write to a console left cut shows as U+FFFD (nothing on POSIX,
/// where a terminal takes the bytes themselves).
void EndConsoleOutput();

/// The program's arguments after its name, as the UTF-8 bytes that the program holds: on POSIX
/// argv itself, on Windows the wide command line split as the C runtime splits it.
std::vector<std::string> ProgramArguments(int argc, char** argv);

/// True when fd is a terminal.
bool IsTerminal(int fd);
/// The width of the terminal of fd in columns; 0 where it cannot be told.
size_t TerminalColumns(int fd);

}  // namespace services
