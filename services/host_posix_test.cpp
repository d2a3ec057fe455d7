#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "services/host.h"
#include "testsupport/name_rule.h"
#include "testsupport/testsupport.h"

namespace services {
namespace {

using testsupport::WriteFile;

class PosixHostTest : public testsupport::ScratchDir {
 protected:
  void SetUp() override {
    ScratchDir::SetUp();
    ASSERT_EQ(getcwd(oldDir, sizeof oldDir), oldDir);
    ASSERT_EQ(chdir(dir_.c_str()), 0);
  }
  void TearDown() override {
    ASSERT_EQ(chdir(oldDir), 0);
    ScratchDir::TearDown();
  }
  static std::string Map(const char* dos) {
    HostName host;
    RealHost().mapName(dos, static_cast<int>(std::strlen(dos)), host);
    return host;
  }
  char oldDir[4096];
};

TEST_F(PosixHostTest, DrivesAndBackslashes) {
  mkdir("CCD", 0755);
  WriteFile("CCD/M51.ST4", "x");
  EXPECT_EQ(Map("C:CCD\\M51.ST4"), "CCD/M51.ST4");
  EXPECT_EQ(Map("C:\\CCD\\M51.ST4"), "/CCD/M51.ST4");  // the root of the drive is the root
  EXPECT_EQ(Map("a:M51.ST4"), "M51.ST4");
  EXPECT_EQ(Map("C:"), ".");
  EXPECT_EQ(Map("..\\x"), "../x");
  EXPECT_EQ(Map("1:M51"), "1:M51");  // only a letter makes a drive
}

TEST_F(PosixHostTest, MissingComponentsMatchWithoutRegardToCase) {
  mkdir("Images", 0755);
  WriteFile("Images/m51.st4", "x");
  EXPECT_EQ(Map("IMAGES\\M51.ST4"), "Images/m51.st4");
  EXPECT_EQ(Map("images/M51.st4"), "Images/m51.st4");
  // A name with no match stays as written, after the components that did match.
  EXPECT_EQ(Map("IMAGES\\M51.ST6"), "Images/M51.ST6");
  EXPECT_EQ(Map("NOWHERE\\M51.ST4"), "NOWHERE/M51.ST4");
}

TEST_F(PosixHostTest, AnExactMatchWinsThenTheFirstInByteOrder) {
  WriteFile("m51.St6", "a");
  WriteFile("M51.sT6", "b");
  EXPECT_EQ(Map("M51.sT6"), "M51.sT6");
  EXPECT_EQ(Map("m51.st6"), "M51.sT6");  // "M" sorts before "m"
}

// A source of choices from one seed.
struct Dice {
  std::mt19937 random;
  size_t Pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(random); }
  bool OneIn(size_t n) { return Pick(n) == 0; }
};

bool IsLetter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// A random tree in the current folder whose folders hold names that differ only in case, files
// and folders alike; the names of each folder go into names[its path, with a slash after it].
void MakeTwinTree(Dice& dice, const std::string& folder, int depth,
                  std::map<std::string, std::vector<std::string>>& names) {
  const char* const extensions[] = {"", "", ".st6", ".ST6", ".St4"};
  for (size_t count = 1 + dice.Pick(5); count > 0; --count) {
    std::string name(1 + dice.Pick(2), ' ');
    for (char& c : name) c = "aAbB"[dice.Pick(4)];
    name += extensions[dice.Pick(5)];
    for (size_t twins = 1 + dice.Pick(2); twins > 0; --twins) {
      const std::string path = folder + name;
      struct stat st;
      if (lstat(path.c_str(), &st) != 0) {
        names[folder].push_back(name);
        if (depth < 3 && dice.Pick(5) < 2) {
          ASSERT_EQ(mkdir(path.c_str(), 0755), 0) << path;
          MakeTwinTree(dice, path + "/", depth + 1, names);
        } else {
          WriteFile(path, name);
        }
      }
      size_t at;
      do at = dice.Pick(name.size());
      while (!IsLetter(name[at]));
      name[at] ^= 0x20;  // the next twin differs in the case of one letter
    }
  }
}

// Random names through such trees, with drives, both separators, empty components, "." and
// "..", components in any case and output names ending in ".ST6": each maps as the rule says.
TEST_F(PosixHostTest, RandomNamesAmongCaseTwinsMapByTheRule) {
  const unsigned seed = static_cast<unsigned>(::testing::UnitTest::GetInstance()->random_seed());
  SCOPED_TRACE("seed " + std::to_string(seed));
  Dice dice{std::mt19937(seed)};
  int mismatches = 0;
  for (int tree = 0; tree < 40; ++tree) {
    const std::string root = dir_ + "/tree" + std::to_string(tree);
    ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
    ASSERT_EQ(chdir(root.c_str()), 0);
    std::map<std::string, std::vector<std::string>> names;
    MakeTwinTree(dice, "", 0, names);
    for (int k = 0; k < 200; ++k) {
      std::string dos = dice.OneIn(5) ? "c:" : "";
      std::string folder;  // where the name has gone so far, as the tree has it
      for (size_t left = 1 + dice.Pick(5); left > 0; --left) {
        const auto entries = names.find(folder);
        std::string component;
        const size_t kind = dice.Pick(20);
        if (kind == 0 && !folder.empty()) {
          component = "..";
          folder.erase(folder.rfind('/', folder.size() - 2) + 1);
        } else if (kind == 1) {
          component = dice.OneIn(2) ? "." : "";
        } else if (kind == 2 || entries == names.end()) {
          component = "zz";  // in no folder
        } else {
          const std::string& entry = entries->second[dice.Pick(entries->second.size())];
          component = entry;
          for (char& c : component)
            if (IsLetter(c) && dice.OneIn(3)) c ^= 0x20;
          if (left == 1 && dice.OneIn(2))
            component = component.substr(0, component.find('.')) + ".ST6";
          folder += entry + "/";
        }
        dos += component;
        if (left > 1) dos += dice.OneIn(4) ? "/" : "\\";
      }
      HostName slashed;
      SlashedName(dos.c_str(), static_cast<int>(dos.size()), slashed);
      const std::string got = Map(dos.c_str());
      const std::string want = testsupport::MappedByTheRule(slashed);
      if (got != want && ++mismatches <= 10)
        ADD_FAILURE() << "tree" << tree << ": \"" << dos << "\" maps to \"" << got << "\", not \""
                      << want << "\"";
    }
  }
  EXPECT_EQ(mismatches, 0);
}

// Whatever the staged file's name comes to denote, a reopening reaches the staged file itself,
// and the file put in place is the one written.
TEST_F(PosixHostTest, TheStagedFileIsReachedOnlyThroughItsOwnDescriptor) {
  WriteFile("M51.ST6", "old image");
  WriteFile("victim", "not ours");
  HostName temp;
  HostHandle h = NoHandle;
  ASSERT_EQ(RealHost().stage("M51.ST6", temp, h), 0);
  size_t stored = 0;
  EXPECT_EQ(RealHost().write(h, "staged", 6, stored), 0);
  EXPECT_EQ(RealHost().close(h), 0);
  ASSERT_EQ(symlink("victim", temp), 0) << "another user puts a link under the name";
  HostHandle again = NoHandle;
  ASSERT_EQ(RealHost().open(temp, Access::ReadWrite, again), 0);
  EXPECT_EQ(RealHost().write(again, "!", 1, stored), 0) << "at the first byte";
  EXPECT_EQ(RealHost().flush(again), 0);
  EXPECT_EQ(RealHost().close(again), 0);
  EXPECT_EQ(RealHost().replace(temp, "M51.ST6"), 0);
  EXPECT_EQ(RealHost().flushFolder("M51.ST6"), 0);
  EXPECT_EQ(testsupport::ReadFile("M51.ST6"), "!taged");
  EXPECT_EQ(testsupport::ReadFile("victim"), "not ours");
  struct stat st;
  EXPECT_EQ(lstat(temp, &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode)) << "a name that is not the staged file's stays";
}

}  // namespace
}  // namespace services
