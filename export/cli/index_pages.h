// The pages of a run with --index: which output folders get a page (each that holds images or
// folders with images, from the top one down: the -o folder, or the deepest folder that holds
// every input), when each is written (once the last input of the folders below it is done),
// and what it lists (every image whose outputs are in the folder by then, whichever run made
// them, its facts read from its FITS header; every subfolder with a page).
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "export/batch/archive.h"
#include "export/browser/index_page.h"
#include "export/formats/exporter.h"

namespace pelkar::exporter {

class ArchivePages {
 public:
  /// Plans the pages of the run's inputs; given are the files and folders the command line
  /// named (the top without -o must be one of them, or lie under the working folder).
  ArchivePages(const InputList& inputs, std::span<const std::string> given, const Options& options);

  /// Input k is reported: writes the pages of the folders whose last input it was. Each page
  /// that cannot be written adds its reason to problems.
  void Done(std::size_t k, std::vector<std::string>& problems);

  /// What the run is told about its pages once (no top page, and why).
  const std::vector<std::string>& notes() const { return notes_; }

 private:
  struct Folder {
    std::string path;                   // the real path
    std::vector<std::string> trail;     // names from the top's down to this folder's
    std::size_t parent = SIZE_MAX;      // none: a page of its own
    std::vector<std::size_t> children;  // folders of this run below it
    FolderSummary summary;              // once its page is made
    bool made = false;
  };
  std::size_t Page(const std::string& realPath);  // the folder's, made when new
  void Make(std::size_t folder, std::vector<std::string>& problems);
  /// The card of the image whose outputs are fits and png in dir (either may be empty); none
  /// when they are not pelkar-export's.
  std::optional<IndexEntry> EntryOf(const std::string& dir, const std::string& fits,
                                    const std::string& png);

  const Options& options_;
  std::vector<Folder> folders_;
  std::map<std::string, std::size_t> byPath_;
  std::string top_;                                 // the top folder's real path; empty: none
  std::map<std::size_t, std::vector<std::size_t>> due_;  // input -> folders, deepest first
  std::vector<std::string> notes_;
};

}  // namespace pelkar::exporter
