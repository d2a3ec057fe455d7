// The termination signals of both programs in one place: their list, the one handler, the one
// way of holding them back, and the table of what the handler undoes before the process ends
// (the staging names and folders of a run, a folder it made). The handler works one of two
// ways. In pelkar, and in pelkar-export's workers, it undoes the guarded things and ends the
// process. In pelkar-export's program, which runs its workers as a build scheduler runs its
// jobs, the signals are blocked for the whole run and taken only inside its one wait
// (WaitTakingSignals); there the handler only records the signal, and the program ends by it in
// its own code. No heap; the handler's work is safe in a handler. On Windows (signals_win32.cpp)
// the termination signals are the console's control events (Ctrl+C, Ctrl+Break, the console's
// close, logging off, shutting down), which the system hands to a thread of their own: only
// the part that pelkar-export's program uses is there.
#pragma once

#include <cstddef>
#ifndef _WIN32
#include <poll.h>
#include <signal.h>
#include <sys/types.h>
#endif

namespace services {

/// The termination signals as pelkar-export's program takes them, for the life of the object
/// (one at a time): blocked, and taken only in its waits (on Windows: recorded by the control
/// handler, which wakes the waits); a file-size limit a failing write (SIGXFSZ ignored). Then
/// the caller's mask and dispositions again.
class ProgramSignals {
 public:
  ProgramSignals();
  ~ProgramSignals();
  ProgramSignals(const ProgramSignals&) = delete;
  ProgramSignals& operator=(const ProgramSignals&) = delete;
};

/// The first termination signal taken while the signals are blocked for life, or 0.
int CaughtSignal();
/// How many termination signals were taken since then (a second one: end at once).
int CaughtSignals();
/// Takes a termination signal that waits, without waiting (a look in the one wait); where the
/// system hands them to a thread of their own (Windows), there is nothing to take.
void TakeWaitingSignal();
/// Ends the process by signo as the handler does: the guarded things undone, then the exit code
/// of a keyboard break or the signal itself, with the default disposition (on Windows: the exit
/// code of pelkar.exe's break, 255).
[[noreturn]] void EndBySignal(int signo);

#ifdef _WIN32

/// Calls wake(context) from the control handler's thread each time a termination signal is
/// taken, until StopWaking(context): how a wait of the program learns of it.
void WakeOnTerminationSignal(void (*wake)(void*), void* context);
void StopWaking(void* context);

#else

/// The signals that end a run early: the keyboard break and the termination signals.
inline constexpr int TerminationSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

/// What the handler calls for a guarded thing before the process ends; safe in a handler.
using UndoFunction = void (*)(void* thing);
/// The things that may be guarded at once.
inline constexpr size_t GuardPlaces = 1024;
/// Puts thing in the table, to be undone (the latest guarded first) when a termination signal
/// ends the process; false when the table is full. thing must not move until Unguard. While
/// the signals are blocked for life no handler ends the process, so nothing is put in the
/// table: the program undoes its own things before it ends (true).
bool Guard(UndoFunction undo, void* thing);
/// Takes thing out of the table (nothing when it is not there).
void Unguard(const void* thing);
/// Undoes every guarded thing, the latest first, and empties the table.
void UndoGuarded();
/// Empties the table without undoing anything: what a forked child inherits is its parent's
/// to undo, never the child's.
void ForgetGuards();

/// Installs the one handler for each termination signal that the caller did not ignore (a
/// background job, nohup: it stays ignored), keeping the dispositions it finds; the signal
/// mask is left as it is. From then on a termination signal undoes the guarded things and ends
/// the process as it would have ended without the handler; with breakExitCode 0 to 255 a
/// keyboard break (SIGINT) ends it with that exit code instead (pelkar's 255).
void ArmTerminationSignals(int breakExitCode = -1);
/// Puts back the dispositions that ArmTerminationSignals found.
void DisarmTerminationSignals();

/// The caller's signal mask while the termination signals are held.
struct SignalHold {
  sigset_t previous;
  bool held = false;
};
/// Holds the termination signals back (blocks them) until ReleaseTerminationSignals; hold
/// keeps the caller's mask. A hold already held, and a hold while the signals are blocked for
/// life, are left as they are.
void HoldTerminationSignals(SignalHold& hold);
/// Puts the caller's mask back exactly as HoldTerminationSignals found it.
void ReleaseTerminationSignals(SignalHold& hold);

/// From here on the termination signals are blocked (the caller's mask kept) and the handler
/// only records them: they come only inside WaitTakingSignals, and the program ends by them in
/// its own code (CaughtSignal, EndBySignal). Nothing while already blocked for life.
void BlockTerminationSignalsForLife();
/// The caller's mask as BlockTerminationSignalsForLife found it, and the handler that undoes
/// and ends again, with no signal recorded: the end of a run in process, or a forked worker
/// before its work. Nothing while not blocked for life.
void UnblockTerminationSignals();
/// True between BlockTerminationSignalsForLife and UnblockTerminationSignals.
bool SignalsBlockedForLife();
/// poll(2) of fds with the caller's mask in force while it waits (ppoll): the one place where
/// a process that blocks the signals for life takes them. timeoutMs -1 waits for as long as it
/// takes, 0 not at all (a look for a signal that waits). -1 with errno EINTR when a signal came.
int WaitTakingSignals(pollfd* fds, size_t count, int timeoutMs);
/// Makes a file-size limit a failing write (EFBIG) rather than the end of the process: SIGXFSZ
/// ignored, its disposition kept in previous for PutBackFileSizeSignal.
void IgnoreFileSizeSignal(struct sigaction& previous);
void PutBackFileSizeSignal(const struct sigaction& previous);

#endif

}  // namespace services
