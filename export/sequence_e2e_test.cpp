// End to end: inputs of every kind one after the other in one process, and in workers that
// each take a run of them, give exactly what each gives alone in a fresh process. What one
// picture leaves behind (a table, a code, a buffer not cleared) must never reach the next.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "export/formats/exporter.h"
#include "export/run_export.h"
#include "testsupport/testsupport.h"

namespace pelkar::exporter {
namespace {

using testing::RunExport;
using testing::WithoutItsMoment;
using testsupport::ListDir;
using testsupport::ReadFile;
using testsupport::RunResult;
using testsupport::WriteFile;

constexpr int St4Rows = 165, St4Columns = 192;

// A value of a fixed sequence, so that the inputs are the same on every run.
std::uint32_t Next(std::uint32_t& seed) {
  seed = seed * 1664525u + 1013904223u;
  return seed >> 8;
}

// ST-4 pixels from a function of the row, the column and a random number.
std::string St4Pixels(const std::function<int(int, int, std::uint32_t)>& pixel) {
  std::uint32_t seed = 7;
  std::string bytes;
  for (int r = 0; r < St4Rows; ++r)
    for (int c = 0; c < St4Columns; ++c) bytes += static_cast<char>(pixel(r, c, Next(seed)) & 255);
  return bytes;
}

// An ST-6 file of rows x columns words from a function of the row, the column and a random
// number, its pixels of the sizes given (mm).
std::string St6(int rows, int columns, double xSize, double ySize,
                const std::function<std::uint32_t(int, int, std::uint32_t)>& word) {
  std::string text = "ST-6 Image\n\rHeight = " + std::to_string(rows) +
                     "\n\rWidth = " + std::to_string(columns) +
                     "\n\rNote = a frame of another camera\n\rBackground = 900\n\rRange = 2000" +
                     "\n\rX_pixel_size = " + std::to_string(xSize) +
                     "\n\rY_pixel_size = " + std::to_string(ySize) + "\n\rEnd\n\r\x1a";
  text.resize(2048, '\0');
  std::uint32_t seed = 11;
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < columns; ++c) {
      const std::uint32_t value = word(r, c, Next(seed)) & 0xffff;
      text += static_cast<char>(value & 255);
      text += static_cast<char>(value >> 8);
    }
  return text;
}

// A star of the given peak at (row, column), falling off by half for each pixel away.
int Star(int r, int c, int row, int column, int peak) {
  const int distance = std::abs(r - row) + std::abs(c - column);
  return distance > 6 ? 0 : peak >> distance;
}

class SequenceTest : public testsupport::ScratchDir {};

TEST_F(SequenceTest, EachInputInARunGivesWhatItGivesAloneInAFreshProcess) {
  // Inputs whose levels, value ranges, shapes and resamplings differ from one to the next:
  // a small range after a full one, 8-bit words after 16-bit ones, more rows after fewer.
  struct Input {
    std::string name;
    std::string bytes;
  };
  const std::string trailer = "a night\r\n30\r\n";
  const std::vector<Input> inputs = {
      {"a_stars.ST4", testsupport::MakeST4(St4Pixels([](int r, int c, std::uint32_t n) {
                                             return std::min(255, 30 + static_cast<int>(n % 7) +
                                                                      Star(r, c, 40, 50, 220) +
                                                                      Star(r, c, 120, 150, 90));
                                           }),
                                           trailer)},
      {"b_camera.ST6", St6(242, 375, 0.023, 0.027,
                           [](int, int, std::uint32_t n) { return 1000 + n % 61 + n % 37; })},
      {"c_zero.ST4", testsupport::MakeST4(std::string(St4Rows * St4Columns, '\0'), trailer)},
      {"d_tall.ST6", St6(300, 17, 0.01, 0.16,
                         [](int r, int c, std::uint32_t n) {
                           return 20000 + n % 3000 +
                                  static_cast<std::uint32_t>(Star(r, c, 150, 8, 40000));
                         })},
      {"e_noise.ST4",
       testsupport::MakeST4(
           St4Pixels([](int, int, std::uint32_t n) { return static_cast<int>(n); }), trailer)},
      {"f_wide.ST6",
       St6(100, 333, 0.02, 0.01, [](int, int, std::uint32_t n) { return n; })},  // every word
      {"g_hot.ST4", testsupport::MakeST4(St4Pixels([](int r, int c, std::uint32_t) {
                                           return (r * St4Columns + c) % 3001 == 0 ? 255 : 12;
                                         }),
                                         trailer)},
      {"h_sixteens.ST6",
       St6(64, 64, 0.009, 0.009, [](int, int, std::uint32_t n) { return n % 4096 * 16; })},
      {"i_sample.ST4", ReadFile(PELKAR_SAMPLE)},
      {"j_tiny.ST6",
       St6(7, 3, 0.01, 0.03, [](int, int, std::uint32_t n) { return 500 + n % 200; })},
      {"k_full.ST4", testsupport::MakeST4(std::string(St4Rows * St4Columns, '\xff'), trailer)},
  };
  std::vector<std::string> names;
  ASSERT_EQ(mkdir(Path("in").c_str(), 0755), 0);
  for (const Input& input : inputs) {
    WriteFile(Path("in/" + input.name), input.bytes);
    names.push_back("in/" + input.name);
  }
  const std::vector<std::vector<std::string>> optionSets = {
      {},
      {"--no-aspect"},
      {"--depth", "16"},
      {"--stretch", "auto"},
      {"--stretch", "header"},
      {"--png-compression", "small"},
  };
  for (std::size_t set = 0; set < optionSets.size(); ++set) {
    const std::vector<std::string>& options = optionSets[set];
    std::string shown;
    for (const std::string& option : options) shown += " " + option;
    SCOPED_TRACE("options:" + shown);
    const std::string root = "set" + std::to_string(set);
    ASSERT_EQ(mkdir(Path(root).c_str(), 0755), 0);
    // Each input alone, in a process of its own.
    for (const std::string& name : names) {
      const std::string alone = root + "/alone_" + name.substr(3);
      ASSERT_EQ(mkdir(Path(alone).c_str(), 0755), 0);
      std::vector<std::string> args = options;
      args.insert(args.end(), {"-j", "1", "-o", alone, name});
      const RunResult r = RunExport(args, {dir_, -1, ""});
      ASSERT_EQ(r.exitCode, 0) << name << ": " << r.err;
    }
    // All of them in one process, and over two workers.
    for (const char* jobs : {"1", "2"}) {
      const std::string together = root + "/jobs" + jobs;
      ASSERT_EQ(mkdir(Path(together).c_str(), 0755), 0);
      std::vector<std::string> args = options;
      args.insert(args.end(), {"-j", jobs, "-o", together});
      args.insert(args.end(), names.begin(), names.end());
      const RunResult r = RunExport(args, {dir_, -1, ""});
      ASSERT_EQ(r.exitCode, 0) << r.err;
      std::size_t outputs = 0;
      for (const std::string& name : names) {
        const std::string alone = root + "/alone_" + name.substr(3);
        for (const std::string& output : ListDir(Path(alone))) {
          ++outputs;
          EXPECT_TRUE(testsupport::SameBytes(
              WithoutItsMoment(output, ReadFile(Path(together + "/" + output))),
              WithoutItsMoment(output, ReadFile(Path(alone + "/" + output)))))
              << output << " with -j " << jobs;
        }
      }
      EXPECT_EQ(ListDir(Path(together)).size(), outputs) << "-j " << jobs;
      EXPECT_EQ(outputs, 2 * names.size());
    }
  }
}

}  // namespace
}  // namespace pelkar::exporter
