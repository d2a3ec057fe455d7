// The pages of an archive: index.html in each output folder, a static page that opens from the
// disk (every src and href relative to its folder, nothing from the network). It lists the
// folder's images in its own HTML, readable with scripts off: a title with the folder's path
// from the top page, links up and to the subfolders with their image counts and total
// exposure, a card for each image in natural order with its picture (loaded lazily) and its
// facts. Its one inline script adds the viewer: an image enlarged by a whole factor with crisp
// pixels, its facts, previous and next by the arrow keys or buttons (on to the folder's next
// page of cards), Escape back to the grid.
// One dark theme, for use at night. Pages are made of facts alone: no file is touched here.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pelkar::exporter {

/// What a card shows of one image. name is the input's file name as its bytes; the other texts
/// are characters (UTF-8) or ASCII. Every text is escaped on the page.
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
  std::string dateKind;                   // "UTC", "local", "local, file time"
  std::string note;
  std::string object;     // shown when it is not the note
  std::string imageType;  // LIGHT, DARK, FLAT, BIAS
  std::optional<double> scaleX;  // arcseconds a pixel
  std::optional<double> scaleY;
  std::optional<std::uint32_t> background;  // the display levels
  std::optional<std::uint32_t> range;
};

/// A folder's images, its own and those of every folder below it, and their total exposure.
struct FolderSummary {
  std::uint64_t images = 0;
  std::uint64_t exposure = 0;  // hundredths of a second
};

/// A subfolder as its parent's page links to it.
struct SubfolderLink {
  std::string name;  // the folder's name as its bytes
  FolderSummary summary;
};

/// What one page shows.
struct FolderPage {
  std::vector<std::string> trail;  // the folders' names from the top page's down to this one
  std::vector<SubfolderLink> subfolders;
  std::vector<IndexEntry> entries;
  FolderSummary summary;  // of this folder and all below it, for its parent to read back
};

/// The name of the page in each output folder.
inline constexpr std::string_view IndexName = "index.html";

/// The most cards on one page: a folder of more images has more pages, so that every page
/// loads in about the time of a small one.
inline constexpr std::size_t CardsPerPage = 50;

/// The name of a folder's page `number` (from 1): index.html, index-2.html, ...
std::string PageName(std::size_t number);

/// The pages of a folder, the first (IndexName) first: the subfolders on the first, the
/// entries in natural order, at most CardsPerPage a page, each page linked to the others.
std::vector<std::string> IndexPages(const FolderPage& page);

/// True when the start of a file (its first 1024 bytes suffice) is a page that IndexPages made.
bool IsIndexPage(std::string_view start);

/// The summary that a page made by IndexPages records (within its first 1024 bytes).
std::optional<FolderSummary> PageSummary(std::string_view start);

/// The order of names as a person reads them: digits by their value ("M27-2" before
/// "M27-10"), letters without regard to case, then byte order.
bool NaturalLess(std::string_view a, std::string_view b);

/// Text for HTML: & < > " ' as character references; control characters and bytes that are
/// not UTF-8 shown as \xNN.
std::string HtmlText(std::string_view text);

/// A file of the same folder as a relative URL: every byte but letters, digits and -._~
/// percent-encoded, so that no name reads as a scheme, a query or a fragment.
std::string RelativeUrl(std::string_view name);

/// Hundredths of a second as seconds: 3000 gives "30", 25 gives "0.25", 150 gives "1.5".
std::string Seconds(std::uint32_t hundredths);

/// A total exposure as a person reads it: "42.5 s", "12 min 30 s", "3 h 20 min".
std::string Duration(std::uint64_t hundredths);

}  // namespace pelkar::exporter
