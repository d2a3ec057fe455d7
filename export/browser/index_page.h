// index.html: a contact sheet of the images of one output folder. A plain static page (no
// script, no network, every src and href relative to the folder) that reads on a phone and a
// desktop alike: each image's picture links to its PNG, with its FITS file beside it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace pelkar::exporter {

/// What the page shows of one image. Texts are raw bytes as the header holds them.
struct IndexEntry {
  std::string name;      // the input's file name, such as "M51.ST4"
  std::string fits;      // the FITS file's name in the folder; empty when there is none
  std::string png;       // the PNG picture's name in the folder; empty when there is none
  int pictureWidth = 0;  // the PNG's size in pixels; 0 when unknown
  int pictureHeight = 0;
  int width = 0;  // the image's size in CCD pixels; 0 when unknown
  int height = 0;
  std::optional<std::uint32_t> exposure;  // hundredths of a second
  std::string date;                       // "1993-02-14 21:03:00"; empty when none
  std::string note;
  std::optional<std::uint32_t> background;  // the display levels
  std::optional<std::uint32_t> range;
};

/// The name of the page in each output folder.
inline constexpr std::string_view IndexName = "index.html";

/// The whole page; title names the folder.
std::string IndexPage(std::string_view title, std::span<const IndexEntry> entries);

/// True when the start of a file (its first 1024 bytes suffice) is a page that IndexPage made.
bool IsIndexPage(std::string_view start);

/// Text for HTML: & < > " ' as character references; control characters and bytes that are
/// not UTF-8 shown as \xNN.
std::string HtmlText(std::string_view text);

/// A file of the same folder as a relative URL: every byte but letters, digits and -._~
/// percent-encoded, so that no name reads as a scheme, a query or a fragment.
std::string RelativeUrl(std::string_view name);

/// Hundredths of a second as seconds: 3000 gives "30", 25 gives "0.25", 150 gives "1.5".
std::string Seconds(std::uint32_t hundredths);

}  // namespace pelkar::exporter
