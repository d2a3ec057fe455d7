#include "export/batch/workers.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include "export/batch/frames.h"
#include "services/signals.h"
#include "services/system.h"
#include "services/terminal.h"

namespace pelkar::exporter {

namespace {

void CloseFd(int& fd) {
  if (fd >= 0) services::TheSystem->close(fd);
  fd = -1;
}

// A write to a worker's socket: a closed one is an error (EPIPE), never a SIGPIPE.
ssize_t SendNoSignal(int fd, const void* data, std::size_t size) {
  return send(fd, data, size, MSG_NOSIGNAL);
}

bool WriteAll(int fd, const char* data, std::size_t size) {
  std::size_t stored = 0;
  return services::WriteAll(fd, data, size, stored, SendNoSignal) == 0;
}

// A batch's answers go as one message, the descriptors of them all riding on its first byte,
// each frame taking its count of them in turn; where they do not fit one message, each answer
// goes as a message of its own.
constexpr std::size_t MaxFdsPerMessage = MaxFdsPerFrame;

bool WriteFrame(int fd, std::uint64_t tag, std::string_view payload) {
  const std::string frame = FrameBytes(tag, payload);
  return WriteAll(fd, frame.data(), frame.size());
}

// Sends bytes with the descriptors on their first byte. Where the system will not take the
// descriptors (too many in flight for this user: ETOOMANYREFS), the bytes go without them and
// the program finds them missing.
bool SendWithDescriptors(int fd, const std::string& bytes, const std::vector<int>& fds) {
  std::size_t sent = 0;
  if (!fds.empty()) {
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * MaxFdsPerMessage)] = {};
    iovec part{const_cast<char*>(bytes.data()), bytes.size()};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = CMSG_SPACE(sizeof(int) * fds.size());
    cmsghdr* rights = CMSG_FIRSTHDR(&message);
    rights->cmsg_level = SOL_SOCKET;
    rights->cmsg_type = SCM_RIGHTS;
    rights->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
    std::memcpy(CMSG_DATA(rights), fds.data(), sizeof(int) * fds.size());
    ssize_t put;
    do put = sendmsg(fd, &message, MSG_NOSIGNAL);
    while (put < 0 && errno == EINTR);
    if (put < 0 && errno != ETOOMANYREFS) return false;
    if (put > 0) sent = static_cast<std::size_t>(put);
  }
  return WriteAll(fd, bytes.data() + sent, bytes.size() - sent);
}

// A worker's answers to a batch, in order, the last one marked: one message where their
// descriptors fit one.
bool WriteAnswers(int fd, const std::vector<std::uint64_t>& tags,
                  const std::vector<WorkerPool::Answer>& answers) {
  std::size_t count = 0;
  for (const WorkerPool::Answer& answer : answers) count += answer.fds.size();
  std::string bytes;
  std::vector<int> fds;
  for (std::size_t k = 0; k < answers.size(); ++k) {
    const WorkerPool::Answer& answer = answers[k];
    const std::size_t own = std::min(answer.fds.size(), MaxFdsPerMessage);
    const bool last = k + 1 == answers.size();
    bytes += FrameBytes(tags[k], answer.bytes, own, last);
    fds.insert(fds.end(), answer.fds.begin(), answer.fds.begin() + static_cast<long>(own));
    if (count <= MaxFdsPerMessage && !last) continue;
    if (!SendWithDescriptors(fd, bytes, fds)) return false;
    bytes.clear();
    fds.clear();
  }
  return true;
}

// One read of up to size bytes, taking the descriptors that come with them (after fds); the
// bytes read, 0 at the end of the channel, -1 on an error. truncated: some descriptors were
// dropped on the way (this process may open no more).
ssize_t ReceiveSome(int fd, char* data, std::size_t size, std::vector<int>& fds, bool& truncated) {
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * MaxFdsPerMessage)];
  iovec part{data, size};
  msghdr message{};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  ssize_t n;
  do n = recvmsg(fd, &message, MSG_CMSG_CLOEXEC);
  while (n < 0 && errno == EINTR);
  if (n <= 0) return n;
  if ((message.msg_flags & MSG_CTRUNC) != 0) truncated = true;
  for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (std::size_t k = 0; k < count; ++k) {
      int received;
      std::memcpy(&received, CMSG_DATA(c) + k * sizeof(int), sizeof(int));
      fds.push_back(received);
    }
  }
  return n;
}

// Reads exactly size bytes, taking the descriptors that come with them; false at the end of
// the channel or on an error.
bool ReadTaking(int fd, char* data, std::size_t size, std::vector<int>& fds, bool& truncated) {
  for (std::size_t got = 0; got < size;) {
    const ssize_t n = ReceiveSome(fd, data + got, size - got, fds, truncated);
    if (n <= 0) return false;
    got += static_cast<std::size_t>(n);
  }
  return true;
}

void CloseFds(std::vector<int>& fds) {
  for (int fd : fds) services::TheSystem->close(fd);
  fds.clear();
}

// A job frame from the program (jobs carry no descriptors).
bool ReadFrame(int fd, std::uint64_t& tag, std::string& payload) {
  char head[FrameHead];
  std::vector<int> fds;
  bool truncated = false;
  const bool read = ReadTaking(fd, head, sizeof head, fds, truncated);
  const FrameHeader frame = read ? ReadFrameHead(head) : FrameHeader{};
  const bool whole =
      read && frame.size <= MaxFramePayload &&
      (payload.resize(frame.size), ReadTaking(fd, payload.data(), frame.size, fds, truncated));
  CloseFds(fds);
  if (!whole) return false;
  tag = frame.tag;
  return true;
}

// True when the bytes hold a batch's answers whole, up to the last one.
bool BatchInInbox(const std::string& inbox) {
  for (std::size_t at = 0; at + FrameHead <= inbox.size();) {
    const FrameHeader frame = ReadFrameHead(inbox.data() + at);
    if (frame.size > MaxFramePayload || at + FrameHead + frame.size > inbox.size()) return false;
    if (frame.last) return true;
    at += FrameHead + frame.size;
  }
  return false;
}

// True when another frame can be read at once.
bool FrameWaiting(int channel) {
  pollfd fd{channel, POLLIN, 0};
  int ready;
  do ready = poll(&fd, 1, 0);
  while (ready < 0 && errno == EINTR);
  return ready > 0 && (fd.revents & POLLIN) != 0;
}

// A worker: reads the run's settings, then takes the jobs waiting, up to batch at once, works
// them together and answers each, the last answer marked. A signal ends it at any point: what it
// staged is unnamed, or guarded, and nothing of it is published but by the program.
[[noreturn]] void WorkerLoop(int channel, const WorkerPool::BatchWork& work, std::size_t batch) {
  std::uint64_t settingsTag = 0;
  std::string settings;
  if (!ReadFrame(channel, settingsTag, settings)) _exit(1);
  std::vector<std::uint64_t> tags(1);
  std::vector<std::string> jobs(1);
  while (ReadFrame(channel, tags[0], jobs[0])) {
    std::uint64_t tag = 0;
    std::string job;
    while (jobs.size() < batch && FrameWaiting(channel) && ReadFrame(channel, tag, job)) {
      tags.push_back(tag);
      jobs.push_back(std::move(job));
    }
    std::vector<WorkerPool::Answer> answers = work(settings, jobs);
    const bool sent = answers.size() == jobs.size() && WriteAnswers(channel, tags, answers);
    for (WorkerPool::Answer& answer : answers) CloseFds(answer.fds);
    if (!sent) _exit(1);
    tags.resize(1);
    jobs.resize(1);
  }
  _exit(0);
}

// Closes every descriptor of a new worker but the standard streams and its channel: the
// program's files, its other workers' channels and the staged files that came with their
// answers are not the worker's to hold.
void KeepOnly(int channel) {
  constexpr unsigned Last = ~0u;
  const auto kept = static_cast<unsigned>(channel);
  const bool closed = kept < 3 ? close_range(3, Last, 0) == 0
                               : (kept == 3 || close_range(3, kept - 1, 0) == 0) &&
                                     close_range(kept + 1, Last, 0) == 0;
  if (closed) return;
  // A kernel without close_range: each descriptor below the limit.
  rlimit limit{};
  const rlim_t top = getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
                         ? limit.rlim_cur
                         : 65536;
  for (rlim_t fd = 3; fd < top; ++fd)
    if (static_cast<int>(fd) != channel) services::TheSystem->close(static_cast<int>(fd));
}

// The new worker, in the forked process: only what is its own, an end with the program, the
// caller's signal mask, and then the work.
[[noreturn]] void BecomeWorker(int channel, pid_t program, services::SignalHold& hold,
                               const WorkerPool::BatchWork& work, std::size_t batch) {
  services::ForgetGuards();  // what the program guarded is the program's to undo
  KeepOnly(channel);
#ifdef __linux__
  prctl(PR_SET_PDEATHSIG, SIGTERM);
#endif
  if (getppid() != program) _exit(1);
  // A signal sent to the worker since the fork waits until here: then it ends the worker.
  services::UnblockTerminationSignals();
  services::ReleaseTerminationSignals(hold);
  WorkerLoop(channel, work, batch);
}

// A signal that waits for the program's wait is taken now: true when one came.
bool SignalWaiting() {
  services::WaitTakingSignals(nullptr, 0, 0);
  return services::CaughtSignal() != 0;
}

}  // namespace

std::size_t WorkerPool::Slots() const {
  return workers_.size();
}

WorkerPool::Slot& WorkerPool::SlotOf(std::size_t k) {
  return workers_[k];
}

const WorkerPool::Slot& WorkerPool::SlotOf(std::size_t k) const {
  return workers_[k];
}

bool WorkerPool::Running(std::size_t k) const {
  return workers_[k].pid > 0;
}

std::optional<int> RunAsWorker(std::span<const std::string>, const WorkerPool::BatchWork&) {
  return std::nullopt;  // a worker is forked
}

int UsableCores() {
#ifdef __linux__
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int count = CPU_COUNT(&set);
    if (count > 0) return count;
  }
#endif
  const long online = sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? static_cast<int>(online) : 1;
}

void WorkerPool::KeepSlots(std::size_t count) {
  workers_.resize(count);
}

void WorkerPool::MakeSlots(int count) {
  workers_.resize(static_cast<std::size_t>(count));
}

Status WorkerPool::StartWorker(std::size_t slot) {
  int channel[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, channel) != 0) {
    const int error = errno;
    return Failure{std::string("cannot start a worker: ") + std::strerror(error), error};
  }
  services::FlushStandardStreams();  // nothing of the program's buffers written twice
  const pid_t program = getpid();
  // Held across the fork where the program does not block the signals for life: a signal must
  // not reach the worker before it has let go of the program's guards.
  services::SignalHold hold;
  services::HoldTerminationSignals(hold);
  const pid_t pid = fork();
  const int error = errno;
  if (pid == 0) {
    services::TheSystem->close(channel[0]);
    BecomeWorker(channel[1], program, hold, work_, batch_);
  }
  services::ReleaseTerminationSignals(hold);
  services::TheSystem->close(channel[1]);
  if (pid < 0) {
    services::TheSystem->close(channel[0]);
    return Failure{std::string("cannot start a worker: ") + std::strerror(error), error};
  }
  Worker& w = workers_[slot];
  w = Worker{};
  w.pid = pid;
  w.channel = channel[0];
  // The run's settings first; a worker that is gone at once is found when it is sent a job.
  WriteFrame(w.channel, 0, settings_);
  return {};
}

std::string WorkerPool::EndWorker(Worker& w) {
  CloseFd(w.channel);
  CloseFds(w.inboxFds);
  w.inbox.clear();
  w.outgoing.clear();
  w.queued = 0;
  std::string how = "the worker process ended";
  if (w.pid > 0) {
    int status = 0;
    pid_t got;
    do {
      got = waitpid(w.pid, &status, 0);
    } while (got < 0 && errno == EINTR);
    if (got == w.pid && WIFSIGNALED(status))
      how = "the worker process was ended by signal " + std::to_string(WTERMSIG(status));
    else if (got == w.pid && WIFEXITED(status))
      how = "the worker process ended with exit code " + std::to_string(WEXITSTATUS(status));
  }
  w.pid = -1;
  return how;
}

WorkerPool::WorkerPool() = default;

WorkerPool::~WorkerPool() {
  // A closed channel ends a worker once it has answered what it was sent.
  for (Worker& w : workers_)
    if (w.channel >= 0) shutdown(w.channel, SHUT_WR);
  for (Worker& w : workers_) EndWorker(w);
}

Status WorkerPool::Send(int worker, std::uint64_t tag, std::string_view job, bool alone) {
  Worker& w = workers_[static_cast<std::size_t>(worker)];
  w.alone = alone;
  w.tags.push_back(tag);
  w.outgoing += FrameBytes(tag, job);
  ++w.queued;
  return {};
}

void WorkerPool::Flush() {
  for (Worker& w : workers_) {
    if (w.outgoing.empty() || w.pid <= 0) continue;
    const bool written = WriteAll(w.channel, w.outgoing.data(), w.outgoing.size());
    const int error = errno;
    w.outgoing.clear();
    w.queued = 0;
    // A worker that is gone is found by the wait, which gives its jobs as lost; one that
    // cannot be written to is lost now.
    if (written || error == EPIPE || error == ECONNRESET) continue;
    std::vector<Finished> none;
    const std::size_t before = lost_.size();
    Lose(w, none);
    for (std::size_t k = before; k < lost_.size(); ++k)
      lost_[k].lost = std::string("cannot send a job to a worker: ") + std::strerror(error);
  }
}

void WorkerPool::Lose(Worker& w, std::vector<Finished>& batch) {
  // Its answers of the batch go with it, as nothing of them is published.
  CloseAll(batch);
  const std::string how = EndWorker(w);
  for (const Finished& done : batch) lost_.push_back({done.tag, std::nullopt, {}, false, how});
  for (std::uint64_t tag : w.tags) lost_.push_back({tag, std::nullopt, {}, false, how});
  w.tags.clear();
  w.alone = false;
  w.lost = true;
}

std::vector<WorkerPool::Finished> WorkerPool::Wait(Console& console) {
  for (;;) {
    if (services::CaughtSignal() != 0) return {};
    Flush();
    if (!lost_.empty()) return std::exchange(lost_, {});
    // A batch read whole already (behind another one's bytes) is taken without a wait.
    std::vector<Finished> waiting;
    for (Worker& w : workers_) {
      if (w.pid <= 0 || w.tags.empty() || !BatchInInbox(w.inbox)) continue;
      std::vector<Finished> batch;
      if (!ReadBatch(w, batch)) {
        Lose(w, batch);
        continue;
      }
      for (Finished& done : batch) waiting.push_back(std::move(done));
    }
    for (Finished& done : lost_) waiting.push_back(std::move(done));
    lost_.clear();
    if (!waiting.empty()) return waiting;
    std::vector<pollfd> fds;
    std::vector<std::size_t> slots;
    for (std::size_t k = 0; k < workers_.size(); ++k) {
      if (workers_[k].pid <= 0 || workers_[k].tags.empty()) continue;
      fds.push_back({workers_[k].channel, POLLIN, 0});
      slots.push_back(k);
    }
    if (fds.empty()) return {};
    const pollfd console_want = console.Want();
    if (console_want.fd >= 0) fds.push_back(console_want);
    if (services::WaitTakingSignals(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      // Nothing more can be heard from the workers: their jobs are lost.
      const std::string why = std::string("cannot wait for the workers: ") + std::strerror(errno);
      for (Worker& w : workers_) {
        std::vector<Finished> none;
        if (w.pid > 0) Lose(w, none);
      }
      for (Finished& done : lost_) done.lost = why;
      continue;
    }
    if (console_want.fd >= 0) console.Ready(fds.back().revents);
    // Every batch that is in by now: the program publishes them together, one flush a folder.
    std::vector<Finished> ready;
    for (std::size_t k = 0; k < slots.size(); ++k) {
      if (fds[k].revents == 0) continue;
      Worker& w = workers_[slots[k]];
      // The answers of a batch are sent together: read up to the last one.
      std::vector<Finished> batch;
      if (ReadBatch(w, batch)) {
        for (Finished& done : batch) ready.push_back(std::move(done));
        continue;
      }
      // The worker is gone (or spoke out of turn): by a signal that came to the program too,
      // or on its own, when its jobs go to another worker.
      if (SignalWaiting()) {
        CloseAll(batch);
        CloseAll(ready);
        return {};
      }
      Lose(w, batch);
    }
    for (Finished& done : lost_) ready.push_back(std::move(done));
    lost_.clear();
    if (!ready.empty()) return ready;
  }
}

void WorkerPool::PassOn(int signo) const {
  for (const Worker& w : workers_)
    if (w.pid > 0) kill(w.pid, signo);
}

std::vector<WorkerPool::Finished> WorkerPool::Drain() {
  std::vector<Finished> finished;
  Flush();
  for (Worker& w : workers_)
    if (w.channel >= 0) shutdown(w.channel, SHUT_WR);
  for (Worker& w : workers_) {
    if (w.pid <= 0) continue;
    while (!w.tags.empty() && ReadBatch(w, finished)) {
    }
    EndWorker(w);
  }
  return finished;
}

bool WorkerPool::Receive(Worker& w) {
  received_.resize(65536);
  const ssize_t n =
      ReceiveSome(w.channel, received_.data(), received_.size(), w.inboxFds, w.truncated);
  if (n <= 0) return false;
  w.inbox.append(received_.data(), static_cast<std::size_t>(n));
  return true;
}

bool WorkerPool::NextFrame(Worker& w, std::uint64_t& tag, std::string& payload, std::size_t& fds,
                           bool& last) {
  for (;;) {
    if (w.inbox.size() >= FrameHead) {
      const FrameHeader frame = ReadFrameHead(w.inbox.data());
      if (frame.size > MaxFramePayload) return false;
      if (w.inbox.size() >= FrameHead + frame.size) {
        tag = frame.tag;
        fds = frame.files;
        last = frame.last;
        payload.assign(w.inbox, FrameHead, frame.size);
        w.inbox.erase(0, FrameHead + frame.size);
        return true;
      }
    }
    if (!Receive(w)) return false;
  }
}

bool WorkerPool::ReadBatch(Worker& w, std::vector<Finished>& batch) {
  for (bool last = false; !last;) {
    Finished done;
    std::string payload;
    std::size_t expected = 0;
    if (!NextFrame(w, done.tag, payload, expected, last)) return false;
    // Its descriptors came with its bytes or before them: all of them, or none and fdsLost.
    const std::size_t taken = std::min(expected, w.inboxFds.size());
    done.fds.assign(w.inboxFds.begin(), w.inboxFds.begin() + static_cast<long>(taken));
    w.inboxFds.erase(w.inboxFds.begin(), w.inboxFds.begin() + static_cast<long>(taken));
    if (taken < expected || (w.truncated && expected > 0)) {
      CloseFds(done.fds);
      done.fdsLost = true;
    }
    if (w.tags.empty() || done.tag != w.tags.front()) {
      CloseFds(done.fds);
      return false;
    }
    w.tags.erase(w.tags.begin());
    done.result = std::move(payload);
    batch.push_back(std::move(done));
  }
  w.truncated = false;
  return true;
}

}  // namespace pelkar::exporter
