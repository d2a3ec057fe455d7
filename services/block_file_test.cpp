/*
 * Runs block files against files in a scratch folder, through one fixture variable that the Open
 * helper binds and opens. IoStatus is shared by the whole program, so it is zeroed around each
 * test; within a test TakeIoStatus yields the code and clears it for the next check.
 */
#include "services/block_file.h"

#include <gtest/gtest.h>

#include <string>

#include "services/io_status.h"
#include "testsupport/testsupport.h"

namespace services {
namespace {

using testsupport::ReadFile;
using testsupport::WriteFile;

class BlockFileTest : public testsupport::ScratchDir {
 protected:
  void SetUp() override {
    ScratchDir::SetUp();
    IoStatus = 0;
  }
  void TearDown() override {
    // Closed before the folder's own teardown. The close may record a failure of its own, so
    // IoStatus is zeroed after it.
    if (f.open) CloseBlock(f);
    IoStatus = 0;
    ScratchDir::TearDown();
  }
  void Open(const std::string& path, int32_t recordSize, Access access) {
    PathStr name{};
    Assign(name, path.c_str(), static_cast<int>(path.size()));
    AssignBlock(f, name);
    ResetBlock(f, recordSize, access);
  }
  BlockFile f{};
};

TEST_F(BlockFileTest, SizeCountsWholeRecords) {
  // An odd length, so that records of 2 leave one byte over, which the count must drop.
  WriteFile(Path("f"), std::string(2049, 'a'));
  Open(Path("f"), 2, Access::ReadOnly);
  EXPECT_EQ(FileSize(f), 1024);
  Open(Path("f"), 1, Access::ReadOnly);  // opening an open variable closes it first
  EXPECT_EQ(FileSize(f), 2049);
  EXPECT_EQ(IoStatus, 0);
}

TEST_F(BlockFileTest, AShortReadKeepsTheTailOfTheBuffer) {
  WriteFile(Path("f"), std::string(100, 'a'));
  Open(Path("f"), 1, Access::ReadOnly);
  char buf[192];
  // The file fills 100 of the 192 bytes asked for; the z fill shows that the other 92 are left
  // alone.
  std::memset(buf, 'z', sizeof buf);
  BlockRead(f, buf, 192);
  EXPECT_EQ(TakeIoStatus(), ShortRead);
  EXPECT_EQ(std::string(buf, 100), std::string(100, 'a'));
  EXPECT_EQ(std::string(buf + 100, 92), std::string(92, 'z'));
  // A count of 0 returns before the host is asked, so being at the end of the file is no failure
  // here.
  BlockRead(f, buf, 0);
  EXPECT_EQ(IoStatus, 0);
}

TEST_F(BlockFileTest, PositionAndWriteInRecords) {
  WriteFile(Path("f"), "abcdef");
  Open(Path("f"), 2, Access::ReadWrite);
  // Record 1 starts at byte 2, so XY replaces cd. The size is still 3 records then, which puts the
  // next write at byte 6, the end, where it lengthens the file.
  Seek(f, 1);
  BlockWrite(f, "XY", 1);
  Seek(f, FileSize(f));
  BlockWrite(f, "1234", 2);
  CloseBlock(f);
  EXPECT_EQ(IoStatus, 0);
  EXPECT_EQ(ReadFile(Path("f")), "abXYef1234");
}

TEST_F(BlockFileTest, ClosedAndUnboundVariables) {
  // All zero is neither bound nor open: the opening reports NeverBound, and each later call
  // NotOpen.
  BlockFile never{};
  ResetBlock(never, 1, Access::ReadOnly);
  EXPECT_EQ(TakeIoStatus(), NeverBound);
  char buf[4] = {'k', 'k', 'k', 'k'};
  EXPECT_EQ(FileSize(never), 0);
  EXPECT_EQ(TakeIoStatus(), NotOpen);
  BlockRead(never, buf, 4);
  EXPECT_EQ(TakeIoStatus(), NotOpen);
  EXPECT_EQ(buf[0], 'k');
  BlockWrite(never, buf, 4);
  EXPECT_EQ(TakeIoStatus(), NotOpen);
  Seek(never, 0);
  EXPECT_EQ(TakeIoStatus(), NotOpen);
  CloseBlock(never);
  EXPECT_EQ(TakeIoStatus(), NotOpen);

  Open(Path("missing"), 1, Access::ReadOnly);
  EXPECT_EQ(TakeIoStatus(), NoSuchFile);
  EXPECT_FALSE(f.open);
}

// Mounting is a POSIX matter; under Wine the full disk is the parity test's tmpfs seen via Z:.
#ifndef _WIN32
TEST_F(BlockFileTest, AFullDiskStoresFewerBytes) {
  std::string mnt = Path("mnt");
  if (!testsupport::MountTmpfs(mnt, "16k")) GTEST_SKIP() << "this host cannot mount a tmpfs";
  // Made while there is still room, because ResetBlock opens existing files only; the disk is
  // filled afterwards, so the four bytes cannot all be stored.
  WriteFile(mnt + "/f", "");
  testsupport::FillUp(mnt);
  Open(mnt + "/f", 1, Access::ReadWrite);
  BlockWrite(f, "abcd", 4);
  EXPECT_EQ(TakeIoStatus(), ShortWrite);
  CloseBlock(f);
  EXPECT_EQ(IoStatus, 0);
  testsupport::Unmount(mnt);
}
#endif

}  // namespace
}  // namespace services
