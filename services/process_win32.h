// pelkar-export's worker processes on Windows: this program started anew, its channel two
// anonymous pipes whose ends the new process inherits alone (the handle list of
// STARTUPINFOEX), in a job object that ends it with the program where one can be had (a
// program already in a job on Windows 7 cannot nest one), with no console (the console's
// events are the program's to take); and the staged files it hands over, taken out of it by
// their handles. Handles cross as ints (system_win32.h).
#pragma once

#include <cstdint>
#include <string>

namespace services {

/// A worker process and the program's ends of its channel.
struct ChildProcess {
  int process = -1;  // the process's handle
  unsigned long id = 0;
  int toChild = -1;    // the pipe the program writes to
  int fromChild = -1;  // the pipe the program reads from
};

/// Starts this program anew with arguments: first, the handles of the child's own ends of the
/// channel (its input, its output, as numbers), then last; 0 or the errno.
int StartChild(const std::string& first, const std::string& last, ChildProcess& child);
/// Takes a handle of the child's (its value there) into this process, closing it in the child;
/// -1 when the child or the handle is gone.
int TakeHandleFrom(const ChildProcess& child, std::uint64_t value);
/// Ends the child at once (TerminateProcess), as a signal ends a POSIX worker.
void EndChild(const ChildProcess& child);
/// Closes the program's ends of the channel, waits for the child to end and gives its exit
/// code (-1 where it cannot be told); the child's handles are closed.
long CloseChild(ChildProcess& child);
/// Closes the pipe the program writes to: the child sees the end of its jobs.
void CloseToChild(ChildProcess& child);
/// True when a pipe holds bytes that a read takes at once.
bool PipeHasData(int pipe);
/// The number of a handle given on the command line; -1 when it is none.
int HandleFromText(const std::string& text);

}  // namespace services
