// pelkar-export's worker processes on Windows: this program started anew, its channel two
// anonymous pipes whose ends the new process inherits alone (the handle list of
// STARTUPINFOEX), in a job object that ends it with the program where one can be had (a
// program already in a job on Windows 7 cannot nest one), with no console (the console's
// events are the program's to take); and the staged files it hands over, given into the
// program by their handles. Handles cross as ints (system_win32.h).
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
/// channel (its input, its output) and of this process (for GiveHandleTo), as numbers, then
/// last; 0 or the errno.
int StartChild(const std::string& first, const std::string& last, ChildProcess& child);
/// In the child: hands its handle to the program (the process of handle program), closing it
/// here; the handle's value in the program, or -1 when the program is gone. (The child gives,
/// rather than the program taking: Wine closes a handle in another process only by a call that
/// process must answer, which a process being ended never does.)
int GiveHandleTo(int program, int handle);
/// True when a handle that came from a child is a file's.
bool IsFileHandle(int handle);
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
