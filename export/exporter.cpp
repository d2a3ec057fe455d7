/*
 * Turns one ST-6 image into FITS and PNG outputs, plus an optional copy of its bytes under another
 * name. Stage makes every check, builds the outputs in memory and writes them as pending files;
 * PublishTogether puts them in place, and Published then records their identities in written_. The
 * Export overloads chain these steps for one input, the first reading the file and passing its
 * bytes to the second. written_ lasts from input to input, so a later input cannot overwrite an
 * output of an earlier one.
 */
#include "export/exporter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "export/fits_export.h"
#include "export/output_file.h"
#include "export/png_export.h"
#include "export/stretch.h"

#ifndef PELKAR_VERSION
#define PELKAR_VERSION "unknown"
#endif

namespace pelkar::exporter {

namespace {

// One output: its name in the folder, the display path, the bytes.
struct Output {
  std::string name;
  std::string shown;
  std::vector<unsigned char> bytes;
};

// Owns an open file descriptor and closes it on every return path. Copying is deleted because two
// owners would close the same number twice.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// The rows that give square pixels, or the image's own when the sizes do not allow it.
int PictureHeight(const St6Header& h, bool aspect) {
  // Written as !(size > 0) so that a NaN size is refused too, as are zero and negative ones.
  if (!aspect || !h.xPixelSize || !h.yPixelSize || !(*h.xPixelSize > 0) || !(*h.yPixelSize > 0))
    return h.height;
  const double ratio = *h.yPixelSize / *h.xPixelSize;
  // Sizes of 0.01 and 0.02 give a ratio of 2 and are corrected. A ratio beyond 16 either way keeps
  // the image's own rows, so an absurd header cannot demand a huge picture.
  if (ratio < 1.0 / 16 || ratio > 16) return h.height;
  return SquareHeight(h.height, *h.xPixelSize, *h.yPixelSize);
}

}  // namespace

std::string ProgramVersion() {
  return std::string("pelkar-export ") + PELKAR_VERSION;
}

// Swaps the extension of the last path component only. "a.b/M51" has its last dot in the folder
// part and becomes "a.b/M51.fits"; a leading dot is no extension either, so ".ST6" becomes
// ".ST6.fits".
std::string ReplaceExtension(const std::string& name, const std::string& extension) {
  const std::size_t slash = name.rfind('/');
  const std::size_t start = slash == std::string::npos ? 0 : slash + 1;
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot <= start) return name + extension;
  return name.substr(0, dot) + extension;
}

Expected<std::vector<unsigned char>> ReadInput(const std::string& path, std::size_t max) {
  // O_NONBLOCK keeps the open from hanging on a FIFO without a writer; the type checks below then
  // refuse it.
  Descriptor fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (fd.get() < 0) return Failure{std::strerror(errno)};
  struct stat st {};
  if (fstat(fd.get(), &st) != 0) return Failure{std::strerror(errno)};
  if (S_ISDIR(st.st_mode)) return Failure{"is a folder"};
  if (!S_ISREG(st.st_mode)) return Failure{"not a regular file"};
  const auto size = static_cast<std::size_t>(st.st_size);
  // One byte more than the size lets the loop meet the end of the file, and max + 1 caps the
  // memory. With max 100, a 40-byte file gets a 41-byte buffer, while a 500-byte file comes back
  // as 101 bytes, which the caller can tell is too long.
  std::vector<unsigned char> bytes(size < max ? size + 1 : max + 1);
  std::size_t got = 0;
  while (got < bytes.size()) {
    ssize_t n = read(fd.get(), bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Failure{std::string("cannot read: ") + std::strerror(errno)};
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  bytes.resize(got);
  return bytes;
}

Expected<std::string> Exporter::Export(const std::string& input) {
  notes_.clear();
  const std::string base = LastComponent(input);
  if (base.empty() || base == "." || base == "..") return Failure{"not a file name"};
  Expected<std::vector<unsigned char>> file = ReadInput(input, MaxSt6File);
  if (!file) return Failure{file.reason()};
  return Export(input, *file);
}

Expected<std::string> Exporter::Export(const std::string& input,
                                       std::span<const unsigned char> file) {
  Expected<StagedExport> staged = Stage(input, file);
  if (!staged) return Failure{staged.reason()};
  // The report is announced from inside the publishing step, through the callback. Identities are
  // recorded only after success, so a failed input does not block its output names for later ones.
  Status published = PublishTogether(staged->files, options_.force, [&] {
    if (announce_) announce_(staged->report);
  });
  if (!published) return Failure{published.reason()};
  Published(*staged);
  return staged->report;
}

// A caller that uses Stage directly must call this after publishing, or later inputs are not
// checked against these outputs.
void Exporter::Published(const StagedExport& staged) {
  for (const std::string& identity : staged.identities) written_.insert(identity);
}

// Leaves the outputs as pending files for the caller to publish. A non-empty extraName adds an
// output that holds the given bytes unchanged.
Expected<StagedExport> Exporter::Stage(const std::string& input,
                                       std::span<const unsigned char> file,
                                       const std::string& extraName) {
  const std::string base = LastComponent(input);
  if (base.empty() || base == "." || base == "..") return Failure{"not a file name"};
  const std::string dir = options_.outputDir.empty() ? FolderOf(input) : options_.outputDir;
  const std::string shownDir =
      options_.outputDir.empty() ? input.substr(0, input.size() - base.size()) : JoinPath(dir, "");

  // Check the input before anything is written.
  if (file.size() > MaxSt6File) {
    // The bytes may have been cut at the reading limit, so the message gives the length computed
    // from the header, not the file's own.
    Expected<St6Header> header = ReadSt6Header(file);
    if (!header) return Failure{header.reason()};
    return Failure{"the file is longer than the " +
                   std::to_string(St6HeaderSize + header->PixelBytes()) +
                   " bytes its header gives"};
  }
  Expected<St6Image> image = ReadSt6(file);
  if (!image) return Failure{image.reason()};
  const St6Header& h = image->header;

  struct stat inputStat {};
  stat(input.c_str(), &inputStat);
  struct stat dirStat {};
  if (stat(dir.c_str(), &dirStat) != 0)
    return Failure{"cannot use the folder " + dir + ": " + std::strerror(errno)};

  std::vector<Output> outputs;
  StagedExport staged;
  for (auto [wanted, extension] :
       {std::pair{options_.fits, ".fits"}, {options_.png, ".png"}, {!extraName.empty(), ""}}) {
    if (!wanted) continue;
    Output out;
    out.name = *extension != '\0' ? ReplaceExtension(base, extension) : extraName;
    out.shown = shownDir + out.name;
    const std::string path = JoinPath(dir, out.name);
    // Device and inode stand for the folder, so two spellings such as "out" and "./out" yield the
    // same identity.
    const std::string identity =
        std::to_string(dirStat.st_dev) + ":" + std::to_string(dirStat.st_ino) + "/" + out.name;
    if (written_.count(identity) != 0)
      return Failure{out.shown + " was already written in this run"};
    struct stat existing {};
    // lstat makes a dangling symbolic link count as existing.
    if (lstat(path.c_str(), &existing) == 0) {
      // Tested before the force option, so --force cannot replace the input, even through a hard
      // link with another name.
      if (existing.st_dev == inputStat.st_dev && existing.st_ino == inputStat.st_ino)
        return Failure{out.shown + " would replace the input"};
      if (!options_.force) return Failure{out.shown + " exists (use --force to replace it)"};
      if (S_ISDIR(existing.st_mode)) return Failure{out.shown + " is a folder"};
    }
    staged.identities.push_back(identity);
    outputs.push_back(std::move(out));
  }

  // Make the outputs in memory.
  const std::string source = LastComponent(input);
  for (Output& out : outputs) {
    // Must come first: an extra name such as "M51.ST6" would otherwise fall through to the PNG
    // branch.
    if (!extraName.empty() && out.name == extraName) {
      out.bytes.assign(file.begin(), file.end());
    } else if (out.name.ends_with(".fits")) {
      Expected<std::vector<unsigned char>> fits =
          MakeFits(*image, {source, ProgramVersion(), options_.utcOffsetMinutes}, &notes_);
      if (!fits) return Failure{fits.reason()};
      out.bytes = std::move(*fits);
    } else {
      Levels levels;
      if (options_.depth == 16) {
        // The pixel words themselves: no levels.
      } else if (options_.stretch == StretchMode::Auto) {
        levels = AutoLevels(image->pixels);
      } else if (options_.stretch == StretchMode::Asinh) {
        levels = AsinhLevels(image->pixels);
      } else if (h.background && h.range) {
        levels = HeaderLevels(*h.background, *h.range);
      } else {
        return Failure{
            "the header has no Background and Range for --stretch header "
            "(try --stretch asinh)"};
      }
      const int rows = PictureHeight(h, options_.aspect);
      PngInfo info;
      if (h.xPixelSize && h.yPixelSize && *h.xPixelSize > 0 && *h.yPixelSize > 0) {
        info.xPixelsPerMetre = 1000.0 / *h.xPixelSize;
        // The density follows the rows actually drawn over the unchanged physical height. With 200
        // rows of 0.02 mm drawn as 400, 1000 * 400 / 4 gives 100000 per metre, equal to the
        // horizontal value for 0.01 mm pixels.
        info.yPixelsPerMetre = 1000.0 * rows / (h.height * *h.yPixelSize);
      }
      info.title = h.note.value_or("");
      while (!info.title.empty() && info.title.back() == ' ') info.title.pop_back();
      info.source = source;
      info.software = ProgramVersion();
      Expected<std::vector<unsigned char>> png =
          options_.depth == 16
              ? MakePng(RenderWords(image->pixels, h.width, h.height, rows), info)
              : MakePng(Render(image->pixels, h.width, h.height, levels, rows), info);
      if (!png) return Failure{png.reason()};
      out.bytes = std::move(*png);
    }
  }

  // Stage every output; a failure removes what this file wrote.
  staged.report = input + " ->";
  // Gives a line such as "M51.ST6 -> M51.fits, M51.png".
  for (std::size_t k = 0; k < outputs.size(); ++k)
    staged.report += (k == 0 ? " " : ", ") + outputs[k].shown;
  for (const Output& out : outputs) {
    Expected<PendingFile> written = PendingFile::Write(dir, out.name, out.bytes, out.shown);
    if (!written) return Failure{written.reason()};
    staged.files.push_back(std::move(*written));
  }
  return staged;
}

}  // namespace pelkar::exporter
