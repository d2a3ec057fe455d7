// The one signals module: the caller's mask and dispositions come back exactly, a termination
// signal undoes the guarded things the latest first and ends the process as it would have, a
// keyboard break gives pelkar's exit code, and signals blocked for life come only in the wait,
// where the handler records them.
#include "services/signals.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <sstream>
#include <string>

namespace services {
namespace {

extern "C" void CallersOwn(int) {}

bool SameSet(const sigset_t& a, const sigset_t& b) {
  for (int signo = 1; signo < NSIG; ++signo)
    if (sigismember(&a, signo) != sigismember(&b, signo)) return false;
  return true;
}

TEST(Signals, TheCallersMaskAndDispositionsComeBackExactly) {
  // The caller: a handler of its own for SIGHUP, SIGQUIT ignored, SIGTERM and SIGUSR1 blocked.
  struct sigaction own {};
  own.sa_handler = CallersOwn;
  own.sa_flags = SA_NODEFER;
  sigemptyset(&own.sa_mask);
  sigaddset(&own.sa_mask, SIGUSR2);
  struct sigaction savedHup {
  }, savedQuit{};
  ASSERT_EQ(sigaction(SIGHUP, &own, &savedHup), 0);
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(sigaction(SIGQUIT, &ignore, &savedQuit), 0);
  sigset_t blocked, savedMask;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGTERM);
  sigaddset(&blocked, SIGUSR1);
  ASSERT_EQ(sigprocmask(SIG_SETMASK, &blocked, &savedMask), 0);

  ArmTerminationSignals();
  struct sigaction now {};
  sigaction(SIGQUIT, nullptr, &now);
  EXPECT_EQ(now.sa_handler, SIG_IGN) << "an ignored signal stays ignored";
  sigaction(SIGHUP, nullptr, &now);
  EXPECT_NE(now.sa_handler, CallersOwn);
  sigset_t mask;
  sigprocmask(SIG_SETMASK, nullptr, &mask);
  EXPECT_TRUE(SameSet(mask, blocked)) << "arming leaves the mask as it is";

  SignalHold outer;
  HoldTerminationSignals(outer);
  SignalHold inner;
  HoldTerminationSignals(inner);
  sigprocmask(SIG_SETMASK, nullptr, &mask);
  for (int signo : TerminationSignals) EXPECT_TRUE(sigismember(&mask, signo)) << signo;
  ReleaseTerminationSignals(inner);
  sigprocmask(SIG_SETMASK, nullptr, &mask);
  EXPECT_TRUE(sigismember(&mask, SIGINT)) << "an inner release keeps the outer hold";
  ReleaseTerminationSignals(outer);
  sigprocmask(SIG_SETMASK, nullptr, &mask);
  EXPECT_TRUE(SameSet(mask, blocked)) << "SIGTERM, which the caller blocked, stays blocked";

  DisarmTerminationSignals();
  sigaction(SIGHUP, nullptr, &now);
  EXPECT_EQ(now.sa_handler, CallersOwn);
  EXPECT_EQ(now.sa_flags & SA_NODEFER, SA_NODEFER);
  EXPECT_TRUE(sigismember(&now.sa_mask, SIGUSR2));
  sigaction(SIGQUIT, nullptr, &now);
  EXPECT_EQ(now.sa_handler, SIG_IGN);

  sigaction(SIGHUP, &savedHup, nullptr);
  sigaction(SIGQUIT, &savedQuit, nullptr);
  sigprocmask(SIG_SETMASK, &savedMask, nullptr);
}

int Written = -1;  // where the undo of a guarded thing writes its mark

void WriteMark(void* thing) {
  const char mark = *static_cast<const char*>(thing);
  [[maybe_unused]] const ssize_t n = write(Written, &mark, 1);
}

// Runs body in a child process, which writes on the descriptor it is given and may end by a
// signal; what it wrote and how it ended (its wait status).
std::pair<std::string, int> InAChild(const std::function<void(int out)>& body) {
  int out[2];
  if (pipe(out) != 0) return {"", -1};
  const pid_t pid = fork();
  if (pid == 0) {
    close(out[0]);
    body(out[1]);
    _exit(0);
  }
  close(out[1]);
  std::string got;
  char buf[256];
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return {got, status};
}

// In a child: guards the things (each a mark), sends signo to itself, ends; what the undos
// wrote and how the child ended.
std::pair<std::string, int> GuardAndSignal(const std::string& marks, const std::string& unguarded,
                                           int signo, int breakExitCode, bool forget) {
  return InAChild([&](int out) {
    Written = out;
    ArmTerminationSignals(breakExitCode);
    static std::string things = marks;
    for (char& mark : things) Guard(WriteMark, &mark);
    for (char& mark : things)
      if (unguarded.find(mark) != std::string::npos) Unguard(&mark);
    if (forget) ForgetGuards();
    raise(signo);
  });
}

TEST(Signals, ATerminationSignalUndoesTheGuardedThingsTheLatestFirst) {
  const auto [undone, status] = GuardAndSignal("abcd", "b", SIGTERM, -1, false);
  EXPECT_EQ(undone, "dca");
  ASSERT_TRUE(WIFSIGNALED(status)) << "ended as it would have: by the signal";
  EXPECT_EQ(WTERMSIG(status), SIGTERM);

  const auto [broken, breakStatus] = GuardAndSignal("xy", "", SIGINT, 255, false);
  EXPECT_EQ(broken, "yx");
  ASSERT_TRUE(WIFEXITED(breakStatus)) << "a keyboard break ends pelkar with its exit code";
  EXPECT_EQ(WEXITSTATUS(breakStatus), 255);

  const auto [forgotten, forgetStatus] = GuardAndSignal("xy", "", SIGHUP, -1, true);
  EXPECT_EQ(forgotten, "") << "what is forgotten is never undone";
  EXPECT_TRUE(WIFSIGNALED(forgetStatus) && WTERMSIG(forgetStatus) == SIGHUP);
}

TEST(Signals, BlockedForLifeTheyComeOnlyInTheWaitAndAreOnlyRecorded) {
  const auto [wrong, status] = InAChild([](int out) {
    std::ostringstream why;
    // The caller blocks SIGQUIT and SIGUSR1: the wait leaves them blocked.
    sigset_t callers;
    sigemptyset(&callers);
    sigaddset(&callers, SIGQUIT);
    sigaddset(&callers, SIGUSR1);
    sigprocmask(SIG_SETMASK, &callers, nullptr);
    int marks[2];
    if (pipe2(marks, O_NONBLOCK) != 0) why << " no pipe";
    Written = marks[1];
    ArmTerminationSignals();
    BlockTerminationSignalsForLife();
    static char thing = 'g';
    if (!Guard(WriteMark, &thing)) why << " Guard failed";
    SignalHold hold;
    HoldTerminationSignals(hold);
    if (hold.held) why << " a hold while blocked for life";
    raise(SIGTERM);
    raise(SIGQUIT);
    if (CaughtSignal() != 0) why << " a signal came outside the wait";
    // A descriptor that is ready at once does not keep the signal from the wait.
    if (write(marks[1], "x", 1) != 1) why << " no byte";
    pollfd ready{marks[0], POLLIN, 0};
    if (WaitTakingSignals(&ready, 1, -1) != -1 || errno != EINTR) why << " no EINTR";
    if (CaughtSignal() != SIGTERM || CaughtSignals() != 1)
      why << " caught " << CaughtSignal() << " x" << CaughtSignals();
    raise(SIGINT);
    if (WaitTakingSignals(nullptr, 0, 0) != -1 || CaughtSignals() != 2)
      why << " the second signal was not taken";
    if (CaughtSignal() != SIGTERM) why << " the first signal is not kept";
    UndoGuarded();
    char mark = 0;
    if (read(marks[0], &mark, 1) != 1 || read(marks[0], &mark, 1) >= 0)
      why << " the handler's table held the guarded thing";
    UnblockTerminationSignals();
    sigset_t mask;
    sigprocmask(SIG_SETMASK, nullptr, &mask);
    if (!SameSet(mask, callers)) why << " the caller's mask is not back";
    if (CaughtSignal() != 0 || SignalsBlockedForLife()) why << " still blocked for life";
    sigset_t waiting;
    sigpending(&waiting);
    if (sigismember(&waiting, SIGQUIT) != 1) why << " SIGQUIT, which the caller blocked, came";
    // From now on a signal undoes and ends again.
    if (!Guard(WriteMark, &thing)) why << " Guard failed";
    const std::string told = why.str();
    [[maybe_unused]] const ssize_t n = write(out, told.data(), told.size());
    raise(SIGTERM);
  });
  EXPECT_EQ(wrong, "");
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
}

}  // namespace
}  // namespace services
