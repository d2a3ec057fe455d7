// The inputs of a run held compactly, and the inputs that would write the same outputs.
#include "export/batch/archive.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "testsupport/testsupport.h"

namespace pelkar::exporter {
namespace {

using Pairs = std::vector<std::pair<std::size_t, std::size_t>>;

// Gives the tests a scratch folder through Path() and dir_. The identity and collision tests make
// real folders in it, because FolderIdentity goes by device and inode, not by the text of a path.
class ArchiveUnit : public testsupport::ScratchDir {};

TEST_F(ArchiveUnit, TheListGivesPathsAndOutputFolders) {
  InputList list;
  const std::uint32_t files = list.AddFolder("", "");
  // The two folders are filled in turns below: inputs keep the order of their adding and are not
  // grouped by folder.
  const std::uint32_t walked = list.AddFolder("in/sub", "out/sub");
  list.Add(files, "a/b.ST6");
  list.Add(walked, "c.st4");
  list.Add(files, "d.ST6");
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list.Job(0).input, "a/b.ST6");
  EXPECT_EQ(list.Job(0).outputDir, "");
  EXPECT_EQ(list.Job(1).input, "in/sub/c.st4");
  EXPECT_EQ(list.Job(1).outputDir, "out/sub");
  EXPECT_EQ(list.Name(2), "d.ST6");
  // With no output folder set, the result comes from the input's own path: "a/b.ST6" gives "a".
  EXPECT_EQ(OutputFolder(list.Job(0)), "a");
  EXPECT_EQ(OutputFolder(list.Job(1)), "out/sub");
}

// --imagetyp auto: the type word of the nearest folder, from the folder given down; for a file
// named as given, in any folder of its path.
TEST_F(ArchiveUnit, TheTypeThatTheFoldersGive) {
  for (const char* folder :
       {"night", "night/Darks-300s", "night/M51", "night/M51/flats", "darks", "darks/inner"})
    ASSERT_EQ(mkdir(Path(folder).c_str(), 0755), 0) << folder;
  for (const char* file :
       {"night/Darks-300s/D.ST6", "night/M51/M.ST6", "night/M51/flats/F.ST6", "darks/inner/X.ST6"})
    testsupport::WriteFile(Path(file), "");
  const struct {
    std::string given;
    std::vector<std::string> types;  // of the inputs found, in order
  } cases[] = {
      {Path("night"), {"DARK", "", "FLAT"}},
      {Path("night/Darks-300s"), {"DARK"}},
      {Path("night/Darks-300s/"), {"DARK"}},
      {Path("darks/inner"), {""}},  // a folder above the one given is not looked at
      {Path("darks"), {"DARK"}},
      {Path("night/Darks-300s/D.ST6"), {"DARK"}},  // a file: the folders of its path
      {"relative/Flats/x.ST6", {"FLAT"}},
      {"x.ST6", {""}},
  };
  for (const auto& c : cases) {
    const Collected collected = CollectInputs(std::vector<std::string>{c.given}, "", true);
    std::vector<std::string> types;
    for (std::size_t k = 0; k < collected.inputs.size(); ++k)
      types.push_back(collected.inputs.Job(k).folderType);
    EXPECT_EQ(types, c.types) << c.given;
  }
}

TEST_F(ArchiveUnit, FolderIdentityIgnoresTheSpelling) {
  // The folder must exist first, so that its spellings meet in one inode rather than being
  // compared as names.
  mkdir(Path("out").c_str(), 0755);
  const std::string out = FolderIdentity(Path("out"));
  EXPECT_EQ(FolderIdentity(Path("out/")), out);
  EXPECT_EQ(FolderIdentity(Path("./out/../out")), out);
  EXPECT_NE(FolderIdentity(dir_), out);
  // A folder still to be made: the deepest one that exists and the names below it.
  EXPECT_EQ(FolderIdentity(Path("out/new/deeper")), out + "/new/deeper");
  EXPECT_EQ(FolderIdentity(Path("out/./new")), out + "/new");
}

TEST_F(ArchiveUnit, Collisions) {
  mkdir(Path("a").c_str(), 0755);
  mkdir(Path("b").c_str(), 0755);
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> inputs;  // path, output folder
    Pairs collisions;
  };
  const std::string a = Path("a");
  const std::string b = Path("b");
  // Expected pairs are (later, earlier). In "one output folder" input 2 is paired with 0, the
  // first writer of x, not with 1. In "case" only the extension's case is ignored, so n.ST6 stays
  // apart from N.ST6.
  const Case cases[] = {
      {"distinct", {{a + "/x.ST6", ""}, {a + "/y.ST6", ""}, {b + "/x.ST6", ""}}, {}},
      {"ST-4 and ST-6 of one name", {{a + "/M51.ST4", ""}, {a + "/M51.ST6", ""}}, {{1, 0}}},
      {"case", {{a + "/N.ST6", ""}, {a + "/N.st6", ""}, {a + "/n.ST6", ""}}, {{1, 0}}},
      {"one output folder",
       {{a + "/x.ST6", b}, {b + "/x.ST6", ""}, {a + "/x.st4", b}},
       {{1, 0}, {2, 0}}},
      {"the same input twice", {{a + "/x.ST6", ""}, {a + "/../a/x.ST6", ""}}, {{1, 0}}},
      {"no extension", {{a + "/x", ""}, {a + "/x.ST6", ""}, {a + "/x.y.ST6", ""}}, {{1, 0}}},
      {"a folder still to be made",
       {{a + "/x.ST6", b + "/new"}, {a + "/y/x.ST6", b + "/new/"}},
       {{1, 0}}},
  };
  for (const Case& c : cases) {
    InputList list;
    // Each input gets a folder number of its own, even where outputs are equal, so a collision can
    // only be found through the folder's identity, not its number.
    for (const auto& [path, output] : c.inputs) list.Add(list.AddFolder("", output), path);
    EXPECT_EQ(FindCollisions(list), c.collisions) << c.what;
  }
}

TEST_F(ArchiveUnit, TenThousandInputsTakeLittleRoom) {
  InputList list;
  const std::uint32_t folder = list.AddFolder(Path("in"), "");
  for (int k = 0; k < 10000; ++k) list.Add(folder, "IMG" + std::to_string(10000 + k) + ".ST6");
  EXPECT_TRUE(FindCollisions(list).empty());
  // The same name but for the extension's case as the input added at k = 17; it takes place 10000
  // itself.
  list.Add(folder, "IMG10017.st6");
  EXPECT_EQ(FindCollisions(list), (Pairs{{10000, 17}}));
}

}  // namespace
}  // namespace pelkar::exporter
