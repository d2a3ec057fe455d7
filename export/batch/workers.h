// Worker processes that run jobs given as bytes and answer with bytes. Processes, not threads:
// the conversion keeps program-wide state. A termination signal to the program (SIGINT,
// SIGTERM, SIGHUP, SIGQUIT) is passed on to every worker (services/signals.h), whose own
// handler removes what it was writing; the program then collects what the workers finished
// and ends by the signal.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "export/common/expected.h"

namespace pelkar::exporter {

/// The most workers a pool runs (and jobs -j takes).
inline constexpr int MaxJobs = 1024;

class WorkerPool {
 public:
  /// Runs the jobs given together and answers each, in order.
  using BatchWork = std::function<std::vector<std::string>(std::span<const std::string> jobs)>;

  /// A job done, or lost with its worker (result empty, lost says how the worker ended).
  struct Finished {
    std::uint64_t tag = 0;
    std::optional<std::string> result;
    std::string lost;
  };

  WorkerPool() = default;
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;
  ~WorkerPool();  // lets the workers finish what they were sent and waits for them

  /// Starts count workers that each take the jobs waiting for them, up to batch at once, and
  /// run work on them together; a worker holds up to 2 x batch jobs. A worker that is lost
  /// loses the jobs of its batch. Signals are passed on from here on.
  Status Start(int count, BatchWork work, std::size_t batch);
  int size() const { return static_cast<int>(workers_.size()); }

  /// A worker with room for another job, or -1.
  int FreeWorker() const;
  /// The jobs sent and not yet finished.
  int outstanding() const;
  /// Sends a job to the worker; its result comes back under the tag.
  Status Send(int worker, std::uint64_t tag, std::string_view job);
  /// Waits for the next job to finish; none when a termination signal came first.
  std::optional<Finished> Wait();
  /// The termination signal that came, or 0.
  static int PendingSignal();
  /// After a signal: waits for every worker to end and gives the jobs they finished first.
  std::vector<Finished> Drain();
  /// Ends the program by the signal, as it would have ended without the pool.
  [[noreturn]] static void EndBySignal(int signo);

 private:
  struct Worker {
    pid_t pid = -1;
    int channel = -1;                 // the program's end of the socket pair: jobs out, results in
    std::vector<std::uint64_t> tags;  // sent, in order
  };
  Status StartWorker(std::size_t slot);
  std::string EndWorker(Worker& w);  // closes, waits, and says how it ended
  std::vector<Worker> workers_;
  std::vector<Finished> lost_;  // jobs of a worker that ended, not yet given by the wait
  BatchWork work_;
  std::size_t batch_ = 1;
};

/// The processors this process may run on (at least 1).
int UsableCores();

}  // namespace pelkar::exporter
