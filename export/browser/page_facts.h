// What the pages of an archive show, as facts: an image's card, and a folder's summary for
// the card that its parent shows of it (its images, their types, the lights' exposure and
// objects, a cover picture), recorded in the folder's page so that a later run reads it back
// without opening the images again.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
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
  std::string object;            // OBJECT as the header gives it
  std::string imageType;         // IMAGETYP as the header gives it: LIGHT, DARK, FLAT, BIAS
  std::optional<double> scaleX;  // arcseconds a pixel
  std::optional<double> scaleY;
  std::optional<std::uint32_t> displayBlack;  // the header's display levels, in counts
  std::optional<std::uint32_t> displayWhite;
};

/// True for a light: IMAGETYP LIGHT (any case), or none at all.
bool IsLight(std::string_view imageType);

/// The image's address on its folder's page (the fragment of its card): its outputs' name
/// without the extension, as characters.
std::string FrameId(const IndexEntry& entry);

/// A folder's images, its own and those of every folder below it.
struct FolderSummary {
  std::uint64_t images = 0;
  std::uint64_t lights = 0;                      // see IsLight
  std::uint64_t lightExposure = 0;               // the lights', hundredths of a second
  std::map<std::string, std::uint64_t> types;    // IMAGETYP in capitals -> images ("": none)
  std::map<std::string, std::uint64_t> objects;  // the lights' OBJECT -> images
  std::string cover;  // a light's picture, as a URL relative to the folder; empty: none
  int coverWidth = 0;
  int coverHeight = 0;
};

/// Counts an image in; the first light with a picture is the cover.
void AddImage(FolderSummary& summary, const IndexEntry& entry);

/// Counts in a folder below, named name; its cover serves when there is none yet.
void AddFolder(FolderSummary& summary, const FolderSummary& below, std::string_view name);

/// The most objects a summary records, the most frequent first.
inline constexpr std::size_t MaxObjects = 24;

/// The summary as one line of ASCII without quotes (the names percent-encoded), and back
/// (none when it is not one; a record of an older page, images and exposure alone, counts
/// every image as a light).
std::string SummaryRecord(const FolderSummary& summary);
std::optional<FolderSummary> ReadSummaryRecord(std::string_view record);

/// A subfolder as its parent's page links to it.
struct SubfolderLink {
  std::string name;  // the folder's name as its bytes
  FolderSummary summary;
};

/// What one folder's pages show.
struct FolderPage {
  std::vector<std::string> trail;  // the folders' names from the top page's down to this one
  std::vector<SubfolderLink> subfolders;
  std::vector<IndexEntry> entries;
  FolderSummary summary;  // of this folder and all below it, for its parent to read back
  std::string catalogue;  // the catalogue of the archive as a URL from here; empty: none
};

}  // namespace pelkar::exporter
