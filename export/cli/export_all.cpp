#include "export/cli/export_all.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <utility>

#include "export/batch/archive.h"
#include "export/batch/export_input.h"
#include "export/batch/output_file.h"
#include "export/cli/index_pages.h"
#include "export/batch/workers.h"
#include "export/cli/progress.h"
#include "export/common/text.h"
#include "export/formats/st4_input.h"

namespace pelkar::exporter {

namespace {

// Makes the folder and the missing ones above it, as mkdir -p does; each new one is flushed
// into its parent. A failure names the folder asked for.
Status MakeFolders(const std::string& dir) {
  std::vector<std::string> missing;  // from dir upwards
  std::string at = dir;
  for (;;) {
    struct stat st {};
    if (stat(at.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) break;
      return Failure{"cannot make the folder " + ShownName(dir) + ": " + std::strerror(ENOTDIR)};
    }
    if (errno != ENOENT)
      return Failure{"cannot make the folder " + ShownName(dir) + ": " + std::strerror(errno)};
    missing.push_back(at);
    const std::string parent = FolderOf(at);
    if (parent == at || LastComponent(at).empty() || LastComponent(at) == ".") break;
    at = parent;
  }
  for (auto folder = missing.rbegin(); folder != missing.rend(); ++folder) {
    if (mkdir(folder->c_str(), 0777) != 0 && errno != EEXIST)
      return Failure{"cannot make the folder " + ShownName(dir) + ": " + std::strerror(errno)};
    Status flushed = SyncFolder(FolderOf(*folder));
    if (!flushed) return flushed;
  }
  return {};
}

class Run {
 public:
  explicit Run(CommandLine& line) : line_(line) {}

  int Go() {
    Collected collected =
        CollectInputs(line_.files, line_.options.outputDir, line_.archive.recursive);
    inputs_ = std::move(collected.inputs);
    for (const std::string& failure : collected.failures) {
      std::fprintf(stderr, "pelkar-export: %s\n", failure.c_str());
      ++failed_;
    }
    for (const std::string& note : collected.notes)
      std::fprintf(stderr, "pelkar-export: %s\n", note.c_str());
    // An ST-4 input's own ST-6 file beside it is its output under --st6, not a second input.
    if (line_.options.st6) inputs_.Remove(St6OutputsAmongInputs(inputs_));
    if (line_.archive.index) {
      pages_.emplace(inputs_, line_.files, line_.options);
      for (const std::string& note : pages_->notes())
        std::fprintf(stderr, "pelkar-export: note: %s\n", note.c_str());
    }
    line_.files.clear();
    line_.files.shrink_to_fit();
    collisions_ = FindCollisions(inputs_);

    const int jobs = line_.archive.jobs > 0 ? line_.archive.jobs : UsableCores();
    workers_ =
        static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(jobs), inputs_.size()));
    folderReady_.assign(inputs_.folders(), 0);
    progress_.emplace(STDERR_FILENO, inputs_.size());
    Loop();
    pool_.reset();  // the workers end

    int status = failed_ > 0 || indexFailed_ ? 1 : 0;
    progress_->Clear();
    DateNotes();
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
      std::fprintf(stderr, "pelkar-export: standard output: %s\n", std::strerror(errno));
      status = 1;
    }
    std::fprintf(stderr, "pelkar-export: %zu converted, %zu skipped, %zu failed\n", converted_,
                 skipped_, failed_);
    return status;
  }

 private:
  void Loop() {
    // Room for every worker's batch in work and the next one waiting.
    const std::size_t window = std::max<std::size_t>(
        2 * MaxBatch, (2 * MaxBatch + 2) * static_cast<std::size_t>(workers_));
    while (printed_ < inputs_.size()) {
      while (dispatched_ < inputs_.size() && dispatched_ < printed_ + window) {
        if (!Dispatch(dispatched_)) break;
        ++dispatched_;
        if (batch_.size() >= MaxBatch) RunBatch();
        PrintReady();
      }
      RunBatch();
      PrintReady();
      if (printed_ >= inputs_.size()) break;
      if (pending_.count(printed_) != 0) continue;
      // The next line is a worker's to give.
      std::optional<WorkerPool::Finished> done = pool_ ? pool_->Wait() : std::nullopt;
      if (!done) {
        if (WorkerPool::PendingSignal() != 0) Interrupted();
        inline_ = true;  // no worker left to wait for: the rest in this process
        continue;
      }
      InputResult result;
      if (!done->result) {
        result.text = done->lost;
      } else if (std::optional<InputResult> decoded = DecodeResult(*done->result)) {
        result = std::move(*decoded);
      } else {
        result.text = "the worker's answer does not read";
      }
      pending_.emplace(static_cast<std::size_t>(done->tag), std::move(result));
    }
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
      Status made = job.outputDir.empty() ? Status{} : MakeFolders(job.outputDir);
      folderReady_[folder] = made ? 1 : 2;
      if (!made) folderProblem_[folder] = made.reason();
    }
    if (folderReady_[folder] == 2) {
      pending_.emplace(
          k, InputResult{InputResult::Kind::Failed, folderProblem_[folder], {}});
      return true;
    }
    if (workers_ > 1 && !pool_ && !inline_) {
      pool_.emplace();
      const Options options = line_.options;
      const bool skip = line_.archive.skipExisting;
      Status started = pool_->Start(
          workers_,
          [options, skip](std::span<const std::string> bytes) {
            std::vector<std::string> results(bytes.size());
            std::vector<InputJob> jobs;
            std::vector<std::size_t> places;
            for (std::size_t at = 0; at < bytes.size(); ++at) {
              std::optional<InputJob> decoded = DecodeJob(bytes[at]);
              if (!decoded) {
                results[at] =
                    EncodeResult({InputResult::Kind::Failed, "the job does not read", {}});
                continue;
              }
              jobs.push_back(std::move(*decoded));
              places.push_back(at);
            }
            ExportBatch(options, jobs, skip, [&](std::size_t j, InputResult& result) {
              results[places[j]] = EncodeResult(result);
            });
            return results;
          },
          MaxBatch);
      if (!started || pool_->size() == 0) {
        std::fprintf(stderr, "pelkar-export: %s; going on in one process\n",
                     started.reason().c_str());
        pool_.reset();
        inline_ = true;
      }
    }
    progress_->Current(job.input);
    if (pool_ && !inline_) {
      const int worker = pool_->FreeWorker();
      if (worker < 0) return false;
      Status sent = pool_->Send(worker, k, EncodeJob(job));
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
                [&](std::size_t j, InputResult& result) {
                  pending_.emplace(ks[j], std::move(result));
                  PrintReady();
                });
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
        if (result.localDateOnly) ++localDateOnly_;
        if (result.undated) ++undated_;
        if (result.undated && IsSt4Name(LastComponent(inputs_.Job(k).input))) ++undatedSt4_;
        PrintConverted(result.text);
        break;
      case InputResult::Kind::Skipped:
        ++skipped_;
        break;
      case InputResult::Kind::Failed:
        ++failed_;
        progress_->Clear();
        std::fflush(stdout);
        std::fprintf(stderr, "pelkar-export: %s: %s\n", ShownName(inputs_.Job(k).input).c_str(),
                     result.text.c_str());
        break;
    }
    if (!result.notes.empty()) {
      progress_->Clear();
      for (const std::string& note : result.notes)
        std::fprintf(stderr, "pelkar-export: %s: note: %s\n",
                     ShownName(inputs_.Job(k).input).c_str(), note.c_str());
    }
    if (pages_) {
      std::vector<std::string> problems;
      pages_->Done(k, problems);
      for (const std::string& problem : problems) {
        progress_->Clear();
        std::fflush(stdout);
        std::fprintf(stderr, "pelkar-export: %s\n", problem.c_str());
        indexFailed_ = true;
      }
    }
    progress_->Done();
  }

  // Once a run: the dates that tools will miss, and what would give them.
  void DateNotes() {
    const MeaningOptions& meaning = line_.options.meaning;
    if (localDateOnly_ > 0 && !meaning.utcOffsetMinutes)
      std::fprintf(stderr,
                   "pelkar-export: note: %zu %s dated by DATE-LOC (local time) alone, which "
                   "tools such as Siril do not read; --utc-offset +HH:MM (the local time minus "
                   "UTC) gives DATE-OBS\n",
                   localDateOnly_, localDateOnly_ == 1 ? "image is" : "images are");
    if (meaning.utcOffsetMinutes && undated_ > 0)
      std::fprintf(stderr, "pelkar-export: note: --utc-offset: %zu %s no date to give DATE-OBS%s\n",
                   undated_, undated_ == 1 ? "image has" : "images have",
                   meaning.dateFromFileTime || undatedSt4_ == 0
                       ? ""
                       : " (an ST-4 file carries none: --date-from-file-time takes its "
                         "modification time)");
  }

  // A termination signal: the workers were given it; their finished inputs are reported, in
  // order, and the program ends by the signal.
  [[noreturn]] void Interrupted() {
    const int signo = WorkerPool::PendingSignal();
    for (WorkerPool::Finished& done : pool_->Drain()) {
      std::optional<InputResult> decoded = DecodeResult(*done.result);
      if (decoded) pending_.emplace(static_cast<std::size_t>(done.tag), std::move(*decoded));
    }
    progress_->Clear();
    pages_.reset();  // no page is written of a folder left unfinished
    for (auto& [k, result] : pending_)
      if (result.kind != InputResult::Kind::Skipped) Report(k, result);
    std::fflush(stdout);
    WorkerPool::EndBySignal(signo);
  }

  CommandLine& line_;
  InputList inputs_;
  std::vector<std::pair<std::size_t, std::size_t>> collisions_;
  std::optional<Progress> progress_;
  bool stdoutTerminal_ = isatty(STDOUT_FILENO) == 1;
  std::optional<WorkerPool> pool_;
  bool inline_ = false;
  int workers_ = 1;
  std::vector<std::size_t> batch_;          // inputs gathered for a batch in this process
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
  std::size_t localDateOnly_ = 0;  // images converted with DATE-LOC and no DATE-OBS
  std::size_t undated_ = 0;        // images converted with no date at all
  std::size_t undatedSt4_ = 0;     // of them, from ST-4 files
};

}  // namespace

int ExportAll(CommandLine& line) {
  RemoveTemporariesOnSignal();
  Run run(line);
  return run.Go();
}

}  // namespace pelkar::exporter
