#include "export/batch/output_folders.h"

#include "export/batch/export_input.h"

namespace pelkar::exporter {

OutputFolders::OutputFolders(std::size_t folders) : states_(folders, State::NotYet) {}

Status OutputFolders::Ready(std::uint32_t folder, const InputJob& job) {
  State& state = states_[folder];
  if (state == State::NotYet) {
    Status made = job.outputDir.empty() ? Status{} : made_.Make(job.outputDir);
    state = made ? State::Ready : State::Failed;
    if (!made) problems_.emplace(folder, made.failure());
  }
  if (state == State::Failed) return problems_.at(folder);
  // What a killed run left staged there goes before this run stages anything.
  const std::string dir = OutputFolder(job);
  if (swept_.insert(dir).second) RemoveAbandonedStaging(dir);
  return {};
}

void OutputFolders::Used(const std::string& dir) {
  made_.Used(dir);
}

void OutputFolders::RemoveEmpty() {
  made_.RemoveEmpty();
}

void OutputFolders::SweepAgain() {
  for (const std::string& dir : swept_) RemoveAbandonedStaging(dir);
}

}  // namespace pelkar::exporter
