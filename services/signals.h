// The termination signals of both programs in one place: their list, the one handler, the one
// way of holding them back, and the table of what the handler undoes before the process ends
// (the staging names and folders of a run, a folder it made). pelkar's host, the publisher and
// pelkar-export's worker pool all use these. No heap; the handler's work is safe in a handler.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <cstddef>

namespace services {

/// The signals that end a run early: the keyboard break and the termination signals.
inline constexpr int TerminationSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

/// What the handler calls for a guarded thing before the process ends; safe in a handler.
using UndoFunction = void (*)(void* thing);
/// The things that may be guarded at once.
inline constexpr size_t GuardPlaces = 1024;
/// Puts thing in the table, to be undone (the latest guarded first) when a termination signal
/// ends the process; false when the table is full. thing must not move until Unguard.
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
/// keeps the caller's mask. A hold already held is left as it is.
void HoldTerminationSignals(SignalHold& hold);
/// Puts the caller's mask back exactly as HoldTerminationSignals found it.
void ReleaseTerminationSignals(SignalHold& hold);

/// While set, a termination signal is not the end: it is passed on to the processes given
/// (the workers, count at most GuardPlaces), recorded, and a byte is written to wake (when it
/// is a descriptor), so that the program can collect what its workers finished and then end by
/// EndBySignal. A second signal ends the program at once. The list is copied.
void PassSignalsOn(const pid_t* processes, size_t count, int wake);
/// Signals end the program again.
void StopPassingSignalsOn();
/// The termination signal recorded while passing signals on, or 0.
int PendingTerminationSignal();
/// Ends the process by signo as the handler does: the guarded things undone, then the exit code
/// of a keyboard break or the signal itself, with the default disposition.
[[noreturn]] void EndBySignal(int signo);

}  // namespace services
