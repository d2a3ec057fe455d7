#include "export/batch/export_input.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <tuple>

#include "export/batch/output_file.h"
#include "export/common/text.h"
#include "export/formats/fits_export.h"
#include "export/formats/st4_input.h"
#include "export/header/dates.h"
#include "export/header/st6_reader.h"

namespace pelkar::exporter {

namespace {

// The size in a PNG file's IHDR chunk, when the file starts with one.
std::pair<int, int> PngSize(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return {0, 0};
  unsigned char head[24];
  std::size_t got = 0;
  while (got < sizeof head) {
    const ssize_t n = read(fd, head + got, sizeof head - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  close(fd);
  static constexpr unsigned char Signature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  if (got < sizeof head || std::memcmp(head, Signature, 8) != 0 ||
      std::memcmp(head + 12, "IHDR", 4) != 0)
    return {0, 0};
  const auto word = [&](int at) {
    const std::uint32_t value = (std::uint32_t{head[at]} << 24) |
                                (std::uint32_t{head[at + 1]} << 16) |
                                (std::uint32_t{head[at + 2]} << 8) | std::uint32_t{head[at + 3]};
    return value > 1u << 20 ? 0 : static_cast<int>(value);
  };
  return {word(16), word(20)};
}

// The index entry of an input whose outputs are in place; the header's values when the image
// file's header reads.
IndexEntry EntryOf(const Options& options, const InputJob& job,
                   const std::vector<unsigned char>* file) {
  IndexEntry e;
  e.name = LastComponent(job.input);
  const std::string dir = OutputFolder(job);
  for (const std::string& name : OutputNames(options, job.input)) {
    if (name.ends_with(".fits")) e.fits = name;
    if (name.ends_with(".png")) e.png = name;
  }
  if (!e.png.empty()) std::tie(e.pictureWidth, e.pictureHeight) = PngSize(JoinPath(dir, e.png));
  if (file == nullptr) return e;
  Expected<St6Header> header = ReadSt6Header(*file);
  if (!header) return e;
  const St6Header& h = *header;
  e.width = h.width;
  e.height = h.height;
  e.exposure = h.exposure;
  e.date = ObservationDates(h, std::nullopt).dateLoc;  // the camera computer's local time
  const std::size_t t = e.date.find('T');
  if (t != std::string::npos) e.date[t] = ' ';
  e.note = h.note.value_or("");
  while (!e.note.empty() && e.note.back() == ' ') e.note.pop_back();
  e.background = h.background;
  e.range = h.range;
  return e;
}

// Reads a whole file, refusing anything that is not a regular file or is longer than max.
Expected<std::vector<unsigned char>> ReadOpen(int fd, std::size_t max);

Expected<std::vector<unsigned char>> ReadInput(const std::string& path, std::size_t max) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return Failure{std::strerror(errno)};
  Expected<std::vector<unsigned char>> bytes = ReadOpen(fd, max);
  close(fd);  // only read
  return bytes;
}

Expected<std::vector<unsigned char>> ReadOpen(int fd, std::size_t max) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return Failure{std::strerror(errno)};
  if (S_ISDIR(st.st_mode)) return Failure{"is a folder"};
  if (!S_ISREG(st.st_mode)) return Failure{"not a regular file"};
  const auto size = static_cast<std::size_t>(st.st_size);
  std::vector<unsigned char> bytes(size < max ? size + 1 : max + 1);
  std::size_t got = 0;
  while (got < bytes.size()) {
    ssize_t n = read(fd, bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Failure{std::string("cannot read: ") + std::strerror(errno)};
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  bytes.resize(got);
  return bytes;
}

// The ST-6 image file of an input: read, or made of an ST-4 input; at most max bytes are
// needed of an ST-6 file.
Expected<std::vector<unsigned char>> ImageFile(const std::string& input, std::size_t max) {
  const std::string base = LastComponent(input);
  if (!IsSt4Name(base)) return ReadInput(input, max);
  // A regular file of bounded size, given to pelkar under its own name, as on its command line.
  Expected<std::vector<unsigned char>> st4 = ReadInput(input, MaxSt4File);
  if (!st4) return Failure{st4.reason()};
  return St6FromSt4(base, *st4);
}

// The byte form: numbers as four bytes, low first; texts as their length and their bytes.
class Writer {
 public:
  void Number(std::uint32_t value) {
    for (int k = 0; k < 4; ++k) bytes_ += static_cast<char>((value >> (8 * k)) & 255u);
  }
  void Text(std::string_view text) {
    Number(static_cast<std::uint32_t>(text.size()));
    bytes_.append(text);
  }
  void Optional(const std::optional<std::uint32_t>& value) {
    Number(value ? 1 : 0);
    Number(value.value_or(0));
  }
  std::string bytes_;
};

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
  bool Number(int& value) {
    std::uint32_t raw = 0;
    if (!Number(raw) || raw > 1u << 30) return false;
    value = static_cast<int>(raw);
    return true;
  }
  bool Text(std::string& text) {
    std::uint32_t size = 0;
    if (!Number(size) || size > bytes_.size()) return false;
    text.assign(bytes_.substr(0, size));
    bytes_.remove_prefix(size);
    return true;
  }
  bool Optional(std::optional<std::uint32_t>& value) {
    std::uint32_t present = 0;
    std::uint32_t raw = 0;
    if (!Number(present) || !Number(raw) || present > 1) return false;
    value = present ? std::optional<std::uint32_t>(raw) : std::nullopt;
    return true;
  }
  bool AtEnd() const { return bytes_.empty(); }

 private:
  std::string_view bytes_;
};

}  // namespace

std::string OutputFolder(const InputJob& job) {
  return job.outputDir.empty() ? FolderOf(job.input) : job.outputDir;
}

Options JobOptions(const Options& options, const InputJob& job) {
  Options own = options;
  own.outputDir = job.outputDir;
  return own;
}

std::vector<std::string> MissingOutputs(const Options& options, const InputJob& job) {
  std::vector<std::string> names = OutputNames(options, job.input);
  struct stat input {};
  if (stat(job.input.c_str(), &input) != 0 || !S_ISREG(input.st_mode)) return names;
  const std::string dir = OutputFolder(job);
  std::erase_if(names, [&](const std::string& name) {
    struct stat st {};
    return stat(JoinPath(dir, name).c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
           !(st.st_dev == input.st_dev && st.st_ino == input.st_ino);
  });
  return names;
}

bool AllOutputsExist(const Options& options, const InputJob& job) {
  return MissingOutputs(options, job).empty();
}

namespace {

// An input of a batch on its way: its result once known, and its outputs while staged.
struct BatchItem {
  Options options;
  InputResult result;
  bool known = false;  // the result is final: failed or skipped before the publishing
  std::string report;
  std::vector<PendingFile> files;
  std::vector<unsigned char> header;  // the start of the image file, for the index entry
};

// Refuses outputs that would replace the input, a folder, or (unless forced) a file.
Status CheckOutputs(const Options& options, const std::string& input,
                    const std::vector<std::string>& names) {
  const std::string dir = OutputFolder(options, input);
  struct stat dirStat {};
  if (stat(dir.c_str(), &dirStat) != 0)
    return Failure{"cannot use the folder " + ShownName(dir) + ": " + std::strerror(errno)};
  struct stat inputStat {};
  stat(input.c_str(), &inputStat);
  const std::string base = LastComponent(input);
  const std::string shownDir =
      options.outputDir.empty() ? input.substr(0, input.size() - base.size()) : JoinPath(dir, "");
  std::string firstExisting;
  std::size_t existingCount = 0;
  for (const std::string& name : names) {
    const std::string shown = ShownName(shownDir + name);
    struct stat existing {};
    if (lstat(JoinPath(dir, name).c_str(), &existing) != 0) continue;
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
void StageInput(const InputJob& job, bool skipExisting, bool withEntry, BatchItem& item) {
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
    if (withEntry) {
      Expected<std::vector<unsigned char>> file = ImageFile(job.input, St6HeaderSize);
      item.result.entry = EntryOf(item.options, job, file ? &*file : nullptr);
    }
    return;
  }
  Expected<std::vector<unsigned char>> file = ImageFile(job.input, MaxSt6File);
  if (!file) {
    item.result.text = file.reason();
    return;
  }
  Expected<St6Image> image = ReadImageFile(*file);
  if (!image) {
    item.result.text = image.reason();
    return;
  }
  Status free = CheckOutputs(item.options, job.input, names);
  if (!free) {
    item.result.text = free.reason();
    return;
  }
  Expected<MadeExport> made =
      MakeOutputs(item.options, job.input, *image, *file, names, item.result.notes);
  if (!made) {
    item.result.text = made.reason();
    return;
  }
  // Stage every output; a failure removes what this input wrote.
  const std::string dir = OutputFolder(item.options, job.input);
  for (const MadeOutput& out : made->outputs) {
    Expected<PendingFile> written = PendingFile::Write(dir, out.name, out.bytes, out.shown);
    if (!written) {
      item.files.clear();
      item.result.text = written.reason();
      return;
    }
    item.files.push_back(std::move(*written));
  }
  item.report = std::move(made->report);
  if (withEntry)
    item.header.assign(file->begin(),
                       file->begin() + static_cast<std::ptrdiff_t>(
                                           std::min<std::size_t>(file->size(), St6HeaderSize)));
  item.known = false;
}

}  // namespace

void ExportBatch(const Options& options, std::span<const InputJob> jobs, bool skipExisting,
                 bool withEntry, const ReportInput& report) {
  std::vector<BatchItem> items(jobs.size());
  for (std::size_t j = 0; j < jobs.size(); ++j) {
    items[j].options = JobOptions(options, jobs[j]);
    StageInput(jobs[j], skipExisting, withEntry, items[j]);
  }
  std::size_t reported = 0;
  const auto reportUpTo = [&](std::size_t end) {
    for (; reported < end; ++reported) report(reported, items[reported].result);
  };
  std::vector<PublishGroup> groups;
  for (std::size_t j = 0; j < jobs.size(); ++j) {
    if (items[j].known) continue;
    groups.push_back({&items[j].files, [&, j](const Status& outcome) {
                        BatchItem& item = items[j];
                        if (outcome) {
                          item.result.kind = InputResult::Kind::Converted;
                          item.result.text = item.report;
                          if (withEntry)
                            item.result.entry = EntryOf(item.options, jobs[j], &item.header);
                        } else {
                          item.result.text = outcome.reason();
                        }
                        reportUpTo(j + 1);
                      }});
  }
  PublishBatch(groups, options.force);
  reportUpTo(jobs.size());
}

std::string EncodeJob(const InputJob& job) {
  Writer w;
  w.Text(job.input);
  w.Text(job.outputDir);
  return std::move(w.bytes_);
}

std::optional<InputJob> DecodeJob(std::string_view bytes) {
  Reader r(bytes);
  InputJob job;
  if (!r.Text(job.input) || !r.Text(job.outputDir) || !r.AtEnd()) return std::nullopt;
  return job;
}

std::string EncodeResult(const InputResult& result) {
  Writer w;
  w.Number(static_cast<std::uint32_t>(result.kind));
  w.Text(result.text);
  w.Number(static_cast<std::uint32_t>(result.notes.size()));
  for (const std::string& note : result.notes) w.Text(note);
  w.Number(result.entry ? 1 : 0);
  if (result.entry) {
    const IndexEntry& e = *result.entry;
    for (const std::string* text : {&e.name, &e.fits, &e.png, &e.date, &e.note}) w.Text(*text);
    for (int number : {e.pictureWidth, e.pictureHeight, e.width, e.height})
      w.Number(static_cast<std::uint32_t>(number));
    w.Optional(e.exposure);
    w.Optional(e.background);
    w.Optional(e.range);
  }
  return std::move(w.bytes_);
}

std::optional<InputResult> DecodeResult(std::string_view bytes) {
  Reader r(bytes);
  InputResult result;
  std::uint32_t kind = 0;
  std::uint32_t notes = 0;
  std::uint32_t hasEntry = 0;
  if (!r.Number(kind) || kind > 2 || !r.Text(result.text) || !r.Number(notes) || notes > 64)
    return std::nullopt;
  result.notes.resize(notes);
  for (std::string& note : result.notes)
    if (!r.Text(note)) return std::nullopt;
  if (!r.Number(hasEntry) || hasEntry > 1) return std::nullopt;
  result.kind = static_cast<InputResult::Kind>(kind);
  if (hasEntry) {
    IndexEntry e;
    for (std::string* text : {&e.name, &e.fits, &e.png, &e.date, &e.note})
      if (!r.Text(*text)) return std::nullopt;
    for (int* number : {&e.pictureWidth, &e.pictureHeight, &e.width, &e.height})
      if (!r.Number(*number)) return std::nullopt;
    if (!r.Optional(e.exposure) || !r.Optional(e.background) || !r.Optional(e.range))
      return std::nullopt;
    result.entry = std::move(e);
  }
  if (!r.AtEnd()) return std::nullopt;
  return result;
}

}  // namespace pelkar::exporter
