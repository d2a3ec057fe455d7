// The pages of an archive's folders: index.html in each output folder, a static page that
// opens from the disk (every src and href relative to its folder, nothing from the network).
// It lists the folder's images in its own HTML, readable with scripts off: a title with the
// folder's path from the top page, links up, to the catalogue and to the subfolders (each
// with a cover picture, its images' types and objects, the lights' exposure), a card for each
// image in natural order with its picture (loaded lazily) and its facts, and links to the
// folder's other pages. Its one inline script adds the viewer (see the page's assets), and a
// switch to a dense grid of pictures alone, remembered by the browser.
// Pages are made of facts alone: no file is touched here.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "export/browser/page_facts.h"

namespace pelkar::exporter {

/// The name of the page in each output folder.
inline constexpr std::string_view IndexName = "index.html";

/// The most cards on one page: a folder of more images has more pages, so that every page
/// loads in about the time of a small one.
inline constexpr std::size_t CardsPerPage = 50;

/// The first bytes of a page that hold what IsIndexPage and PageSummary read.
inline constexpr std::size_t PageStartBytes = 32768;

/// The name of a folder's page `number` (from 1): index.html, index-2.html, ...
std::string PageName(std::size_t number);

/// The entries in natural order of their names (the order of the cards).
std::vector<const IndexEntry*> InNaturalOrder(std::span<const IndexEntry> entries);

/// The page that shows the card of the entry at `place` in natural order (from 1).
inline std::size_t PageOfPlace(std::size_t place) {
  return place / CardsPerPage + 1;
}

/// The pages of a folder, the first (IndexName) first: the subfolders on the first, the
/// entries in natural order, at most CardsPerPage a page, each page linked to the others.
std::vector<std::string> IndexPages(const FolderPage& page);

/// The start of every page of an archive (the catalogue's too): the document's head up to
/// its style, with its title; a folder's summary when given.
std::string PageHead(std::string_view title, const FolderSummary* summary);

/// True when the start of a file (its first 1024 bytes suffice) is a page that PageHead began.
bool IsIndexPage(std::string_view start);

/// The summary that a page made by IndexPages records (within its first PageStartBytes).
std::optional<FolderSummary> PageSummary(std::string_view start);

/// A folder's facts as its card and its page's header tell them, as HTML: "12 lights, 3 darks"
/// (empty when no image has a type), "Objects: M 51, M 27 and 3 more" (the most frequent first).
std::string TypesText(const FolderSummary& summary);
std::string ObjectsText(const FolderSummary& summary, std::size_t most);

}  // namespace pelkar::exporter
