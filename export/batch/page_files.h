// The file-system calls of the index pages, apart from making them (browser/): what an output
// folder holds, the first bytes of its outputs and pages, and a page published whole.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "export/common/expected.h"

namespace pelkar::exporter {

/// The names in an output folder: its files (links to files too) and its subfolders, hidden
/// ones left out, each list in byte order.
struct FolderListing {
  std::vector<std::string> files;
  std::vector<std::string> folders;
};

/// The listing of the folder; none when it cannot be read (error says why: ENOENT when it
/// does not exist).
std::optional<FolderListing> ListFolder(const std::string& dir, int& error);

/// Up to max bytes from the start of the regular file; none when there is no such file.
std::optional<std::string> ReadFileStart(const std::string& path, std::size_t max);

/// The header of a FITS file: its 2880-byte blocks up to the one with the END card (at most
/// maxBytes); none when the file cannot be read (error says why: ENOENT when it is no regular
/// file).
std::optional<std::string> ReadFitsHead(const std::string& path, std::size_t maxBytes,
                                        int& error);

/// The folder as a path without links, "." or "..": the real path of the deepest part that
/// exists and the names below it.
std::string RealFolder(const std::string& dir);

/// Writes dir/NAME, whole or not at all, through the outputs' publishing: a file of the same
/// bytes is left as it is; an existing file that ours does not accept (see IsIndexPage) is
/// replaced only when forced.
Status PublishPage(const std::string& dir, const std::string& name, const std::string& page,
                   bool force, bool (*ours)(std::string_view start));

}  // namespace pelkar::exporter
