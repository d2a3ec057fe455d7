// What crosses between the program and its workers, in a byte form that any channel carries
// (a socket of a forked worker here; a pipe of a started one where there is no fork): the
// run's settings, each worker's first message; the jobs; and the results, with the outputs a
// worker staged (their descriptors travel beside the bytes). Numbers are four bytes, low
// first; texts their length and their bytes. Decoding refuses anything truncated or malformed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "export/batch/output_file.h"
#include "export/formats/exporter.h"

namespace pelkar::exporter {

/// What a run does with every input: the options and whether existing outputs are skipped.
struct RunSettings {
  Options options;
  bool skipExisting = false;
};

/// One input to export.
struct InputJob {
  std::string input;         // the path as the reports show it
  std::string outputDir;     // empty: beside the input
  std::string folderType{};  // the IMAGETYP its folders' names give (--imagetyp auto); empty: none
};

/// How an input went.
struct InputResult {
  enum class Kind : std::uint8_t { Converted, Skipped, Failed };
  Kind kind = Kind::Failed;
  std::string text;                  // Converted: the report line; Failed: the reason
  int error = 0;                     // Failed: the errno of the system's refusal, where one was
  std::vector<std::string> notes{};  // values the FITS keywords left out (an invalid date, say)
  bool localDateOnly = false;        // Converted: dated by DATE-LOC alone (no UTC offset)
  bool undated = false;              // Converted: no date keyword at all
  std::uint32_t runNotes = 0;        // Converted: what the run tells once, counted (run_notes)
  /// Staged by a worker and still to be published by the program: Converted (text is the
  /// line) once these outputs are in place. Their descriptors travel beside the result.
  bool staged = false;
  std::vector<OutputBatch::HandedOver> outputs{};
  /// Staged: the outputs replace what is at their names (a remake of stale outputs); and each
  /// output's mark (MadeOutput::mark), in the order of the outputs, by which a file that another
  /// run put at its name meanwhile is known for the same output (MadeFromThisInput).
  bool replace = false;
  std::vector<std::string> marks{};
};

/// A failed input's result: the failure's words and its code.
InputResult FailedInput(const Failure& failure);

std::string EncodeSettings(const RunSettings& settings);
std::optional<RunSettings> DecodeSettings(std::string_view bytes);
std::string EncodeJob(const InputJob& job);
std::optional<InputJob> DecodeJob(std::string_view bytes);
std::string EncodeResult(const InputResult& result);
std::optional<InputResult> DecodeResult(std::string_view bytes);

}  // namespace pelkar::exporter
