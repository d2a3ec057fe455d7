// End-to-end runs of the built program that check the ST-6 file it writes.
#include "st6/st6_writer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif
#include <vector>

#include "testsupport/testsupport.h"

namespace st6 {
namespace {

using testsupport::FileExists;
using testsupport::HeaderText;
using testsupport::Lines;
using testsupport::ListDir;
using testsupport::MakeST4;
using testsupport::PatternPixels;
using testsupport::ReadFile;
using testsupport::RunPelkar;
using testsupport::RunResult;
using testsupport::SameBytes;
using testsupport::ST6File;
using testsupport::WriteFile;

// The complete console output of a run that cannot write. Tests compare all of it, so a further
// message after the error would fail them too.
const std::string CantWrite = Lines({"", "", " Error: Can't write to disk.", ""});

// Pixels with the given counts of values, spread through the block in turn.
std::string Pixels(const std::vector<std::pair<int, int>>& counts) {
  // Builds the values in runs first. The counts passed in must add up to the 31680 pixels of an
  // image, as 10000 + 21000 + 680 do.
  std::string p;
  for (auto [value, count] : counts)
    p += std::string(static_cast<size_t>(count), static_cast<char>(value));
  std::string spread(p.size(), '\0');
  // 7919 is a prime that does not divide 31680, so each index is hit exactly once and the counts
  // stay as given. Index 4 goes to 31676, and index 5 wraps round to 7915.
  for (size_t k = 0; k < p.size(); ++k) spread[(k * 7919) % p.size()] = p[k];
  return spread;
}

class ST6WriterTest : public testsupport::ScratchDir {
 protected:
  // Runs the program with the scratch directory as its working directory unless another is named,
  // so plain file names work. Anything on the error stream fails the test, whatever the exit code.
  RunResult Run(const std::string& argument, const std::string& cwd = "") {
    testsupport::RunOptions options;
    options.cwd = cwd.empty() ? dir_ : cwd;
    RunResult r = RunPelkar({argument}, options);
    EXPECT_EQ(r.err, "");
    return r;
  }
  // Converts an image and checks the whole ST-6 file against the header expected.
  void Convert(const std::string& pixels, const std::string& trailer, const std::string& header) {
    WriteFile(Path("IMG.ST4"), MakeST4(pixels, trailer));
    RunResult r = Run("IMG.ST4");
    EXPECT_EQ(r.out, Lines({"", "  Image saved as IMG.ST6"}));
    EXPECT_EQ(r.exitCode, 0);
    std::string st6 = ReadFile(Path("IMG.ST6"));
    // The header is compared on its own first because a difference then shows as readable text;
    // the comparison of all bytes follows.
    EXPECT_EQ(st6.substr(0, header.size()), header);
    EXPECT_TRUE(SameBytes(st6, ST6File(header, pixels)));
  }
};

// The expected levels are pixel values times 256: the background is 20 * 256 = 5120 and the range
// (200 - 20) * 256 = 46080.
TEST_F(ST6WriterTest, TheWorkedExample) {
  std::string header = HeaderText("10", "500.000", "80.000", "1.000", "M 51", "5120", "46080");
  EXPECT_EQ(header.size(), 452u);
  Convert(Pixels({{20, 10000}, {30, 21000}, {200, 680}}), "M 51\r\n10\r\n500\r\n80\r\n1\r\n\x1a",
          header);
}

// The two sizes differ by 213 bytes: 80 for the note, 3 * 39 for the reals, 2 * 4 for the
// exposure, which appears twice, and 2 * 4 for the two levels.
TEST_F(ST6WriterTest, TheShortestAndTheLongestHeader) {
  std::string shortest = HeaderText("0", "0.000", "0.000", "0.000", "", "0", "0");
  EXPECT_EQ(shortest.size(), 436u);
  Convert(std::string(31680, '\0'), "", shortest);

  // Only 11 significant digits are written, so the value given here already ends in zeros after
  // them and comes back unchanged.
  const std::string big = "-170141183460000000000000000000000000000";
  const std::string bigText = big + ".000";
  const std::string note(80, '~');
  std::string longest = HeaderText("65535", bigText, bigText, bigText, note, "10240", "55040");
  EXPECT_EQ(longest.size(), 649u);
  // The exposure -1 is expected as 65535, the longest text a 16-bit value can have.
  Convert(Pixels({{40, 31000}, {255, 680}}), note + "\r\n-1 " + big + " " + big + " " + big,
          longest);
}

TEST_F(ST6WriterTest, NotesAndMalformedNumbersReachTheHeader) {
  // 12.5 is no whole number, and the expected header has zero for the exposure and also for the
  // three well-formed numbers after it. The bare line feed stays inside the note, which ends only
  // at CR LF.
  Convert(std::string(31680, '\x05'), "a\tb\nc\r\n12.5 1 2 3",
          HeaderText("0", "0.000", "0.000", "0.000", "a\tb\nc", "1280", "0"));
  // Numbers at the edges of the fixed form: -0.0004 rounds to zero but keeps its sign, and 1E30 is
  // written out with all its zeros.
  Convert(std::string(31680, '\x05'), "n\r\n65535 -0.0626 -0.0004 1E30",
          HeaderText("65535", "-0.063", "-0.000", "1" + std::string(30, '0') + ".000", "n", "1280",
                     "0"));
}

TEST_F(ST6WriterTest, PixelsBecomeWordsInFileOrder) {
  std::string pixels = PatternPixels();
  // These bytes include NUL, line feed, carriage return and the end-of-file mark, which a
  // text-mode copy could change or stop at.
  pixels.replace(0, 6, std::string("\x00\xff\x0a\x0d\x1a\x0c", 6));
  std::string expectedHeader = HeaderText("0", "0.000", "0.000", "0.000", "", "", "");
  // The 5000 bytes after the pixel block must not reach the output: its size stays 2048 + 2 *
  // 31680 = 65408.
  WriteFile(Path("IMG.ST4"), MakeST4(pixels, "") + std::string(5000, '\x7f'));
  RunResult r = Run("IMG.ST4");
  EXPECT_EQ(r.exitCode, 0);
  std::string st6 = ReadFile(Path("IMG.ST6"));
  ASSERT_EQ(st6.size(), 65408u);
  // Steps over the five characters of the last header line, so n is the offset of the mark. The
  // fill then runs from n + 1 to 2047, which is 2047 - n bytes.
  size_t n = st6.find("End\n\r") + 5;
  EXPECT_EQ(st6[n], '\x1a');
  EXPECT_EQ(st6.substr(n + 1, 2047 - n), std::string(2047 - n, '\0'));
  EXPECT_EQ(st6.substr(2048, 12), std::string("\0\0\0\xff\0\x0a\0\x0d\0\x1a\0\x0c", 12));
  EXPECT_TRUE(SameBytes(st6.substr(2048), ST6File("", pixels).substr(2048)));
  // Header lines end in LF and then CR, and each pixel word begins with a zero byte, so the pair
  // CR LF can arise in neither part.
  EXPECT_EQ(st6.find("\r\n"), std::string::npos);

  // A file of exactly the pixel block converts whole.
  WriteFile(Path("IMG.ST4"), pixels);
  r = Run("IMG.ST4");
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_TRUE(SameBytes(ReadFile(Path("IMG.ST6")).substr(2048), ST6File("", pixels).substr(2048)));
}

TEST_F(ST6WriterTest, AnExistingImageIsReplacedWhole) {
  const std::string pixels(31680, '\x09');
  const std::string header = HeaderText("0", "0.000", "0.000", "0.000", "", "2304", "0");
  // The old file is longer than a new image, so any part of it left in place would show as extra
  // bytes at the end.
  WriteFile(Path("IMG.ST6"), std::string(100000, 'x'));
  Convert(pixels, "", header);

  // An old image whose name differs only in case is the one replaced.
  std::filesystem::remove(Path("IMG.ST6"));
  WriteFile(Path("img.st6"), std::string(100000, 'x'));
  RunResult r = Run("IMG.ST4");
  EXPECT_EQ(r.exitCode, 0);
  // The list must hold one image only, under the old spelling: a second IMG.ST6 or a leftover
  // temporary file would both show here.
  EXPECT_EQ(ListDir(dir_), (std::vector<std::string>{"IMG.ST4", "img.st6"}));
  EXPECT_TRUE(SameBytes(ReadFile(Path("img.st6")), ST6File(header, pixels)));
}

TEST_F(ST6WriterTest, AnOutputNameThatIsADirectoryCannotBeWritten) {
  const std::string image = MakeST4(PatternPixels(), "");
  WriteFile(Path("IMG.ST4"), image);
  // A directory under the output name makes the write fail without any special medium. The input
  // must survive, and nothing may be left inside the directory.
  std::filesystem::create_directory(Path("IMG.ST6"));
  RunResult r = Run("IMG.ST4");
  EXPECT_EQ(r.out, CantWrite);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_TRUE(SameBytes(ReadFile(Path("IMG.ST4")), image));
  EXPECT_TRUE(ListDir(Path("IMG.ST6")).empty());
}

// Mounts are a POSIX matter; under Wine the read-only output and the full disk are parity
// cases of the native build.
#ifndef _WIN32
class ST6MediaTest : public ST6WriterTest {
 protected:
  void SetUp() override {
    ST6WriterTest::SetUp();
    mnt_ = Path("mnt");
    // Skipping here leaves out the test body but not TearDown, so mounted_ is set only after the
    // mount succeeded.
    if (!testsupport::MountTmpfs(mnt_, "256k")) GTEST_SKIP() << "this host cannot mount a tmpfs";
    mounted_ = true;
  }
  // The mount point lies inside the scratch directory, so it is unmounted before the base class
  // tears that down.
  void TearDown() override {
    if (mounted_) testsupport::Unmount(mnt_);
    ST6WriterTest::TearDown();
  }
  // Leaves about `room` bytes free on the medium.
  void LeaveRoom(long room) {
    testsupport::FillUp(mnt_);
    std::string filler = mnt_ + "/filler";
    struct stat st;
    ASSERT_EQ(stat(filler.c_str(), &st), 0);
    // The filler first takes all the space and is then cut by the room wanted. With room 0 it
    // keeps its size; a filler no larger than the room is cut to nothing.
    ASSERT_EQ(truncate(filler.c_str(), st.st_size > room ? st.st_size - room : 0), 0);
  }
  std::string mnt_;
  bool mounted_ = false;
};

TEST_F(ST6MediaTest, AReadOnlyMediumKeepsTheOldImage) {
  const std::string image = MakeST4(PatternPixels(), "n\r\n1");
  WriteFile(mnt_ + "/IMG.ST4", image);
  WriteFile(mnt_ + "/IMG.ST6", "old image");
  // Both files must be in place before this, as nothing can be written to the medium afterwards.
  ASSERT_TRUE(testsupport::RemountReadOnly(mnt_));
  RunResult r = Run("IMG.ST4", mnt_);
  EXPECT_EQ(r.out, CantWrite);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_TRUE(SameBytes(ReadFile(mnt_ + "/IMG.ST4"), image));
  EXPECT_EQ(ReadFile(mnt_ + "/IMG.ST6"), "old image");
}

TEST_F(ST6MediaTest, AFullDiskLeavesNoImageAndKeepsTheOldOne) {
  const std::string image = MakeST4(PatternPixels(), "n\r\n1");
  struct Case {
    const char* when;
    long room;
    bool oldImage;
  } cases[] = {{"during the header", 0, false},
               {"during the pixel block", 8192, false},
               {"during the pixel block", 8192, false},
               {"where an old image holds the room the new one would need", 8192, true}};
  const std::string old(40000, 'o');
  // The input and any old image are written before LeaveRoom, so the room left is what the new
  // image can use. 8192 bytes hold the 2048-byte header but not the 63360 bytes of pixels.
  for (const Case& c : cases) {
    WriteFile(mnt_ + "/IMG.ST4", image);
    if (c.oldImage) WriteFile(mnt_ + "/IMG.ST6", old);
    LeaveRoom(c.room);
    RunResult r = Run("IMG.ST4", mnt_);
    EXPECT_EQ(r.out, CantWrite) << c.when;
    EXPECT_EQ(r.exitCode, 1) << c.when;
    EXPECT_TRUE(SameBytes(ReadFile(mnt_ + "/IMG.ST4"), image)) << c.when;
    if (c.oldImage) {
      EXPECT_TRUE(SameBytes(ReadFile(mnt_ + "/IMG.ST6"), old)) << c.when;
    } else {
      EXPECT_FALSE(FileExists(mnt_ + "/IMG.ST6")) << c.when;
    }
    // The filler goes before the listing, which must then show the input and at most the old
    // image, with no temporary file.
    unlink((mnt_ + "/filler").c_str());
    const std::vector<std::string> expected = c.oldImage
                                                  ? std::vector<std::string>{"IMG.ST4", "IMG.ST6"}
                                                  : std::vector<std::string>{"IMG.ST4"};
    EXPECT_EQ(ListDir(mnt_), expected) << c.when;
    // Clears the old image so that the next case starts without one; where there is none the call
    // simply fails.
    unlink((mnt_ + "/IMG.ST6").c_str());
  }
}
#endif

}  // namespace
}  // namespace st6
