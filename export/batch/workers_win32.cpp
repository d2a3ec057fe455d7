// The worker pool on Windows: each worker is this program started anew in its worker mode
// (RunAsWorker), with the run's settings and its jobs on one pipe and its answers on another,
// in the frames of frames.h; the worker hands the program the handles of the files it staged
// (DuplicateHandle into the program, closing them in the worker), and their values there follow
// each answer. A thread of the
// program reads each worker's answers and hands them to the program's one wait, which a
// termination signal (a console event) wakes too. A worker whose pipe ends before its answers
// is gone, whatever its exit code says (a process ended from outside may report 0): its jobs
// go to another worker, as on POSIX.
#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>

#include "export/batch/frames.h"
#include "export/batch/workers.h"
#include "export/common/files.h"
#include "services/process_win32.h"
#include "services/signals.h"
#include "services/system_win32.h"

namespace pelkar::exporter {

namespace {

// A frame read from a pipe, the handles that came with it taken into this process.
struct Frame {
  FrameHeader head;
  std::string payload;
  std::vector<int> fds;
};

// Reads a frame; false at the end of the pipe, on a failure, or when the frame is out of step.
// take: how the handles that follow the payload become this process's (-1: lost).
template <class Take>
bool ReadFrame(int pipe, Frame& frame, Take take) {
  char head[FrameHead];
  std::size_t got = 0;
  const HANDLE h = services::HandleOf(pipe);
  if (services::ReadAllFrom(h, head, sizeof head, got) != 0 || got != sizeof head) return false;
  frame.head = ReadFrameHead(head);
  if (frame.head.size > MaxFramePayload || frame.head.files > MaxFdsPerFrame) return false;
  frame.payload.resize(frame.head.size);
  if (services::ReadAllFrom(h, frame.payload.data(), frame.payload.size(), got) != 0 ||
      got != frame.payload.size())
    return false;
  frame.fds.clear();
  bool whole = true;
  for (std::size_t k = 0; k < frame.head.files; ++k) {
    unsigned char value[8];
    if (services::ReadAllFrom(h, value, sizeof value, got) != 0 || got != sizeof value) {
      whole = false;
      break;
    }
    std::uint64_t number = 0;
    for (int b = 0; b < 8; ++b) number |= std::uint64_t{value[b]} << (8 * b);
    const int fd = take(number);
    if (fd == -1)
      whole = false;
    else
      frame.fds.push_back(fd);
  }
  if (!whole) {
    for (int fd : frame.fds) CloseFile(fd);
    frame.fds.clear();
  }
  return whole;
}

bool WriteFrame(int pipe, std::uint64_t tag, std::string_view payload,
                const std::vector<int>& fds = {}, bool last = false) {
  std::string frame = FrameBytes(tag, payload, fds.size(), last);
  for (int fd : fds) {
    const auto value = static_cast<std::uint64_t>(static_cast<std::int64_t>(fd));
    for (int b = 0; b < 8; ++b) frame += static_cast<char>(value >> (8 * b));
  }
  return services::WriteAllTo(services::HandleOf(pipe), frame.data(), frame.size()) == 0;
}

}  // namespace

// The frames that the reader threads have read, for the program's wait.
struct WorkerPool::Inbox {
  std::mutex lock;
  std::condition_variable changed;
  static void Wake(void* inbox) {
    auto& self = *static_cast<Inbox*>(inbox);
    { std::lock_guard<std::mutex> held(self.lock); }
    self.changed.notify_all();
  }
};

struct WorkerPool::Worker : Slot {
  services::ChildProcess child;
  bool running = false;  // started and not yet ended
  // What its reader thread has read (under the inbox's lock).
  std::vector<Frame> frames;
  bool ended = false;  // its pipe ended: nothing more comes
  std::thread reader;
};

void WorkerPool::KeepSlots(std::size_t count) {
  workers_.resize(count);
}

void WorkerPool::MakeSlots(int count) {
  inbox_ = std::make_shared<Inbox>();
  services::WakeOnTerminationSignal(&Inbox::Wake, inbox_.get());
  workers_.clear();
  for (int k = 0; k < count; ++k) workers_.push_back(std::make_unique<Worker>());
}

Status WorkerPool::StartWorker(std::size_t slot) {
  Worker& w = *workers_[slot];
  if (w.reader.joinable()) w.reader.join();
  w.tags.clear();
  w.frames.clear();
  w.alone = false;
  w.lost = false;
  w.ended = false;
  const int err = services::StartChild(WorkerArgument, std::to_string(startBatch_), w.child);
  if (err != 0) return Failure{std::string("cannot start a worker: ") + std::strerror(err), err};
  w.running = true;
  // The run's settings first; a worker that is gone at once is found when its pipe ends.
  WriteFrame(w.child.toChild, 0, settings_);
  std::shared_ptr<Inbox> inbox = inbox_;
  const services::ChildProcess child = w.child;
  Worker* self = &w;
  w.reader = std::thread([inbox, child, self] {
    for (;;) {
      Frame frame;
      // The values are handles of this process's own, which the worker gave it.
      const bool read = ReadFrame(child.fromChild, frame, [](std::uint64_t value) {
        const auto handle = static_cast<int>(static_cast<std::int64_t>(value));
        return services::IsFileHandle(handle) ? handle : -1;
      });
      std::lock_guard<std::mutex> held(inbox->lock);
      if (read) {
        self->frames.push_back(std::move(frame));
      } else {
        self->ended = true;
      }
      inbox->changed.notify_all();
      if (!read) return;
    }
  });
  return {};
}

std::string WorkerPool::EndWorker(Worker& w) {
  if (!w.running) return "the worker process ended";
  // The end of its jobs; a worker held in a long conversion is ended at once.
  services::CloseToChild(w.child);
  if (w.reader.joinable()) {
    bool ended = false;
    {
      std::lock_guard<std::mutex> held(inbox_->lock);
      ended = w.ended;
    }
    if (!ended && !w.tags.empty()) services::EndChild(w.child);
    w.reader.join();
  }
  {
    std::lock_guard<std::mutex> held(inbox_->lock);
    for (Frame& frame : w.frames)
      for (int fd : frame.fds) CloseFile(fd);
    w.frames.clear();
  }
  const long code = services::CloseChild(w.child);
  w.running = false;
  return code < 0 ? std::string("the worker process ended")
                  : "the worker process ended with exit code " + std::to_string(code);
}

WorkerPool::WorkerPool() = default;

WorkerPool::~WorkerPool() {
  // A closed pipe ends a worker once it has answered what it was sent.
  for (auto& w : workers_) services::CloseToChild(w->child);
  for (auto& w : workers_) {
    if (w->reader.joinable()) w->reader.join();
    {
      std::lock_guard<std::mutex> held(inbox_->lock);
      for (Frame& frame : w->frames)
        for (int fd : frame.fds) CloseFile(fd);
      w->frames.clear();
    }
    if (w->running) services::CloseChild(w->child);
    w->running = false;
  }
  if (inbox_) services::StopWaking(inbox_.get());
}

Status WorkerPool::Send(int worker, std::uint64_t tag, std::string_view job, bool alone) {
  Worker& w = *workers_[static_cast<std::size_t>(worker)];
  w.alone = alone;
  w.tags.push_back(tag);
  // Written at once (a pipe's reader takes each frame as it comes); a worker that is gone is
  // found by the wait, which gives its jobs as lost.
  WriteFrame(w.child.toChild, tag, job);
  return {};
}

void WorkerPool::Flush() {}

void WorkerPool::Lose(Worker& w, std::vector<Finished>& batch) {
  CloseAll(batch);
  const std::string how = EndWorker(w) + " before its answer";
  for (const Finished& done : batch) lost_.push_back({done.tag, std::nullopt, {}, false, how});
  for (std::uint64_t tag : w.tags) lost_.push_back({tag, std::nullopt, {}, false, how});
  w.tags.clear();
  w.alone = false;
  w.lost = true;
}

std::vector<WorkerPool::Finished> WorkerPool::Wait(Console&) {
  for (;;) {
    if (services::CaughtSignal() != 0) return {};
    if (!lost_.empty()) return std::exchange(lost_, {});
    const bool waiting = std::any_of(workers_.begin(), workers_.end(), [](const auto& w) {
      return w->running && !w->lost && !w->tags.empty();
    });
    if (!waiting) return {};
    // Every batch that is in by now: the program publishes them together, one flush a folder.
    std::vector<Finished> ready;
    std::vector<Worker*> gone;
    {
      std::unique_lock<std::mutex> held(inbox_->lock);
      const auto someBatch = [&] {
        for (const auto& w : workers_) {
          if (!w->running || w->lost || w->tags.empty()) continue;
          if (w->ended) return true;
          for (const Frame& frame : w->frames)
            if (frame.head.last) return true;
        }
        return false;
      };
      inbox_->changed.wait(held, [&] { return services::CaughtSignal() != 0 || someBatch(); });
      if (services::CaughtSignal() != 0) return {};
      for (const auto& w : workers_) {
        if (!w->running || w->lost || w->tags.empty()) continue;
        // The answers of a batch, in the order sent, up to its last one.
        std::size_t end = 0;
        while (end < w->frames.size() && !w->frames[end].head.last) ++end;
        if (end == w->frames.size()) {
          if (w->ended) gone.push_back(w.get());
          continue;
        }
        std::vector<Finished> batch;
        bool inStep = true;
        for (std::size_t k = 0; k <= end; ++k) {
          Frame& frame = w->frames[k];
          if (w->tags.empty() || frame.head.tag != w->tags.front()) inStep = false;
          Finished done;
          done.tag = frame.head.tag;
          done.result = std::move(frame.payload);
          done.fds = std::move(frame.fds);
          if (inStep) w->tags.erase(w->tags.begin());
          batch.push_back(std::move(done));
        }
        w->frames.erase(w->frames.begin(), w->frames.begin() + static_cast<long>(end + 1));
        if (!inStep) {
          CloseAll(batch);
          gone.push_back(w.get());  // it spoke out of turn
          continue;
        }
        for (Finished& done : batch) ready.push_back(std::move(done));
      }
    }
    for (Worker* w : gone) {
      std::vector<Finished> none;
      Lose(*w, none);
    }
    for (Finished& done : lost_) ready.push_back(std::move(done));
    lost_.clear();
    if (!ready.empty()) return ready;
  }
}

void WorkerPool::PassOn(int) const {
  // What a termination signal does to a POSIX worker: its staged files, marked for deletion,
  // go with it.
  for (const auto& w : workers_)
    if (w->running) services::EndChild(w->child);
}

std::vector<WorkerPool::Finished> WorkerPool::Drain() {
  std::vector<Finished> finished;
  for (auto& w : workers_) {
    if (!w->running) continue;
    services::CloseToChild(w->child);
    if (w->reader.joinable()) w->reader.join();
    // The batches it finished before it ended, in the order sent.
    std::size_t start = 0;
    for (std::size_t k = 0; k < w->frames.size(); ++k) {
      if (!w->frames[k].head.last) continue;
      for (std::size_t j = start; j <= k; ++j) {
        Frame& frame = w->frames[j];
        Finished done;
        done.tag = frame.head.tag;
        done.result = std::move(frame.payload);
        done.fds = std::move(frame.fds);
        finished.push_back(std::move(done));
      }
      start = k + 1;
    }
    w->frames.erase(w->frames.begin(), w->frames.begin() + static_cast<long>(start));
    EndWorker(*w);
  }
  return finished;
}

std::size_t WorkerPool::Slots() const {
  return workers_.size();
}

WorkerPool::Slot& WorkerPool::SlotOf(std::size_t k) {
  return *workers_[k];
}

const WorkerPool::Slot& WorkerPool::SlotOf(std::size_t k) const {
  return *workers_[k];
}

bool WorkerPool::Running(std::size_t k) const {
  return workers_[k]->running;
}

std::optional<int> RunAsWorker(std::span<const std::string> args,
                               const WorkerPool::BatchWork& work) {
  if (args.size() != 5 || args[0] != WorkerArgument) return std::nullopt;
  const int jobs = services::HandleFromText(args[1]);
  const int answers = services::HandleFromText(args[2]);
  const int program = services::HandleFromText(args[3]);
  const int batchNumber = services::HandleFromText(args[4]);
  if (jobs == -1 || answers == -1 || program == -1 || batchNumber <= 0) return 1;
  const auto batch = static_cast<std::size_t>(batchNumber);
  // Handles are never taken from the program: a job carries none.
  const auto none = [](std::uint64_t) { return -1; };
  Frame settings;
  if (!ReadFrame(jobs, settings, none)) return 1;
  std::vector<std::uint64_t> tags;
  std::vector<std::string> batchJobs;
  for (;;) {
    Frame job;
    if (!ReadFrame(jobs, job, none)) return 0;  // the program closed the channel, or is gone
    tags.assign(1, job.head.tag);
    batchJobs.assign(1, std::move(job.payload));
    while (batchJobs.size() < batch && services::PipeHasData(jobs) && ReadFrame(jobs, job, none)) {
      tags.push_back(job.head.tag);
      batchJobs.push_back(std::move(job.payload));
    }
    std::vector<WorkerPool::Answer> answered = work(settings.payload, batchJobs);
    if (answered.size() != batchJobs.size()) return 1;
    // Each staged file handed to the program, its handle closed here; the answer carries the
    // values of the program's own.
    for (std::size_t k = 0; k < answered.size(); ++k) {
      std::vector<int> given;
      for (int fd : answered[k].fds) {
        const int there = services::GiveHandleTo(program, fd);
        if (there == -1) return 1;  // the program is gone
        given.push_back(there);
      }
      if (!WriteFrame(answers, tags[k], answered[k].bytes, given, k + 1 == answered.size()))
        return 1;
    }
  }
}

int UsableCores() {
  const unsigned cores = std::thread::hardware_concurrency();
  return cores > 0 ? static_cast<int>(cores) : 1;
}

}  // namespace pelkar::exporter
