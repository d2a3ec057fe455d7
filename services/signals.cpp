#include "services/signals.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>

#include "services/system.h"

namespace services {
namespace {

// A place of the guard table. A place being filled holds Filling, which the handler passes by.
struct Place {
  std::atomic<void*> thing{nullptr};
  std::atomic<UndoFunction> undo{nullptr};
  std::atomic<uint64_t> order{0};
};

// Only the address matters: it belongs to no guarded object, so Filling cannot be mistaken for a
// real thing.
char FillingMark;
void* const Filling = &FillingMark;

Place Places[GuardPlaces];
std::atomic<size_t> PlacesUsed{0};  // no place at or above this was ever filled
std::atomic<uint64_t> Guarded{0};   // guards made so far: the order of the latest

constexpr int SignalCount = sizeof TerminationSignals / sizeof TerminationSignals[0];
struct sigaction Previous[SignalCount];
bool Armed[SignalCount];
volatile sig_atomic_t BreakExitCode = -1;

// Blocked for life: the handler records, and the caller's mask waits for the one wait.
volatile sig_atomic_t RecordOnly = 0;
volatile sig_atomic_t Caught = 0;
volatile sig_atomic_t CaughtCount = 0;
sigset_t CallersMask;

extern "C" void OnTerminationSignal(int signo) {
  if (RecordOnly != 0) {
    if (Caught == 0) Caught = signo;
    if (CaughtCount < 1000) CaughtCount = CaughtCount + 1;
    return;
  }
  EndBySignal(signo);
}

sigset_t TerminationSet() {
  sigset_t set;
  sigemptyset(&set);
  for (int signo : TerminationSignals) sigaddset(&set, signo);
  return set;
}

}  // namespace

bool Guard(UndoFunction undo, void* thing) {
  if (RecordOnly != 0) return true;  // the program undoes its own things before it ends
  for (size_t k = 0; k < GuardPlaces; ++k) {
    Place& place = Places[k];
    void* none = nullptr;
    if (!place.thing.compare_exchange_strong(none, Filling)) continue;
    place.undo.store(undo);
    place.order.store(Guarded.fetch_add(1) + 1);
    size_t used = PlacesUsed.load();
    while (used < k + 1 && !PlacesUsed.compare_exchange_weak(used, k + 1)) {
    }
    place.thing.store(thing);
    return true;
  }
  return false;
}

void Unguard(const void* thing) {
  const size_t used = PlacesUsed.load();
  for (size_t k = 0; k < used; ++k) {
    // Set anew for each place, because a failed exchange overwrites it with what the place held.
    void* expected = const_cast<void*>(thing);
    Places[k].thing.compare_exchange_strong(expected, nullptr);
  }
}

void UndoGuarded() {
  const int saved = errno;
  // The latest first: a staged file before the private folder that holds its name, a folder
  // before the folder it was made in.
  for (;;) {
    const size_t used = PlacesUsed.load();
    size_t latest = used;
    uint64_t latestOrder = 0;
    for (size_t k = 0; k < used; ++k) {
      void* thing = Places[k].thing.load();
      if (thing == nullptr || thing == Filling) continue;
      const uint64_t order = Places[k].order.load();
      if (latest == used || order > latestOrder) {
        latest = k;
        latestOrder = order;
      }
    }
    if (latest == used) break;
    Place& place = Places[latest];
    const UndoFunction undo = place.undo.load();
    // Emptied before the undo runs, so that a signal during the undo cannot start it again and the
    // loop ends even if the undo fails.
    void* thing = place.thing.exchange(nullptr);
    if (thing != nullptr && thing != Filling && undo != nullptr) undo(thing);
  }
  errno = saved;
}

void ForgetGuards() {
  for (Place& place : Places) place.thing.store(nullptr);
  PlacesUsed.store(0);
}

void ArmTerminationSignals(int breakExitCode) {
  BreakExitCode = breakExitCode >= 0 && breakExitCode <= 255 ? breakExitCode : -1;
  for (int k = 0; k < SignalCount; ++k) {
    // Arming twice would otherwise record this handler as the disposition to put back.
    if (Armed[k]) continue;
    const int signo = TerminationSignals[k];
    struct sigaction found {};
    sigaction(signo, nullptr, &found);
    if (found.sa_handler == SIG_IGN) continue;  // the caller chose to ignore it
    struct sigaction action {};
    action.sa_handler = OnTerminationSignal;
    action.sa_flags = SA_RESTART;
    // Holds the other termination signals back while the handler runs, so that they do not
    // interrupt the undos.
    action.sa_mask = TerminationSet();
    if (sigaction(signo, &action, nullptr) != 0) continue;
    Previous[k] = found;
    Armed[k] = true;
  }
}

void DisarmTerminationSignals() {
  for (int k = 0; k < SignalCount; ++k) {
    if (!Armed[k]) continue;
    sigaction(TerminationSignals[k], &Previous[k], nullptr);
    Armed[k] = false;
  }
}

void HoldTerminationSignals(SignalHold& hold) {
  if (hold.held || RecordOnly != 0) return;
  const sigset_t set = TerminationSet();
  sigprocmask(SIG_BLOCK, &set, &hold.previous);
  hold.held = true;
}

void ReleaseTerminationSignals(SignalHold& hold) {
  if (!hold.held) return;
  hold.held = false;
  sigprocmask(SIG_SETMASK, &hold.previous, nullptr);
}

void BlockTerminationSignalsForLife() {
  if (RecordOnly != 0) return;
  const sigset_t set = TerminationSet();
  sigprocmask(SIG_BLOCK, &set, &CallersMask);
  Caught = 0;
  CaughtCount = 0;
  RecordOnly = 1;
}

void UnblockTerminationSignals() {
  if (RecordOnly == 0) return;
  RecordOnly = 0;
  Caught = 0;
  CaughtCount = 0;
  sigprocmask(SIG_SETMASK, &CallersMask, nullptr);
}

bool SignalsBlockedForLife() {
  return RecordOnly != 0;
}

int WaitTakingSignals(pollfd* fds, size_t count, int timeoutMs) {
  timespec limit{timeoutMs / 1000, static_cast<long>(timeoutMs % 1000) * 1000000};
  const int ready = ppoll(fds, static_cast<nfds_t>(count), timeoutMs < 0 ? nullptr : &limit,
                          RecordOnly != 0 ? &CallersMask : nullptr);
  if (ready <= 0 || RecordOnly == 0) return ready;
  // Where a descriptor was ready at once, ppoll leaves a signal that waited as it was: it is
  // taken now, so that a program kept busy by its descriptors still sees it.
  sigset_t waiting;
  if (sigpending(&waiting) != 0) return ready;
  for (int signo : TerminationSignals) {
    if (sigismember(&waiting, signo) != 1 || sigismember(&CallersMask, signo) == 1) continue;
    const timespec now{0, 0};
    ppoll(nullptr, 0, &now, &CallersMask);
    errno = EINTR;
    return -1;
  }
  return ready;
}

int CaughtSignal() {
  return Caught;
}

int CaughtSignals() {
  return CaughtCount;
}

void EndBySignal(int signo) {
  UndoGuarded();
  // _exit runs no exit handlers and flushes no stdio buffers, neither of which may be done inside
  // a signal handler.
  if (signo == SIGINT && BreakExitCode >= 0) _exit(BreakExitCode);
  // The other signals end the process as they would have, so that its caller sees how it ended.
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  sigaction(signo, &action, nullptr);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signo);
  // Inside the handler signo is blocked, and raise would only leave it pending. The default
  // disposition is already in place, so the signal now ends the process.
  sigprocmask(SIG_UNBLOCK, &only, nullptr);
  raise(signo);
  // Reached only if the signal did not end the process; SIGTERM, 15, then gives 143, as a shell
  // would report it.
  _exit(128 + signo);
}

namespace {
struct sigaction FileSizeBefore;  // of the one ProgramSignals
}  // namespace

ProgramSignals::ProgramSignals() {
  IgnoreFileSizeSignal(FileSizeBefore);
  ArmTerminationSignals();
  BlockTerminationSignalsForLife();
}

ProgramSignals::~ProgramSignals() {
  // A signal that waits now comes with the caller's own disposition.
  DisarmTerminationSignals();
  UnblockTerminationSignals();
  PutBackFileSizeSignal(FileSizeBefore);
}

void TakeWaitingSignal() {
  WaitTakingSignals(nullptr, 0, 0);
}

void IgnoreFileSizeSignal(struct sigaction& previous) {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGXFSZ, &ignore, &previous);
}

void PutBackFileSizeSignal(const struct sigaction& previous) {
  sigaction(SIGXFSZ, &previous, nullptr);
}

}  // namespace services
