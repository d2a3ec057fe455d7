#include "export/batch/export_input.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "export/batch/output_file.h"
#include "export/common/files.h"
#include "export/common/paths.h"
#include "export/common/text.h"
#include "export/formats/st4_input.h"
#include "export/header/dates.h"
#include "export/header/st6_reader.h"
#include "services/system.h"

namespace pelkar::exporter {

namespace {

// The ST-6 image file of an input, read or made of an ST-4 input, and what the input tells
// beyond it.
struct ImageInput {
  std::vector<unsigned char> file;
  InputFacts facts;
};

Expected<ImageInput> ImageFile(const std::string& input, std::size_t max) {
  const std::string base = LastComponent(input);
  if (!IsSt4Name(base)) {
    Expected<std::vector<unsigned char>> file = ReadWholeFile(input, max);
    if (!file) return file.failure();
    return ImageInput{std::move(*file), {}};
  }
  // A regular file of bounded size, given to pelkar under its own name, as on its command line.
  timespec modified{};
  Expected<std::vector<unsigned char>> st4 = ReadWholeFile(input, MaxSt4File, &modified);
  if (!st4) return st4.failure();
  Expected<St4Conversion> converted = St6FromSt4(base, *st4);
  if (!converted) return converted.failure();
  return ImageInput{std::move(converted->st6),
                    {true, converted->trailerExposure, LocalTimeOf(modified.tv_sec)}};
}

}  // namespace

std::string OutputFolder(const InputJob& job) {
  return job.outputDir.empty() ? FolderOf(job.input) : job.outputDir;
}

Options JobOptions(const Options& options, const InputJob& job) {
  Options own = options;
  own.outputDir = job.outputDir;
  SettleImageType(own.meaning, job.folderType.empty() ? std::nullopt
                                                      : std::optional<std::string>(job.folderType));
  return own;
}

std::vector<std::string> MissingOutputs(const Options& options, const InputJob& job) {
  std::vector<std::string> names = OutputNames(options, job.input);
  struct stat input {};
  if (StatOf(job.input, input) != 0 || !S_ISREG(input.st_mode)) return names;
  const std::string dir = OutputFolder(job);
  std::erase_if(names, [&](const std::string& name) {
    struct stat st {};
    return StatOf(JoinPath(dir, name), st) == 0 && S_ISREG(st.st_mode) &&
           !(st.st_dev == input.st_dev && st.st_ino == input.st_ino);
  });
  return names;
}

namespace {

// An input of a batch on its way: its result once known, and its outputs while staged.
struct BatchItem {
  Options options;
  InputResult result;
  bool known = false;  // the result is final: failed or skipped before the publishing
  std::string report;
  std::size_t group = 0;  // its outputs in the batch
};

// Refuses outputs that would replace the input, a folder, or (unless forced) a file.
Status CheckOutputs(const Options& options, const std::string& input,
                    const std::vector<std::string>& names) {
  const std::string dir = OutputFolder(options, input);
  struct stat dirStat {};
  if (const int err = StatOf(dir, dirStat); err != 0)
    return Failure{"cannot use the folder " + ShownName(dir) + ": " + std::strerror(err), err};
  // A new output's name is not looked up: its link fails where an entry has it, and the
  // publisher says why (OutputBatch::Refusal).
  if (!options.force) return {};
  struct stat inputStat {};
  StatOf(input, inputStat);
  const std::string base = LastComponent(input);
  const std::string shownDir =
      options.outputDir.empty() ? input.substr(0, input.size() - base.size()) : JoinPath(dir, "");
  std::string firstExisting;
  std::size_t existingCount = 0;
  for (const std::string& name : names) {
    const std::string shown = ShownName(shownDir + name);
    struct stat existing {};
    if (LinkStatOf(JoinPath(dir, name), existing) != 0) continue;
    if (existing.st_dev == inputStat.st_dev && existing.st_ino == inputStat.st_ino)
      return Failure{shown + " would replace the input"};
    if (S_ISDIR(existing.st_mode)) return Failure{shown + " is a folder"};
    if (firstExisting.empty()) firstExisting = shown;
    ++existingCount;
  }
  if (existingCount == 0 || options.force) return {};
  // Every output there already: most likely a rerun, which --skip-existing makes a resume.
  if (existingCount == names.size())
    return Failure{firstExisting +
                   " exists (use --skip-existing to skip inputs already exported, or --force to "
                   "replace it)"};
  return Failure{firstExisting + " exists (use --force to replace it)"};
}

// Reads and stages one input of a batch, or gives its result at once.
void StageInput(const InputJob& job, bool skipExisting, OutputBatch& batch, BatchItem& item) {
  item.known = true;
  const std::string base = LastComponent(job.input);
  if (base.empty() || base == "." || base == "..") {
    item.result.text = "not a file name";
    return;
  }
  // With skipExisting only the outputs not yet there are made: an input that a killed run
  // left with some of its outputs gets the others, and keeps those (each is whole).
  std::vector<std::string> names =
      skipExisting ? MissingOutputs(item.options, job) : OutputNames(item.options, job.input);
  if (skipExisting && names.empty()) {
    item.result.kind = InputResult::Kind::Skipped;
    return;
  }
  Expected<ImageInput> input = ImageFile(job.input, MaxSt6File);
  if (!input) {
    item.result = FailedInput(input.failure());
    return;
  }
  std::vector<unsigned char>& file = input->file;
  Expected<St6Image> image = ReadImageFile(file);
  if (!image) {
    item.result.text = image.reason();
    return;
  }
  Status free = CheckOutputs(item.options, job.input, names);
  if (!free) {
    item.result = FailedInput(free.failure());
    return;
  }
  Expected<MadeExport> made =
      MakeOutputs(item.options, job.input, *image, file, names, input->facts, item.result.notes);
  if (!made) {
    item.result.text = made.reason();
    return;
  }
  if (made->dated) {
    const DateKeywords& dates = made->dates;
    const bool utc = !dates.dateObs.empty() || !dates.dateEnd.empty();
    item.result.undated = !utc && dates.dateLoc.empty();
    item.result.localDateOnly = !utc && !dates.dateLoc.empty();
  }
  item.result.runNotes = made->runNotes;
  // Stage every output; a failure removes what this input wrote.
  const std::string dir = OutputFolder(item.options, job.input);
  item.group = batch.AddGroup();
  for (const MadeOutput& out : made->outputs) {
    Status written = batch.Stage(item.group, dir, out.name, out.write, out.shown);
    if (!written) {
      batch.Drop(item.group);
      item.result.text = written.reason();
      item.result.error = written.error();
      return;
    }
  }
  item.report = std::move(made->report);
  item.known = false;
}

}  // namespace

namespace {

// What the run does with a file at an output's name when the output is published.
WhenThere ForRun(const Options& options, bool skipExisting) {
  return options.force  ? WhenThere::Replace
         : skipExisting ? WhenThere::SkipExisting
                        : WhenThere::RefuseInputs;
}

std::vector<BatchItem> StageInputs(const Options& options, std::span<const InputJob> jobs,
                                   bool skipExisting, OutputBatch& batch) {
  std::vector<BatchItem> items(jobs.size());
  for (std::size_t j = 0; j < jobs.size(); ++j) {
    items[j].options = JobOptions(options, jobs[j]);
    StageInput(jobs[j], skipExisting, batch, items[j]);
    if (!items[j].known) batch.ForInput(items[j].group, jobs[j].input);
  }
  return items;
}

// Publishes the groups of the items not yet known and reports every item in order.
void PublishItems(OutputBatch& batch, std::vector<BatchItem>& items, const ReportInput& report) {
  std::vector<std::size_t> itemOfGroup;  // the item whose outputs each group of the batch holds
  for (std::size_t j = 0; j < items.size(); ++j) {
    if (items[j].known) continue;
    itemOfGroup.resize(items[j].group + 1, items.size());
    itemOfGroup[items[j].group] = j;
  }
  std::size_t reported = 0;
  const auto reportUpTo = [&](std::size_t end) {
    for (; reported < end; ++reported) report(reported, items[reported].result);
  };
  batch.Publish([&](std::size_t group, const Status& outcome) {
    const std::size_t j = group < itemOfGroup.size() ? itemOfGroup[group] : items.size();
    if (j >= items.size()) return;
    BatchItem& item = items[j];
    if (outcome && batch.MadeByOthers(group)) {
      // Another run put every output in place meanwhile.
      item.result.kind = InputResult::Kind::Skipped;
      item.result.text.clear();
    } else if (outcome) {
      item.result.kind = InputResult::Kind::Converted;
      item.result.text = item.report;
    } else {
      item.result.text = outcome.reason();
      item.result.error = outcome.error();
    }
    reportUpTo(j + 1);
  });
  reportUpTo(items.size());
}

}  // namespace

void ExportBatch(const Options& options, std::span<const InputJob> jobs, bool skipExisting,
                 const ReportInput& report, StagingFolders* folders) {
  OutputBatch batch(ForRun(options, skipExisting), folders);
  std::vector<BatchItem> items = StageInputs(options, jobs, skipExisting, batch);
  PublishItems(batch, items, report);
}

std::vector<StagedResult> StageBatch(const Options& options, std::span<const InputJob> jobs,
                                     bool skipExisting) {
  OutputBatch batch(ForRun(options, skipExisting));
  std::vector<BatchItem> items = StageInputs(options, jobs, skipExisting, batch);
  std::vector<StagedResult> staged(items.size());
  for (std::size_t j = 0; j < items.size(); ++j) {
    BatchItem& item = items[j];
    StagedResult& out = staged[j];
    out.result = std::move(item.result);
    if (item.known) continue;
    // Flushed here, on every worker at once: the program then only names and renames.
    Status flushed = batch.FlushGroup(item.group);
    if (!flushed) {
      out.result.text = flushed.reason();
      out.result.error = flushed.error();
      continue;
    }
    out.result.staged = true;
    out.result.text = std::move(item.report);
    out.result.outputs = batch.HandOver(item.group);
    for (OutputBatch::HandedOver& handed : out.result.outputs) {
      out.fds.push_back(handed.fd);
      handed.fd = -1;
    }
  }
  return staged;
}

void PublishStaged(const Options& options, bool skipExisting, std::span<StagedResult> results,
                   const ReportInput& report, StagingFolders* folders) {
  OutputBatch batch(ForRun(options, skipExisting), folders);
  std::vector<BatchItem> items(results.size());
  for (std::size_t j = 0; j < results.size(); ++j) {
    BatchItem& item = items[j];
    InputResult& result = results[j].result;
    std::vector<int>& fds = results[j].fds;
    item.known = true;
    item.result = std::move(result);
    if (item.result.staged) {
      item.result.staged = false;
      item.result.kind = InputResult::Kind::Failed;
      item.report = std::move(item.result.text);
      item.result.text = "the worker's answer does not read";
      item.group = batch.AddGroup();
      Status adopted;
      for (std::size_t k = 0; k < fds.size(); ++k) {
        OutputBatch::HandedOver handed =
            k < item.result.outputs.size() ? item.result.outputs[k] : OutputBatch::HandedOver{};
        handed.fd = std::exchange(fds[k], -1);
        if (adopted && k < item.result.outputs.size()) {
          adopted = batch.Adopt(item.group, handed);
        } else {
          services::TheSystem->close(handed.fd);
        }
      }
      if (!adopted) {
        batch.Drop(item.group);
        item.result.text = adopted.reason();
        item.result.error = adopted.error();
      } else if (fds.size() == item.result.outputs.size()) {
        item.known = false;
        batch.ForInput(item.group, results[j].input);
      } else {
        batch.Drop(item.group);
      }
      item.result.outputs.clear();
    }
    for (int& fd : fds)
      if (fd >= 0) services::TheSystem->close(std::exchange(fd, -1));
  }
  PublishItems(batch, items, report);
}

}  // namespace pelkar::exporter
