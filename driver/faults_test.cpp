// The program under faults: the output stopped at every point, and keyboard breaks at the two
// moments when it waits for its input.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "testsupport/process.h"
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
// An older image under the output name, longer than a new one, that a failure must leave alone.
const std::string OldImage(70000, 'o');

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

// What one run of the sweep left, taken down in a worker and checked in the test.
struct PointResult {
  long limit = 0;
  bool withOld = false;  // an older image stood under the output name
  int exitCode = -1;
  std::string out;
  std::string err;
  bool outputExists = false;
  bool outputWhole = false;  // the output equals the complete image (read on success only)
  std::string outputDiff;    // SameBytes's message when it does not
  bool inputKept = false;    // the input is byte for byte what it was
  std::string inputDiff;
  std::string leftovers;  // names in the folder besides the input, the output and the results
};

void PutNumber(std::string& to, long value) {
  to.append(reinterpret_cast<const char*>(&value), sizeof value);
}
void PutText(std::string& to, const std::string& text) {
  PutNumber(to, static_cast<long>(text.size()));
  to += text;
}
long TakeNumber(const std::string& from, size_t& at) {
  long value = 0;
  if (at + sizeof value <= from.size())
    from.copy(reinterpret_cast<char*>(&value), sizeof value, at);
  at += sizeof value;
  return value;
}
std::string TakeText(const std::string& from, size_t& at) {
  size_t n = static_cast<size_t>(TakeNumber(from, at));
  std::string text = at <= from.size() ? from.substr(at, n) : "";
  at += n;
  return text;
}

void PutResult(std::string& to, const PointResult& r) {
  PutNumber(to, r.limit);
  PutNumber(to, r.withOld);
  PutNumber(to, r.exitCode);
  PutText(to, r.out);
  PutText(to, r.err);
  PutNumber(to, r.outputExists);
  PutNumber(to, r.outputWhole);
  PutText(to, r.outputDiff);
  PutNumber(to, r.inputKept);
  PutText(to, r.inputDiff);
  PutText(to, r.leftovers);
}
PointResult TakeResult(const std::string& from, size_t& at) {
  PointResult r;
  r.limit = TakeNumber(from, at);
  r.withOld = TakeNumber(from, at) != 0;
  r.exitCode = static_cast<int>(TakeNumber(from, at));
  r.out = TakeText(from, at);
  r.err = TakeText(from, at);
  r.outputExists = TakeNumber(from, at) != 0;
  r.outputWhole = TakeNumber(from, at) != 0;
  r.outputDiff = TakeText(from, at);
  r.inputKept = TakeNumber(from, at) != 0;
  r.inputDiff = TakeText(from, at);
  r.leftovers = TakeText(from, at);
  return r;
}

::testing::AssertionResult Held(bool held, const std::string& message) {
  return held ? ::testing::AssertionSuccess() : ::testing::AssertionFailure() << message;
}

// Runs the conversion in folder (which holds IMG.ST4) at each limit and writes the results to
// file; the exit code of a worker child, 0 when the results are written.
int RunPoints(const std::string& folder, const std::vector<long>& limits, const std::string& image,
              const std::string& complete, const std::string& file) {
  const std::string input = folder + "/IMG.ST4";
  const std::string output = folder + "/IMG.ST6";
  std::string results;
  for (long limit : limits) {
    for (bool withOld : {false, true}) {
      if (withOld) testsupport::WriteFile(output, OldImage);
      PointResult r;
      r.limit = limit;
      r.withOld = withOld;
      RunResult run = testsupport::RunPelkar({"IMG.ST4"}, {folder, limit, ""});
      r.exitCode = run.exitCode;
      r.out = run.out;
      r.err = run.err;
      r.outputExists = FileExists(output);
      // On success the output is the new image; otherwise it is the old one, if there was one.
      const std::string& expected = r.exitCode == 0 ? complete : OldImage;
      if (r.exitCode == 0 || withOld) {
        ::testing::AssertionResult whole = SameBytes(ReadFile(output), expected);
        r.outputWhole = whole;
        r.outputDiff = whole.message();
      }
      ::testing::AssertionResult kept = SameBytes(ReadFile(input), image);
      r.inputKept = kept;
      r.inputDiff = kept.message();
      for (const std::string& name : testsupport::ListDir(folder))
        if (name != "IMG.ST4" && name != "IMG.ST6" && name != "results") r.leftovers += name + " ";
      PutResult(results, r);
      unlink(output.c_str());
    }
  }
  int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return 1;
  size_t done = 0;
  while (done < results.size()) {
    ssize_t n = write(fd, results.data() + done, results.size() - done);
    if (n <= 0) return 1;
    done += static_cast<size_t>(n);
  }
  return close(fd) == 0 ? 0 : 1;
}

// The sweep's points run in forked workers, one a core, each in a folder of its own (a child of
// a single-threaded test forks the program safely); the test checks what they took down.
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

  const std::vector<long> limits = Limits();
  cpu_set_t usable;  // the cores this process may run on, as nproc counts them
  int cores = sched_getaffinity(0, sizeof usable, &usable) == 0 ? CPU_COUNT(&usable) : 1;
  const size_t workers = std::min(limits.size(), static_cast<size_t>(cores > 1 ? cores : 1));
  std::vector<pid_t> pids;
  for (size_t w = 0; w < workers; ++w) {
    const std::string folder = Path("worker" + std::to_string(w));
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0) << folder;
    WriteFile(folder + "/IMG.ST4", image);
    std::vector<long> share;  // every workers-th point, so that each gets small and large ones
    for (size_t k = w; k < limits.size(); k += workers) share.push_back(limits[k]);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) _exit(RunPoints(folder, share, image, complete, folder + "/results"));
    pids.push_back(pid);
  }
  std::vector<PointResult> results;
  for (size_t w = 0; w < workers; ++w) {
    int status = 0;
    while (waitpid(pids[w], &status, 0) < 0 && errno == EINTR) {
    }
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "worker " << w;
    const std::string taken = ReadFile(Path("worker" + std::to_string(w) + "/results"));
    for (size_t at = 0; at < taken.size();) results.push_back(TakeResult(taken, at));
  }
  ASSERT_EQ(results.size(), 2 * limits.size());
  std::sort(results.begin(), results.end(), [](const PointResult& a, const PointResult& b) {
    return a.limit != b.limit ? a.limit < b.limit : a.withOld < b.withOld;
  });

  int succeeded = 0;
  int refused = 0;
  for (size_t k = 0; k < results.size(); ++k) {
    const PointResult& r = results[k];
    const long limit = limits[k / 2];
    const std::string point = std::to_string(limit) + (r.withOld ? " with an old image" : "");
    ASSERT_EQ(r.limit, limit);
    if (r.exitCode == 0) {
      ++succeeded;
      EXPECT_EQ(r.out, Saved) << point;
      EXPECT_TRUE(Held(r.outputWhole, r.outputDiff)) << point;
      EXPECT_GE(limit, 65408) << "a conversion that cannot have fit";
    } else {
      ++refused;
      EXPECT_EQ(r.exitCode, 1) << point;
      EXPECT_EQ(r.out, CantWrite) << point;
      if (r.withOld) {
        EXPECT_TRUE(Held(r.outputWhole, r.outputDiff)) << point << ": the old image is intact";
      } else {
        EXPECT_FALSE(r.outputExists) << point;
      }
    }
    EXPECT_EQ(r.leftovers, "") << point << ": nothing half-written is left";
    EXPECT_EQ(r.err, "") << point;
    ASSERT_TRUE(Held(r.inputKept, r.inputDiff)) << point;
  }
  int roomy = 0;
  for (long limit : limits) roomy += limit >= 65408 ? 2 : 0;
  EXPECT_EQ(succeeded, roomy) << "every limit with room for the whole image succeeds";
  RecordProperty("failure_points", refused + succeeded);
}

// The program on a FIFO input, started through the process harness.
testsupport::Launch OnFifo(const std::string& dir) {
  testsupport::Launch l;
  l.command = testsupport::PelkarCommand({"IMG.ST4"});
  l.cwd = dir;
  l.watched = {dir};
  return l;
}

// Opens the FIFO for writing once the program has opened it for reading; -1 when it never does.
int OpenWriter(testsupport::Process& program, const std::string& fifo) {
  int writer = -1;
  program.WaitFor("the program opens its input", [&] {
    writer = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    return writer >= 0;
  });
  if (writer >= 0) fcntl(writer, F_SETFL, O_WRONLY);
  return writer;
}

// True when pid sleeps in the system call numbered call.
bool SleepsIn(pid_t pid, long call) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string pidField, comm, state;
  stat >> pidField >> comm >> state;
  std::ifstream syscall("/proc/" + std::to_string(pid) + "/syscall");
  long number = -1;
  syscall >> number;
  return state == "S" && number == call;
}

TEST_F(FaultTest, ABreakWhileThePixelPassWaits) {
  ASSERT_EQ(mkfifo(Path("IMG.ST4").c_str(), 0644), 0);
  testsupport::Process program(OnFifo(dir_));
  int writer = OpenWriter(program, Path("IMG.ST4"));
  ASSERT_GE(writer, 0);
  const std::string part = PatternPixels().substr(0, 1000);
  ASSERT_EQ(write(writer, part.data(), part.size()), static_cast<ssize_t>(part.size()));
  int unread = 1;
  ASSERT_TRUE(program.WaitFor("the program has read the part and waits for more", [&] {
    return ioctl(writer, FIONREAD, &unread) == 0 && unread == 0 &&
           SleepsIn(program.Pid(), SYS_read);
  }));
  kill(program.Pid(), SIGINT);
  RunResult r = program.Finish();
  close(writer);
  EXPECT_EQ(r.exitCode, 255);
  EXPECT_EQ(r.out, "");
  EXPECT_FALSE(FileExists(Path("IMG.ST6")));
}

TEST_F(FaultTest, ABreakWhileTheSecondOpeningWaitsRemovesTheImage) {
  ASSERT_EQ(mkfifo(Path("IMG.ST4").c_str(), 0644), 0);
  testsupport::Process program(OnFifo(dir_));
  int writer = OpenWriter(program, Path("IMG.ST4"));
  ASSERT_GE(writer, 0);
  // The last number ends with the input: the first pass ends only once the writer is gone, so
  // that the second opening cannot meet this writer.
  const std::string image = MakeST4(PatternPixels(), "M 51\r\n10\r\n500\r\n80\r\n1");
  ASSERT_EQ(write(writer, image.data(), image.size()), static_cast<ssize_t>(image.size()));
  close(writer);  // the first pass ends; the second opening waits for a new writer

  // The header is complete in the staged image, which the break must take away.
  ASSERT_TRUE(program.WaitFor("the second opening waits with the header written", [&] {
    for (const std::string& link : testsupport::OpenFilesIn(program.Pid(), dir_)) {
      struct stat st;
      if (stat(link.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 2048)
        return SleepsIn(program.Pid(), SYS_openat);
    }
    return false;
  }));
  kill(program.Pid(), SIGINT);
  RunResult r = program.Finish();
  EXPECT_EQ(r.exitCode, 255);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(testsupport::ListDir(dir_), std::vector<std::string>{"IMG.ST4"});
}

}  // namespace
