#include "export/cli/export_all.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <utility>

#include "export/batch/archive.h"
#include "export/batch/export_input.h"
#include "export/batch/output_file.h"
#include "export/batch/pages_on_disk.h"
#include "export/batch/workers.h"
#include "export/cli/progress.h"
#include "export/cli/run_notes.h"
#include "export/common/files.h"
#include "export/common/paths.h"
#include "export/common/text.h"
#include "export/formats/st4_input.h"
#include "services/system.h"
#include "services/terminal.h"

namespace pelkar::exporter {

namespace {

// (The folders of the outputs are made by MadeFolders, output_file.h.)

class Run {
 public:
  explicit Run(CommandLine& line) : line_(line) {}

  int Go() {
    Collected collected =
        CollectInputs(line_.files, line_.options.outputDir, line_.archive.recursive);
    inputs_ = std::move(collected.inputs);
    for (const std::string& failure : collected.failures) {
      services::PrintError("pelkar-export: %s\n", failure.c_str());
      ++failed_;
    }
    for (const std::string& note : collected.notes)
      services::PrintError("pelkar-export: %s\n", note.c_str());
    // An ST-4 input's own ST-6 file beside it is its output under --st6, not a second input.
    if (line_.options.st6) inputs_.Remove(St6OutputsAmongInputs(inputs_));
    if (line_.archive.index) {
      pages_.emplace(PagesOnDisk(inputs_, line_.files, line_.options));
      for (const std::string& note : pages_->notes())
        services::PrintError("pelkar-export: note: %s\n", note.c_str());
    }
    line_.files.clear();
    line_.files.shrink_to_fit();
    collisions_ = FindCollisions(inputs_);

    const int jobs = line_.archive.jobs > 0 ? line_.archive.jobs : UsableCores();
    workers_ =
        static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(jobs), inputs_.size()));
    FitToDescriptors();
    folderReady_.assign(inputs_.folders(), 0);
    progress_.emplace(STDERR_FILENO, inputs_.size());
    Loop();
    pool_.reset();               // the workers end
    madeFolders_.RemoveEmpty();  // an -o folder made for inputs that all failed

    int status = failed_ > 0 || indexFailed_ ? 1 : 0;
    progress_->Clear();
    DateNotes();
    if (const int err = services::FlushOutput(); err != 0) {
      services::PrintError("pelkar-export: standard output: %s\n", std::strerror(err));
      status = 1;
    }
    services::PrintError("pelkar-export: %zu converted, %zu skipped, %zu failed\n", converted_,
                         skipped_, failed_);
    return status;
  }

 private:
  void Loop() {
    // Room for every worker's batch in work and the next one waiting.
    const std::size_t window = std::max<std::size_t>(
        2 * MaxBatch, (2 * MaxBatch + 2) * static_cast<std::size_t>(workers_));
    while (printed_ < inputs_.size()) {
      for (;;) {
        const bool retry = !again_.empty();
        std::size_t k = 0;
        if (retry) {
          k = again_.front();
        } else if (dispatched_ < inputs_.size() && dispatched_ < printed_ + window) {
          k = dispatched_;
        } else {
          break;
        }
        if (!Dispatch(k)) break;
        if (retry) {
          again_.pop_front();
        } else {
          ++dispatched_;
        }
        if (batch_.size() >= batchSize_) RunBatch();
        PrintReady();
      }
      RunBatch();
      PrintReady();
      if (printed_ >= inputs_.size()) break;
      if (pending_.count(printed_) != 0) continue;
      // The next line is a worker's to give.
      std::vector<WorkerPool::Finished> done;
      if (pool_) done = pool_->Wait();
      if (done.empty()) {
        if (WorkerPool::PendingSignal() != 0) Interrupted();
        inline_ = true;  // no worker left to wait for: the rest in this process
        continue;
      }
      Answered(done);
    }
  }

  // A batch of a worker's answers: the outputs it staged published here, at one commit point,
  // and the lines given; the jobs of a worker that was lost given once more.
  void Answered(std::vector<WorkerPool::Finished>& done) {
    std::vector<StagedResult> staged;
    std::vector<std::size_t> of;  // the input of each staged result
    std::set<std::string> lostFolders;
    for (WorkerPool::Finished& answer : done) {
      const auto k = static_cast<std::size_t>(answer.tag);
      if (!answer.result) {
        lostFolders.insert(OutputFolder(inputs_.Job(k)));
        Lost(k, answer.lost);
        continue;
      }
      std::optional<InputResult> decoded = DecodeResult(*answer.result);
      if (!decoded) {
        for (int fd : answer.fds) services::TheSystem->close(fd);
        pending_.emplace(
            k, InputResult{InputResult::Kind::Failed, "the worker's answer does not read", {}});
        continue;
      }
      if (decoded->staged && answer.fdsLost) {
        // Its files could not all reach this process: in a smaller batch, if there is one.
        InputResult failed{
            InputResult::Kind::Failed,
            std::string("cannot take its outputs from the worker: ") + std::strerror(EMFILE),
            {}};
        Finish(k, failed);
        continue;
      }
      staged.push_back({std::move(*decoded), std::move(answer.fds)});
      of.push_back(k);
    }
    // A dead worker's staging folders (where files are staged under names) go.
    for (const std::string& dir : lostFolders) RemoveAbandonedStaging(dir);
    PublishStaged(line_.options, staged,
                  [&](std::size_t j, InputResult& result) { Finish(of[j], result); });
  }

  // An input's result, unless a smaller batch may well do better.
  void Finish(std::size_t k, InputResult& result) {
    if (ShortOfDescriptors(result) && batchSize_ > 1) {
      Again(k, true);
      return;
    }
    pending_.emplace(k, std::move(result));
    PrintReady();
  }

  // The input goes once more; shortOfDescriptors: in smaller batches from now on.
  void Again(std::size_t k, bool shortOfDescriptors) {
    if (shortOfDescriptors && batchSize_ > 1) {
      batchSize_ = std::max<std::size_t>(1, batchSize_ / 2);
      if (pool_) pool_->SetBatch(batchSize_);
    }
    again_.push_back(k);
  }

  // The worker that held input k was lost: the input is given once more, the second time it
  // fails with how the worker ended.
  void Lost(std::size_t k, const std::string& how) {
    if (deaths_.empty()) deaths_.assign(inputs_.size(), 0);
    if (deaths_[k]++ == 0) {
      progress_->Clear();
      services::PrintError("pelkar-export: %s: note: %s; the input is given to another worker\n",
                           ShownName(inputs_.Job(k).input).c_str(), how.c_str());
      Again(k, false);
      return;
    }
    pending_.emplace(k, InputResult{InputResult::Kind::Failed, how, {}});
  }

  // Workers and batches as many as the descriptors allow. A staged output holds a descriptor
  // in its worker, in flight (counted against the user's limit) and in this process while its
  // batch is published; each process keeps some for its own (the console, the channels, the
  // input read, the folders of a batch).
  void FitToDescriptors() {
    const std::size_t limit = DescriptorLimit();
    const std::size_t outputs = OutputNames(line_.options, "IMAGE.ST4").size();
    const std::size_t own = 16;
    const auto fits = [&](std::size_t workers, std::size_t batch) {
      const std::size_t program = own + 2 * workers + batch * outputs + 6;
      const std::size_t worker = own + batch * (outputs + 1) + 6;
      const std::size_t inFlight = workers * batch * outputs;
      return program <= limit && worker <= limit && inFlight + program <= limit;
    };
    while (batchSize_ > 1 && !fits(static_cast<std::size_t>(workers_), batchSize_)) --batchSize_;
    while (workers_ > 1 && !fits(static_cast<std::size_t>(workers_), 1)) --workers_;
  }

  // Starts input k, or finishes it at once; false when no worker has room for it now.
  bool Dispatch(std::size_t k) {
    const InputJob job = inputs_.Job(k);
    const auto collision = std::lower_bound(collisions_.begin(), collisions_.end(),
                                            std::pair<std::size_t, std::size_t>{k, 0});
    if (collision != collisions_.end() && collision->first == k) {
      const InputJob first = inputs_.Job(collision->second);
      const std::string base = LastComponent(job.input);
      const std::string shownDir = job.outputDir.empty()
                                       ? job.input.substr(0, job.input.size() - base.size())
                                       : JoinPath(job.outputDir, "");
      const std::vector<std::string> names = OutputNames(line_.options, job.input);
      pending_.emplace(k, InputResult{InputResult::Kind::Failed,
                                      ShownName(shownDir + (names.empty() ? base : names.front())) +
                                          " is also the output of " + ShownName(first.input) +
                                          ", which comes first",
                                      {}});
      return true;
    }
    if (line_.archive.skipExisting && AllOutputsExist(line_.options, job)) {
      pending_.emplace(k, InputResult{InputResult::Kind::Skipped, "", {}});
      return true;
    }
    const std::uint32_t folder = inputs_.FolderOf(k);
    if (folderReady_[folder] == 0) {
      Status made = job.outputDir.empty() ? Status{} : madeFolders_.Make(job.outputDir);
      folderReady_[folder] = made ? 1 : 2;
      if (!made) folderProblem_[folder] = made.reason();
    }
    if (folderReady_[folder] == 1) {
      // What a killed run left staged there goes before this run stages anything.
      const std::string dir = OutputFolder(job);
      if (swept_.insert(dir).second) RemoveAbandonedStaging(dir);
    }
    if (folderReady_[folder] == 2) {
      pending_.emplace(k, InputResult{InputResult::Kind::Failed, folderProblem_[folder], {}});
      return true;
    }
    if (workers_ > 1 && !pool_ && !inline_) {
      pool_.emplace();
      const Options options = line_.options;
      const bool skip = line_.archive.skipExisting;
      Status started = pool_->Start(
          workers_,
          [options, skip](std::span<const std::string> bytes) {
            std::vector<WorkerPool::Answer> answers(bytes.size());
            std::vector<InputJob> jobs;
            std::vector<std::size_t> places;
            for (std::size_t at = 0; at < bytes.size(); ++at) {
              std::optional<InputJob> decoded = DecodeJob(bytes[at]);
              if (!decoded) {
                answers[at].bytes =
                    EncodeResult({InputResult::Kind::Failed, "the job does not read", {}});
                continue;
              }
              jobs.push_back(std::move(*decoded));
              places.push_back(at);
            }
            std::vector<StagedResult> staged = StageBatch(options, jobs, skip);
            for (std::size_t j = 0; j < staged.size(); ++j) {
              answers[places[j]].bytes = EncodeResult(staged[j].result);
              answers[places[j]].fds = std::move(staged[j].fds);
            }
            return answers;
          },
          batchSize_);
      if (!started || pool_->size() == 0) {
        services::PrintError("pelkar-export: %s; going on in one process\n",
                             started.reason().c_str());
        pool_.reset();
        inline_ = true;
      }
    }
    progress_->Current(job.input);
    if (pool_ && !inline_) {
      // An input whose worker was lost goes alone: if it is what ends its worker, it takes no
      // other input with it a second time.
      const bool alone = !deaths_.empty() && deaths_[k] > 0;
      const int worker = alone ? pool_->IdleWorker() : pool_->FreeWorker();
      if (worker < 0) return false;
      Status sent = pool_->Send(worker, k, EncodeJob(job), alone);
      if (!sent) pending_.emplace(k, InputResult{InputResult::Kind::Failed, sent.reason(), {}});
      return true;
    }
    // In this process the inputs go in batches (RunBatch).
    batch_.push_back(k);
    return true;
  }

  // Exports the inputs gathered in this process as one batch. Each line goes out as its
  // input's result comes, while the signals are still held, so that a signal after the
  // renames never ends the run before the lines of the outputs in place; the inputs before
  // the batch are all reported by then.
  void RunBatch() {
    if (batch_.empty()) return;
    std::vector<InputJob> jobs;
    for (std::size_t k : batch_) jobs.push_back(inputs_.Job(k));
    const std::vector<std::size_t> ks = std::exchange(batch_, {});
    ExportBatch(line_.options, jobs, line_.archive.skipExisting,
                [&](std::size_t j, InputResult& result) { Finish(ks[j], result); });
  }

  void PrintConverted(const std::string& text) {
    if (stdoutTerminal_) progress_->Clear();
    AnnounceLine(text);
  }

  // Writes the lines of the inputs done, in input order, up to the first one not yet done.
  void PrintReady() {
    for (auto it = pending_.find(printed_); it != pending_.end(); it = pending_.find(printed_)) {
      Report(printed_, it->second);
      pending_.erase(it);
      ++printed_;
    }
  }

  void Report(std::size_t k, InputResult& result) {
    switch (result.kind) {
      case InputResult::Kind::Converted:
        ++converted_;
        madeFolders_.Used(inputs_.Job(k).outputDir);
        runNotes_.Count(inputs_.Job(k).input, result);
        PrintConverted(result.text);
        break;
      case InputResult::Kind::Skipped:
        ++skipped_;
        break;
      case InputResult::Kind::Failed:
        ++failed_;
        progress_->Clear();
        services::FlushOutput();
        services::PrintError("pelkar-export: %s: %s\n", ShownName(inputs_.Job(k).input).c_str(),
                             result.text.c_str());
        break;
    }
    if (!result.notes.empty()) {
      progress_->Clear();
      for (const std::string& note : result.notes)
        services::PrintError("pelkar-export: %s: note: %s\n",
                             ShownName(inputs_.Job(k).input).c_str(), note.c_str());
    }
    if (pages_) {
      std::vector<std::string> problems;
      pages_->Done(k, problems);
      for (const std::string& problem : problems) {
        progress_->Clear();
        services::FlushOutput();
        services::PrintError("pelkar-export: %s\n", problem.c_str());
        indexFailed_ = true;
      }
    }
    progress_->Done();
  }

  // Once a run: the dates that tools will miss and what would give them, and the notes that
  // would repeat for every image.
  void DateNotes() {
    for (const std::string& note : runNotes_.Lines(line_.options.meaning))
      services::PrintError("pelkar-export: note: %s\n", note.c_str());
  }

  // A termination signal: the workers were given it; their finished inputs are reported, in
  // order, and the program ends by the signal.
  [[noreturn]] void Interrupted() {
    const int signo = WorkerPool::PendingSignal();
    std::vector<WorkerPool::Finished> drained = pool_->Drain();
    WorkerPool::CloseAll(drained);  // what was staged and not published goes with them
    for (WorkerPool::Finished& done : drained) {
      std::optional<InputResult> decoded = DecodeResult(*done.result);
      if (decoded && !decoded->staged)
        pending_.emplace(static_cast<std::size_t>(done.tag), std::move(*decoded));
    }
    progress_->Clear();
    pages_.reset();  // no page is written of a folder left unfinished
    for (auto& [k, result] : pending_)
      if (result.kind != InputResult::Kind::Skipped) Report(k, result);
    services::FlushOutput();
    WorkerPool::EndBySignal(signo);
  }

  CommandLine& line_;
  MadeFolders madeFolders_;  // the -o folders made, removed again where they stay empty
  InputList inputs_;
  std::vector<std::pair<std::size_t, std::size_t>> collisions_;
  std::optional<Progress> progress_;
  bool stdoutTerminal_ = services::IsTerminal(STDOUT_FILENO);
  std::optional<WorkerPool> pool_;
  bool inline_ = false;
  int workers_ = 1;
  std::vector<std::size_t> batch_;          // inputs gathered for a batch in this process
  std::size_t batchSize_ = MaxBatch;        // the most inputs of a batch, as descriptors allow
  std::deque<std::size_t> again_;           // inputs to give once more
  std::vector<unsigned char> deaths_;       // of each input, the workers lost with it
  std::set<std::string> swept_;             // folders rid of what killed runs left
  std::vector<unsigned char> folderReady_;  // 0 not yet made, 1 ready, 2 failed
  std::map<std::uint32_t, std::string> folderProblem_;
  std::map<std::size_t, InputResult> pending_;  // done, not yet reported
  std::size_t dispatched_ = 0;
  std::size_t printed_ = 0;
  std::size_t converted_ = 0;
  std::size_t skipped_ = 0;
  std::size_t failed_ = 0;
  std::optional<ArchivePages> pages_;  // with --index
  bool indexFailed_ = false;
  RunNotes runNotes_;  // what the run tells once, summed over the inputs
};

}  // namespace

int ExportAll(CommandLine& line) {
  RaiseDescriptorLimit();
  ArmSignals();
  int status = 0;
  {
    Run run(line);
    status = run.Go();
  }
  DisarmSignals();
  return status;
}

}  // namespace pelkar::exporter
