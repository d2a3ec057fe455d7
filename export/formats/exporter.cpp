#include "export/formats/exporter.h"

#include <optional>

#include "export/common/paths.h"
#include "export/common/text.h"
#include "export/formats/fits_export.h"
#include "export/formats/png_export.h"
#include "export/formats/st4_input.h"
#include "export/formats/stretch.h"

#ifndef PELKAR_VERSION
#define PELKAR_VERSION "unknown"
#endif

namespace pelkar::exporter {

namespace {

// The rows that give square pixels, or the image's own when the sizes do not allow it.
int PictureHeight(const St6Header& h, bool aspect) {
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
  const std::size_t slash = name.rfind('/');
  const std::size_t start = slash == std::string::npos ? 0 : slash + 1;
  const std::size_t dot = name.rfind('.');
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
  if (options.st6 && IsSt4Name(base)) names.push_back(ReplaceExtension(base, ".ST6"));
  return names;
}

Expected<St6Image> ReadImageFile(std::span<const unsigned char> file) {
  if (file.size() > MaxSt6File) {
    Expected<St6Header> header = ReadSt6Header(file);
    if (!header) return Failure{header.reason()};
    return Failure{"the file is longer than the " +
                   std::to_string(St6HeaderSize + header->PixelBytes()) +
                   " bytes its header gives"};
  }
  return ReadSt6(file);
}

Expected<MadeExport> MakeOutputs(const Options& options, const std::string& input,
                                 const St6Image& image, std::span<const unsigned char> file,
                                 const std::vector<std::string>& names,
                                 std::vector<std::string>& notes) {
  const St6Header& h = image.header;
  const std::string base = LastComponent(input);
  const std::string shownDir = options.outputDir.empty()
                                   ? input.substr(0, input.size() - base.size())
                                   : JoinPath(options.outputDir, "");
  MadeExport made;
  for (const std::string& name : names)
    made.outputs.push_back({name, ShownName(shownDir + name), {}});

  const std::string& source = base;
  for (MadeOutput& out : made.outputs) {
    if (IsSt6Name(out.name)) {
      out.bytes.assign(file.begin(), file.end());
    } else if (out.name.ends_with(".fits")) {
      Expected<std::vector<unsigned char>> fits =
          MakeFits(image, {source, ProgramVersion(), options.utcOffsetMinutes}, &notes);
      if (!fits) return Failure{fits.reason()};
      out.bytes = std::move(*fits);
    } else {
      Levels levels;
      if (options.depth == 16) {
        // The pixel words themselves: no levels.
      } else if (options.stretch == StretchMode::Auto) {
        levels = AutoLevels(image.pixels);
      } else if (options.stretch == StretchMode::Asinh) {
        levels = AsinhLevels(image.pixels);
      } else if (h.background && h.range) {
        levels = HeaderLevels(*h.background, *h.range);
      } else {
        return Failure{
            "the header has no Background and Range for --stretch header "
            "(try --stretch asinh)"};
      }
      const int rows = PictureHeight(h, options.aspect);
      PngInfo info;
      if (h.xPixelSize && h.yPixelSize && *h.xPixelSize > 0 && *h.yPixelSize > 0) {
        info.xPixelsPerMetre = 1000.0 / *h.xPixelSize;
        info.yPixelsPerMetre = 1000.0 * rows / (h.height * *h.yPixelSize);
      }
      info.title = h.note.value_or("");
      while (!info.title.empty() && info.title.back() == ' ') info.title.pop_back();
      info.source = source;
      info.software = ProgramVersion();
      Expected<std::vector<unsigned char>> png =
          options.depth == 16
              ? MakePng(RenderWords(image.pixels, h.width, h.height, rows), info)
              : MakePng(Render(image.pixels, h.width, h.height, levels, rows), info);
      if (!png) return Failure{png.reason()};
      out.bytes = std::move(*png);
    }
  }

  made.report = ShownName(input) + " ->";
  for (std::size_t k = 0; k < made.outputs.size(); ++k)
    made.report += (k == 0 ? " " : ", ") + made.outputs[k].shown;
  return made;
}

}  // namespace pelkar::exporter
