#include "export/batch/scheduler.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <string>

#include "export/batch/descriptors.h"
#include "export/batch/export_input.h"
#include "export/batch/worker_job.h"
#include "export/common/files.h"
#include "export/common/paths.h"
#include "export/common/text.h"
#include "services/signals.h"

namespace pelkar::exporter {

namespace {

using Clock = std::chrono::steady_clock;

// How long the program works at most between two looks for a termination signal.
constexpr auto LookEvery = std::chrono::milliseconds(100);

// The failure of a later input whose outputs an earlier one writes.
std::string CollisionReason(const Options& options, const InputJob& job, const InputJob& first) {
  const std::string base = LastComponent(job.input);
  const std::string shownDir = job.outputDir.empty()
                                   ? job.input.substr(0, job.input.size() - base.size())
                                   : JoinPath(job.outputDir, "");
  const std::vector<std::string> names = OutputNames(options, job.input);
  return ShownName(shownDir + (names.empty() ? base : names.front())) + " is also the output of " +
         ShownName(first.input) + ", which comes first";
}

}  // namespace

void EndIfSignalled(Console& console) {
  console.Drain();
  services::TakeWaitingSignal();
  if (services::CaughtSignal() != 0) services::EndBySignal(services::CaughtSignal());
}

Scheduler::Scheduler(const InputList& inputs, const RunSettings& settings, int jobs,
                     Console& console, RunReport& report)
    : inputs_(inputs),
      settings_(settings),
      console_(console),
      report_(report),
      collisions_(FindCollisions(inputs)),
      folders_(inputs.folders(), [this](const std::string& note) { report_.Note(note); }),
      looked_(Clock::now()) {
  const std::size_t asked = static_cast<std::size_t>(jobs > 0 ? jobs : UsableCores());
  const Fitted fitted = FitToDescriptors(
      DescriptorLimit(), {static_cast<int>(std::min(asked, inputs.size())), MaxBatch},
      OutputNames(settings.options, "IMAGE.ST4").size());
  workers_ = fitted.workers;
  batchSize_ = fitted.batch;
}

void Scheduler::Run() {
  Loop();
  LookForSignal();
  pool_.reset();           // the workers end
  folders_.RemoveEmpty();  // an -o folder made for inputs that all failed
}

void Scheduler::Loop() {
  while (told_ < inputs_.size()) {
    DispatchWhatFits();
    if (RunBatch()) LookForSignal();
    TellReady();
    if (told_ >= inputs_.size()) break;
    if (pending_.count(told_) != 0) continue;
    // The next line is a worker's to give.
    std::vector<WorkerPool::Finished> done;
    if (pool_) done = pool_->Wait(console_);
    looked_ = Clock::now();
    if (services::CaughtSignal() != 0) Interrupted();
    if (done.empty()) {
      inline_ = true;  // no worker left to wait for: the rest in this process
      continue;
    }
    Answered(done);
    ReplaceLost();
  }
}

// Starts the inputs that fit: those given once more first, then the next ones, up to room for
// every worker's batch in work and the next one waiting.
std::size_t Scheduler::Window() const {
  return std::max<std::size_t>(2 * MaxBatch,
                               (2 * MaxBatch + 2) * static_cast<std::size_t>(workers_));
}

void Scheduler::DispatchWhatFits() {
  for (;;) {
    const bool retry = !again_.empty();
    std::size_t k = 0;
    if (retry) {
      k = again_.front();
    } else if (dispatched_ < inputs_.size() && dispatched_ < told_ + Window()) {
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
    if (batch_.size() >= batchSize_ && RunBatch()) LookForSignal();
    TellReady();
    if (Clock::now() - looked_ >= LookEvery || console_.Backlogged()) LookForSignal();
  }
}

// Starts input k, or finishes it at once; false when no worker has room for it now.
bool Scheduler::Dispatch(std::size_t k) {
  const InputJob job = inputs_.Job(k);
  if (Collides(k, job)) return true;
  // Readied (and swept) before anything there is looked at: with --skip-existing the worker
  // then reads the outputs there and tells whether they are current.
  Status ready = folders_.Ready(inputs_.FolderOf(k), job);
  if (!ready) {
    pending_.emplace(k, FailedInput(ready.failure()));
    return true;
  }
  if (workers_ > 1 && !pool_ && !inline_) StartPool();
  report_.Working(k);
  if (pool_ && !inline_) return SendToWorker(k, job);
  // In this process the inputs go in batches (RunBatch).
  batch_.push_back(k);
  return true;
}

// True when an earlier input writes input k's outputs: then it has failed.
bool Scheduler::Collides(std::size_t k, const InputJob& job) {
  const auto collision = std::lower_bound(collisions_.begin(), collisions_.end(),
                                          std::pair<std::size_t, std::size_t>{k, 0});
  if (collision == collisions_.end() || collision->first != k) return false;
  pending_.emplace(
      k, FailedInput({CollisionReason(settings_.options, job, inputs_.Job(collision->second))}));
  return true;
}

void Scheduler::StartPool() {
  pool_.emplace();
  const Status started = pool_->Start(workers_, EncodeSettings(settings_), WorkOnBatch, batchSize_);
  if (!started) WorkersNote(started);
  if (pool_->size() == 0) {
    pool_.reset();
    inline_ = true;
  }
}

bool Scheduler::SendToWorker(std::size_t k, const InputJob& job) {
  // An input whose worker was lost goes alone: if it is what ends its worker, it takes no
  // other input with it a second time.
  const bool alone = !deaths_.empty() && deaths_[k] > 0;
  // The inputs that may go now, shared out in runs of consecutive inputs: whole batches where
  // there are enough, else as many workers as there are inputs for.
  const std::size_t coming = again_.size() + std::min(inputs_.size(), told_ + Window()) -
                             std::min(inputs_.size(), dispatched_);
  const std::size_t gather =
      (coming + static_cast<std::size_t>(workers_) - 1) / static_cast<std::size_t>(workers_);
  const int worker = alone ? pool_->IdleWorker() : pool_->FreeWorker(gather);
  if (worker < 0) return false;
  const Status sent = pool_->Send(worker, k, EncodeJob(job), alone);
  if (!sent) pending_.emplace(k, FailedInput(sent.failure()));
  return true;
}

// Exports the inputs gathered in this process as one batch: their lines queued as their
// outputs are in place. False when there was none.
bool Scheduler::RunBatch() {
  if (batch_.empty()) return false;
  std::vector<InputJob> jobs;
  for (std::size_t k : batch_) jobs.push_back(inputs_.Job(k));
  const std::vector<std::size_t> ks = std::exchange(batch_, {});
  ExportBatch(
      settings_.options, jobs, settings_.skipExisting,
      [&](std::size_t j, InputResult& result) { Finish(ks[j], result); }, &staging_);
  return true;
}

// A batch of workers' answers: the outputs they staged published here, at one commit point,
// and the lines given; the jobs of a worker that was lost given once more.
void Scheduler::Answered(std::vector<WorkerPool::Finished>& done) {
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
      for (int fd : answer.fds) CloseFile(fd);
      pending_.emplace(k, FailedInput({"the worker's answer does not read"}));
      continue;
    }
    if (decoded->staged && answer.fdsLost) {
      // Its files could not all reach this process: in a smaller batch, if there is one.
      InputResult failed = FailedInput(
          {std::string("cannot take its outputs from the worker: ") + std::strerror(EMFILE),
           EMFILE});
      Finish(k, failed);
      continue;
    }
    staged.push_back({std::move(*decoded), std::move(answer.fds), inputs_.Job(k).input});
    of.push_back(k);
  }
  // A dead worker's staging folders (where files are staged under names) go.
  for (const std::string& dir : lostFolders) folders_.Sweep(dir);
  PublishStaged(
      settings_.options, settings_.skipExisting, staged,
      [&](std::size_t j, InputResult& result) { Finish(of[j], result); }, &staging_);
}

// The lost workers' places filled, now that this process holds none of their files.
void Scheduler::ReplaceLost() {
  if (!pool_) return;
  const Status replaced = pool_->Replace();
  if (!replaced) WorkersNote(replaced);
}

// A worker the system refused: the run goes on with the others, or in this process.
void Scheduler::WorkersNote(const Status& refused) {
  const int left = pool_ ? pool_->size() : 0;
  report_.Note("note: " + refused.reason() +
               (left == 0   ? std::string("; going on in one process")
                : left == 1 ? std::string("; going on with 1 worker")
                            : "; going on with " + std::to_string(left) + " workers"));
}

// An input's result, unless a smaller batch may well do better.
void Scheduler::Finish(std::size_t k, InputResult& result) {
  if (ShortOfDescriptors(result) && batchSize_ > 1) {
    Again(k, true);
    return;
  }
  pending_.emplace(k, std::move(result));
  TellReady();
}

// The input goes once more; shortOfDescriptors: in smaller batches from now on.
void Scheduler::Again(std::size_t k, bool shortOfDescriptors) {
  if (shortOfDescriptors && batchSize_ > 1) {
    batchSize_ = std::max<std::size_t>(1, batchSize_ / 2);
    if (pool_) pool_->SetBatch(batchSize_);
  }
  again_.push_back(k);
}

// The worker that held input k was lost: the input is given once more, the second time it
// fails with how the worker ended.
void Scheduler::Lost(std::size_t k, const std::string& how) {
  if (deaths_.empty()) deaths_.assign(inputs_.size(), 0);
  if (deaths_[k]++ == 0) {
    report_.Note(ShownName(inputs_.Job(k).input) + ": note: " + how +
                 "; the input is given to another worker");
    Again(k, false);
    return;
  }
  pending_.emplace(k, FailedInput({how}));
}

void Scheduler::Tell(std::size_t k, InputResult& result) {
  if (result.kind == InputResult::Kind::Converted) folders_.Used(inputs_.Job(k).outputDir);
  report_.Done(k, result);
}

// Tells the inputs done, in input order, up to the first one not yet done.
void Scheduler::TellReady() {
  for (auto it = pending_.find(told_); it != pending_.end(); it = pending_.find(told_)) {
    Tell(told_, it->second);
    pending_.erase(it);
    ++told_;
  }
}

// Writes what the console can take and takes a signal that waits (between batches in this
// process, and now and then while inputs are dispatched).
void Scheduler::LookForSignal() {
  console_.Pump();
  looked_ = Clock::now();
  if (services::CaughtSignal() != 0) Interrupted();
}

// A termination signal: passed on to the workers; their finished inputs are told, what they
// staged and nobody published goes with them, so do the folders made for nothing, and the run
// ends by the signal once its lines are out.
void Scheduler::Interrupted() {
  const int signo = services::CaughtSignal();
  if (pool_) {
    pool_->PassOn(signo);
    std::vector<WorkerPool::Finished> drained = pool_->Drain();
    WorkerPool::CloseAll(drained);
    for (WorkerPool::Finished& done : drained) {
      std::optional<InputResult> decoded = DecodeResult(*done.result);
      if (decoded && !decoded->staged)
        pending_.emplace(static_cast<std::size_t>(done.tag), std::move(*decoded));
    }
    pool_.reset();
    folders_.SweepAgain();  // a name a worker made just before the signal ended it
  }
  report_.Interrupted();
  for (auto& [k, result] : pending_)
    if (result.kind != InputResult::Kind::Skipped) Tell(k, result);
  folders_.RemoveEmpty();
  console_.Drain();
  services::EndBySignal(signo);
}

}  // namespace pelkar::exporter
