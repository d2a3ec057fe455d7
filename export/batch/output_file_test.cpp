// Output written whole or not at all: the temporary, the rename, refusals and failures.
#include "export/batch/output_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "testsupport/testsupport.h"

namespace pelkar::exporter {
namespace {

using testsupport::FileExists;
using testsupport::ListDir;
using testsupport::ReadFile;

class OutputFileTest : public testsupport::ScratchDir {};

std::vector<unsigned char> Bytes(const std::string& s) {
  return {s.begin(), s.end()};
}

TEST_F(OutputFileTest, AnOutputHasNoNameUntilItIsPublished) {
  const std::vector<unsigned char> bytes = Bytes("hello");
  Expected<PendingFile> pending = PendingFile::Write(dir_, "M51.fits", bytes);
  ASSERT_TRUE(pending) << pending.reason();
  for (const std::string& name : ListDir(dir_))
    EXPECT_EQ(name.substr(0, 10), ".M51.fits.") << "at most a hidden name beside the final one";
  EXPECT_EQ(pending->finalPath(), Path("M51.fits"));
  ASSERT_TRUE(pending->Commit(false));
  EXPECT_EQ(ListDir(dir_), std::vector<std::string>{"M51.fits"});
  EXPECT_EQ(ReadFile(Path("M51.fits")), "hello");
}

TEST_F(OutputFileTest, TheModeFollowsTheUmask) {
  const mode_t old = umask(022);
  {
    Expected<PendingFile> pending = PendingFile::Write(dir_, "a", Bytes("x"));
    ASSERT_TRUE(pending);
    ASSERT_TRUE(pending->Commit(false));
  }
  umask(old);
  struct stat st {};
  ASSERT_EQ(stat(Path("a").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST_F(OutputFileTest, UncommittedTemporaryIsRemoved) {
  {
    Expected<PendingFile> pending = PendingFile::Write(dir_, "a.png", Bytes("x"));
    ASSERT_TRUE(pending);
  }
  EXPECT_TRUE(ListDir(dir_).empty());
}

TEST_F(OutputFileTest, ExistingFileRefusedUnlessReplacing) {
  testsupport::WriteFile(Path("a.png"), "old");
  {
    Expected<PendingFile> pending = PendingFile::Write(dir_, "a.png", Bytes("new"));
    ASSERT_TRUE(pending);
    Status committed = pending->Commit(false);
    ASSERT_FALSE(committed);
    EXPECT_EQ(committed.reason(), Path("a.png") + " exists (use --force to replace it)");
  }
  EXPECT_EQ(ListDir(dir_), std::vector<std::string>{"a.png"});
  EXPECT_EQ(ReadFile(Path("a.png")), "old");
  Expected<PendingFile> pending = PendingFile::Write(dir_, "a.png", Bytes("new"));
  ASSERT_TRUE(pending);
  ASSERT_TRUE(pending->Commit(true));
  EXPECT_EQ(ReadFile(Path("a.png")), "new");
  EXPECT_EQ(ListDir(dir_), std::vector<std::string>{"a.png"});
}

TEST_F(OutputFileTest, MissingFolder) {
  Expected<PendingFile> pending = PendingFile::Write(Path("none"), "a.png", Bytes("x"));
  ASSERT_FALSE(pending);
  EXPECT_EQ(pending.reason(),
            "cannot create a temporary file in " + Path("none") + ": No such file or directory");
}

TEST_F(OutputFileTest, FullDiskLeavesNothing) {
  const std::string mount = Path("small");
  if (!testsupport::MountTmpfs(mount, "64k")) GTEST_SKIP() << "this host cannot mount a tmpfs";
  const std::vector<unsigned char> big(200000, 'x');
  Expected<PendingFile> pending = PendingFile::Write(mount, "big.fits", big);
  ASSERT_FALSE(pending);
  EXPECT_EQ(pending.reason(), "cannot write " + mount + "/big.fits: No space left on device");
  EXPECT_TRUE(ListDir(mount).empty());
  testsupport::FillUp(mount);
  Expected<PendingFile> small = PendingFile::Write(mount, "small.png", Bytes("x"));
  EXPECT_FALSE(small);
  EXPECT_EQ(ListDir(mount), std::vector<std::string>{"filler"});
  testsupport::Unmount(mount);
}

TEST_F(OutputFileTest, ReadOnlyFolder) {
  const std::string mount = Path("ro");
  if (!testsupport::MountTmpfs(mount, "64k")) GTEST_SKIP() << "this host cannot mount a tmpfs";
  ASSERT_TRUE(testsupport::RemountReadOnly(mount));
  Expected<PendingFile> pending = PendingFile::Write(mount, "a.png", Bytes("x"));
  ASSERT_FALSE(pending);
  EXPECT_EQ(pending.reason(),
            "cannot create a temporary file in " + mount + ": Read-only file system");
  EXPECT_TRUE(ListDir(mount).empty());
  testsupport::Unmount(mount);
}

TEST(OutputPaths, FolderAndName) {
  EXPECT_EQ(FolderOf("M51.ST6"), ".");
  EXPECT_EQ(FolderOf("a/b/M51.ST6"), "a/b");
  EXPECT_EQ(FolderOf("/M51.ST6"), "/");
  EXPECT_EQ(LastComponent("a/b/M51.ST6"), "M51.ST6");
  EXPECT_EQ(LastComponent("a/"), "");
  EXPECT_EQ(JoinPath("a", "b"), "a/b");
  EXPECT_EQ(JoinPath("a/", "b"), "a/b");
  EXPECT_EQ(JoinPath("/", "b"), "/b");
}

}  // namespace
}  // namespace pelkar::exporter
