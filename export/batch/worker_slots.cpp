// The worker pool's bookkeeping, the same on every host: which worker has room for a job, which
// is idle, how many jobs are out, and the places of lost workers filled again.
#include <algorithm>
#include <utility>

#include "export/batch/workers.h"
#include "export/common/files.h"

namespace pelkar::exporter {

Status WorkerPool::Start(int count, std::string settings, BatchWork work, std::size_t batch) {
  settings_ = std::move(settings);
  work_ = std::move(work);
  batch_ = batch > 0 ? batch : 1;
  startBatch_ = batch_;
  MakeSlots(count);
  for (std::size_t k = 0; k < Slots(); ++k) {
    Status started = StartWorker(k);
    if (!started) {
      KeepSlots(k);
      return started;
    }
  }
  return {};
}

int WorkerPool::size() const {
  int running = 0;
  for (std::size_t k = 0; k < Slots(); ++k) running += Running(k) ? 1 : 0;
  return running;
}

void WorkerPool::SetBatch(std::size_t batch) {
  batch_ = batch > 0 ? batch : 1;
}

int WorkerPool::FreeWorker(std::size_t gather) const {
  gather = std::clamp<std::size_t>(gather, 1, batch_);
  int best = -1;
  for (std::size_t k = 0; k < Slots(); ++k) {
    const Slot& w = SlotOf(k);
    // A batch in work and one waiting; where batches were made smaller, a worker gathers
    // what waits into one batch of its own size: then only one batch of the new size.
    const std::size_t room = batch_ < startBatch_ ? batch_ : 2 * batch_;
    if (!Running(k) || w.tags.size() >= room || (w.alone && !w.tags.empty())) continue;
    if (w.queued % gather != 0) return static_cast<int>(k);  // its batch is being gathered
    if (best < 0 || w.tags.size() < SlotOf(static_cast<std::size_t>(best)).tags.size())
      best = static_cast<int>(k);
  }
  return best;
}

int WorkerPool::IdleWorker() const {
  for (std::size_t k = 0; k < Slots(); ++k)
    if (Running(k) && SlotOf(k).tags.empty()) return static_cast<int>(k);
  return -1;
}

int WorkerPool::outstanding() const {
  std::size_t count = 0;
  for (std::size_t k = 0; k < Slots(); ++k) count += SlotOf(k).tags.size();
  return static_cast<int>(count);
}

Status WorkerPool::Replace() {
  Status started;
  for (std::size_t k = 0; k < Slots(); ++k) {
    if (!SlotOf(k).lost) continue;
    SlotOf(k).lost = false;
    // Once the system refuses a worker, the places left stay empty: the others go on.
    if (started) started = StartWorker(k);
  }
  return started;
}

void WorkerPool::CloseAll(std::vector<Finished>& finished) {
  for (Finished& done : finished) {
    for (int fd : done.fds) CloseFile(fd);
    done.fds.clear();
  }
}

}  // namespace pelkar::exporter
