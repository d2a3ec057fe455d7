#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "services/host.h"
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
