#include "export/batch/workers.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "services/signals.h"
#include "services/system.h"

namespace pelkar::exporter {

namespace {

void CloseFd(int& fd) {
  if (fd >= 0) close(fd);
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

// Reads exactly size bytes; false at the end of the channel or on an error.
bool ReadAll(int fd, char* data, std::size_t size) {
  std::size_t got = 0;
  return services::ReadAll(fd, data, size, got) == 0 && got == size;
}

// A frame: the payload's length (4 bytes), the tag (8 bytes), the payload; low bytes first.
bool WriteFrame(int fd, std::uint64_t tag, std::string_view payload) {
  std::string frame(12, '\0');
  const auto size = static_cast<std::uint32_t>(payload.size());
  for (int k = 0; k < 4; ++k)
    frame[static_cast<std::size_t>(k)] = static_cast<char>(size >> (8 * k));
  for (int k = 0; k < 8; ++k)
    frame[static_cast<std::size_t>(4 + k)] = static_cast<char>(tag >> (8 * k));
  frame.append(payload);
  return WriteAll(fd, frame.data(), frame.size());
}

bool ReadFrame(int fd, std::uint64_t& tag, std::string& payload) {
  unsigned char head[12];
  if (!ReadAll(fd, reinterpret_cast<char*>(head), sizeof head)) return false;
  std::uint32_t size = 0;
  for (int k = 0; k < 4; ++k) size |= std::uint32_t{head[k]} << (8 * k);
  tag = 0;
  for (int k = 0; k < 8; ++k) tag |= std::uint64_t{head[4 + k]} << (8 * k);
  if (size > (1u << 28)) return false;
  payload.resize(size);
  return ReadAll(fd, payload.data(), size);
}

// True when another frame can be read at once.
bool FrameWaiting(int channel) {
  pollfd fd{channel, POLLIN, 0};
  int ready;
  do ready = poll(&fd, 1, 0);
  while (ready < 0 && errno == EINTR);
  return ready > 0 && (fd.revents & POLLIN) != 0;
}

[[noreturn]] void WorkerLoop(int channel, const WorkerPool::BatchWork& work, std::size_t batch) {
  std::vector<std::uint64_t> tags(1);
  std::vector<std::string> jobs(1);
  while (ReadFrame(channel, tags[0], jobs[0])) {
    // The jobs already waiting go in the same batch.
    tags.resize(1);
    jobs.resize(1);
    std::uint64_t tag = 0;
    std::string job;
    while (jobs.size() < batch && FrameWaiting(channel) && ReadFrame(channel, tag, job)) {
      tags.push_back(tag);
      jobs.push_back(std::move(job));
    }
    // A signal waits until the batch is done and its results sent: the outputs of an input
    // are then all in place or none, and those in place always reach the program's report.
    services::SignalHold hold;
    services::HoldTerminationSignals(hold);
    const std::vector<std::string> results = work(jobs);
    bool sent = results.size() == jobs.size();
    for (std::size_t k = 0; sent && k < results.size(); ++k)
      sent = WriteFrame(channel, tags[k], results[k]);
    services::ReleaseTerminationSignals(hold);
    if (!sent) _exit(1);
    tags.resize(1);
    jobs.resize(1);
  }
  _exit(0);
}

// The workers that a termination signal is passed on to, and the self-pipe it wakes the wait by.
void PassOn(const std::vector<pid_t>& pids, int wake) {
  services::PassSignalsOn(pids.data(), pids.size(), wake);
}

int wakeWrite = -1;  // the self-pipe that wakes the wait
int wakeRead = -1;

}  // namespace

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

Status WorkerPool::Start(int count, BatchWork work, std::size_t batch) {
  work_ = std::move(work);
  batch_ = batch > 0 ? batch : 1;
  if (wakeRead < 0) {
    int wake[2];
    if (pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0)
      return Failure{std::string("cannot start the workers: ") + std::strerror(errno)};
    wakeRead = wake[0];
    wakeWrite = wake[1];
  }
  workers_.resize(static_cast<std::size_t>(count));
  for (std::size_t k = 0; k < workers_.size(); ++k) {
    Status started = StartWorker(k);
    if (!started) {
      workers_.resize(k);
      return started;
    }
  }
  return {};
}

Status WorkerPool::StartWorker(std::size_t slot) {
  int channel[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, channel) != 0)
    return Failure{std::string("cannot start a worker: ") + std::strerror(errno)};
  std::fflush(stdout);
  std::fflush(stderr);
  const pid_t parent = getpid();
  pid_t pid;
  int error = 0;
  {
    // Held across the fork: a signal must not reach the worker before it has let go of the
    // program's guards and workers.
    services::SignalHold hold;
    services::HoldTerminationSignals(hold);
    pid = fork();
    error = errno;
    if (pid == 0) {
      // The worker: the one handler, for its own staged files only (nothing of the program's
      // is its to remove), no signal passed on, none of the other workers' channels, and an
      // end with the program.
      services::ForgetGuards();
      services::StopPassingSignalsOn();
      for (Worker& other : workers_) CloseFd(other.channel);
      close(wakeRead);
      close(wakeWrite);
      close(channel[0]);
#ifdef __linux__
      prctl(PR_SET_PDEATHSIG, SIGTERM);
#endif
      if (getppid() != parent) _exit(1);
      services::ReleaseTerminationSignals(hold);
      WorkerLoop(channel[1], work_, batch_);
    }
    services::ReleaseTerminationSignals(hold);
  }
  close(channel[1]);
  if (pid < 0) {
    close(channel[0]);
    return Failure{std::string("cannot start a worker: ") + std::strerror(error)};
  }
  Worker& w = workers_[slot];
  w.pid = pid;
  w.channel = channel[0];
  w.tags.clear();
  std::vector<pid_t> pids;
  for (const Worker& each : workers_) pids.push_back(each.pid);
  PassOn(pids, wakeWrite);
  return {};
}

std::string WorkerPool::EndWorker(Worker& w) {
  CloseFd(w.channel);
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
  std::vector<pid_t> pids;
  for (const Worker& each : workers_) pids.push_back(each.pid);
  PassOn(pids, wakeWrite);
  return how;
}

WorkerPool::~WorkerPool() {
  // A closed channel ends a worker once it has answered what it was sent.
  for (Worker& w : workers_)
    if (w.channel >= 0) shutdown(w.channel, SHUT_WR);
  for (Worker& w : workers_) EndWorker(w);
  services::StopPassingSignalsOn();
}

int WorkerPool::FreeWorker() const {
  int best = -1;
  for (std::size_t k = 0; k < workers_.size(); ++k) {
    const Worker& w = workers_[k];
    if (w.pid <= 0 || w.tags.size() >= 2 * batch_) continue;  // a batch in work, one waiting
    if (best < 0 || w.tags.size() < workers_[static_cast<std::size_t>(best)].tags.size())
      best = static_cast<int>(k);
  }
  return best;
}

int WorkerPool::outstanding() const {
  std::size_t count = 0;
  for (const Worker& w : workers_) count += w.tags.size();
  return static_cast<int>(count);
}

Status WorkerPool::Send(int worker, std::uint64_t tag, std::string_view job) {
  Worker& w = workers_[static_cast<std::size_t>(worker)];
  w.tags.push_back(tag);
  if (WriteFrame(w.channel, tag, job)) return {};
  // A worker that is gone is found by the wait, which gives its jobs as lost.
  if (errno == EPIPE || errno == ECONNRESET) return {};
  const int error = errno;
  w.tags.pop_back();
  return Failure{std::string("cannot send a job to a worker: ") + std::strerror(error)};
}

int WorkerPool::PendingSignal() {
  return services::PendingTerminationSignal();
}

std::optional<WorkerPool::Finished> WorkerPool::Wait() {
  for (;;) {
    if (PendingSignal() != 0) return std::nullopt;
    if (!lost_.empty()) {
      Finished done = std::move(lost_.front());
      lost_.erase(lost_.begin());
      return done;
    }
    std::vector<pollfd> fds;
    std::vector<std::size_t> slots;
    for (std::size_t k = 0; k < workers_.size(); ++k) {
      if (workers_[k].pid <= 0 || workers_[k].tags.empty()) continue;
      fds.push_back({workers_[k].channel, POLLIN, 0});
      slots.push_back(k);
    }
    if (fds.empty()) return std::nullopt;
    fds.push_back({wakeRead, POLLIN, 0});
    if (poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      // Nothing more can be heard from the workers: their jobs are lost.
      const std::string why = std::string("cannot wait for the workers: ") + std::strerror(errno);
      for (Worker& w : workers_) {
        for (std::uint64_t tag : w.tags) lost_.push_back({tag, std::nullopt, why});
        w.tags.clear();
        EndWorker(w);
      }
      continue;
    }
    for (std::size_t k = 0; k < slots.size(); ++k) {
      if (fds[k].revents == 0) continue;
      Worker& w = workers_[slots[k]];
      Finished done;
      std::string payload;
      if (ReadFrame(w.channel, done.tag, payload) && done.tag == w.tags.front()) {
        w.tags.erase(w.tags.begin());
        done.result = std::move(payload);
        return done;
      }
      if (PendingSignal() != 0) return std::nullopt;
      // The worker is gone (or spoke out of turn): every job it held is lost, and a new
      // worker takes its place.
      const std::string how = EndWorker(w);
      for (std::uint64_t tag : w.tags) lost_.push_back({tag, std::nullopt, how});
      w.tags.clear();
      if (!StartWorker(slots[k])) w.pid = -1;
      break;
    }
  }
}

std::vector<WorkerPool::Finished> WorkerPool::Drain() {
  std::vector<Finished> finished;
  for (Worker& w : workers_)
    if (w.channel >= 0) shutdown(w.channel, SHUT_WR);
  for (Worker& w : workers_) {
    if (w.pid <= 0) continue;
    Finished done;
    std::string payload;
    while (!w.tags.empty() && ReadFrame(w.channel, done.tag, payload)) {
      if (done.tag != w.tags.front()) break;
      w.tags.erase(w.tags.begin());
      done.result = payload;
      finished.push_back(done);
    }
    EndWorker(w);
  }
  return finished;
}

void WorkerPool::EndBySignal(int signo) {
  services::StopPassingSignalsOn();
  std::fflush(stdout);
  services::EndBySignal(signo);
}

}  // namespace pelkar::exporter
