// Writes the pages of a large archive without converting an image, for the browser's timing
// of the catalogue: the page model over folders of images that exist only as the FITS headers
// and PNG starts it reads, its pages written to the disk.
//   album_fixture OUT FOLDERS IMAGES   (OUT/night-01 ... with IMAGES images each)
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "export/browser/archive_pages.h"
#include "export/browser/page_fixture.h"
#include "export/common/paths.h"

namespace pelkar::exporter {
namespace {

constexpr const char* Objects[] = {"M 51",    "M 27", "M 101",   "NGC 7000", "IC 434", "M 42",
                                   "NGC 891", "M 13", "Sh2-155", "M 31",     "UGC 5",  "M 57"};
constexpr double Exposures[] = {0.2, 1, 5, 30, 60, 120, 300, 600, 1200};

// The images of the folders: types, objects, nights, times and exposures of every kind.
class Fixture final : public PageFiles {
 public:
  Fixture(std::string out, int folders, int images)
      : out_(std::move(out)), folders_(folders), images_(images) {}

  // The two digits at the end are what FitsHead reads back, so the names count from 1 and keep to
  // two digits up to 99 folders.
  std::string FolderName(int f) const {
    char name[32];
    std::snprintf(name, sizeof name, "night-%02d", f + 1);
    return name;
  }
  std::string Folder(int f) const { return JoinPath(out_, FolderName(f)); }

  // An image is worked out from its two numbers alone, so List and FitsHead agree on it with
  // nothing stored.
  FixtureImage Image(int f, int k) const {
    char name[32], date[32];
    std::snprintf(name, sizeof name, "F%05d.ST6", k + 1);
    // Folders lie nine days apart in months of 30 days, so February gets only the 7th, 16th and
    // 25th. Images follow at 15 seconds: folder 4, image 250 gives 1994-02-07T21:02:30.
    const int day = f * 9 % 360;
    std::snprintf(date, sizeof date, "%04d-%02d-%02dT%02d:%02d:%02d", 1994 + f / 10, day / 30 + 1,
                  day % 30 + 1, 20 + k / 240 % 4, k / 4 % 60, k % 4 * 15);
    FixtureImage image;
    image.source = name;
    image.dateObs = date;
    image.exposure = Exposures[static_cast<std::size_t>(f + k) % std::size(Exposures)];
    // Of every 40 images 2 are darks, 2 flats, 1 a bias and 35 lights; only a light names an
    // object, which changes every 50 images.
    image.imageType = k % 20 == 0 ? "DARK" : k % 20 == 1 ? "FLAT" : k % 40 == 2 ? "BIAS" : "LIGHT";
    if (image.imageType == "LIGHT")
      image.object = Objects[static_cast<std::size_t>(f + k / 50) % std::size(Objects)];
    return image;
  }

  std::optional<FolderNames> List(const std::string& dir, int& error) override {
    error = 0;
    FolderNames names;
    if (dir == out_) {
      for (int f = 0; f < folders_; ++f) names.folders.push_back(FolderName(f));
      return names;
    }
    // The names depend on k alone, so folder 0 serves for each folder. They come out sorted
    // (F00001.fits, F00001.png, F00002.fits), as the binary search over a listing in ArchivePages
    // needs.
    for (int k = 0; k < images_; ++k) {
      const std::string stem = ReplaceExtension(Image(0, k).source, "");
      names.files.push_back(stem + ".fits");
      names.files.push_back(stem + ".png");
    }
    return names;
  }
  std::optional<std::string> Start(const std::string& path, std::size_t max) override {
    if (!path.ends_with(".png")) return std::nullopt;  // no page here before this run
    return FixturePngStart(192, 191).substr(0, max);
  }
  // The reverse of FolderName and Image: "night-03" gives folder 2, and "F00012.fits" gives image
  // 11, as atoi stops at the dot.
  std::optional<std::string> FitsHead(const std::string& path, std::size_t, int& error) override {
    error = 0;
    const std::string dir = pelkar::exporter::FolderOf(path);
    const int f = std::atoi(dir.c_str() + dir.size() - 2) - 1;
    const int k = std::atoi(LastComponent(path).c_str() + 1) - 1;
    return FixtureFitsHead(Image(f, k));
  }
  // The path is kept as it is, since a folder may not exist until Publish makes it.
  std::string Real(const std::string& dir) override { return dir; }
  // Only the last folder of the path is made, and the nights are published before OUT itself, so
  // OUT must exist beforehand. The file is closed before it is tested, so that a failed flush is
  // reported too.
  Status Publish(const std::string& dir, const std::string& name, const std::string& page,
                 bool) override {
    if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return Failure{"cannot make " + dir};
    std::ofstream file(JoinPath(dir, name), std::ios::binary);
    file << page;
    file.close();
    if (!file) return Failure{"cannot write " + JoinPath(dir, name)};
    return {};
  }

 private:
  std::string out_;
  int folders_;
  int images_;
};

int Main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: album_fixture OUT FOLDERS IMAGES\n");
    return 2;
  }
  Fixture fixture(argv[1], std::atoi(argv[2]), std::atoi(argv[3]));
  const int folders = std::atoi(argv[2]), images = std::atoi(argv[3]);
  Options options;
  options.outputDir = argv[1];
  // Inputs are numbered folder by folder: with 50 images each, input 120 lies in folder 2. With
  // IMAGES 0 there are no inputs and the division is not reached.
  ArchivePages pages(
      static_cast<std::size_t>(folders) * static_cast<std::size_t>(images),
      [&](std::size_t k) { return fixture.Folder(static_cast<int>(k) / images); }, {}, options,
      fixture);
  std::vector<std::string> problems;
  // The inputs are reported in ascending order, as each page waits for the last one below its
  // folder.
  for (std::size_t k = 0; k < static_cast<std::size_t>(folders * images); ++k)
    pages.Done(k, problems);
  for (const std::string& problem : problems)
    std::fprintf(stderr, "album_fixture: %s\n", problem.c_str());
  return problems.empty() ? 0 : 1;
}

}  // namespace
}  // namespace pelkar::exporter

int main(int argc, char** argv) {
  return pelkar::exporter::Main(argc, argv);
}
