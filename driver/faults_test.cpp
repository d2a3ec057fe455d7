// The program under faults: the output stopped at every point, and keyboard breaks at the two
// moments when it waits for its input.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "testsupport/testsupport.h"

namespace {

using testsupport::FileExists;
using testsupport::HeaderText;
using testsupport::Lines;
using testsupport::MakeST4;
using testsupport::PatternPixels;
using testsupport::ReadFile;
using testsupport::RunResult;
using testsupport::SameBytes;
using testsupport::ST6File;
using testsupport::WriteFile;

const std::string Trailer = "M 51\r\n10\r\n500\r\n80\r\n1\r\n\x1a";
const std::string CantWrite = Lines({"", "", " Error: Can't write to disk.", ""});
const std::string Saved = Lines({"", "  Image saved as IMG.ST6"});

class FaultTest : public testsupport::ScratchDir {};

// Every limit on the output's size, from nothing to past the whole file, in steps that stop
// the writing in the create, each header buffer, the mark, the fill and each row.
std::vector<long> Limits() {
  std::set<long> limits;
  for (long k = 0; k <= 2048; ++k) limits.insert(k);
  for (long row = 0; row <= 165; ++row) {
    long boundary = 2048 + 384 * row;
    for (long k : {boundary - 1, boundary, boundary + 1, boundary + 192}) limits.insert(k);
  }
  for (long k : {65407L, 65408L, 65409L, 100000L}) limits.insert(k);
  return {limits.begin(), limits.end()};
}

TEST_F(FaultTest, TheOutputStoppedAtEveryPoint) {
  const std::string pixels = PatternPixels();
  const std::string image = MakeST4(pixels, Trailer);
  WriteFile(Path("IMG.ST4"), image);
  // The levels of the pattern are not the point here; take them from an unlimited run.
  RunResult whole = testsupport::RunPelkar({"IMG.ST4"}, {dir_, -1, ""});
  ASSERT_EQ(whole.exitCode, 0);
  const std::string complete = ReadFile(Path("IMG.ST6"));
  ASSERT_EQ(complete.size(), 65408u);
  ASSERT_TRUE(SameBytes(complete.substr(2048), ST6File("", pixels).substr(2048)));
  unlink(Path("IMG.ST6").c_str());

  int succeeded = 0;
  int refused = 0;
  for (long limit : Limits()) {
    RunResult r = testsupport::RunPelkar({"IMG.ST4"}, {dir_, limit, ""});
    if (r.exitCode == 0) {
      ++succeeded;
      EXPECT_EQ(r.out, Saved) << limit;
      EXPECT_TRUE(SameBytes(ReadFile(Path("IMG.ST6")), complete)) << limit;
      EXPECT_GE(limit, 65408) << "a conversion that cannot have fit";
    } else {
      ++refused;
      EXPECT_EQ(r.exitCode, 1) << limit;
      EXPECT_EQ(r.out, CantWrite) << limit;
      EXPECT_FALSE(FileExists(Path("IMG.ST6"))) << limit;
    }
    EXPECT_EQ(r.err, "") << limit;
    ASSERT_TRUE(SameBytes(ReadFile(Path("IMG.ST4")), image)) << limit;
    unlink(Path("IMG.ST6").c_str());
  }
  int roomy = 0;
  for (long limit : Limits()) roomy += limit >= 65408 ? 1 : 0;
  EXPECT_EQ(succeeded, roomy) << "every limit with room for the whole image succeeds";
  RecordProperty("failure_points", refused + succeeded);
}

// Waits until pid sleeps in the system; false after about ten seconds.
bool WaitUntilAsleep(pid_t pid) {
  for (int k = 0; k < 2000; ++k) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string pidField, comm, state;
    stat >> pidField >> comm >> state;
    if (state == "S") return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

TEST_F(FaultTest, ABreakWhileThePixelPassWaits) {
  ASSERT_EQ(mkfifo(Path("IMG.ST4").c_str(), 0644), 0);
  pid_t pid = testsupport::StartPelkar({"IMG.ST4"}, dir_, Path("out.txt"));
  int writer = open(Path("IMG.ST4").c_str(), O_WRONLY);  // meets the program's opening
  ASSERT_GE(writer, 0);
  const std::string part = PatternPixels().substr(0, 1000);
  ASSERT_EQ(write(writer, part.data(), part.size()), static_cast<ssize_t>(part.size()));
  int unread = 1;
  for (int k = 0; k < 2000 && unread > 0; ++k) {
    ASSERT_EQ(ioctl(writer, FIONREAD, &unread), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_TRUE(WaitUntilAsleep(pid));
  kill(pid, SIGINT);
  RunResult r;
  testsupport::WaitPelkar(pid, r);
  close(writer);
  EXPECT_EQ(r.exitCode, 255);
  EXPECT_EQ(ReadFile(Path("out.txt")), "");
  EXPECT_FALSE(FileExists(Path("IMG.ST6")));
}

TEST_F(FaultTest, ABreakWhileTheSecondOpeningWaitsRemovesTheImage) {
  ASSERT_EQ(mkfifo(Path("IMG.ST4").c_str(), 0644), 0);
  pid_t pid = testsupport::StartPelkar({"IMG.ST4"}, dir_, Path("out.txt"));
  int writer = open(Path("IMG.ST4").c_str(), O_WRONLY);
  ASSERT_GE(writer, 0);
  const std::string image = MakeST4(PatternPixels(), Trailer);
  ASSERT_EQ(write(writer, image.data(), image.size()), static_cast<ssize_t>(image.size()));
  close(writer);  // the first pass ends; the second opening waits for a new writer

  // The header is complete in the temporary file, which the break must take away.
  bool headerDone = false;
  for (int k = 0; k < 2000 && !headerDone; ++k) {
    for (const std::string& name : testsupport::ListDir(dir_)) {
      struct stat st;
      headerDone = headerDone || (name.rfind(".IMG.ST6.", 0) == 0 &&
                                  stat(Path(name).c_str(), &st) == 0 && st.st_size == 2048);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(headerDone);
  ASSERT_TRUE(WaitUntilAsleep(pid));
  kill(pid, SIGINT);
  RunResult r;
  testsupport::WaitPelkar(pid, r);
  EXPECT_EQ(r.exitCode, 255);
  EXPECT_EQ(ReadFile(Path("out.txt")), "");
  EXPECT_EQ(testsupport::ListDir(dir_), (std::vector<std::string>{"IMG.ST4", "out.txt"}));
}

}  // namespace
