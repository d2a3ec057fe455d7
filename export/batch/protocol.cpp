/*
 * Turns the settings, jobs and results that pass between the main process and its workers into
 * bytes and back. The format has no field names or tags: a value is known only by its place, so
 * each Decode function must read the same fields in the same order as its Encode function.
 * Decoding returns nothing if a value is out of range, the bytes run out or some are left over,
 * and a half-filled object is never returned.
 */
#include "export/batch/protocol.h"

#include <utility>

namespace pelkar::exporter {

namespace {

// Every field of the options crosses to the workers: one added to Options must be added to
// EncodeSettings and DecodeSettings too (and then this size, where it is checked).
#if defined(__x86_64__) && defined(__GLIBCXX__) && !defined(_WIN32)
static_assert(sizeof(Options) == 168 && sizeof(MeaningOptions) == 96,
              "Options changed: give the new field to EncodeSettings and DecodeSettings");
#endif

// Appends values to bytes_, which the Encode functions move out once the last field is written.
// All but the characters of a text is made of 32-bit numbers, flags included.
class Writer {
 public:
  // Four bytes, the lowest first, whatever the byte order of the machine: 258 is written as 2, 1,
  // 0, 0.
  void Number(std::uint32_t value) {
    for (int k = 0; k < 4; ++k) bytes_ += static_cast<char>((value >> (8 * k)) & 255u);
  }
  void Signed(int value) { Number(static_cast<std::uint32_t>(value)); }
  void Wide(std::uint64_t value) {
    Number(static_cast<std::uint32_t>(value));
    Number(static_cast<std::uint32_t>(value >> 32));
  }
  void Flag(bool value) { Number(value ? 1u : 0u); }
  // The length goes first, so a text may hold any bytes, zeros too. The length is written as 32
  // bits, which is the limit for a text.
  void Text(std::string_view text) {
    Number(static_cast<std::uint32_t>(text.size()));
    bytes_.append(text);
  }
  void MaybeSigned(const std::optional<int>& value) {
    Flag(value.has_value());
    if (value) Signed(*value);
  }
  void MaybeText(const std::optional<std::string>& value) {
    Flag(value.has_value());
    if (value) Text(*value);
  }
  std::string bytes_;
};

// Takes values off the front of bytes_, a view, so the bytes read must outlive the Reader. After a
// false the front may already have moved past part of a value, so the caller has to give up the
// whole message and not try another field.
class Reader {
 public:
  explicit Reader(std::string_view bytes) : bytes_(bytes) {}
  bool Number(std::uint32_t& value) {
    if (bytes_.size() < 4) return false;
    value = 0;
    for (int k = 0; k < 4; ++k)
      value |= std::uint32_t{static_cast<unsigned char>(bytes_[static_cast<std::size_t>(k)])}
               << (8 * k);
    bytes_.remove_prefix(4);
    return true;
  }
  bool Signed(int& value) {
    std::uint32_t raw = 0;
    if (!Number(raw)) return false;
    // Undoes Signed of the Writer: -1 crosses as 0xFFFFFFFF and becomes -1 again here.
    value = static_cast<int>(static_cast<std::int32_t>(raw));
    return true;
  }
  bool Wide(std::uint64_t& value) {
    std::uint32_t low = 0;
    std::uint32_t high = 0;
    if (!Number(low) || !Number(high)) return false;
    value = std::uint64_t{high} << 32 | low;
    return true;
  }
  // Only 0 and 1 are flags. Any other number shows that the two sides disagree about the fields,
  // and the message is refused.
  bool Flag(bool& value) {
    std::uint32_t raw = 0;
    if (!Number(raw) || raw > 1) return false;
    value = raw == 1;
    return true;
  }
  // An enumeration's value, up to last.
  template <class E>
  bool Choice(E& value, E last) {
    // The number is compared before the cast, so no value above last gets into the enumeration.
    // The callers name the last enumerator, which must be changed there when one is added after
    // it.
    std::uint32_t raw = 0;
    if (!Number(raw) || raw > static_cast<std::uint32_t>(last)) return false;
    value = static_cast<E>(raw);
    return true;
  }
  bool Text(std::string& text) {
    std::uint32_t size = 0;
    // The length is checked against what is left before anything is copied, so a wrong length
    // neither reads past the end nor asks for a large string.
    if (!Number(size) || size > bytes_.size()) return false;
    text.assign(bytes_.substr(0, size));
    bytes_.remove_prefix(size);
    return true;
  }
  bool MaybeSigned(std::optional<int>& value) {
    bool present = false;
    int number = 0;
    // The number follows only a flag of 1. The result is set after both reads succeed, so a
    // failure leaves value as it was.
    if (!Flag(present) || (present && !Signed(number))) return false;
    value = present ? std::optional<int>(number) : std::nullopt;
    return true;
  }
  bool MaybeText(std::optional<std::string>& value) {
    bool present = false;
    std::string text;
    if (!Flag(present) || (present && !Text(text))) return false;
    value = present ? std::optional<std::string>(std::move(text)) : std::nullopt;
    return true;
  }
  bool AtEnd() const { return bytes_.empty(); }

 private:
  std::string_view bytes_;
};

}  // namespace

// Gives a failure the form of a result, with its reason as the text and its errno value. The kind
// is left at the default of InputResult.
InputResult FailedInput(const Failure& failure) {
  InputResult result;
  result.text = failure.reason;
  result.error = failure.error;
  return result;
}

// The order of these lines is the format. A field added or moved here needs the same change in
// DecodeSettings, as two neighbours of the same type that are swapped on one side would decode
// without an error.
std::string EncodeSettings(const RunSettings& settings) {
  const Options& o = settings.options;
  Writer w;
  w.Flag(o.fits);
  w.Flag(o.png);
  w.Text(o.outputDir);
  w.Flag(o.force);
  w.Number(static_cast<std::uint32_t>(o.stretch));
  w.Flag(o.aspect);
  w.Signed(o.depth);
  w.Number(static_cast<std::uint32_t>(o.pngCompression));
  w.MaybeSigned(o.meaning.utcOffsetMinutes);
  w.Flag(o.meaning.dateFromFileTime);
  w.Text(o.meaning.imageType);
  w.MaybeText(o.meaning.object);
  w.Flag(o.meaning.utcOffsetFromZone);
  w.Flag(o.meaning.fileTimeMarksStart);
  w.Flag(o.meaning.imageTypeFromFolders);
  w.Number(static_cast<std::uint32_t>(o.meaning.imageTypeSource));
  w.Number(static_cast<std::uint32_t>(o.noteEncoding));
  w.Flag(o.st6);
  w.Flag(settings.skipExisting);
  return std::move(w.bytes_);
}

std::optional<RunSettings> DecodeSettings(std::string_view bytes) {
  Reader r(bytes);
  RunSettings settings;
  Options& o = settings.options;
  // The chain stops at the first field that fails. AtEnd comes last and refuses bytes left over,
  // as there would be if the writer had a field more than this reader.
  if (!r.Flag(o.fits) || !r.Flag(o.png) || !r.Text(o.outputDir) || !r.Flag(o.force) ||
      !r.Choice(o.stretch, StretchMode::Asinh) || !r.Flag(o.aspect) || !r.Signed(o.depth) ||
      !r.Choice(o.pngCompression, PngCompression::Small) ||
      !r.MaybeSigned(o.meaning.utcOffsetMinutes) || !r.Flag(o.meaning.dateFromFileTime) ||
      !r.Text(o.meaning.imageType) || !r.MaybeText(o.meaning.object) ||
      !r.Flag(o.meaning.utcOffsetFromZone) || !r.Flag(o.meaning.fileTimeMarksStart) ||
      !r.Flag(o.meaning.imageTypeFromFolders) ||
      !r.Choice(o.meaning.imageTypeSource, TypeSource::NoTypeWord) ||
      !r.Choice(o.noteEncoding, NoteEncoding::Latin1) || !r.Flag(o.st6) ||
      !r.Flag(settings.skipExisting) || !r.AtEnd())
    return std::nullopt;
  return settings;
}

std::string EncodeJob(const InputJob& job) {
  Writer w;
  w.Text(job.input);
  w.Text(job.outputDir);
  w.Text(job.folderType);
  return std::move(w.bytes_);
}

std::optional<InputJob> DecodeJob(std::string_view bytes) {
  Reader r(bytes);
  InputJob job;
  if (!r.Text(job.input) || !r.Text(job.outputDir) || !r.Text(job.folderType) || !r.AtEnd())
    return std::nullopt;
  return job;
}

std::string EncodeResult(const InputResult& result) {
  Writer w;
  w.Number(static_cast<std::uint32_t>(result.kind));
  w.Text(result.text);
  w.Signed(result.error);
  w.Number(static_cast<std::uint32_t>(result.notes.size()));
  for (const std::string& note : result.notes) w.Text(note);
  // Packs three flags and the run's notes into one number: bits 0 to 2 for the flags and the notes
  // from bit 3 up. A staged result with localDateOnly set and runNotes 2 gives 1 + 4 + 16 = 21.
  w.Number((result.localDateOnly ? 1u : 0u) | (result.undated ? 2u : 0u) |
           (result.staged ? 4u : 0u) | result.runNotes << 3);
  w.Flag(result.replace);
  w.Number(static_cast<std::uint32_t>(result.marks.size()));
  for (const std::string& mark : result.marks) w.Text(mark);
  w.Number(static_cast<std::uint32_t>(result.outputs.size()));
  // The outputs cross as names and file identities, and no open descriptor is among the fields.
  for (const OutputBatch::HandedOver& out : result.outputs) {
    w.Text(out.dir);
    w.Text(out.name);
    w.Text(out.shown);
    w.Flag(out.named);
    w.Flag(out.replace);
    w.Wide(out.device);
    w.Wide(out.inode);
  }
  return std::move(w.bytes_);
}

std::optional<InputResult> DecodeResult(std::string_view bytes) {
  Reader r(bytes);
  InputResult result;
  std::uint32_t notes = 0;
  std::uint32_t dating = 0;
  // The count of notes is limited before the resize below, so that a damaged count cannot ask for
  // a huge list. The counts of marks and outputs are held to 16 in the same way.
  if (!r.Choice(result.kind, InputResult::Kind::Failed) || !r.Text(result.text) ||
      !r.Signed(result.error) || !r.Number(notes) || notes > 64)
    return std::nullopt;
  result.notes.resize(notes);
  for (std::string& note : result.notes)
    if (!r.Text(note)) return std::nullopt;
  std::uint32_t marks = 0;
  // The shift binds tighter than the comparison: what is above the three flag bits must not exceed
  // run_notes::All. For 21 that is 2, and the flags left are 1 and 4.
  if (!r.Number(dating) || dating >> 3 > run_notes::All || !r.Flag(result.replace) ||
      !r.Number(marks) || marks > 16)
    return std::nullopt;
  result.marks.resize(marks);
  for (std::string& mark : result.marks)
    if (!r.Text(mark)) return std::nullopt;
  std::uint32_t outputs = 0;
  if (!r.Number(outputs) || outputs > 16) return std::nullopt;
  result.localDateOnly = (dating & 1u) != 0;
  result.undated = (dating & 2u) != 0;
  result.staged = (dating & 4u) != 0;
  result.runNotes = dating >> 3;
  result.outputs.resize(outputs);
  for (OutputBatch::HandedOver& out : result.outputs)
    if (!r.Text(out.dir) || !r.Text(out.name) || !r.Text(out.shown) || !r.Flag(out.named) ||
        !r.Flag(out.replace) || !r.Wide(out.device) || !r.Wide(out.inode))
      return std::nullopt;
  if (!r.AtEnd()) return std::nullopt;
  return result;
}

}  // namespace pelkar::exporter
