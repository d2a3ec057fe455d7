// The conversion in memory against the program itself: for each input, ConvertInMemory must
// give the bytes, the console output and the exit code that the built program gives on disk for
// the same argument, with the file where the program looks for it, and its ST-6 file must take
// the name the program's took.
#include "driver/convert_in_memory.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "testsupport/testsupport.h"

namespace {

namespace fs = std::filesystem;

struct Case {
  const char* what;
  std::string argument;  // as typed
  std::string path;      // where the program looks for the file, relative to the scratch folder
  std::string st4;
};

std::string Sample() {
  return testsupport::ReadFile(PELKAR_SAMPLE);
}

std::vector<Case> Cases() {
  const std::string pixels = testsupport::PatternPixels();
  const std::string trailer = "M 51\r\n10\r\n500\r\n80\r\n1\r\n\x1a";
  const std::string image = testsupport::MakeST4(pixels, trailer);
  return {
      {"the sample", "M51.ST4", "M51.ST4", Sample()},
      {"lower case", "m51.st4", "m51.st4", Sample()},
      {"a short file", "SHORT.ST4", "SHORT.ST4", pixels.substr(0, 20000)},
      {"an empty file", "EMPTY.ST4", "EMPTY.ST4", ""},
      {"the pixels alone", "BARE.ST4", "BARE.ST4", pixels},
      {"a malformed number", "BAD.ST4", "BAD.ST4",
       testsupport::MakeST4(pixels, "note\r\n12x\r\n500\r\n80\r\n1\r\n")},
      {"numbers out of range", "HUGE.ST4", "HUGE.ST4",
       testsupport::MakeST4(pixels, "n\r\n99999999999\r\n1e39\r\n-1e-40\r\n$FF\r\n")},
      {"a long note and signs", "NOTE.ST4", "NOTE.ST4",
       testsupport::MakeST4(pixels, std::string(120, 'x') + "\r\n-7\r\n+.5\r\n-0\r\n1E2\x1a", 'S')},
      {"a trailer of marks", "MARK.ST4", "MARK.ST4", pixels + std::string(40, '\x1a')},
      {"a folder", "DIR\\IMG.ST4", "DIR/IMG.ST4", image},
      {"a drive", "C:IMG.ST4", "IMG.ST4", image},
      {"no extension", "IMG", "IMG", image},
      {"the output's own extension", "IMG.ST6", "IMG.ST6", image},
      {"a blank in the name", "A B.ST4", "A", image},
      {"a name part too long", "LONGERNAME.ST4", "LONGERNA.ST4", image},
      {"a long name", "Andromeda_2.ST4", "Andromed.ST4", image},
      {"an extension too long", "IMG.ST4X", "IMG.ST4", image},
      {"no name part", ".ST4", ".ST4", image},
      {"no argument", "", "", ""},
      {"the usage request", "?", "", ""},
  };
}

class ConvertInMemoryTest : public testsupport::ScratchDir {};

TEST_F(ConvertInMemoryTest, GivesWhatTheProgramGivesOnDisk) {
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.what);
    testsupport::RemoveTree(dir_);
    fs::create_directories(dir_);
    if (!c.path.empty()) {
      fs::create_directories(fs::path(Path(c.path)).parent_path());
      testsupport::WriteFile(Path(c.path), c.st4);
    }
    testsupport::RunOptions options;
    options.cwd = dir_;
    const testsupport::RunResult disk = testsupport::RunPelkar({c.argument}, options);
    // The file the program wrote: the one new file of the folder tree.
    std::string written;
    for (const fs::directory_entry& e : fs::recursive_directory_iterator(dir_)) {
      const std::string name = fs::relative(e.path(), dir_).string();
      if (e.is_regular_file() && name != c.path) {
        EXPECT_TRUE(written.empty()) << "a second file " << name;
        written = name;
      }
    }

    const auto* bytes = reinterpret_cast<const std::uint8_t*>(c.st4.data());
    const pelkar::driver::InMemoryResult memory =
        pelkar::driver::ConvertInMemory(c.argument, {bytes, c.st4.size()});
    EXPECT_EQ(memory.exitCode, disk.exitCode);
    EXPECT_EQ(std::string(memory.console), disk.out);
    EXPECT_EQ(memory.wroteSt6, !written.empty());
    if (memory.wroteSt6 && !written.empty()) {
      EXPECT_EQ(std::string(memory.st6Name), written);
      EXPECT_TRUE(testsupport::SameBytes(
          std::string(reinterpret_cast<const char*>(memory.st6.data()), memory.st6.size()),
          testsupport::ReadFile(Path(written))));
    }
    if (!memory.wroteSt6) {
      EXPECT_TRUE(memory.st6.empty());
    }
  }
}

// The trailer's exposure is given as read, in 32 bits, while the ST-6 header keeps the 16 bits
// of its field (pelkar's bytes).
TEST(ConvertInMemory, GivesTheTrailersExposureAsRead) {
  const std::string pixels = testsupport::PatternPixels();
  const struct {
    const char* exposure;
    std::int32_t read;
    const char* st6Line;
  } cases[] = {
      {"6000", 6000, "Exposure = 6000\n\r"},
      {"90000", 90000, "Exposure = 24464\n\r"},  // a 900 s frame
      {"65536", 65536, "Exposure = 0\n\r"},
      {"-5", -5, "Exposure = 65531\n\r"},
      {"2147483647", 2147483647, "Exposure = 65535\n\r"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.exposure);
    const std::string st4 =
        testsupport::MakeST4(pixels, std::string("M 51\r\n") + c.exposure + "\r\n500\r\n80\r\n1\r\n");
    const pelkar::driver::InMemoryResult memory = pelkar::driver::ConvertInMemory(
        "M51.ST4", {reinterpret_cast<const std::uint8_t*>(st4.data()), st4.size()});
    ASSERT_TRUE(memory.wroteSt6) << memory.console;
    EXPECT_EQ(memory.trailerExposure, c.read);
    const std::string header(reinterpret_cast<const char*>(memory.st6.data()), 2048);
    EXPECT_NE(header.find(c.st6Line), std::string::npos) << header;
  }
}

}  // namespace
