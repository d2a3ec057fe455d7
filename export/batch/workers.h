// Worker processes that run jobs given as bytes and answer with bytes and descriptors (the
// files a worker staged, for the program to publish). Processes, not threads: the conversion
// keeps program-wide state. The program blocks the termination signals for its whole run and
// takes them only in its one wait (services/signals.h), which is the pool's: there it also
// writes what its console has queued. The program then passes the signal on to the workers in
// its own code (PassOn), collects what they finished (Drain) and ends by it. A worker starts
// with its channel and the standard streams alone, the caller's signal mask, and the handler
// that removes what it was writing and ends it. On Windows (workers_win32.cpp) a worker is
// this program started anew in a worker mode (RunAsWorker), its channel two anonymous pipes
// (the only handles it inherits), its staged files taken out of it by their handles; a thread
// of the program reads each worker's pipe, and the termination signals are the console's
// events, which end the workers (TerminateProcess) where POSIX passes the signal on; a job
// object ends them with the program.
#pragma once

#ifndef _WIN32
#include <sys/types.h>
#endif

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>
#ifdef _WIN32
#include <memory>
#endif

#include "export/common/console.h"
#include "export/common/expected.h"

namespace pelkar::exporter {

/// The most workers a pool runs (and jobs -j takes).
inline constexpr int MaxJobs = 1024;

class WorkerPool {
 public:
  /// A worker's answer to a job: its bytes, and descriptors sent along with them (the worker
  /// closes its own once they are sent).
  struct Answer {
    std::string bytes;
    std::vector<int> fds{};
  };
  /// Runs the jobs given together under the run's settings (the bytes the pool was started
  /// with, which each worker is sent first) and answers each, in order.
  using BatchWork = std::function<std::vector<Answer>(std::string_view settings,
                                                      std::span<const std::string> jobs)>;

  /// A job done, or lost with its worker (result empty, lost says how the worker ended).
  struct Finished {
    std::uint64_t tag = 0;
    std::optional<std::string> result;
    std::vector<int> fds{};  // came with the result, in order: the caller's to close
    /// Descriptors sent with the result did not all arrive (too many open here, or in flight):
    /// fds holds none of them.
    bool fdsLost = false;
    std::string lost;
  };

  WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;
  ~WorkerPool();  // lets the workers finish what they were sent and waits for them

  /// Starts count workers that each take the jobs waiting for them, up to batch at once, and
  /// run work on them together; a worker holds up to 2 x batch jobs. A worker that is lost
  /// loses the jobs of its batch. Where the system refuses a worker (no process, no channel),
  /// the pool runs with those started (size()) and the failure says why.
  Status Start(int count, std::string settings, BatchWork work, std::size_t batch);
  /// The workers running.
  int size() const;
  /// From now on at most batch jobs a batch (fewer descriptors held at once).
  void SetBatch(std::size_t batch);

  /// A worker with room for another job, or -1: one whose next batch of gather jobs is being
  /// gathered first, so that batches go out whole, else the one with the fewest jobs.
  int FreeWorker(std::size_t gather = 1) const;
  /// A worker with no job, or -1.
  int IdleWorker() const;
  /// The jobs sent and not yet finished.
  int outstanding() const;
  /// Sends a job to the worker; its result comes back under the tag. alone: to an idle worker,
  /// which is then given nothing more until it has answered (a batch of this job alone). The
  /// jobs sent to a worker go out together, as one write, when the pool next waits (or
  /// Flush): so that a worker finds its batch waiting whole (on Windows each goes at once). A
  /// worker that cannot be written to is lost, with its jobs.
  Status Send(int worker, std::uint64_t tag, std::string_view job, bool alone = false);
  /// Writes out the jobs sent and not yet written.
  void Flush();
  /// Waits for a worker's batch to finish (or for the jobs of a worker that was lost), writing
  /// what console has queued meanwhile, and gives it with every other batch finished by then,
  /// each in the order sent; empty when a termination signal came first
  /// (services::CaughtSignal) or no job is out. A lost worker's place stays empty until
  /// Replace.
  std::vector<Finished> Wait(Console& console);
  /// Starts a worker in the place of each one lost, once the descriptors of the answers are
  /// published or closed (a new worker would hold them otherwise, until it has closed them);
  /// where the system refuses one, the pool runs with fewer and the failure says why.
  Status Replace();
  /// Passes the termination signal on to every worker.
  void PassOn(int signo) const;
  /// After a signal: waits for every worker to end and gives the jobs they finished first.
  std::vector<Finished> Drain();
  /// Closes the descriptors that came with these answers.
  static void CloseAll(std::vector<Finished>& finished);

 private:
  // What the pool keeps of each worker on every host (worker_slots.cpp), and its reach into
  // each host's workers.
  struct Slot {
    std::vector<std::uint64_t> tags;  // sent, in order
    bool alone = false;               // working a job alone: nothing more until it answers
    bool lost = false;                // ended, its place to be filled by Replace
    std::string outgoing;             // the frames of jobs sent, not yet written
    std::size_t queued = 0;           // how many
  };
  std::size_t Slots() const;
  Slot& SlotOf(std::size_t k);
  const Slot& SlotOf(std::size_t k) const;
  bool Running(std::size_t k) const;  // started and not ended
  void MakeSlots(int count);          // count places, no worker started yet
  void KeepSlots(std::size_t count);  // the first count places alone
#ifdef _WIN32
  struct Worker;
  struct Inbox;  // the frames the reader threads read, shared with them
  Status StartWorker(std::size_t slot);
  std::string EndWorker(Worker& w);  // closes, ends, waits, and says how it ended
  void Lose(Worker& w, std::vector<Finished>& batch);
  std::vector<std::unique_ptr<Worker>> workers_;
  std::shared_ptr<Inbox> inbox_;
#else
  struct Worker : Slot {
    pid_t pid = -1;
    int channel = -1;           // the program's end of the socket pair: jobs out, results in
    std::string inbox;          // bytes read of answers not yet taken
    std::vector<int> inboxFds;  // descriptors read with them, in order
    bool truncated = false;     // some of this batch's descriptors were dropped on the way
  };
  Status StartWorker(std::size_t slot);
  std::string EndWorker(Worker& w);  // closes, waits, and says how it ended
  // A worker that is gone: every job it held is lost, its place empty until Replace.
  void Lose(Worker& w, std::vector<Finished>& batch);
  // Reads the worker's answers, in the order sent, up to its batch's last one; false when the
  // channel ended (or the worker spoke out of turn) before it.
  bool ReadBatch(Worker& w, std::vector<Finished>& batch);
  // Takes the next whole frame from the worker's inbox, reading more as it needs; false at
  // the end of the channel or on a frame that does not read.
  bool NextFrame(Worker& w, std::uint64_t& tag, std::string& payload, std::size_t& fds, bool& last);
  // One read of the worker's channel into its inbox; false at its end or on an error.
  bool Receive(Worker& w);
  std::vector<char> received_;  // room for one read
  std::vector<Worker> workers_;
#endif
  std::vector<Finished> lost_;  // jobs of a worker that ended, not yet given by the wait
  std::string settings_;
  BatchWork work_;
  std::size_t batch_ = 1;
  std::size_t startBatch_ = 1;  // the batch of the workers started first
};

/// Runs the program as a worker when it was started as one (on Windows a worker is the program
/// started anew with the undocumented first argument of WorkerArgument and its channel): the
/// jobs its channel brings worked by work until the channel closes; gives the exit code. None
/// when args do not start a worker (always on POSIX, where a worker is forked).
std::optional<int> RunAsWorker(std::span<const std::string> args,
                               const WorkerPool::BatchWork& work);

/// The first argument of a worker started anew.
inline constexpr const char* WorkerArgument = "--pelkar-export-worker";

/// The processors this process may run on (at least 1).
int UsableCores();

}  // namespace pelkar::exporter
