// The pages of a run over the disk: the page model (browser/archive_pages.h) with the file
// calls of page_files.h.
#pragma once

#include <span>
#include <string>

#include "export/batch/archive.h"
#include "export/browser/archive_pages.h"
#include "export/formats/exporter.h"

namespace pelkar::exporter {

/// The pages of the run's inputs (see ArchivePages), their files on the disk.
ArchivePages PagesOnDisk(const InputList& inputs, std::span<const std::string> given,
                         const Options& options);

}  // namespace pelkar::exporter
