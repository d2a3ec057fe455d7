// The pages of a run with --index: which output folders get a page (each that holds images or
// folders with images, from the top one down: the -o folder, or the deepest folder that holds
// every input), when each is written (once the last input of the folders below it is done),
// what it lists (every image whose outputs are in the folder by then, whichever run made
// them, its facts read from its FITS header; every subfolder with a page), and the catalogue
// at the top of each tree of pages (every image below it, those of folders that only earlier
// runs made too).
// The files are reached through PageFiles alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "export/browser/index_page.h"
#include "export/common/expected.h"
#include "export/formats/exporter.h"

namespace pelkar::exporter {

/// The names in a folder: its files (links to files too) and its subfolders, hidden ones left
/// out, each list in byte order.
struct FolderNames {
  std::vector<std::string> files;
  std::vector<std::string> folders;
};

/// The file calls of the pages.
class PageFiles {
 public:
  virtual ~PageFiles() = default;
  /// The names in the folder; none when it cannot be read (error says why: ENOENT when it
  /// does not exist).
  virtual std::optional<FolderNames> List(const std::string& dir, int& error) = 0;
  /// Up to max bytes from the start of the regular file; none when there is no such file.
  virtual std::optional<std::string> Start(const std::string& path, std::size_t max) = 0;
  /// A FITS file's header: its 2880-byte blocks up to the one with the END card (at most max
  /// bytes); none when it cannot be read (error says why: ENOENT when it is no regular file).
  virtual std::optional<std::string> FitsHead(const std::string& path, std::size_t max,
                                              int& error) = 0;
  /// The folder as a path without links, "." or "..".
  virtual std::string Real(const std::string& dir) = 0;
  /// Writes dir/name whole or not at all: a file of the same bytes is left as it is; one that
  /// is no page of ours (IsIndexPage) is replaced only when forced.
  virtual Status Publish(const std::string& dir, const std::string& name, const std::string& page,
                         bool force) = 0;
};

/// The output folder of input k of a run.
using OutputFolderOf = std::function<std::string(std::size_t k)>;

class ArchivePages {
 public:
  /// Plans the pages of the run's inputs (count of them, each writing into its output
  /// folder); given are the files and folders the command line named (the top without -o
  /// must be one of them, or lie under the working folder). files must outlive the pages.
  ArchivePages(std::size_t inputs, const OutputFolderOf& outputFolder,
               std::span<const std::string> given, const Options& options, PageFiles& files);

  /// Input k is reported: writes the pages of the folders whose last input it was (the
  /// catalogue with the top's, or with a page that stands alone). Each page that cannot be written
  /// adds its reason to problems.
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
    std::string rows;  // once made: the catalogue's rows of it and below
    std::uint64_t rowCount = 0;
    bool rowsMissing = false;  // it or a folder below could not give its rows
  };
  std::vector<std::uint32_t> RealFolders(std::size_t inputs, const OutputFolderOf& outputFolder,
                                         std::vector<std::string>& reals);
  void ChooseTop(const std::vector<std::string>& reals, std::span<const std::string> given,
                 const std::string& outputDir);
  std::vector<std::size_t> PlanFolders(const std::vector<std::string>& reals);
  void Schedule(const std::vector<std::uint32_t>& folderOfInput,
                const std::vector<std::size_t>& pageOfReal);
  std::size_t Page(const std::string& realPath);  // the folder's, made when new
  bool UnderTop(const Folder& folder) const;

  void Make(std::size_t folder, std::vector<std::string>& problems);
  /// The subfolders with images that the folder's page links to: this run's, and those that
  /// only earlier runs made (their names added to earlier).
  void LinkSubfolders(std::size_t folder, const FolderNames& listing, FolderPage& page,
                      std::vector<std::string>& earlier);
  /// The cards of every image whose outputs are in dir.
  std::vector<IndexEntry> Entries(const std::string& dir, const FolderNames& listing,
                                  std::vector<std::string>& problems);
  /// The card of the image whose outputs are fits and png in dir (either may be empty); none
  /// when they are not pelkar-export's, or when the FITS file cannot be read (then problems
  /// says so).
  std::optional<IndexEntry> EntryOf(const std::string& dir, const std::string& fits,
                                    const std::string& png, std::vector<std::string>& problems);
  /// The catalogue's rows of the folder (its page made) and of every folder below it.
  void GatherRows(std::size_t folder, const FolderPage& page,
                  const std::vector<std::string>& earlier, std::vector<std::string>& problems);
  /// Appends the rows of a folder that only earlier runs made, and of those below it.
  void EarlierRows(const std::string& dir, std::vector<std::string>& trail, std::string& rows,
                   std::uint64_t& count, std::vector<std::string>& problems);
  /// The subfolders of a listing that have a page of ours with images.
  std::vector<std::string> FoldersWithPages(const std::string& dir, const FolderNames& listing,
                                            std::vector<FolderSummary>* summaries);
  void Publish(const std::string& dir, const std::vector<std::string>& pages,
               std::vector<std::string>& problems);
  void PublishCatalogue(std::size_t top, std::vector<std::string>& problems);

  PageFiles* files_;
  bool force_ = false;
  NoteEncoding noteEncoding_ = NoteEncoding::Auto;
  std::vector<Folder> folders_;
  std::map<std::string, std::size_t> byPath_;
  std::string top_;                                      // the top folder's real path; empty: none
  std::map<std::size_t, std::vector<std::size_t>> due_;  // input -> folders, deepest first
  std::vector<std::string> notes_;
};

}  // namespace pelkar::exporter
