/*
 * Turns one image and the run's options into named outputs, each with a closure that makes its
 * bytes when called. MakeOutputs settles the image's meaning once, then works out FITS headers,
 * levels and picture sizes before it returns, so a failure in any of these refuses the whole input
 * before a writer runs. The ending of a name steers the work: OutputNames gives it, and both
 * MakeOutputs and OutputFingerprint branch on it, so a new kind of output has to be known to all
 * three.
 */
#include "export/formats/exporter.h"

#include <optional>
#include <tuple>

#include "export/common/paths.h"
#include "export/common/text.h"
#include "export/formats/fits_export.h"
#include "export/formats/png_export.h"
#include "export/formats/st4_input.h"
#include "export/formats/stretch.h"

#ifndef PELKAR_VERSION
// A build that defines the macro must give it as a string, since ProgramVersion adds it to a
// std::string.
#define PELKAR_VERSION "unknown"
#endif

namespace pelkar::exporter {

namespace {

// The rows that give square pixels, or the image's own when the sizes do not allow it.
int PictureHeight(const St6Header& h, bool aspect) {
  // Written as !(x > 0), the test also sends a NaN size to the image's own height.
  if (!aspect || !h.xPixelSize || !h.yPixelSize || !(*h.xPixelSize > 0) || !(*h.yPixelSize > 0))
    return h.height;
  const double ratio = *h.yPixelSize / *h.xPixelSize;
  if (ratio < 1.0 / 16 || ratio > 16) return h.height;
  return SquareHeight(h.height, *h.xPixelSize, *h.yPixelSize);
}

}  // namespace

std::string ProgramVersion() {
  return std::string("pelkar-export ") + PELKAR_VERSION;
}

std::string ReplaceExtension(const std::string& name, const std::string& extension) {
  const std::size_t start = LastComponentAt(name);
  const std::size_t dot = name.rfind('.');
  // "M51.old.ST6" becomes "M51.old.fits". A dot in a folder's name, as in "a.b/c", lies before
  // start, and one at start, as in "a/.ST6", begins the name itself; in both cases the extension
  // is appended.
  if (dot == std::string::npos || dot <= start) return name + extension;
  return name.substr(0, dot) + extension;
}

std::string OutputFolder(const Options& options, const std::string& input) {
  return options.outputDir.empty() ? FolderOf(input) : options.outputDir;
}

std::vector<std::string> OutputNames(const Options& options, const std::string& input) {
  const std::string base = LastComponent(input);
  std::vector<std::string> names;
  if (options.fits) names.push_back(ReplaceExtension(base, ".fits"));
  if (options.png) names.push_back(ReplaceExtension(base, ".png"));
  // For an input already called M51.ST6 the replaced name would be M51.ST6 again, the input's own,
  // so the option adds nothing there.
  if (options.st6 && IsSt4Name(base)) names.push_back(ReplaceExtension(base, ".ST6"));
  return names;
}

Expected<St6Image> ReadImageFile(std::span<unsigned char> file) {
  if (file.size() > MaxSt6File) {
    // The header is read first so that a file with an unreadable header is refused for that
    // reason; the length is blamed only when the header itself can be read.
    Expected<St6Header> header = ReadSt6Header(file);
    if (!header) return Failure{header.reason()};
    return Failure{"the file is longer than the " +
                   std::to_string(St6HeaderSize + header->PixelBytes()) +
                   " bytes its header gives"};
  }
  return ViewSt6(file);
}

Fingerprint OutputFingerprint(const Options& options, const std::string& name, bool st4,
                              std::string_view inputSha256, std::string_view valuesHalf) {
  // Any name without this ending is treated as a picture, and st4 and valuesHalf then go unused.
  // An ST-6 name must therefore not come here; MakeOutputs keeps it out with IsSt6Name.
  if (name.ends_with(".fits"))
    return {std::string(inputSha256),
            FitsOptionsHalf(options.meaning, st4) + std::string(valuesHalf), FitsGeneration};
  return {std::string(inputSha256),
          PngOptionsHalf(options.depth, options.stretch, options.aspect, options.noteEncoding) +
              PngValuesHalf(),
          PngGeneration};
}

Expected<MadeExport> MakeOutputs(const Options& options, const std::string& input,
                                 const St6Image& image, std::span<const unsigned char> file,
                                 const std::vector<std::string>& names, const InputFacts& facts,
                                 std::vector<std::string>& notes, std::string_view inputSha256) {
  const St6Header& h = image.header;
  const std::string base = LastComponent(input);
  // The input's folder is kept as it was given: "night/M51.ST6" less the 7 characters of its base
  // leaves "night/", and a bare name leaves nothing.
  const std::string shownDir = options.outputDir.empty()
                                   ? input.substr(0, input.size() - base.size())
                                   : JoinPath(options.outputDir, "");
  MadeExport made;
  const ImageMeaning meaning = Meaning(h, options.meaning, facts);
  made.settled = Settled(meaning);
  // The notes and the dates are about FITS keywords: told when a FITS file is made.
  for (const std::string& name : names) {
    if (!name.ends_with(".fits")) continue;
    notes.insert(notes.end(), meaning.notes.begin(), meaning.notes.end());
    made.dates = meaning.dates;
    made.dated = true;
    made.runNotes = meaning.runNotes;
  }
  for (const std::string& name : names)
    made.outputs.push_back({name, ShownName(shownDir + name), {}});

  const std::string& source = base;
  const std::string valuesHalf = inputSha256.empty() ? "" : FitsValuesHalf(meaning);
  // The list is complete before this loop takes references into it; adding an output here could
  // move the others and leave out dangling.
  for (MadeOutput& out : made.outputs) {
    std::optional<Fingerprint> fingerprint;
    if (!inputSha256.empty() && !IsSt6Name(out.name)) {
      fingerprint = OutputFingerprint(options, out.name, facts.st4, inputSha256, valuesHalf);
      out.mark = fingerprint->Text();
    }
    if (IsSt6Name(out.name)) {
      out.mark = St6Mark;
      // The capture copies the span, a pointer and a length, and not the bytes it refers to.
      out.write = [file](ByteSink& sink) { return sink.Put(file); };
    } else if (out.name.ends_with(".fits")) {
      Expected<FitsFile> fits =
          PrepareFits(image, {source, ProgramVersion(), options.meaning, facts, fingerprint});
      if (!fits) return Failure{fits.reason()};
      out.write = [fits = std::move(*fits)](ByteSink& sink) { return fits.Write(sink); };
    } else {
      Levels levels;
      if (options.depth == 16) {
        // The pixel words themselves: no levels.
      } else if (options.stretch == StretchMode::Auto) {
        levels = AutoLevels(image.pixels);
      } else if (options.stretch == StretchMode::Asinh) {
        levels = AsinhLevels(image.pixels, h.width);
      } else if (h.background && h.range) {
        levels = HeaderLevels(*h.background, *h.range);
      } else {
        return Failure{
            "the header has no Background and Range for --stretch header "
            "(try --stretch asinh)"};
      }
      // The 16-bit picture keeps the rows as the FITS file has them, for processing tools;
      // the pHYs chunk gives the shape of its pixels (and of the resampled picture's).
      const int rows = options.depth == 16 ? h.height : PictureHeight(h, options.aspect);
      PngInfo info;
      // The size is corrected for resampling. Pixels 10 wide and 20 high in 100 lines, drawn as
      // 200 rows, give 20 * 100 / 200 = 10, equal to the width, so the picture is marked square.
      // Where rows equals the height, the sizes pass unchanged.
      if (h.xPixelSize && h.yPixelSize)
        std::tie(info.xPixelsPerUnit, info.yPixelsPerUnit) =
            PixelAspect(*h.xPixelSize, *h.yPixelSize * h.height / rows);
      info.title = NoteCharacters(meaning.note, options.noteEncoding);
      info.source = source;
      info.software = ProgramVersion();
      info.compression = options.pngCompression;
      info.fingerprint = fingerprint;
      const std::span<const std::uint16_t> pixels = image.pixels;
      const int width = h.width, height = h.height;
      if (options.depth == 16) {
        out.write = [pixels, width, height, info](ByteSink& sink) {
          return WritePng(pixels, width, height, info, sink);
        };
      } else {
        // PictureRows is built inside the writer, so the rows are resampled during the write and a
        // second call starts again at the first row. The levels and info are captured as copies,
        // since the locals are gone by then.
        out.write = [pixels, width, height, levels, rows, info](ByteSink& sink) {
          PictureRows picture(pixels, width, height, levels, rows);
          return WritePng(picture, width, rows, info, sink);
        };
      }
    }
  }

  made.report = ShownName(input) + " ->";
  for (std::size_t k = 0; k < made.outputs.size(); ++k)
    made.report += (k == 0 ? " " : ", ") + made.outputs[k].shown;
  return made;
}

}  // namespace pelkar::exporter
