/*
 * Replaces the process-wide table of system calls with one whose entries count, record and, on
 * demand, fail a call before handing it to the table that was there. An entry describes its
 * arguments, asks Enter for the errno to fail with, makes the real call if there is none, and lets
 * Leave amend the record that Enter pushed last. Counts, steps and the trace are unlocked members,
 * so calls must come one at a time; what forked processes share is updated with atomic operations.
 */
#include "testsupport/fault_system.h"

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <type_traits>
#include <utility>

namespace testsupport {
namespace {

// Table entries are plain function pointers and carry no object, so they find their FaultSystem
// here.
FaultSystem* Current = nullptr;

std::string Descriptor(int fd) {
  return "fd " + std::to_string(fd);
}

// With descriptor 5 and "a.txt" this gives "fd 5:a.txt"; with AT_FDCWD just "a.txt".
std::string At(int dir, const char* path) {
  return dir == AT_FDCWD ? std::string(path) : Descriptor(dir) + ":" + path;
}

// What a call is given first, as the record tells it: the shapes of the table's list.
namespace shape {
struct Fd {};
struct At {};
struct FromTo {};
struct Path {};
}  // namespace shape

// Call passes an empty shape object first, so overload resolution picks the Describe that reads
// the leading arguments correctly; Rest swallows the others.
template <class... Rest>
std::string Describe(shape::Fd, int fd, Rest...) {
  return Descriptor(fd);
}

template <class... Rest>
std::string Describe(shape::At, int dir, const char* path, Rest...) {
  return At(dir, path);
}

template <class... Rest>
std::string Describe(shape::FromTo, int fromDir, const char* from, int toDir, const char* to,
                     Rest...) {
  return At(fromDir, from) + " -> " + At(toDir, to);
}

template <class... Rest>
std::string Describe(shape::Path, const char* path, Rest...) {
  return path;
}

// What the file system of the refusals refuses of a call, whatever the count: the errno, or 0.
template <SystemCall kind>
using Kind = std::integral_constant<SystemCall, kind>;

// The overloads below win only when the argument types match theirs exactly; an entry whose types
// need a conversion lands here and is not refused.
template <SystemCall kind, class... Args>
int Refusal(Kind<kind>, const Refusals&, Args...) {
  return 0;
}

int Refusal(Kind<SystemCall::Openat>, const Refusals& r, int, const char*, int flags, mode_t) {
  // O_TMPFILE includes the bits of O_DIRECTORY, so the whole mask is compared: a plain test for a
  // common bit would also refuse opening a folder.
  return (flags & O_TMPFILE) == O_TMPFILE && r.unnamedFiles ? EOPNOTSUPP : 0;
}

int Refusal(Kind<SystemCall::Linkat>, const Refusals& r, int, const char*, int, const char*, int) {
  return r.links ? EPERM : 0;
}

int Refusal(Kind<SystemCall::Renameat>, const Refusals& r, int, const char*, int, const char*,
            unsigned flags) {
  const bool refused = ((flags & RENAME_EXCHANGE) != 0 && r.exchange) ||
                       ((flags & RENAME_NOREPLACE) != 0 && r.noReplace);
  return refused ? EINVAL : 0;
}

}  // namespace

template <class Result, class... Args>
struct FaultSystem::Wrap<Result(Args...)> {
  template <SystemCall kind, class Shape, auto member>
  static Result Call(Args... args) {
    FaultSystem& self = Active();
    const int error = self.Enter(kind, Describe(Shape{}, args...),
                                 Refusal(Kind<kind>{}, self.refusals_, args...));
    if constexpr (kind == SystemCall::Close) {
      const int r = (self.inner_.*member)(args...);  // gone either way
      const int saved = error != 0 ? error : errno;
      self.Leave(error != 0 || r < 0 ? saved : 0);
      errno = saved;
      return error != 0 ? -1 : r;
    } else {
      if (error != 0) {
        errno = error;
        return static_cast<Result>(-1);
      }
      const Result r = (self.inner_.*member)(args...);
      // Taken at once, before the bookkeeping can disturb the errno the caller will look at.
      const int saved = errno;
      self.Leave(r < 0 ? saved : 0);
      errno = saved;
      return r;
    }
  }
};

FaultSystem::FaultSystem() : inner_(*services::TheSystem), previous_(services::TheSystem) {
  if (Current != nullptr) {
    std::fputs("FaultSystem: only one may exist at a time\n", stderr);
    std::abort();
  }
#define PELKAR_FAULT_ENTRY(member, Kind, name, Type, Shape) \
  table_.member =                                           \
      &Wrap<Type>::template Call<SystemCall::Kind, shape::Shape, &services::System::member>;
  PELKAR_SYSTEM_CALLS(PELKAR_FAULT_ENTRY)
#undef PELKAR_FAULT_ENTRY
  Current = this;
  // Switched last, when the entries are filled and Current is set, since a call may arrive from
  // here on.
  services::TheSystem = &table_;
}

FaultSystem::~FaultSystem() {
  if (forked_ != nullptr) munmap(forked_, sizeof(Forked));
  services::TheSystem = previous_;
  Current = nullptr;
}

void FaultSystem::KillForkedAt(int nth, bool once) {
  if (forked_ == nullptr) {
    // A shared mapping, because ordinary memory is copied at a fork and the parent would not see
    // what its children write.
    void* shared =
        mmap(nullptr, sizeof(Forked), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (shared == MAP_FAILED) {
      std::perror("FaultSystem: mmap");
      std::abort();
    }
    forked_ = static_cast<Forked*>(shared);
  }
  *forked_ = Forked{0, 0};
  self_ = getpid();
  counting_ = self_;
  calls_ = 0;
  killAt_ = nth;
  killOnce_ = once;
}

int FaultSystem::MostForkedCalls() const {
  return forked_ != nullptr ? __atomic_load_n(&forked_->most, __ATOMIC_SEQ_CST) : 0;
}

void FaultSystem::Start(const std::vector<SystemFault>& faults, const Refusals& refusals) {
  faults_ = faults;
  steps_.clear();
  refusals_ = refusals;
  counts_ = {};
  trace_.clear();
  injected_ = 0;
}

FaultSystem& FaultSystem::Active() {
  if (Current == nullptr) {
    std::fputs("FaultSystem: a call with no fault table installed\n", stderr);
    std::abort();
  }
  return *Current;
}

void FaultSystem::Before(SystemCall kind, int nth, std::function<void()> act) {
  steps_.push_back({kind, nth, std::move(act)});
}

int FaultSystem::Enter(SystemCall kind, const std::string& what, int refusal) {
  if (forked_ != nullptr && getpid() != self_) {
    if (getpid() != counting_) {  // a new process: its own count
      counting_ = getpid();
      calls_ = 0;
    }
    ++calls_;
    int most = __atomic_load_n(&forked_->most, __ATOMIC_SEQ_CST);
    // Raises the shared maximum. A failed exchange reloads most: with 7 stored and calls_ at 9,
    // another process storing 12 first ends the loop.
    while (calls_ > most && !__atomic_compare_exchange_n(&forked_->most, &most, calls_, false,
                                                         __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) {
    }
    if (calls_ == killAt_ &&
        (!killOnce_ || __atomic_exchange_n(&forked_->killed, 1, __ATOMIC_SEQ_CST) == 0))
      kill(getpid(), SIGKILL);
  }
  const int nth = ++counts_[static_cast<size_t>(kind)];
  for (Step& step : steps_) {
    if (step.kind != kind || step.nth != nth || !step.act) continue;
    // Moved out and cleared so that it runs once. act must not call Before or Start, which would
    // change steps_ under this loop.
    const std::function<void()> act = std::move(step.act);
    step.act = nullptr;
    services::TheSystem = &inner_;
    act();
    services::TheSystem = &table_;
  }
  int error = refusal;
  bool injected = false;
  for (const SystemFault& fault : faults_) {
    // With nth 3, call 3 fails, and with persistent also 4, 5 and so on. The last matching fault
    // decides the errno and overrides a refusal.
    if (fault.kind != kind || (nth != fault.nth && !(fault.persistent && nth > fault.nth)))
      continue;
    error = fault.error;
    injected = true;
  }
  if (injected) ++injected_;
  trace_.push_back({kind, nth, what, error, injected});
  return error;
}

void FaultSystem::Leave(int error) {
  trace_.back().error = error;
}

}  // namespace testsupport
