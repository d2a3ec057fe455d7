#include "export/batch/export_input.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "export/batch/output_file.h"
#include "export/common/text.h"
#include "export/formats/st4_input.h"
#include "export/header/dates.h"
#include "export/header/st6_reader.h"

namespace pelkar::exporter {

namespace {

// Reads a whole file, refusing anything that is not a regular file or is longer than max; its
// modification time goes to modified when asked for.
Expected<std::vector<unsigned char>> ReadOpen(int fd, std::size_t max, timespec* modified);

Expected<std::vector<unsigned char>> ReadInput(const std::string& path, std::size_t max,
                                               timespec* modified = nullptr) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return Failure{std::strerror(errno)};
  Expected<std::vector<unsigned char>> bytes = ReadOpen(fd, max, modified);
  close(fd);  // only read
  return bytes;
}

Expected<std::vector<unsigned char>> ReadOpen(int fd, std::size_t max, timespec* modified) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return Failure{std::strerror(errno)};
  if (modified != nullptr) *modified = st.st_mtim;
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

// A file time as the local time of this machine (TZ), as a camera computer kept its clock.
std::optional<LocalTime> LocalTimeOf(const timespec& time) {
  std::tm local{};
  if (localtime_r(&time.tv_sec, &local) == nullptr) return std::nullopt;
  const int second = local.tm_sec > 59 ? 59 : local.tm_sec;  // a leap second
  return LocalTime{local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                   local.tm_hour * 3600 + local.tm_min * 60 + second};
}

// The ST-6 image file of an input, read or made of an ST-4 input, and what the input tells
// beyond it.
struct ImageInput {
  std::vector<unsigned char> file;
  InputFacts facts;
};

Expected<ImageInput> ImageFile(const std::string& input, std::size_t max) {
  const std::string base = LastComponent(input);
  if (!IsSt4Name(base)) {
    Expected<std::vector<unsigned char>> file = ReadInput(input, max);
    if (!file) return Failure{file.reason()};
    return ImageInput{std::move(*file), {}};
  }
  // A regular file of bounded size, given to pelkar under its own name, as on its command line.
  timespec modified{};
  Expected<std::vector<unsigned char>> st4 = ReadInput(input, MaxSt4File, &modified);
  if (!st4) return Failure{st4.reason()};
  Expected<St4Conversion> converted = St6FromSt4(base, *st4);
  if (!converted) return Failure{converted.reason()};
  return ImageInput{std::move(converted->st6),
                    {true, converted->trailerExposure, LocalTimeOf(modified)}};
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
void StageInput(const InputJob& job, bool skipExisting, BatchItem& item) {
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
    item.result.text = input.reason();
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
    item.result.text = free.reason();
    return;
  }
  Expected<MadeExport> made =
      MakeOutputs(item.options, job.input, *image, file, names, input->facts, item.result.notes);
  if (!made) {
    item.result.text = made.reason();
    return;
  }
  if (made->dated) {
    item.result.undated = made->dates.dateObs.empty() && made->dates.dateLoc.empty();
    item.result.localDateOnly = made->dates.dateObs.empty() && !made->dates.dateLoc.empty();
  }
  // Stage every output; a failure removes what this input wrote.
  const std::string dir = OutputFolder(item.options, job.input);
  for (const MadeOutput& out : made->outputs) {
    Expected<PendingFile> written = PendingFile::Write(dir, out.name, out.write, out.shown);
    if (!written) {
      item.files.clear();
      item.result.text = written.reason();
      return;
    }
    item.files.push_back(std::move(*written));
  }
  item.report = std::move(made->report);
  item.known = false;
}

}  // namespace

void ExportBatch(const Options& options, std::span<const InputJob> jobs, bool skipExisting,
                 const ReportInput& report) {
  std::vector<BatchItem> items(jobs.size());
  for (std::size_t j = 0; j < jobs.size(); ++j) {
    items[j].options = JobOptions(options, jobs[j]);
    StageInput(jobs[j], skipExisting, items[j]);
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
  w.Number((result.localDateOnly ? 1u : 0u) | (result.undated ? 2u : 0u));
  return std::move(w.bytes_);
}

std::optional<InputResult> DecodeResult(std::string_view bytes) {
  Reader r(bytes);
  InputResult result;
  std::uint32_t kind = 0;
  std::uint32_t notes = 0;
  std::uint32_t dating = 0;
  if (!r.Number(kind) || kind > 2 || !r.Text(result.text) || !r.Number(notes) || notes > 64)
    return std::nullopt;
  result.notes.resize(notes);
  for (std::string& note : result.notes)
    if (!r.Text(note)) return std::nullopt;
  if (!r.Number(dating) || dating > 3) return std::nullopt;
  result.kind = static_cast<InputResult::Kind>(kind);
  result.localDateOnly = (dating & 1u) != 0;
  result.undated = (dating & 2u) != 0;
  if (!r.AtEnd()) return std::nullopt;
  return result;
}

}  // namespace pelkar::exporter
