// One input of a run, the unit of work: read once (an ST-4 input through St6FromSt4), skipped
// when its outputs are there and made of it with these options (if asked: output_state.h), its
// outputs made (formats/exporter.h) and staged. Runs in the
// program or in a worker process; jobs and results cross between processes in the byte form
// of protocol.h.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "export/batch/output_file.h"
#include "export/batch/protocol.h"
#include "export/formats/exporter.h"

namespace pelkar::exporter {

/// The folder that receives the input's outputs.
std::string OutputFolder(const InputJob& job);
/// The options of a run with the job's output folder and, with --imagetyp auto, its type.
Options JobOptions(const Options& options, const InputJob& job);

/// Told of each input of a batch in order: its place among the jobs and its result.
using ReportInput = std::function<void(std::size_t job, InputResult& result)>;

/// Exports the inputs as one batch of outputs (see PublishBatch): each input's outputs all or
/// none, their data flushed together, each folder flushed once. report runs for every job in
/// order; for the inputs whose outputs are in place, once they are (and their folders flushed).
/// Each job's outputDir is its options' (empty: beside the input); with skipExisting an input
/// whose outputs are all there and current is skipped, one with some of them gets the others,
/// and one with stale outputs of pelkar-export's has them all made again (PlanOutputs).
/// folders: where the batch's folders are opened (kept for the next batch); null: its own.
void ExportBatch(const Options& options, std::span<const InputJob> jobs, bool skipExisting,
                 const ReportInput& report, StagingFolders* folders = nullptr);

/// A result and the descriptors of its staged outputs (result.outputs), in order.
struct StagedResult {
  InputResult result;
  std::vector<int> fds{};
  std::string input{};  // the input's path, where the program knows it
};
/// A worker's part of ExportBatch: stages the inputs' outputs and flushes their data, then
/// hands them over (result.staged) for the program to publish; an input that fails or is
/// skipped gets its final result.
std::vector<StagedResult> StageBatch(const Options& options, std::span<const InputJob> jobs,
                                     bool skipExisting);
/// The program's part: publishes the outputs that came staged with the results as one batch
/// (each input's all or none) and tells report of every result in order, as ExportBatch does;
/// with skipExisting an input all of whose outputs another run put in place meanwhile is
/// skipped. Takes the descriptors.
void PublishStaged(const Options& options, bool skipExisting, std::span<StagedResult> results,
                   const ReportInput& report, StagingFolders* folders = nullptr);

/// The most inputs that a batch holds: their outputs' files are open until it is published.
inline constexpr std::size_t MaxBatch = 16;

}  // namespace pelkar::exporter
