// What a rerun (--skip-existing) finds at an input's output names and what it does about it.
// Each output is read once, as little of it as tells (a FITS file's first header blocks, a PNG
// picture's chunks before its pixels, an ST-6 file whole), through the system table. A FITS
// file or PNG picture is pelkar-export's when it carries a fingerprint that reads
// (formats/fingerprint.h); one that does not is never replaced without --force. An ST-6 file
// carries none: it is compared by its bytes with what the conversion gives.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "export/common/files.h"
#include "export/formats/fingerprint.h"

namespace pelkar::exporter {

/// What is at an output's name.
struct FoundOutput {
  enum class Kind : std::uint8_t {
    Absent,   // no regular file but the input there: to be made (or refused as it is)
    NotOurs,  // a FITS file or PNG picture without a fingerprint that reads, or a file that
              // cannot be read
    Ours,     // a FITS file or PNG picture with its fingerprint
    St6,      // an ST-6 file, its bytes read
  };
  Kind kind = Kind::Absent;
  Fingerprint fingerprint{};         // Ours
  std::vector<unsigned char> bytes;  // St6: the file's bytes (none beyond MaxSt6Compared)
  bool tooLong = false;              // St6: longer than MaxSt6Compared
};

/// The longest ST-6 file at an output's name that is read to be compared: far beyond the ST-6
/// file of any ST-4 input.
inline constexpr std::size_t MaxSt6Compared = 1u << 20;

/// Reads what is at path, the name of the output name of an input whose file is input (a file
/// at path that is the input itself counts as absent). Links are followed, as reading does.
FoundOutput FindOutput(const std::string& path, const std::string& name, const FileFacts& input);

/// Why an output found is not the one this run makes, or that it is.
enum class Staleness : std::uint8_t {
  Current,
  InputChanged,     // made of other bytes of the input
  OtherGeneration,  // made by a version of pelkar-export that makes other content of them
  OtherOptions,     // made with other options
  OtherValues,      // made with other dates, type or object settled for the input
  OtherBytes,       // an ST-6 file that is not the conversion of the input
};

/// How a fingerprint found compares with the one this run gives the output; valuesToo: the
/// values' half of the digest is known (else the input's bytes and the options' half settle
/// it, FitsValuesFollowFromOptions).
Staleness Compare(const Fingerprint& found, const Fingerprint& made, bool valuesToo);

/// An output as the plan sees it: found and compared.
struct OutputCheck {
  std::string name;   // in the output folder
  std::string shown;  // as the reports name it
  FoundOutput::Kind kind = FoundOutput::Kind::Absent;
  Staleness staleness = Staleness::Current;  // Ours and St6
};

/// What a rerun does with an input that has outputs.
struct OutputPlan {
  std::vector<std::string> make;   // the names to make; none: the input is skipped
  bool replace = false;            // they replace what is at their names (a remake)
  std::string remade;              // with replace, why: "the input changed since"
  std::vector<std::string> notes;  // outputs left as they are though not this run's
};

/// The plan for an input whose outputs are as checks says (in the order of OutputNames). The
/// outputs not there are made and the others kept, unless an output of pelkar-export's is stale
/// (or, where every other output there is pelkar-export's, the ST-6 file differs): then every
/// output is made again, as one group that replaces them. An output that is not pelkar-export's
/// is never replaced, nor the stale ones beside it: each is left with a note.
OutputPlan PlanOutputs(const std::vector<OutputCheck>& checks);

/// True when the file now at path is the output this run makes there: a FITS file or PNG
/// picture whose fingerprint's text is mark (MadeOutput::mark), or, mark being St6Mark, a file
/// of the bytes of the staged file staged (read from its start). For a name that
/// was taken between the check and the link (EEXIST): the output is then another run's of
/// the same input and options, as good as this one's.
bool MadeFromThisInput(const std::string& path, std::string_view mark, int staged = -1);

/// The text of the fingerprint that the FITS file or PNG picture at path carries (name tells
/// which of them it is), or empty where it carries none that reads.
std::string FingerprintAt(const std::string& path, const std::string& name);
/// The same of a staged file, read from its start.
std::string StagedFingerprint(int staged, const std::string& name);

}  // namespace pelkar::exporter
