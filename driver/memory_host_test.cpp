// The memory host under the whole program: its table stands for the folder (an old image whose
// name differs in case is found and replaced, as the POSIX host's folder scan finds it), a full
// buffer is a full disk, and the run returns to the caller with the host it had put back.
#include "services/host_memory.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "driver/driver.h"
#include "testsupport/testsupport.h"

namespace {

// Runs the whole program against a table of files in memory and checks its exit code, console text
// and the files left behind. Each test calls Clear first, then Add for the input and any old
// image, then Run; Console, Names and Bytes read the outcome afterwards. The scratch folder serves
// the first test, which takes its expected results from a run on disk.
class MemoryHostTest : public testsupport::ScratchDir {
 protected:
  void Clear(size_t stagingCap) {
    // Sized before its address is handed over: a later resize could move the storage while the
    // host still points at it.
    staging_.assign(stagingCap, 0);
    services::ClearMemoryHost(console_, sizeof console_, staging_.data(), staging_.size());
  }
  static void Add(const char* name, const std::string& bytes) {
    ASSERT_TRUE(services::AddMemoryFile(name, std::strlen(name),
                                        reinterpret_cast<const uint8_t*>(bytes.data()),
                                        bytes.size()));
  }
  int Run(const char* argument) {
    // Writable copies, because argv holds non-const char pointers; the closing nullptr is not
    // counted in the 2.
    char program[] = "pelkar";
    std::string arg = argument;
    char* argv[] = {program, arg.data(), nullptr};
    return services::RunOnMemoryHost(driver::RunPelkar, 2, argv);
  }
  // The length comes from the host, so the text needs no terminating zero.
  std::string Console() const { return std::string(console_, services::MemoryConsoleSize()); }
  static std::vector<std::string> Names() {
    std::vector<std::string> names;
    for (int k = 0; services::MemoryFileName(k) != nullptr; ++k)
      names.emplace_back(services::MemoryFileName(k));
    return names;
  }
  static std::string Bytes(const char* name) {
    const uint8_t* bytes = nullptr;
    size_t size = 0;
    // A marker, so that a missing file differs from an empty one, which gives "".
    if (!services::FindMemoryFile(name, bytes, size)) return "(none)";
    return std::string(reinterpret_cast<const char*>(bytes), size);
  }

  // Added files are read in place, so their bytes live in members that outlast the runs.
  const std::string st4_ = testsupport::MakeST4(testsupport::PatternPixels(), "n\r\n1\r\n2\r\n");
  const std::string old_ = "an old image";
  char console_[512];
  std::vector<uint8_t> staging_;
};

TEST_F(MemoryHostTest, AnOldImageInAnotherCaseIsReplacedUnderItsOwnName) {
  testsupport::WriteFile(Path("IMG.ST4"), st4_);
  testsupport::WriteFile(Path("img.st6"), old_);
  testsupport::RunOptions options;
  options.cwd = dir_;
  const testsupport::RunResult disk = testsupport::RunPelkar({"IMG.ST4"}, options);
  // The disk run formed IMG.ST6 from its argument but kept the name img.st6, with no second file.
  ASSERT_EQ(testsupport::ListDir(dir_), (std::vector<std::string>{"IMG.ST4", "img.st6"}));

  Clear(65408);
  Add("IMG.ST4", st4_);
  Add("img.st6", old_);
  EXPECT_EQ(Run("IMG.ST4"), disk.exitCode);
  EXPECT_EQ(Console(), disk.out);
  EXPECT_EQ(Names(), (std::vector<std::string>{"IMG.ST4", "img.st6"}));
  EXPECT_TRUE(testsupport::SameBytes(Bytes("img.st6"), testsupport::ReadFile(Path("img.st6"))));
  EXPECT_EQ(Bytes("IMG.ST4"), st4_);
}

TEST_F(MemoryHostTest, AFullBufferIsAFullDiskAndLeavesNothing) {
  // An image takes 65408 bytes: 2048 holds the header and fill but no row, and 65407 is one byte
  // short.
  for (size_t cap : {size_t{0}, size_t{100}, size_t{2048}, size_t{65407}}) {
    Clear(cap);
    Add("IMG.ST4", st4_);
    Add("IMG.ST6", old_);
    EXPECT_EQ(Run("IMG.ST4"), 1) << cap;
    EXPECT_EQ(Console(), testsupport::Lines({"", "", " Error: Can't write to disk.", ""})) << cap;
    EXPECT_EQ(Names(), (std::vector<std::string>{"IMG.ST4", "IMG.ST6"})) << cap;
    EXPECT_EQ(Bytes("IMG.ST6"), old_) << cap;
  }
}

TEST_F(MemoryHostTest, TheRunReturnsWithTheHostItFound) {
  const services::Host* before = services::TheHost;
  Clear(65408);
  const std::string shortFile = st4_.substr(0, 100);  // read in place: kept for the runs
  Add("IMG.ST4", shortFile);
  EXPECT_EQ(Run("IMG.ST4"), 1);
  EXPECT_EQ(services::TheHost, before);
  EXPECT_EQ(Run("IMG.ST4"), 1) << "a second run from the start";
  // The message appears twice because the console gathers output across runs until Clear.
  EXPECT_EQ(Console(), testsupport::Lines({"", "", "  Error: File \"IMG.ST4\" is too short.", "",
                                           "", "", "  Error: File \"IMG.ST4\" is too short.", ""}));
}

}  // namespace
