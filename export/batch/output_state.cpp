#include "export/batch/output_state.h"

#include <algorithm>
#include <cerrno>

#include "export/common/files.h"
#include "export/formats/exporter.h"
#include "export/formats/output_facts.h"
#include "export/formats/st4_input.h"

namespace pelkar::exporter {

namespace {

constexpr std::size_t FitsBlock = 2880;
constexpr std::size_t PngFirstRead = 4096;  // a picture's chunks before its pixels, as written
constexpr std::size_t MostPngHead = 1u << 16;

// The half of a digest that the options settle.
constexpr std::size_t OptionsHalf = 16;

// A staged file read from its start, as a RegularFile is.
class StagedReader {
 public:
  explicit StagedReader(int fd) : fd_(fd) {}
  bool ReadMore(std::string& bytes, std::size_t max) {
    const std::size_t start = bytes.size();
    bytes.resize(start + max);
    std::size_t got = 0;
    const int err = ReadAt(fd_, at_, bytes.data() + start, max, got);
    bytes.resize(start + got);
    at_ += got;
    return err == 0;
  }

 private:
  int fd_;
  std::uint64_t at_ = 0;
};

// A FITS file's fingerprint from its first header blocks: a block at a time until the
// fingerprint, the END card or the file's end.
template <class Reader>
FoundOutput FitsFound(Reader& file) {
  FoundOutput found;
  found.kind = FoundOutput::Kind::NotOurs;
  std::string head;
  for (;;) {
    const std::size_t before = head.size();
    if (!file.ReadMore(head, FitsBlock)) return found;
    if (std::optional<Fingerprint> fingerprint = ReadFitsFingerprint(head)) {
      found.kind = FoundOutput::Kind::Ours;
      found.fingerprint = std::move(*fingerprint);
      return found;
    }
    if (head.size() < before + FitsBlock || !head.starts_with("SIMPLE  =") ||
        HasEndCard(std::string_view(head).substr(before)) || head.size() >= MaxFitsHead)
      return found;
  }
}

// A PNG picture's fingerprint from its chunks before the pixels.
template <class Reader>
FoundOutput PngFound(Reader& file) {
  FoundOutput found;
  found.kind = FoundOutput::Kind::NotOurs;
  std::string start;
  for (std::size_t more = PngFirstRead;; more = start.size()) {
    const std::size_t before = start.size();
    if (!file.ReadMore(start, more)) return found;
    if (std::optional<Fingerprint> fingerprint = ReadPngFingerprint(start)) {
      found.kind = FoundOutput::Kind::Ours;
      found.fingerprint = std::move(*fingerprint);
      return found;
    }
    if (start.size() < before + more || ReachesPngPixels(start) || start.size() >= MostPngHead)
      return found;
  }
}

// An ST-6 file's bytes, up to MaxSt6Compared.
FoundOutput St6Found(RegularFile& file) {
  FoundOutput found;
  found.kind = FoundOutput::Kind::St6;
  if (file.facts().size > MaxSt6Compared) {
    found.tooLong = true;
    return found;
  }
  std::string bytes;
  if (!file.ReadMore(bytes, static_cast<std::size_t>(file.facts().size) + 1)) {
    found.kind = FoundOutput::Kind::NotOurs;  // what it holds cannot be told
    return found;
  }
  found.bytes.assign(bytes.begin(), bytes.end());
  return found;
}

// What is at path, read as its name's kind of output; with input, a file that is the input
// counts as absent.
FoundOutput Found(const std::string& path, const std::string& name, const FileFacts* input) {
  FoundOutput found;
  RegularFile file(path);
  if (const int err = file.error(); err != 0) {
    // Nothing there (a link to nothing, a folder or a special file too); else a file that
    // cannot be read.
    if (err != ENOENT && err != ENOTDIR) found.kind = FoundOutput::Kind::NotOurs;
    return found;
  }
  if (input != nullptr && file.facts().SameFile(*input)) return found;
  return IsSt6Name(name)           ? St6Found(file)
         : name.ends_with(".fits") ? FitsFound(file)
                                   : PngFound(file);
}

const char* Why(Staleness staleness) {
  switch (staleness) {
    case Staleness::Current:
      return "current";
    case Staleness::InputChanged:
      return "the input changed since";
    case Staleness::OtherGeneration:
      return "made by another version of pelkar-export";
    case Staleness::OtherOptions:
      return "made with other options";
    case Staleness::OtherValues:
      return "made with other dates, type or object";
    case Staleness::OtherBytes:
      return "not the ST-6 file that pelkar makes of the input";
  }
  return "?";
}

bool Present(const OutputCheck& check) {
  return check.kind != FoundOutput::Kind::Absent;
}

// The reasons of the stale outputs: one alone where it holds for every output there, else
// each with the outputs it holds for.
std::string Reasons(const std::vector<const OutputCheck*>& stale, std::size_t present) {
  std::vector<Staleness> order;
  for (const OutputCheck* check : stale)
    if (std::find(order.begin(), order.end(), check->staleness) == order.end())
      order.push_back(check->staleness);
  if (order.size() == 1 && stale.size() == present) return Why(order.front());
  std::string text;
  for (Staleness reason : order) {
    std::string names;
    for (const OutputCheck* check : stale)
      if (check->staleness == reason) names += (names.empty() ? "" : ", ") + check->shown;
    text += (text.empty() ? "" : "; ") + names + ": " + Why(reason);
  }
  return text;
}

}  // namespace

FoundOutput FindOutput(const std::string& path, const std::string& name, const FileFacts& input) {
  return Found(path, name, &input);
}

Staleness Compare(const Fingerprint& found, const Fingerprint& made, bool valuesToo) {
  if (found.input != made.input) return Staleness::InputChanged;
  if (found.generation != made.generation) return Staleness::OtherGeneration;
  const std::string_view foundDigest = found.digest, madeDigest = made.digest;
  if (foundDigest.substr(0, OptionsHalf) != madeDigest.substr(0, OptionsHalf))
    return Staleness::OtherOptions;
  if (valuesToo && foundDigest.substr(OptionsHalf) != madeDigest.substr(OptionsHalf))
    return Staleness::OtherValues;
  return Staleness::Current;
}

OutputPlan PlanOutputs(const std::vector<OutputCheck>& checks) {
  using Kind = FoundOutput::Kind;
  const OutputCheck* notOurs = nullptr;
  bool anyOurs = false;
  std::vector<const OutputCheck*> staleOurs, staleSt6;
  std::size_t present = 0;
  for (const OutputCheck& check : checks) {
    if (Present(check)) ++present;
    if (check.kind == Kind::NotOurs && notOurs == nullptr) notOurs = &check;
    if (check.kind == Kind::Ours) anyOurs = true;
    if (check.staleness == Staleness::Current) continue;
    if (check.kind == Kind::Ours) staleOurs.push_back(&check);
    if (check.kind == Kind::St6) staleSt6.push_back(&check);
  }
  OutputPlan plan;
  // An ST-6 file tells nothing of who made it: only the outputs of pelkar-export's beside it do.
  const bool st6Ours = notOurs == nullptr && anyOurs;
  if (notOurs == nullptr && (!staleOurs.empty() || (!staleSt6.empty() && st6Ours))) {
    // An ST-6 file of other bytes beside outputs of another input's bytes is of those too.
    const bool inputChanged = std::any_of(
        staleOurs.begin(), staleOurs.end(),
        [](const OutputCheck* check) { return check->staleness == Staleness::InputChanged; });
    std::vector<OutputCheck> changedSt6;
    for (const OutputCheck* check : staleSt6) {
      changedSt6.push_back(*check);
      if (inputChanged) changedSt6.back().staleness = Staleness::InputChanged;
    }
    std::vector<const OutputCheck*> stale = staleOurs;
    for (const OutputCheck& check : changedSt6) stale.push_back(&check);
    for (const OutputCheck& check : checks) plan.make.push_back(check.name);
    plan.replace = true;
    plan.remade = Reasons(stale, present);
    return plan;
  }
  for (const OutputCheck& check : checks)
    if (!Present(check)) plan.make.push_back(check.name);
  for (const OutputCheck* check : staleOurs)
    plan.notes.push_back(check->shown + " is stale (" + Why(check->staleness) +
                         ") but left as it is, as " + notOurs->shown +
                         " beside it carries no fingerprint (made by another program, or by an "
                         "older pelkar-export); --force replaces them");
  for (const OutputCheck* check : staleSt6)
    plan.notes.push_back(check->shown + " is " + Why(check->staleness) + " but left as it is, as " +
                         (notOurs != nullptr
                              ? notOurs->shown + " beside it carries no fingerprint"
                              : std::string("no other output beside it tells that pelkar-export "
                                            "made it")) +
                         "; --force replaces it");
  return plan;
}

std::string FingerprintAt(const std::string& path, const std::string& name) {
  const FoundOutput found = Found(path, name, nullptr);
  return found.kind == FoundOutput::Kind::Ours ? found.fingerprint.Text() : std::string();
}

bool MadeFromThisInput(const std::string& path, std::string_view mark, int staged) {
  const FoundOutput found = Found(path, path, nullptr);
  if (found.kind == FoundOutput::Kind::Ours) return found.fingerprint.Text() == mark;
  if (found.kind != FoundOutput::Kind::St6 || mark != St6Mark || found.tooLong || staged < 0)
    return false;
  // The staged file's bytes, read from its start, against the file's.
  std::vector<unsigned char> own(found.bytes.size() + 1);
  std::size_t got = 0;
  if (ReadAt(staged, 0, own.data(), own.size(), got) != 0) return false;
  own.resize(got);
  return own == found.bytes;
}

std::string StagedFingerprint(int staged, const std::string& name) {
  StagedReader file(staged);
  const FoundOutput found = name.ends_with(".fits") ? FitsFound(file) : PngFound(file);
  return found.kind == FoundOutput::Kind::Ours ? found.fingerprint.Text() : std::string();
}

}  // namespace pelkar::exporter
