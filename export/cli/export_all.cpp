#include "export/cli/export_all.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <utility>

#include "export/batch/archive.h"
#include "export/batch/descriptors.h"
#include "export/batch/pages_on_disk.h"
#include "export/batch/scheduler.h"
#include "export/cli/progress.h"
#include "export/cli/run_notes.h"
#include "export/common/console.h"
#include "export/common/paths.h"
#include "export/common/text.h"
#include "export/formats/st4_input.h"
#include "services/terminal.h"

namespace pelkar::exporter {

namespace {

// What the user is told of a run: a line for each input, its notes and failures, the progress
// line on a terminal, the index pages, and the summary.
class Run final : public RunReport {
 public:
  Run(CommandLine& line, Console& console)
      : line_(line), console_(console), settings_{line.options, line.archive.skipExisting} {}

  int Go() {
    Collect();
    progress_.emplace(console_, STDERR_FILENO, inputs_.size());
    Scheduler(inputs_, settings_, line_.archive.jobs, console_, *this).Run();
    int status = failed_ > 0 || indexFailed_ ? 1 : 0;
    progress_->Clear();
    DateNotes();
    console_.Drain();
    if (console_.outError() != 0) {
      Tell("standard output: " + std::string(std::strerror(console_.outError())));
      status = 1;
    }
    Tell(std::to_string(converted_) + " converted, " + std::to_string(skipped_) + " skipped, " +
         std::to_string(failed_) + " failed");
    EndIfSignalled(console_);
    return status;
  }

  void Working(std::size_t k) override { progress_->Current(inputs_.Job(k).input); }
  void Done(std::size_t k, InputResult& result) override;
  void Note(std::string_view text) override {
    progress_->Clear();
    Tell(text);
  }
  void Interrupted() override {
    progress_->Clear();
    pages_.reset();  // no page is written of a folder left unfinished
  }

 private:
  // The inputs, and the failures and notes of finding them; the pages planned.
  void Collect() {
    Collected collected =
        CollectInputs(line_.files, line_.options.outputDir, line_.archive.recursive);
    inputs_ = std::move(collected.inputs);
    for (const std::string& failure : collected.failures) {
      Tell(failure);
      ++failed_;
    }
    for (const std::string& note : collected.notes) Tell(note);
    // An ST-4 input's own ST-6 file beside it is its output under --st6, not a second input.
    if (line_.options.st6) inputs_.Remove(St6OutputsAmongInputs(inputs_));
    if (line_.archive.index) {
      pages_.emplace(PagesOnDisk(inputs_, line_.files, line_.options));
      for (const std::string& note : pages_->notes()) Tell("note: " + note);
    }
    line_.files.clear();
    line_.files.shrink_to_fit();
  }

  // A line of the program's own on standard error.
  void Tell(std::string_view text) {
    console_.Err("pelkar-export: ");
    console_.Err(text);
    console_.Err("\n");
  }

  void Converted(std::size_t k, const InputResult& result);
  void PagesDone(std::size_t k);
  void DateNotes();

  CommandLine& line_;
  Console& console_;
  RunSettings settings_;
  InputList inputs_;
  std::optional<Progress> progress_;
  bool stdoutTerminal_ = services::IsTerminal(STDOUT_FILENO);
  std::size_t converted_ = 0;
  std::size_t skipped_ = 0;
  std::size_t failed_ = 0;
  std::optional<ArchivePages> pages_;  // with --index
  bool indexFailed_ = false;
  RunNotes runNotes_;  // what the run tells once, counted
};

void Run::Done(std::size_t k, InputResult& result) {
  const std::string shown = ShownName(inputs_.Job(k).input);
  switch (result.kind) {
    case InputResult::Kind::Converted:
      Converted(k, result);
      break;
    case InputResult::Kind::Skipped:
      ++skipped_;
      break;
    case InputResult::Kind::Failed:
      ++failed_;
      progress_->Clear();
      Tell(shown + ": " + result.text);
      break;
  }
  if (!result.notes.empty()) progress_->Clear();
  for (const std::string& note : result.notes) Tell(shown + ": note: " + note);
  PagesDone(k);
  progress_->Done();
}

void Run::Converted(std::size_t k, const InputResult& result) {
  ++converted_;
  runNotes_.Count(inputs_.Job(k).input, result);
  if (stdoutTerminal_) progress_->Clear();
  console_.Out(result.text);
  console_.Out("\n");
}

// The pages of the folders whose last input k was.
void Run::PagesDone(std::size_t k) {
  if (!pages_) return;
  std::vector<std::string> problems;
  pages_->Done(k, problems);
  for (const std::string& problem : problems) {
    progress_->Clear();
    Tell(problem);
    indexFailed_ = true;
  }
}

// Once a run: the dates that tools will miss and what would give them, and the notes that
// would repeat for every image.
void Run::DateNotes() {
  for (const std::string& note : runNotes_.Lines(line_.options.meaning)) Tell("note: " + note);
}

}  // namespace

int ExportAll(CommandLine& line) {
  RaiseDescriptorLimit();
  ProgramSignals signals;
  Console console;
  return Run(line, console).Go();
}

}  // namespace pelkar::exporter
