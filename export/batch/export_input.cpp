#include "export/batch/export_input.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "export/batch/output_file.h"
#include "export/batch/output_state.h"
#include "export/common/files.h"
#include "export/common/paths.h"
#include "export/common/sha256.h"
#include "export/common/text.h"
#include "export/formats/st4_input.h"
#include "export/header/dates.h"
#include "export/header/st6_reader.h"

namespace pelkar::exporter {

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

namespace {

// The ST-6 image file of an input, read or made of an ST-4 input, and what the input tells
// beyond it.
struct ImageInput {
  std::vector<unsigned char> file;
  InputFacts facts;
};

// The input file, read once: its bytes and their SHA-256 (the outputs' fingerprint), and the
// ST-6 image file made of them once it is asked for.
struct InputFile {
  std::string path;
  std::string base;
  bool st4 = false;
  bool read = false;
  std::vector<unsigned char> bytes{};  // an ST-6 input's become its image file
  std::int64_t modified = 0;           // seconds since 1970 UTC
  std::string sha256{};                // hexadecimal, as sha256sum prints it
  std::optional<ImageInput> image{};
};

Status ReadInput(InputFile& in) {
  if (in.read) return {};
  // A regular file of bounded size; an ST-4 input is given to pelkar under its own name, as on
  // its command line.
  Expected<std::vector<unsigned char>> bytes =
      ReadWholeFile(in.path, in.st4 ? MaxSt4File : MaxSt6File, &in.modified);
  if (!bytes) return bytes.failure();
  in.bytes = std::move(*bytes);
  in.sha256 = HexDigest(Sha256Of(in.bytes));
  in.read = true;
  return {};
}

// The input's ST-6 image file, read and made once.
Status MakeImage(InputFile& in) {
  if (in.image) return {};
  if (Status read = ReadInput(in); !read) return read;
  if (!in.st4) {
    in.image = ImageInput{std::move(in.bytes), {}};
    return {};
  }
  Expected<St4Conversion> converted = St6FromSt4(in.base, in.bytes);
  if (!converted) return converted.failure();
  in.image = ImageInput{std::move(converted->st6),
                        {true, converted->trailerExposure, LocalTimeOf(in.modified)}};
  return {};
}

// The folder part of an output's path as the reports show it.
std::string ShownFolder(const Options& options, const std::string& input) {
  const std::string base = LastComponent(input);
  return options.outputDir.empty() ? input.substr(0, input.size() - base.size())
                                   : JoinPath(OutputFolder(options, input), "");
}

// How an output of ours found compares with the one this run makes of the input.
Expected<Staleness> CompareOurs(const Options& options, const std::string& name,
                                const Fingerprint& found, InputFile& in) {
  // The values settled for the input follow from its bytes and the options, but where a file
  // time or the zone's rules date it: then they are settled again, from the image's meaning.
  if (Status read = ReadInput(in); !read) return read.failure();
  const bool fits = name.ends_with(".fits");
  const bool valuesToo = !fits || !FitsValuesFollowFromOptions(options.meaning, in.st4);
  std::string valuesHalf;
  if (fits && valuesToo && found.input == in.sha256) {
    if (Status made = MakeImage(in); !made) return made.failure();
    Expected<St6Image> image = ReadImageFile(in.image->file);
    if (!image) return Failure{image.reason()};
    valuesHalf = FitsValuesHalf(Meaning(image->header, options.meaning, in.image->facts));
  }
  return Compare(found, OutputFingerprint(options, name, in.st4, in.sha256, valuesHalf), valuesToo);
}

// With --skip-existing, what is made of an input some of whose outputs are there already
// (their fingerprints read, the input read when they need it); none: every output is made.
Expected<std::optional<OutputPlan>> RerunPlan(const Options& options, const std::string& input,
                                              const std::vector<std::string>& names,
                                              InputFile& in) {
  FileFacts inputStat;
  if (StatOf(input, inputStat) != 0 || !inputStat.regular())
    return std::optional<OutputPlan>();  // it fails as it is read
  const std::string dir = OutputFolder(options, input);
  const std::string shownDir = ShownFolder(options, input);
  std::vector<OutputCheck> checks;
  bool anyPresent = false;
  for (const std::string& name : names) {
    FoundOutput found = FindOutput(JoinPath(dir, name), name, inputStat);
    OutputCheck check{name, ShownName(shownDir + name), found.kind};
    anyPresent = anyPresent || found.kind != FoundOutput::Kind::Absent;
    if (found.kind == FoundOutput::Kind::Ours) {
      Expected<Staleness> staleness = CompareOurs(options, name, found.fingerprint, in);
      if (!staleness) return staleness.failure();
      check.staleness = *staleness;
    } else if (found.kind == FoundOutput::Kind::St6) {
      if (Status made = MakeImage(in); !made) return made.failure();
      const std::vector<unsigned char>& own = in.image->file;
      check.staleness =
          !found.tooLong && found.bytes == own ? Staleness::Current : Staleness::OtherBytes;
    }
    checks.push_back(std::move(check));
  }
  if (!anyPresent) return std::optional<OutputPlan>();
  return std::optional<OutputPlan>(PlanOutputs(checks));
}

// An input of a batch on its way: its result once known, and its outputs while staged.
struct BatchItem {
  Options options;
  InputResult result;
  bool known = false;  // the result is final: failed or skipped before the publishing
  std::string report;
  std::size_t group = 0;  // its outputs in the batch
};

// Refuses outputs that would replace the input, a folder, or (unless they may replace what is
// there: --force, or a remake) a file; skipping: the run skips existing outputs already.
Status CheckOutputs(const Options& options, const std::string& input,
                    const std::vector<std::string>& names, bool replace, bool skipping) {
  const std::string dir = OutputFolder(options, input);
  FileFacts folder;
  if (const int err = StatOf(dir, folder); err != 0)
    return Failure{"cannot use the folder " + ShownName(dir) + ": " + std::strerror(err), err};
  // A new output's name is not looked up: its link fails where an entry has it, and the
  // publisher says why (OutputBatch::Refusal).
  if (!options.force) return {};
  FileFacts inputFacts;
  StatOf(input, inputFacts);
  const std::string shownDir = ShownFolder(options, input);
  std::string firstExisting;
  std::size_t existingCount = 0;
  for (const std::string& name : names) {
    const std::string shown = ShownName(shownDir + name);
    FileFacts existing;
    if (LinkStatOf(JoinPath(dir, name), existing) != 0) continue;
    if (existing.SameFile(inputFacts)) return Failure{shown + " would replace the input"};
    if (existing.folder()) return Failure{shown + " is a folder"};
    if (firstExisting.empty()) firstExisting = shown;
    ++existingCount;
  }
  if (existingCount == 0 || replace) return {};
  // Every output there already: most likely a rerun, which --skip-existing makes a resume.
  if (existingCount == names.size() && !skipping)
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
  InputFile in{job.input, base, IsSt4Name(base)};
  std::vector<std::string> names = OutputNames(item.options, job.input);
  // With skipExisting an input whose outputs are all there and made of it with these options is
  // skipped; one that a killed run left with some of them gets the others and keeps those; one
  // whose outputs of ours are stale has them all made again, replacing them.
  OutputPlan plan;
  if (skipExisting) {
    Expected<std::optional<OutputPlan>> rerun = RerunPlan(item.options, job.input, names, in);
    if (!rerun) {
      item.result = FailedInput(rerun.failure());
      return;
    }
    if (*rerun) {
      plan = std::move(**rerun);
      item.result.notes = plan.notes;
      if (plan.make.empty()) {
        item.result.kind = InputResult::Kind::Skipped;
        return;
      }
      names = plan.make;
    }
  }
  Status made = MakeImage(in);
  if (!made) {
    item.result = FailedInput(made.failure());
    return;
  }
  std::vector<unsigned char>& file = in.image->file;
  Expected<St6Image> image = ReadImageFile(file);
  if (!image) {
    item.result.text = image.reason();
    return;
  }
  Status free = CheckOutputs(item.options, job.input, names, plan.replace || item.options.force,
                             skipExisting);
  if (!free) {
    item.result = FailedInput(free.failure());
    return;
  }
  Expected<MadeExport> outputs = MakeOutputs(item.options, job.input, *image, file, names,
                                             in.image->facts, item.result.notes, in.sha256);
  if (!outputs) {
    item.result.text = outputs.reason();
    return;
  }
  if (outputs->dated) {
    const DateKeywords& dates = outputs->dates;
    const bool utc = !dates.dateObs.empty() || !dates.dateEnd.empty();
    item.result.undated = !utc && dates.dateLoc.empty();
    item.result.localDateOnly = !utc && !dates.dateLoc.empty();
  }
  item.result.runNotes = outputs->runNotes;
  // Stage every output; a failure removes what this input wrote.
  const std::string dir = OutputFolder(item.options, job.input);
  item.group = batch.AddGroup(plan.replace);
  item.result.replace = plan.replace;
  for (const MadeOutput& out : outputs->outputs) {
    Status written = batch.Stage(item.group, dir, out.name, out.write, out.shown);
    if (!written) {
      batch.Drop(item.group);
      item.result.text = written.reason();
      item.result.error = written.error();
      return;
    }
    item.result.marks.push_back(out.mark);
  }
  item.report = std::move(outputs->report);
  if (plan.replace) item.report += " (remade: " + plan.remade + ")";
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
      item.group = batch.AddGroup(item.result.replace);
      Status adopted;
      for (std::size_t k = 0; k < fds.size(); ++k) {
        OutputBatch::HandedOver handed =
            k < item.result.outputs.size() ? item.result.outputs[k] : OutputBatch::HandedOver{};
        handed.fd = std::exchange(fds[k], -1);
        if (adopted && k < item.result.outputs.size()) {
          adopted = batch.Adopt(item.group, handed);
        } else {
          CloseFile(handed.fd);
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
      if (fd >= 0) CloseFile(std::exchange(fd, -1));
  }
  PublishItems(batch, items, report);
}

}  // namespace pelkar::exporter
