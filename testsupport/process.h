// The one process harness of the end-to-end tests (POSIX): start a program, wait for an event
// or poll against a clock deadline of a minute or more, collect what it printed and how it
// ended, and when a wait gives up, tell what the process was doing (its state, wait channel and
// system call from /proc, its open files) and what the watched folders held.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "testsupport/testsupport.h"

namespace testsupport {

/// The least time a wait gives a busy machine before it gives up.
inline constexpr std::chrono::milliseconds WaitDeadline = std::chrono::seconds(60);
/// How long a run may take before it counts as stuck and is killed.
inline constexpr std::chrono::milliseconds RunDeadline = std::chrono::seconds(180);

/// A program to start and what it starts with.
struct Launch {
  std::vector<std::string> command;  // the program and its arguments
  std::vector<std::string> wrapper;  // a program that runs it, such as strace with options
  std::string cwd = ".";
  std::string stdinPath;        // empty: /dev/null
  std::string stdoutPath;       // empty: a pipe, read into RunResult::out
  bool stderrToStdout = false;  // standard error goes where standard output goes
  long fileSizeLimit = -1;      // RLIMIT_FSIZE in bytes, -1 for none
  long descriptorLimit = -1;    // RLIMIT_NOFILE, -1 for none
  bool softLimitOnly = false;   // descriptorLimit is the soft limit alone; the hard one stays
  bool ignoreFileSizeSignal = false;
  std::vector<int> ignored;  // signals the caller ignores
  bool asNobody = false;
  mode_t mask = 022;
  bool ownProcessGroup = false;      // a process group of its own, as a shell's job has
  int terminal = -1;                 // a terminal's descriptor: its controlling terminal and stderr
  std::vector<std::string> watched;  // folders listed when a wait gives up
};

/// Polls done() against a clock deadline; true as soon as it holds, false when time ran out.
bool PollUntil(const std::function<bool()>& done,
               std::chrono::milliseconds deadline = WaitDeadline);

/// A started program. A program still running when this is destroyed is killed and reaped.
class Process {
 public:
  explicit Process(const Launch& launch);
  ~Process();
  Process(Process&& other) noexcept;
  Process& operator=(Process&&) = delete;
  Process(const Process&) = delete;

  pid_t Pid() const { return pid_; }
  /// False when the program could not be started (a failure is recorded then).
  bool Started() const { return pid_ > 0; }
  /// Waits until done() holds, polling against the deadline; on giving up records a failure
  /// naming what was awaited, with Describe().
  bool WaitFor(const std::string& what, const std::function<bool()>& done,
               std::chrono::milliseconds deadline = WaitDeadline);
  /// True once the program has ended (it is collected by Finish).
  bool Ended() const;
  /// What the program has printed on standard output (or error) so far, the pipes read without
  /// waiting; for a WaitFor on what it prints.
  const std::string& OutputSoFar();
  const std::string& ErrorSoFar();
  /// Waits for the end, reading the pipes meanwhile, and collects the program; one still running
  /// at the deadline is described, killed and recorded as a failure.
  RunResult Finish(std::chrono::milliseconds deadline = RunDeadline);
  /// What /proc shows of the program and of the processes below it (a wrapper's child), and
  /// the listings of the watched folders.
  std::string Describe() const;

 private:
  void ReadWaiting();
  pid_t pid_ = -1;
  int out_ = -1;  // read ends of the pipes, -1 when none
  int err_ = -1;
  bool collected_ = false;
  std::vector<std::string> watched_;
  std::string command_;
  RunResult result_;
};

/// Runs a launch to its end.
RunResult Run(const Launch& launch);

/// What a process is doing, from /proc: its state, wait channel, system call and open files.
std::string ProcessReport(pid_t pid);

/// A folder's names with their sizes, one line each, for a failure message.
std::string FolderReport(const std::string& dir);

/// The links in /proc/PID/fd of the files that pid has open in folder dir: each entry is the
/// /proc path, by which the file can be read whatever its name (an unnamed file too).
std::vector<std::string> OpenFilesIn(pid_t pid, const std::string& dir);

/// Runs the launches, up to width at once, and gives their results in order.
std::vector<RunResult> RunAll(const std::vector<Launch>& launches, size_t width);

/// One call of a strace log: its name, its number among the calls of that name, its line.
struct TracedCall {
  std::string name;
  int nth;
  std::string line;
};
/// The calls of a strace log, in order ("PID name(args) = result" lines).
std::vector<TracedCall> TracedCalls(const std::string& log);

/// True when strace may trace here.
bool HaveStrace();
/// strace running a program: -f, its trace into log, the options choosing calls and faults.
std::vector<std::string> Strace(const std::vector<std::string>& options,
                                const std::string& log = "/dev/null");
/// The traced program that strace's log (written with Strace) reports stopped by SIGSTOP, once
/// its stop is complete; -1, with a failure recorded, when it never stops.
pid_t StoppedByStrace(Process& tracer, const std::string& log);

}  // namespace testsupport
