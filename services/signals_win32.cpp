// The termination signals of pelkar-export's program on Windows: the console's control events.
// The system calls the handler on a thread of its own; it records the event as the POSIX
// signal of the same meaning (Ctrl+C SIGINT, Ctrl+Break SIGBREAK, the console's close, logging
// off and shutting down SIGTERM) and wakes the program's waits, which end the run in its own
// code. For the close, logoff and shutdown events the system ends the process as soon as the
// handler returns: the handler waits, so that the program ends first, by itself.
#include <windows.h>

#include <atomic>
#include <csignal>
#include <mutex>
#include <vector>

#include "services/signals.h"
#include "services/terminal.h"

namespace services {
namespace {

std::atomic<int> Caught{0};
std::atomic<int> CaughtCount{0};
std::atomic<bool> Armed{false};

// The waits to wake, each a function and its context.
struct Waker {
  void (*wake)(void*);
  void* context;
};
std::mutex WakersLock;
std::vector<Waker>& Wakers() {
  static std::vector<Waker> wakers;
  return wakers;
}

int SignalOf(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
      return SIGINT;
    case CTRL_BREAK_EVENT:
      return SIGBREAK;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      return SIGTERM;
    default:
      return 0;
  }
}

BOOL WINAPI OnControlEvent(DWORD event) {
  const int signo = SignalOf(event);
  if (signo == 0) return FALSE;
  int none = 0;
  Caught.compare_exchange_strong(none, signo);
  if (CaughtCount.load() < 1000) ++CaughtCount;
  {
    std::lock_guard<std::mutex> held(WakersLock);
    for (const Waker& w : Wakers()) w.wake(w.context);
  }
  // The system ends the process when the handler returns from these: the program ends itself.
  if (signo == SIGTERM) Sleep(INFINITE);
  return TRUE;
}

}  // namespace

ProgramSignals::ProgramSignals() {
  Caught = 0;
  CaughtCount = 0;
  // A process started with Ctrl+C ignored (inherited from its parent) is never called for
  // Ctrl+C: that break stays ignored, as a POSIX signal ignored at the start does.
  if (SetConsoleCtrlHandler(OnControlEvent, TRUE)) Armed = true;
}

ProgramSignals::~ProgramSignals() {
  if (Armed.exchange(false)) SetConsoleCtrlHandler(OnControlEvent, FALSE);
}

int CaughtSignal() {
  return Caught.load();
}

int CaughtSignals() {
  return CaughtCount.load();
}

void TakeWaitingSignal() {}

void EndBySignal(int) {
  FlushStandardStreams();
  EndConsoleOutput();
  ExitProcess(255);
}

void WakeOnTerminationSignal(void (*wake)(void*), void* context) {
  std::lock_guard<std::mutex> held(WakersLock);
  Wakers().push_back({wake, context});
}

void StopWaking(void* context) {
  std::lock_guard<std::mutex> held(WakersLock);
  std::vector<Waker>& wakers = Wakers();
  for (auto w = wakers.begin(); w != wakers.end();) {
    if (w->context == context) {
      w = wakers.erase(w);
    } else {
      ++w;
    }
  }
}

}  // namespace services
