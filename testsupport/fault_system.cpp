#include "testsupport/fault_system.h"

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <utility>

namespace testsupport {
namespace {

FaultSystem* Current = nullptr;

std::string Descriptor(int fd) {
  return "fd " + std::to_string(fd);
}

std::string At(int dir, const char* path) {
  return dir == AT_FDCWD ? std::string(path) : Descriptor(dir) + ":" + path;
}

}  // namespace

const char* SystemCallName(SystemCall kind) {
  static const char* const names[SystemCallKinds] = {
      "openat",    "close",   "read",     "pread",    "write",     "fstat", "fstatat",
      "faccessat", "mkdirat", "unlinkat", "linkat",   "renameat",  "fsync", "sync_file_range",
      "fchmod",    "fchown",  "flock",    "getdents", "readlinkat"};
  return names[static_cast<size_t>(kind)];
}

FaultSystem::FaultSystem() : inner_(*services::TheSystem), previous_(services::TheSystem) {
  if (Current != nullptr) {
    std::fputs("FaultSystem: only one may exist at a time\n", stderr);
    std::abort();
  }
  table_ = services::System{
      .openat = OpenAt,
      .close = Close,
      .read = Read,
      .pread = Pread,
      .write = Write,
      .fstat = Fstat,
      .fstatat = FstatAt,
      .faccessat = FaccessAt,
      .mkdirat = MkdirAt,
      .unlinkat = UnlinkAt,
      .linkat = LinkAt,
      .renameat = RenameAt,
      .fsync = Fsync,
      .syncFileRange = SyncFileRange,
      .fchmod = Fchmod,
      .fchown = Fchown,
      .flock = Flock,
      .getdents = Getdents,
      .readlinkat = ReadlinkAt,
  };
  Current = this;
  services::TheSystem = &table_;
}

FaultSystem::~FaultSystem() {
  if (forked_ != nullptr) munmap(forked_, sizeof(Forked));
  services::TheSystem = previous_;
  Current = nullptr;
}

void FaultSystem::KillForkedAt(int nth, bool once) {
  if (forked_ == nullptr) {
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

int FaultSystem::Enter(SystemCall kind, const std::string& what, bool refused, int refusal) {
  if (forked_ != nullptr && getpid() != self_) {
    if (getpid() != counting_) {  // a new process: its own count
      counting_ = getpid();
      calls_ = 0;
    }
    ++calls_;
    int most = __atomic_load_n(&forked_->most, __ATOMIC_SEQ_CST);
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
    const std::function<void()> act = std::move(step.act);
    step.act = nullptr;
    services::TheSystem = &inner_;
    act();
    services::TheSystem = &table_;
  }
  int error = refused ? refusal : 0;
  bool injected = false;
  for (const SystemFault& fault : faults_) {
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

template <class Result, class Call>
Result FaultSystem::Pass(SystemCall kind, const std::string& what, bool refused, int refusal,
                         Call call) {
  FaultSystem& self = Active();
  const int error = self.Enter(kind, what, refused, refusal);
  if (error != 0) {
    errno = error;
    return static_cast<Result>(-1);
  }
  const Result r = call(self.inner_);
  const int saved = errno;
  self.Leave(r < 0 ? saved : 0);
  errno = saved;
  return r;
}

int FaultSystem::OpenAt(int dir, const char* path, int flags, mode_t mode) {
  const bool unnamed = (flags & O_TMPFILE) == O_TMPFILE;
  return Pass<int>(SystemCall::Openat, At(dir, path), unnamed && Active().refusals_.unnamedFiles,
                   EOPNOTSUPP,
                   [&](const services::System& s) { return s.openat(dir, path, flags, mode); });
}

int FaultSystem::Close(int fd) {
  FaultSystem& self = Active();
  const int error = self.Enter(SystemCall::Close, Descriptor(fd), false, 0);
  const int r = self.inner_.close(fd);  // gone either way
  const int saved = error != 0 ? error : errno;
  self.Leave(error != 0 || r < 0 ? saved : 0);
  errno = saved;
  return error != 0 ? -1 : r;
}

ssize_t FaultSystem::Read(int fd, void* buf, size_t n) {
  return Pass<ssize_t>(SystemCall::Read, Descriptor(fd), false, 0,
                       [&](const services::System& s) { return s.read(fd, buf, n); });
}

ssize_t FaultSystem::Pread(int fd, void* buf, size_t n, off_t at) {
  return Pass<ssize_t>(SystemCall::Pread, Descriptor(fd), false, 0,
                       [&](const services::System& s) { return s.pread(fd, buf, n, at); });
}

ssize_t FaultSystem::Write(int fd, const void* buf, size_t n) {
  return Pass<ssize_t>(SystemCall::Write, Descriptor(fd), false, 0,
                       [&](const services::System& s) { return s.write(fd, buf, n); });
}

int FaultSystem::Fstat(int fd, struct stat* st) {
  return Pass<int>(SystemCall::Fstat, Descriptor(fd), false, 0,
                   [&](const services::System& s) { return s.fstat(fd, st); });
}

int FaultSystem::FstatAt(int dir, const char* path, struct stat* st, int flags) {
  return Pass<int>(SystemCall::Fstatat, At(dir, path), false, 0,
                   [&](const services::System& s) { return s.fstatat(dir, path, st, flags); });
}

int FaultSystem::FaccessAt(int dir, const char* path, int mode, int flags) {
  return Pass<int>(SystemCall::Faccessat, At(dir, path), false, 0,
                   [&](const services::System& s) { return s.faccessat(dir, path, mode, flags); });
}

int FaultSystem::MkdirAt(int dir, const char* path, mode_t mode) {
  return Pass<int>(SystemCall::Mkdirat, At(dir, path), false, 0,
                   [&](const services::System& s) { return s.mkdirat(dir, path, mode); });
}

int FaultSystem::UnlinkAt(int dir, const char* path, int flags) {
  return Pass<int>(SystemCall::Unlinkat, At(dir, path), false, 0,
                   [&](const services::System& s) { return s.unlinkat(dir, path, flags); });
}

int FaultSystem::LinkAt(int fromDir, const char* from, int toDir, const char* to, int flags) {
  return Pass<int>(
      SystemCall::Linkat, At(fromDir, from) + " -> " + At(toDir, to), Active().refusals_.links,
      EPERM, [&](const services::System& s) { return s.linkat(fromDir, from, toDir, to, flags); });
}

int FaultSystem::RenameAt(int fromDir, const char* from, int toDir, const char* to,
                          unsigned flags) {
  const Refusals& refusals = Active().refusals_;
  const bool refused = ((flags & RENAME_EXCHANGE) != 0 && refusals.exchange) ||
                       ((flags & RENAME_NOREPLACE) != 0 && refusals.noReplace);
  return Pass<int>(
      SystemCall::Renameat, At(fromDir, from) + " -> " + At(toDir, to), refused, EINVAL,
      [&](const services::System& s) { return s.renameat(fromDir, from, toDir, to, flags); });
}

int FaultSystem::Fsync(int fd) {
  return Pass<int>(SystemCall::Fsync, Descriptor(fd), false, 0,
                   [&](const services::System& s) { return s.fsync(fd); });
}

int FaultSystem::SyncFileRange(int fd, off_t from, off_t n, unsigned flags) {
  return Pass<int>(SystemCall::SyncFileRange, Descriptor(fd), false, 0,
                   [&](const services::System& s) { return s.syncFileRange(fd, from, n, flags); });
}

int FaultSystem::Fchmod(int fd, mode_t mode) {
  return Pass<int>(SystemCall::Fchmod, Descriptor(fd), false, 0,
                   [&](const services::System& s) { return s.fchmod(fd, mode); });
}

int FaultSystem::Fchown(int fd, uid_t uid, gid_t gid) {
  return Pass<int>(SystemCall::Fchown, Descriptor(fd), false, 0,
                   [&](const services::System& s) { return s.fchown(fd, uid, gid); });
}

int FaultSystem::Flock(int fd, int operation) {
  return Pass<int>(SystemCall::Flock, Descriptor(fd), false, 0,
                   [&](const services::System& s) { return s.flock(fd, operation); });
}

ssize_t FaultSystem::Getdents(int fd, void* buf, size_t n) {
  return Pass<ssize_t>(SystemCall::Getdents, Descriptor(fd), false, 0,
                       [&](const services::System& s) { return s.getdents(fd, buf, n); });
}

ssize_t FaultSystem::ReadlinkAt(int dir, const char* path, char* buf, size_t n) {
  return Pass<ssize_t>(SystemCall::Readlinkat, At(dir, path), false, 0,
                       [&](const services::System& s) { return s.readlinkat(dir, path, buf, n); });
}

}  // namespace testsupport
