// Archives for the tests of the pages, made without converting an image: the FITS headers
// and PNG starts that pelkar-export's outputs begin with, and a PageFiles over folders and
// files held in memory.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "export/browser/archive_pages.h"

namespace pelkar::exporter {

/// What an image's outputs say of it.
struct FixtureImage {
  std::string source;  // the input's name, "M51-3.ST6"
  int width = 192;
  int height = 165;
  std::optional<double> exposure;  // seconds
  std::string dateObs;             // "1994-03-12T21:10:00"
  std::string imageType;
  std::string object;
  std::string note;
  std::string creator = "pelkar-export 1.0";
};

/// The header blocks of a FITS file that pelkar-export wrote of the image.
std::string FixtureFitsHead(const FixtureImage& image);

/// The start of a PNG picture of that size (its signature and IHDR chunk).
std::string FixturePngStart(int width, int height);

/// Folders and files in memory, absolute paths; the working folder is /work.
class MemoryPageFiles : public PageFiles {
 public:
  /// A folder, and every folder above it.
  void AddFolder(const std::string& path);
  /// A file (its folder added too).
  void AddFile(const std::string& path, std::string bytes);
  /// Every call that reads or lists path fails with error.
  void Fail(const std::string& path, int error) { failures_[path] = error; }
  /// The file's bytes; none when there is no such file.
  const std::string* File(const std::string& path) const;

  std::optional<FolderNames> List(const std::string& dir, int& error) override;
  std::optional<std::string> Start(const std::string& path, std::size_t max) override;
  std::optional<std::string> FitsHead(const std::string& path, std::size_t max,
                                      int& error) override;
  std::string Real(const std::string& dir) override;
  Status Publish(const std::string& dir, const std::string& name, const std::string& page,
                 bool force) override;

  std::vector<std::string> published;  // the paths of the pages written, in order

 private:
  std::map<std::string, std::string> files_;
  std::set<std::string> folders_;
  std::map<std::string, int> failures_;
};

}  // namespace pelkar::exporter
