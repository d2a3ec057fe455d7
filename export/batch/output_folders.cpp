/*
 * Readies an output folder on the first job of its input folder and repeats a failure to every
 * later job of it. Sweeps are remembered by path instead, so input folders that share an output
 * folder have it swept once. SweepAgain then goes through those remembered paths.
 */
#include "export/batch/output_folders.h"

#include <utility>

#include "export/batch/export_input.h"

namespace pelkar::exporter {

OutputFolders::OutputFolders(std::size_t folders, Note note)
    : note_(std::move(note)), states_(folders, State::NotYet) {}

Status OutputFolders::Ready(std::uint32_t folder, const InputJob& job) {
  State& state = states_[folder];
  if (state == State::NotYet) {
    // With an empty outputDir nothing is made, but the folder that OutputFolder gives is still
    // swept below.
    Status made = job.outputDir.empty() ? Status{} : made_.Make(job.outputDir);
    state = made ? State::Ready : State::Failed;
    if (!made) problems_.emplace(folder, made.failure());
  }
  if (state == State::Failed) return problems_.at(folder);
  // What a killed run left staged there goes before this run stages anything.
  const std::string dir = OutputFolder(job);
  if (swept_.insert(dir).second) Sweep(dir);
  return {};
}

void OutputFolders::Sweep(const std::string& dir) {
  for (const std::string& note : RemoveAbandonedStaging(dir))
    if (note_) note_(note);
}

void OutputFolders::Used(const std::string& dir) {
  made_.Used(dir);
}

void OutputFolders::RemoveEmpty() {
  made_.RemoveEmpty();
}

void OutputFolders::SweepAgain() {
  for (const std::string& dir : swept_) Sweep(dir);
}

}  // namespace pelkar::exporter
