// The fixture of the whole-program tests (POSIX): a scratch folder with a working folder for
// the runs, the built program started there through the process harness, an old image that a
// failed run must leave as it is, and the checks on what a folder holds afterwards.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "testsupport/process.h"
#include "testsupport/testsupport.h"

namespace whole {

using testsupport::Launch;
using testsupport::Lines;
using testsupport::Process;
using testsupport::RunResult;

// The blanks before the exposure time put the trailer's numbers beyond the read that ends the
// pixel block, so that the trailer has reads of its own.
inline const std::string Trailer =
    "M 51\r\n" + std::string(300, ' ') + "10\r\n500\r\n80\r\n1\r\n\x1a";
inline const std::string CantWrite = Lines({"", "", " Error: Can't write to disk.", ""});

inline std::string Saved(const std::string& output) {
  return Lines({"", "  Image saved as " + output});
}
inline std::string CannotBeRead(const std::string& argument) {
  return Lines({"", "", "  Error: File \"" + argument + "\" cannot be read.", ""});
}
inline std::string Changed(const std::string& argument) {
  return Lines({"", "", "  Error: File \"" + argument + "\" changed during the conversion.", ""});
}
inline std::string NotFound(const std::string& argument) {
  return Lines({"", "", "  Error: File \"" + argument + "\" not found.", ""});
}

// An older image of other pixels, which a failed run must leave as it is.
inline const std::string OldImage =
    testsupport::ST6File(testsupport::HeaderText("5", "1.000", "2.000", "3.000", "old", "1", "2"),
                         std::string(31680, 'U'));

// The first line of a /proc file of the process, "" when it is gone.
inline std::string ProcLine(pid_t pid, const std::string& file) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/" + file);
  std::string line;
  std::getline(f, line);
  return line;
}

// True when the process sleeps in the system call numbered call (from <sys/syscall.h>).
inline bool SleepsIn(pid_t pid, long call) {
  const std::string stat = ProcLine(pid, "stat");
  const size_t close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] != 'S')
    return false;
  const std::string syscall = ProcLine(pid, "syscall");
  return !syscall.empty() && std::atol(syscall.c_str()) == call;
}

class WholeTest : public testsupport::ScratchDir {
 protected:
  void SetUp() override {
    ScratchDir::SetUp();
    signal(SIGPIPE, SIG_IGN);   // a FIFO's reader may be gone when the test writes
    chmod(dir_.c_str(), 0755);  // so that nobody can reach the folders inside
    work_ = Path("w");
    mkdir(work_.c_str(), 0755);
    mkdir(Path("logs").c_str(), 0755);
  }
  void TearDown() override {
    for (const std::string& m : mounts_) testsupport::Unmount(m);
    ScratchDir::TearDown();
  }

  std::string W(const std::string& name) const { return work_ + "/" + name; }

  // Moves the working folder onto a fresh tmpfs; false when this host cannot mount.
  bool WorkOnTmpfs(const std::string& size) {
    std::string disk = Path("disk");
    if (!testsupport::MountTmpfs(disk, size)) return false;
    mounts_.push_back(disk);
    work_ = disk;
    return true;
  }

  // The built program with these arguments, in folder (the working folder when empty).
  Launch In(const std::vector<std::string>& args, const std::string& folder = "") const {
    Launch l;
    l.command = {PELKAR_BINARY};
    l.command.insert(l.command.end(), args.begin(), args.end());
    l.cwd = folder.empty() ? work_ : folder;
    l.watched = {l.cwd};
    return l;
  }

  // A log file of its own for each strace run of a test.
  std::string NewLog(const std::string& what) {
    return Path("logs/" + what + std::to_string(++logs_));
  }

  RunResult Run(const Launch& launch) { return testsupport::Run(launch); }

  std::vector<RunResult> RunAll(const std::vector<Launch>& launches, size_t width) {
    return testsupport::RunAll(launches, width);
  }

  // The image a plain run makes of this input, in a folder of its own.
  std::string Converted(const std::string& input) {
    std::string ref = Path("ref");
    mkdir(ref.c_str(), 0755);
    testsupport::WriteFile(ref + "/IMG.ST4", input);
    RunResult r = Run(In({"IMG.ST4"}, ref));
    EXPECT_EQ(r.exitCode, 0);
    std::string image = testsupport::ReadFile(ref + "/IMG.ST6");
    EXPECT_EQ(image.size(), 65408u);
    testsupport::RemoveTree(ref);
    return image;
  }

  // The folder holds exactly these names: no temporary file, nothing else created.
  void ExpectFolder(const std::string& dir, std::vector<std::string> names,
                    const std::string& what) {
    std::sort(names.begin(), names.end());
    EXPECT_EQ(testsupport::ListDir(dir), names) << what << "\n" << testsupport::FolderReport(dir);
  }

  // The staged image of a running conversion, as a /proc path to read it by; "" when the
  // program has no file open in the working folder but its input.
  std::string StagedImage(pid_t pid) const {
    for (const std::string& link : testsupport::OpenFilesIn(pid, work_)) {
      char target[4096];
      ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
      if (n > 0 && std::string(target, static_cast<size_t>(n)) != W("IMG.ST4")) return link;
    }
    return "";
  }

  // The staged image holds the 2048 bytes of header and fill: the program goes on to its
  // second opening of the input.
  bool HeaderWritten(pid_t pid) const {
    const std::string staged = StagedImage(pid);
    struct stat st;
    return !staged.empty() && stat(staged.c_str(), &st) == 0 && st.st_size == 2048;
  }

  void PutInputAndOld(const std::string& input, bool withOld) {
    testsupport::WriteFile(W("IMG.ST4"), input);
    unlink(W("IMG.ST6").c_str());
    if (withOld) testsupport::WriteFile(W("IMG.ST6"), OldImage);
  }

  std::string work_;
  std::vector<std::string> mounts_;
  int logs_ = 0;
  const std::string input_ = testsupport::MakeST4(testsupport::PatternPixels(), Trailer);
  // The same input as a FIFO's writer gives it for a first pass: its last number ends with the
  // input, so that the first pass ends only once the writer has closed the FIFO (with the whole
  // trailer the program could go on to its second opening while the writer still holds it).
  const std::string fifoInput_ = input_.substr(0, input_.size() - 3);
};

class StraceTest : public WholeTest {
 protected:
  void SetUp() override {
    WholeTest::SetUp();
    if (!testsupport::HaveStrace()) GTEST_SKIP() << "strace is missing or may not trace here";
  }
};

using testsupport::TracedCall;
using testsupport::TracedCalls;

}  // namespace whole
