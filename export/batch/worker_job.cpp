/*
 * Turns a batch of encoded jobs into encoded answers: the jobs that decode are staged together in
 * one call, and each result returns to its job's place.
 */
#include "export/batch/worker_job.h"

#include <optional>
#include <utility>

#include "export/batch/export_input.h"
#include "export/batch/protocol.h"

namespace pelkar::exporter {

std::vector<WorkerPool::Answer> WorkOnBatch(std::string_view settings,
                                            std::span<const std::string> jobs) {
  std::vector<WorkerPool::Answer> answers(jobs.size());
  const std::optional<RunSettings> run = DecodeSettings(settings);
  std::vector<InputJob> decoded;
  std::vector<std::size_t> places;  // the answer of each decoded job
  for (std::size_t at = 0; at < jobs.size(); ++at) {
    std::optional<InputJob> job = run ? DecodeJob(jobs[at]) : std::nullopt;
    if (!job) {
      answers[at].bytes = EncodeResult(
          FailedInput({run ? "the job does not read" : "the run's settings do not read"}));
      continue;
    }
    decoded.push_back(std::move(*job));
    // With the second of three jobs unreadable, places is {0, 2}, so staged[1] fills answers[2].
    places.push_back(at);
  }
  // Unread settings leave decoded empty, so run holds a value wherever it is dereferenced below.
  if (decoded.empty()) return answers;
  std::vector<StagedResult> staged = StageBatch(run->options, decoded, run->skipExisting);
  for (std::size_t j = 0; j < staged.size(); ++j) {
    answers[places[j]].bytes = EncodeResult(staged[j].result);
    // The descriptors stay open here: WorkerLoop closes them after sending the answers.
    answers[places[j]].fds = std::move(staged[j].fds);
  }
  return answers;
}

}  // namespace pelkar::exporter
