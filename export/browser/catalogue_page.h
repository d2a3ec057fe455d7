// The catalogue of an archive: one page at the top listing every image below it in one
// table (name, folder, date, type, object, exposure, size), each name a link to its card on
// its folder's page. Readable as a plain table with scripts off; its inline script sorts it
// by any column and filters it by type, object, dates and exposure. Made of facts alone.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "export/browser/page_facts.h"

namespace pelkar::exporter {

/// The catalogue's name in the top folder.
inline constexpr std::string_view CatalogueName = "catalogue.html";

/// Appends the rows of a folder's images, in the order of its cards: folder is the folder's
/// path below the top as shown (its name for the top), url the same as a URL from the top
/// ending in a slash (empty for the top itself).
void AppendCatalogueRows(std::string& rows, std::span<const IndexEntry> entries,
                         std::string_view folder, std::string_view url);

/// The catalogue of `images` images whose rows AppendCatalogueRows made, at the top named top.
std::string CataloguePage(std::string_view top, std::uint64_t images, std::string_view rows);

}  // namespace pelkar::exporter
