/*
 * Joins the page model to the disk by passing each of its file calls on to the functions of
 * page_files.h.
 */
#include "export/batch/pages_on_disk.h"

#include "export/batch/export_input.h"
#include "export/batch/page_files.h"

namespace pelkar::exporter {

namespace {

class DiskPageFiles final : public PageFiles {
 public:
  std::optional<FolderNames> List(const std::string& dir, int& error) override {
    std::optional<FolderListing> listing = ListFolder(dir, error);
    if (!listing) return std::nullopt;
    return FolderNames{std::move(listing->files), std::move(listing->folders)};
  }
  std::optional<std::string> Start(const std::string& path, std::size_t max) override {
    return ReadFileStart(path, max);
  }
  std::optional<std::string> FitsHead(const std::string& path, std::size_t max,
                                      int& error) override {
    return ReadFitsHead(path, max, error);
  }
  std::string Real(const std::string& dir) override { return RealFolder(dir); }
  Status Publish(const std::string& dir, const std::string& name, const std::string& page,
                 bool force) override {
    // IsIndexPage decides which existing file may be replaced without force: it is given the start
    // of that file, at most one byte longer than the new page.
    return PublishPage(dir, name, page, force, IsIndexPage);
  }
};

}  // namespace

ArchivePages PagesOnDisk(const InputList& inputs, std::span<const std::string> given,
                         const Options& options) {
  static DiskPageFiles disk;  // holds nothing: one serves every run
  // The output folder of an input is worked out when the model asks for it by index. The function
  // holds inputs by reference, so the list must still exist at each such call.
  return ArchivePages(
      inputs.size(), [&inputs](std::size_t k) { return OutputFolder(inputs.Job(k)); }, given,
      options, disk);
}

}  // namespace pelkar::exporter
