// A run's inputs exported, each told in input order. An input is refused when an earlier input
// writes its outputs, or else given to a worker (in this process, in batches, where no worker
// runs), which skips it when its outputs are there and current (if asked); each output folder is
// made, and rid of what killed runs left, before anything there is looked at. Workers and batches
// fit the descriptors there are; an input that fails for want of descriptors goes again in smaller
// batches; a lost worker's inputs go to another, each alone, and fail when a second worker is lost
// with them. The program blocks the termination signals for the whole run and takes them only in
// its waits (services/signals.h): a signal is then passed on to the workers, the inputs they
// finished are told, and the run ends by it with nothing of its own left.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <map>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "export/batch/archive.h"
#include "export/batch/output_folders.h"
#include "export/batch/protocol.h"
#include "export/batch/workers.h"
#include "export/common/console.h"
#include "services/signals.h"

namespace pelkar::exporter {

/// What a run tells its caller (who reports it).
class RunReport {
 public:
  virtual ~RunReport() = default;
  /// Input k is being worked on.
  virtual void Working(std::size_t k) = 0;
  /// Input k's result, in input order; after Interrupted, the inputs finished out of order.
  virtual void Done(std::size_t k, InputResult& result) = 0;
  /// A note of the run's own, such as "note: ...", without the program's name.
  virtual void Note(std::string_view text) = 0;
  /// A termination signal ends the run: what is told from now on is all there will be.
  virtual void Interrupted() = 0;
};

/// The termination signals as a run's program takes them (services/signals.h).
using ProgramSignals = services::ProgramSignals;

/// At the end of a run: writes what the console holds, then ends the process by a termination
/// signal that came meanwhile.
void EndIfSignalled(Console& console);

class Scheduler {
 public:
  /// jobs: the workers asked for (0: the usable cores).
  Scheduler(const InputList& inputs, const RunSettings& settings, int jobs, Console& console,
            RunReport& report);
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  /// Exports every input and tells each; ends the process by a termination signal that comes.
  void Run();

 private:
  void Loop();
  std::size_t Window() const;
  void DispatchWhatFits();
  bool Dispatch(std::size_t k);
  bool Collides(std::size_t k, const InputJob& job);
  void StartPool();
  bool SendToWorker(std::size_t k, const InputJob& job);
  bool RunBatch();
  void Answered(std::vector<WorkerPool::Finished>& done);
  void ReplaceLost();
  void Finish(std::size_t k, InputResult& result);
  void Again(std::size_t k, bool shortOfDescriptors);
  void Lost(std::size_t k, const std::string& how);
  void WorkersNote(const Status& refused);
  void Tell(std::size_t k, InputResult& result);
  void TellReady();
  void LookForSignal();
  [[noreturn]] void Interrupted();

  const InputList& inputs_;
  const RunSettings& settings_;
  Console& console_;
  RunReport& report_;
  std::vector<std::pair<std::size_t, std::size_t>> collisions_;
  OutputFolders folders_;
  StagingFolders staging_{2};  // the output folders that batches publish in, kept open
  std::optional<WorkerPool> pool_;
  bool inline_ = false;  // no worker (left): the rest in this process
  int workers_ = 1;
  std::vector<std::size_t> batch_;              // inputs gathered for a batch in this process
  std::size_t batchSize_ = 1;                   // the most inputs of a batch, as descriptors allow
  std::deque<std::size_t> again_;               // inputs to give once more
  std::vector<unsigned char> deaths_;           // of each input, the workers lost with it
  std::map<std::size_t, InputResult> pending_;  // done, not yet told
  std::size_t dispatched_ = 0;
  std::size_t told_ = 0;
  std::chrono::steady_clock::time_point looked_;  // the last look for a signal
};

}  // namespace pelkar::exporter
