// The image appears whole or not at all: runs that fail, are broken off, race each other or meet
// an input that changes under them leave the output name as it was, an old image included, and
// no temporary file behind. POSIX only: the faults are made with mounts, FIFOs, signals, other
// users and system calls made to fail under strace.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "testsupport/process.h"
#include "testsupport/testsupport.h"
#include "testsupport/whole_fixture.h"

namespace whole {
namespace {

using testsupport::FileExists;
using testsupport::HeaderText;
using testsupport::ListDir;
using testsupport::MakeST4;
using testsupport::PatternPixels;
using testsupport::ReadFile;
using testsupport::SameBytes;
using testsupport::ST6File;
using testsupport::Strace;
using testsupport::WriteFile;

// strace stopping the program once it has closed the input after the first pass, and telling
// in log when the stop is complete.
std::vector<std::string> StopAfterFirstPass(const std::string& input, const std::string& log) {
  return Strace({"-e", "trace=close", "-P", input, "-e", "inject=close:signal=SIGSTOP:when=1"},
                log);
}

std::string ModeText(mode_t mode) {
  std::ostringstream o;
  o << std::oct << mode;
  return o.str();
}

TEST_F(WholeTest, AFailedWriteLeavesTheOldImage) {
  // A limit on the file size stops the writing in the header, the fill or the rows. Without
  // the test ignoring SIGXFSZ, the limit must still be an ordinary write failure.
  struct Case {
    long limit;
    bool callerIgnoresSignal;
    bool withOld;
  } cases[] = {{0, false, true},     {1, false, true},      {2047, false, true},
               {2048, false, true},  {2049, false, true},   {40000, false, true},
               {65407, false, true}, {65407, false, false}, {1000, true, true},
               {40000, true, true},  {65407, true, true}};
  for (const Case& c : cases) {
    const std::string what = "limit " + std::to_string(c.limit) +
                             (c.callerIgnoresSignal ? ", SIGXFSZ ignored" : "") +
                             (c.withOld ? ", old image" : ", no old image");
    PutInputAndOld(input_, c.withOld);
    Launch l = In({"IMG.ST4"});
    l.fileSizeLimit = c.limit;
    l.ignoreFileSizeSignal = c.callerIgnoresSignal;
    RunResult r = Run(l);
    EXPECT_EQ(r.signal, 0) << what;
    EXPECT_EQ(r.exitCode, 1) << what;
    EXPECT_EQ(r.out, CantWrite) << what;
    EXPECT_EQ(r.err, "") << what;
    if (c.withOld) {
      EXPECT_TRUE(SameBytes(ReadFile(W("IMG.ST6")), OldImage)) << what;
      ExpectFolder(work_, {"IMG.ST4", "IMG.ST6"}, what);
    } else {
      ExpectFolder(work_, {"IMG.ST4"}, what);
    }
  }
}

TEST_F(WholeTest, AFullDiskLeavesTheOldImage) {
  if (!WorkOnTmpfs("256k")) GTEST_SKIP() << "this host cannot mount a tmpfs (needs root)";
  // A short old file, so that the image would not fit even in its place: no room at all, and
  // room for part of the image only.
  const std::string old = OldImage.substr(0, 4096);
  for (off_t room : {0, 20000}) {
    const std::string what = "room " + std::to_string(room);
    PutInputAndOld(input_, false);
    WriteFile(W("IMG.ST6"), old);
    unlink(W("filler").c_str());
    testsupport::FillUp(work_);
    struct stat st;
    ASSERT_EQ(stat(W("filler").c_str(), &st), 0);
    ASSERT_EQ(truncate(W("filler").c_str(), st.st_size - room), 0);
    RunResult r = Run(In({"IMG.ST4"}));
    EXPECT_EQ(r.exitCode, 1) << what;
    EXPECT_EQ(r.out, CantWrite) << what;
    EXPECT_TRUE(SameBytes(ReadFile(W("IMG.ST6")), old)) << what;
    ExpectFolder(work_, {"IMG.ST4", "IMG.ST6", "filler"}, what);
  }
}

TEST_F(WholeTest, AnOutputThatMayNotBeWrittenStaysAsItIs) {
  const passwd* nobody = getpwnam("nobody");
  if (nobody == nullptr) GTEST_SKIP() << "this host has no user nobody";
  if (geteuid() != 0) GTEST_SKIP() << "dropping to nobody needs root";
  struct Case {
    const char* what;
    bool folderOwnedByNobody;  // else root's 0755: nobody may not create a file in it
    mode_t old;                // the old image's mode, 0: no old image
    bool oldOwnedByNobody;     // else root's
    bool readOnlyMedium;       // run as root on a read-only tmpfs instead
  } cases[] = {
      // In a folder of one's own, a file could be replaced though not written.
      {"nobody's 0444 image in nobody's folder", true, 0444, true, false},
      {"root's 0644 image in nobody's folder", true, 0644, false, false},
      {"nobody's 0444 image in a folder nobody may not write", false, 0444, true, false},
      {"no image in a folder nobody may not write", false, 0, false, false},
      {"an image on a read-only medium", false, 0644, false, true},
      {"no image on a read-only medium", false, 0, false, true},
  };
  // The build folder may be one that nobody cannot reach: nobody runs a copy in the scratch one.
  const std::string program = Path("pelkar");
  WriteFile(program, ReadFile(PELKAR_BINARY));
  ASSERT_EQ(chmod(program.c_str(), 0755), 0);
  for (const Case& c : cases) {
    if (c.readOnlyMedium) {
      if (mounts_.empty() && !WorkOnTmpfs("1m"))
        GTEST_SKIP() << "this host cannot mount a tmpfs (needs root)";
      ASSERT_EQ(mount("pelkar-test", work_.c_str(), "tmpfs", MS_REMOUNT, nullptr), 0);
    } else {
      testsupport::RemoveTree(work_);
      ASSERT_EQ(mkdir(work_.c_str(), 0755), 0);
    }
    PutInputAndOld(input_, c.old != 0);
    if (c.old != 0) {
      ASSERT_EQ(chmod(W("IMG.ST6").c_str(), c.old), 0);
    }
    if (c.oldOwnedByNobody) {
      ASSERT_EQ(chown(W("IMG.ST6").c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    }
    if (c.folderOwnedByNobody) {
      ASSERT_EQ(chown(work_.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    }
    if (c.readOnlyMedium) {
      ASSERT_TRUE(testsupport::RemountReadOnly(work_));
    }

    Launch l = In({"IMG.ST4"});
    l.asNobody = !c.readOnlyMedium;
    l.command[0] = program;
    RunResult r = Run(l);
    EXPECT_EQ(r.exitCode, 1) << c.what;
    EXPECT_EQ(r.out, CantWrite) << c.what;
    EXPECT_EQ(r.err, "") << c.what;
    if (c.old != 0) {
      EXPECT_TRUE(SameBytes(ReadFile(W("IMG.ST6")), OldImage)) << c.what;
      struct stat st;
      ASSERT_EQ(stat(W("IMG.ST6").c_str(), &st), 0);
      EXPECT_EQ(ModeText(st.st_mode & 07777), ModeText(c.old)) << c.what;
      EXPECT_EQ(st.st_uid, c.oldOwnedByNobody ? nobody->pw_uid : 0u) << c.what;
      ExpectFolder(work_, {"IMG.ST4", "IMG.ST6"}, c.what);
    } else {
      ExpectFolder(work_, {"IMG.ST4"}, c.what);
    }
  }
}

TEST_F(WholeTest, TheNewImageTakesThePermissionBitsOfTheOld) {
  const std::string expected = Converted(input_);
  struct Case {
    mode_t old;  // 0: no old image
    mode_t mask;
    mode_t made;
  } cases[] = {{0, 022, 0644},    {0, 077, 0600},    {0, 0, 0666},
               {0640, 022, 0640}, {0606, 077, 0606}, {0444, 022, 0444}};
  for (const Case& c : cases) {
    const std::string what = "old " + ModeText(c.old) + ", umask " + ModeText(c.mask);
    PutInputAndOld(input_, c.old != 0);
    if (c.old != 0) {
      ASSERT_EQ(chmod(W("IMG.ST6").c_str(), c.old), 0);
    }
    Launch l = In({"IMG.ST4"});
    l.mask = c.mask;
    RunResult r = Run(l);
    EXPECT_EQ(r.exitCode, 0) << what;
    EXPECT_EQ(r.out, Saved("IMG.ST6")) << what;
    EXPECT_TRUE(SameBytes(ReadFile(W("IMG.ST6")), expected)) << what;
    struct stat st;
    ASSERT_EQ(stat(W("IMG.ST6").c_str(), &st), 0);
    EXPECT_EQ(ModeText(st.st_mode & 07777), ModeText(c.made)) << what;
    ExpectFolder(work_, {"IMG.ST4", "IMG.ST6"}, what);
  }
}

TEST_F(WholeTest, LinkedOutputs) {
  const std::string expected = Converted(input_);
  enum Kind { Symlink, Dangling, HardLink };
  struct Case {
    Kind kind;
    bool fails;  // stopped by a size limit
  } cases[] = {{Symlink, false}, {Symlink, true},   {Dangling, false},
               {Dangling, true}, {HardLink, false}, {HardLink, true}};
  const char* kindNames[] = {"symbolic link", "dangling link", "hard link"};
  for (const Case& c : cases) {
    const std::string what =
        std::string(kindNames[c.kind]) + (c.fails ? ", failing run" : ", good run");
    PutInputAndOld(input_, false);
    testsupport::RemoveTree(W("t"));
    ASSERT_EQ(mkdir(W("t").c_str(), 0755), 0);
    if (c.kind == Symlink) {
      WriteFile(W("t/target.ST6"), OldImage);
      ASSERT_EQ(symlink("t/target.ST6", W("IMG.ST6").c_str()), 0);
    } else if (c.kind == Dangling) {
      ASSERT_EQ(symlink("t/missing.ST6", W("IMG.ST6").c_str()), 0);
    } else {
      WriteFile(W("t/other.ST6"), OldImage);
      ASSERT_EQ(link(W("t/other.ST6").c_str(), W("IMG.ST6").c_str()), 0);
    }

    Launch l = In({"IMG.ST4"});
    if (c.fails) {
      l.fileSizeLimit = 40000;
      l.ignoreFileSizeSignal = true;
    }
    RunResult r = Run(l);
    EXPECT_EQ(r.exitCode, c.fails ? 1 : 0) << what;
    EXPECT_EQ(r.out, c.fails ? CantWrite : Saved("IMG.ST6")) << what;
    ExpectFolder(work_, {"IMG.ST4", "IMG.ST6", "t"}, what);

    struct stat st;
    ASSERT_EQ(lstat(W("IMG.ST6").c_str(), &st), 0) << what;
    if (c.fails) {
      if (c.kind == HardLink) {
        EXPECT_EQ(st.st_nlink, 2u) << what;
        EXPECT_TRUE(SameBytes(ReadFile(W("IMG.ST6")), OldImage)) << what;
      } else {
        EXPECT_TRUE(S_ISLNK(st.st_mode)) << what << ": the link itself stays";
      }
    } else {
      EXPECT_TRUE(S_ISREG(st.st_mode)) << what << ": the name now holds a file of its own";
      EXPECT_EQ(st.st_nlink, 1u) << what;
      EXPECT_TRUE(SameBytes(ReadFile(W("IMG.ST6")), expected)) << what;
    }
    // The link's target, or the other name of the old file, is never touched.
    if (c.kind == Symlink) {
      EXPECT_TRUE(SameBytes(ReadFile(W("t/target.ST6")), OldImage)) << what;
      ExpectFolder(W("t"), {"target.ST6"}, what);
    } else if (c.kind == Dangling) {
      ExpectFolder(W("t"), {}, what);
    } else {
      EXPECT_TRUE(SameBytes(ReadFile(W("t/other.ST6")), OldImage)) << what;
      ExpectFolder(W("t"), {"other.ST6"}, what);
    }
    unlink(W("IMG.ST6").c_str());
  }
}

TEST_F(WholeTest, ConcurrentRunsLeaveOneWholeImage) {
  const std::string expected = Converted(input_);
  struct Case {
    const char* what;
    bool lowerCaseInputToo;  // m51.st4 beside M51.ST4, same bytes
    bool mixedArguments;     // half the runs name m51.st4
    bool withOld;            // an old M51.ST6, which every run's name maps onto
  } cases[] = {
      {"one input, one name, no old image", false, false, false},
      {"one input named in two cases, old image", false, true, true},
      {"two inputs differing in case, old image", true, true, true},
  };
  for (const Case& c : cases) {
    for (int round = 0; round < 4; ++round) {
      const std::string what = std::string(c.what) + ", round " + std::to_string(round);
      testsupport::RemoveTree(work_);
      ASSERT_EQ(mkdir(work_.c_str(), 0755), 0);
      WriteFile(W("M51.ST4"), input_);
      std::vector<std::string> names = {"M51.ST4", "M51.ST6"};
      if (c.lowerCaseInputToo) {
        WriteFile(W("m51.st4"), input_);
        names.push_back("m51.st4");
      }
      if (c.withOld) WriteFile(W("M51.ST6"), OldImage);

      std::vector<Launch> launches;
      for (int k = 0; k < 16; ++k)
        launches.push_back(In({c.mixedArguments && k % 2 == 1 ? "m51.st4" : "M51.ST4"}));
      std::vector<RunResult> results = RunAll(launches, 16);
      for (size_t k = 0; k < results.size(); ++k) {
        const std::string formed = launches[k].command[1] == "M51.ST4" ? "M51.ST6" : "m51.ST6";
        EXPECT_EQ(results[k].exitCode, 0) << what << ", run " << k;
        EXPECT_EQ(results[k].out, Saved(formed)) << what << ", run " << k;
        EXPECT_EQ(results[k].err, "") << what << ", run " << k;
      }
      ExpectFolder(work_, names, what);
      EXPECT_TRUE(SameBytes(ReadFile(W("M51.ST6")), expected)) << what;
    }
  }
}

TEST_F(WholeTest, StandardOutputRedirectedOntoTheOutput) {
  const std::string expected = Converted(input_);
  WriteFile(W("M51.ST4"), input_);
  WriteFile(W("M51.ST6"), OldImage);
  Launch l = In({"M51.ST4"});
  l.stdoutPath = W("M51.ST6");  // like "pelkar M51.ST4 > M51.ST6": cut, then written
  RunResult r = Run(l);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(SameBytes(ReadFile(W("M51.ST6")), expected));
  ExpectFolder(work_, {"M51.ST4", "M51.ST6"}, "after the run");
}

// A conversion of a FIFO input, started; the test plays the writer of both readings.
class FifoRun {
 public:
  FifoRun(const std::string& fifo, const Launch& launch) : fifo_(fifo), process_(launch) {}
  ~FifoRun() { CloseWriter(); }
  pid_t Pid() const { return process_.Pid(); }
  Process& Program() { return process_; }
  // Opens the FIFO for writing once the program has it open for reading; never blocks, so that
  // a program that is gone fails the test instead of hanging it.
  bool OpenWriter() {
    bool opened = process_.WaitFor("the program opens the FIFO " + fifo_, [&] {
      writer_ = open(fifo_.c_str(), O_WRONLY | O_NONBLOCK);
      return writer_ >= 0;
    });
    return opened && fcntl(writer_, F_SETFL, O_WRONLY) == 0;
  }
  bool Write(const std::string& bytes) {
    return write(writer_, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  }
  // Waits until the program has read all that was written and sleeps in its next read.
  bool WaitUntilDrainedAndAsleep() {
    int unread = 1;
    return process_.WaitFor("the program has read all that was written and waits for more", [&] {
      return ioctl(writer_, FIONREAD, &unread) == 0 && unread == 0 && SleepsIn(Pid(), SYS_read);
    });
  }
  void CloseWriter() {
    if (writer_ >= 0) close(writer_);
    writer_ = -1;
  }
  RunResult Finish() {
    CloseWriter();
    return process_.Finish();
  }

 private:
  std::string fifo_;
  Process process_;
  int writer_ = -1;
};

enum class Moment { PixelPass, SecondOpening };

class SignalTest : public WholeTest {
 protected:
  // Starts a conversion of a FIFO input and brings it to the moment; false with a failure
  // recorded when it does not get there.
  bool BringTo(FifoRun& run, Moment moment) {
    if (!run.OpenWriter()) return false;
    if (moment == Moment::PixelPass) {
      EXPECT_TRUE(run.Write(fifoInput_.substr(0, 1000)));
      return run.WaitUntilDrainedAndAsleep();
    }
    EXPECT_TRUE(run.Write(fifoInput_));
    run.CloseWriter();  // the first pass ends; the second opening waits for a new writer
    // The image so far is the header and the fill, 2048 bytes, staged where no name reaches it.
    if (!run.Program().WaitFor("the second opening waits with the header written", [&] {
          return HeaderWritten(run.Pid()) && SleepsIn(run.Pid(), SYS_openat);
        }))
      return false;
    EXPECT_TRUE(SameBytes(ReadFile(W("IMG.ST6")), OldImage)) << "while the image is written";
    for (const std::string& name : ListDir(work_))
      EXPECT_TRUE(name == "IMG.ST4" || name == "IMG.ST6" || name.rfind(".IMG.ST6.", 0) == 0)
          << name;
    return true;
  }
};

TEST_F(SignalTest, ABreakOrTerminationRemovesTheTemporary) {
  const int signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
  for (Moment moment : {Moment::PixelPass, Moment::SecondOpening}) {
    for (int sig : signals) {
      const std::string what =
          std::string(strsignal(sig)) +
          (moment == Moment::PixelPass ? " in the pixel pass" : " at the second opening");
      unlink(W("IMG.ST4").c_str());
      ASSERT_EQ(mkfifo(W("IMG.ST4").c_str(), 0644), 0);
      WriteFile(W("IMG.ST6"), OldImage);
      FifoRun run(W("IMG.ST4"), In({"IMG.ST4"}));
      if (!BringTo(run, moment)) continue;  // the process is killed with the run
      ASSERT_EQ(kill(run.Pid(), sig), 0);
      RunResult r = run.Finish();
      if (sig == SIGINT) {
        EXPECT_EQ(r.exitCode, 255) << what;
        EXPECT_EQ(r.signal, 0) << what;
      } else {
        EXPECT_EQ(r.signal, sig) << what << ": ended by the same signal";
      }
      EXPECT_EQ(r.out, "") << what;
      EXPECT_EQ(r.err, "") << what;
      EXPECT_TRUE(SameBytes(ReadFile(W("IMG.ST6")), OldImage)) << what;
      ExpectFolder(work_, {"IMG.ST4", "IMG.ST6"}, what);
    }
  }
}

TEST_F(SignalTest, ASignalIgnoredAtStartUpStaysIgnored) {
  const std::string expected = Converted(input_);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
    const std::string what = strsignal(sig);
    unlink(W("IMG.ST4").c_str());
    ASSERT_EQ(mkfifo(W("IMG.ST4").c_str(), 0644), 0);
    WriteFile(W("IMG.ST6"), OldImage);
    Launch l = In({"IMG.ST4"});
    l.ignored = {sig};
    FifoRun run(W("IMG.ST4"), l);
    ASSERT_TRUE(run.OpenWriter());
    ASSERT_TRUE(run.Write(fifoInput_.substr(0, 1000)));
    ASSERT_TRUE(run.WaitUntilDrainedAndAsleep()) << what;
    ASSERT_EQ(kill(run.Pid(), sig), 0);
    EXPECT_TRUE(run.Write(fifoInput_.substr(1000))) << what;
    run.CloseWriter();
    // At the second opening the same signal again, then the second reading.
    bool waiting = run.Program().WaitFor(what + ": the second opening waits", [&] {
      return HeaderWritten(run.Pid()) && SleepsIn(run.Pid(), SYS_openat);
    });
    if (waiting) {
      EXPECT_EQ(kill(run.Pid(), sig), 0);
    }
    ASSERT_TRUE(run.OpenWriter());
    EXPECT_TRUE(run.Write(input_)) << what;
    run.CloseWriter();
    RunResult r = run.Finish();
    EXPECT_EQ(r.exitCode, 0) << what;
    EXPECT_EQ(r.out, Saved("IMG.ST6")) << what;
    EXPECT_TRUE(SameBytes(ReadFile(W("IMG.ST6")), expected)) << what;
    ExpectFolder(work_, {"IMG.ST4", "IMG.ST6"}, what);
  }
}

TEST_F(StraceTest, AFailingFlushOrRenameIsAWriteFailure) {
  const std::string expected = Converted(input_);
  struct Case {
    const char* what;
    std::vector<std::string> options;
    bool withOld;
    bool afterTheRename;  // the new image is in place, but not confirmed on the device
  } cases[] = {
      {"flush of the image",
       {"-e", "trace=fsync,fdatasync", "-e", "inject=fsync,fdatasync:error=EIO:when=1"},
       true,
       false},
      {"rename",
       {"-e", "trace=rename,renameat,renameat2", "-e",
        "inject=rename,renameat,renameat2:error=EIO"},
       true,
       false},
      {"rename, no old image",
       {"-e", "trace=rename,renameat,renameat2", "-e",
        "inject=rename,renameat,renameat2:error=EIO"},
       false,
       false},
      {"flush of the folder",
       {"-e", "trace=fsync,fdatasync", "-P", work_, "-e", "inject=fsync,fdatasync:error=EIO"},
       true,
       true},
      {"link of the image",
       {"-e", "trace=link,linkat", "-e", "inject=link,linkat:error=ENOSPC"},
       true,
       false},
  };
  for (const Case& c : cases) {
    PutInputAndOld(input_, c.withOld);
    Launch l = In({"IMG.ST4"});
    l.wrapper = Strace(c.options);
    RunResult r = Run(l);
    EXPECT_EQ(r.exitCode, 1) << c.what;
    EXPECT_EQ(r.out, CantWrite) << c.what;
    EXPECT_EQ(r.err, "") << c.what;
    if (!c.withOld) {
      ExpectFolder(work_, {"IMG.ST4"}, c.what);
      continue;
    }
    ExpectFolder(work_, {"IMG.ST4", "IMG.ST6"}, c.what);
    const std::string now = ReadFile(W("IMG.ST6"));
    if (c.afterTheRename) {
      EXPECT_TRUE(SameBytes(now, expected)) << c.what << ": the new image is in place";
    } else {
      EXPECT_TRUE(SameBytes(now, OldImage)) << c.what;
    }
  }
}

TEST_F(StraceTest, AReadErrorAtAnyReadOfTheInput) {
  const std::string expected = Converted(input_);
  const std::string input = W("IMG.ST4");
  PutInputAndOld(input_, true);
  // The reads of the input in a good run: the pixel pass, the trailer and the second pass.
  const std::string log = Path("logs/reads");
  Launch count = In({"img.st4"});
  count.wrapper = Strace({"--seccomp-bpf", "-e", "trace=read", "-P", input}, log);
  ASSERT_EQ(Run(count).exitCode, 0);
  std::ifstream trace(log);
  int reads = 0;
  long bytes = 0;
  for (std::string line; std::getline(trace, line);) {
    if (line.find(" read(") == std::string::npos) continue;  // each line starts with the pid
    ++reads;
    bytes += std::atol(line.substr(line.rfind('=') + 1).c_str());
  }
  ASSERT_GE(bytes, static_cast<long>(input_.size()) + 31680) << "the trace missed a reading";

  // Each point in a folder of its own, so that several run at once.
  std::vector<Launch> launches;
  std::vector<std::string> folders;
  for (int n = 1; n <= reads + 1; ++n) {
    std::string folder = Path("n" + std::to_string(n));
    mkdir(folder.c_str(), 0755);
    WriteFile(folder + "/IMG.ST4", input_);
    WriteFile(folder + "/IMG.ST6", OldImage);
    Launch l = In({"img.st4"}, folder);  // the report shows the argument as typed
    l.wrapper = Strace({"--seccomp-bpf", "-e", "trace=read", "-P", folder + "/IMG.ST4", "-e",
                        "inject=read:error=EIO:when=" + std::to_string(n)});
    launches.push_back(l);
    folders.push_back(folder);
  }
  std::vector<RunResult> results = RunAll(launches, 8);
  for (int n = 1; n <= reads + 1; ++n) {
    const RunResult& r = results[static_cast<size_t>(n - 1)];
    const std::string& folder = folders[static_cast<size_t>(n - 1)];
    const std::string what = "read " + std::to_string(n) + " of " + std::to_string(reads);
    EXPECT_EQ(r.err, "") << what;
    ExpectFolder(folder, {"IMG.ST4", "IMG.ST6"}, what);
    if (n <= reads) {
      EXPECT_EQ(r.exitCode, 1) << what;
      EXPECT_EQ(r.out, CannotBeRead("img.st4")) << what;
      EXPECT_TRUE(SameBytes(ReadFile(folder + "/IMG.ST6"), OldImage)) << what;
    } else {
      EXPECT_EQ(r.exitCode, 0) << what;
      EXPECT_EQ(r.out, Saved("img.ST6")) << what;
      EXPECT_TRUE(SameBytes(ReadFile(folder + "/IMG.ST6"), expected)) << what;
    }
  }
}

TEST_F(WholeTest, TheEndOfTheInputAndMalformedNumbersAreNoReadErrors) {
  const std::string pixels = PatternPixels();
  struct Case {
    const char* what;
    std::string input;
    std::string note;  // the image is that of this note and four zeros
  } cases[] = {
      {"the pixels alone", pixels, ""},
      {"the pixels and the separator", pixels + '\0', ""},
      {"a trailer ended by 26 after the note", MakeST4(pixels, "M 51\x1a 10 500"), "M 51"},
      {"a trailer ended by the file after the note", MakeST4(pixels, "M 51\r\n"), "M 51"},
      {"malformed numbers", MakeST4(pixels, "M 51\r\nten\r\n5x\r\n1,5\r\n--1\r\n"), "M 51"},
      {"a malformed exposure time", MakeST4(pixels, "M 51\r\n12.5\r\n500\r\n80\r\n1\r\n"), "M 51"},
  };
  for (const Case& c : cases) {
    const std::string expected = Converted(MakeST4(pixels, c.note + "\r\n0\r\n0\r\n0\r\n0\r\n"));
    PutInputAndOld(c.input, true);
    RunResult r = Run(In({"IMG.ST4"}));
    EXPECT_EQ(r.exitCode, 0) << c.what;
    EXPECT_EQ(r.out, Saved("IMG.ST6")) << c.what;
    EXPECT_TRUE(SameBytes(ReadFile(W("IMG.ST6")), expected)) << c.what;
    ExpectFolder(work_, {"IMG.ST4", "IMG.ST6"}, c.what);
  }
  // One byte short of the pixel block is still too short, not unreadable.
  PutInputAndOld(pixels.substr(0, 31679), true);
  RunResult r = Run(In({"IMG.ST4"}));
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, Lines({"", "", "  Error: File \"IMG.ST4\" is too short.", ""}));
  EXPECT_TRUE(SameBytes(ReadFile(W("IMG.ST6")), OldImage));
  ExpectFolder(work_, {"IMG.ST4", "IMG.ST6"}, "too short");
}

TEST_F(StraceTest, AnInputChangedBetweenTheReadings) {
  const std::string other = MakeST4(std::string(31680, '\x40'), Trailer);
  struct Case {
    const char* what;
    std::function<void(const std::string& input)> change;
  } cases[] = {
      {"another file renamed over it",
       [&](const std::string& input) {
         WriteFile(input + ".new", input_);  // even the same bytes are another file
         ASSERT_EQ(rename((input + ".new").c_str(), input.c_str()), 0);
       }},
      {"rewritten in place",
       [&](const std::string& input) {
         int fd = open(input.c_str(), O_WRONLY);
         ASSERT_GE(fd, 0);
         ASSERT_EQ(pwrite(fd, other.data(), other.size(), 0), static_cast<ssize_t>(other.size()));
         close(fd);
         const struct timespec times[2] = {{0, UTIME_OMIT}, {1000000000, 0}};
         ASSERT_EQ(utimensat(AT_FDCWD, input.c_str(), times, 0), 0);
       }},
      {"cut to 20000 bytes",
       [&](const std::string& input) { ASSERT_EQ(truncate(input.c_str(), 20000), 0); }},
      {"cut to the pixel block",
       [&](const std::string& input) { ASSERT_EQ(truncate(input.c_str(), 31680), 0); }},
  };
  for (const Case& c : cases) {
    PutInputAndOld(input_, true);
    const std::string input = W("IMG.ST4");
    Launch l = In({"IMG.ST4"});
    // The program stops once it has closed the input after the first pass.
    const std::string log = NewLog("stop");
    l.wrapper = StopAfterFirstPass(input, log);
    Process tracer(l);
    pid_t program = testsupport::StoppedByStrace(tracer, log);
    if (program < 0) continue;  // the failure is recorded; the run is killed with tracer
    c.change(input);
    ASSERT_EQ(kill(program, SIGCONT), 0);
    RunResult r = tracer.Finish();
    EXPECT_EQ(r.exitCode, 1) << c.what;
    EXPECT_EQ(r.out, Changed("IMG.ST4")) << c.what;
    EXPECT_EQ(r.err, "") << c.what;
    EXPECT_TRUE(SameBytes(ReadFile(W("IMG.ST6")), OldImage)) << c.what;
    ExpectFolder(work_, {"IMG.ST4", "IMG.ST6"}, c.what);
  }
}

TEST_F(WholeTest, AFifoInputChangedBetweenTheReadings) {
  const std::string expected = Converted(input_);
  struct Case {
    const char* what;
    bool replacedByAFile;     // else the second writer gives these bytes
    std::string secondBytes;  // the second reading's bytes
  } cases[] = {
      {"the second reading ends inside the pixels", false, input_.substr(0, 31679)},
      {"the second reading ends at once", false, ""},
      {"both readings whole", false, input_},
      {"the second reading whole, of other pixels", false,
       MakeST4(std::string(31680, '\x40'), Trailer)},
      {"the FIFO replaced by a file", true, ""},  // last: skipped without strace
  };
  for (const Case& c : cases) {
    if (c.replacedByAFile && !testsupport::HaveStrace())
      GTEST_SKIP() << c.what << ": strace is missing or may not trace here";
    const std::string fifo = W("IMG.ST4");
    unlink(fifo.c_str());
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    WriteFile(W("IMG.ST6"), OldImage);
    Launch l = In({"IMG.ST4"});
    const std::string log = NewLog("stop");
    if (c.replacedByAFile) l.wrapper = StopAfterFirstPass(fifo, log);
    FifoRun run(fifo, l);
    ASSERT_TRUE(run.OpenWriter());
    ASSERT_TRUE(run.Write(fifoInput_));
    run.CloseWriter();
    if (c.replacedByAFile) {
      pid_t program = testsupport::StoppedByStrace(run.Program(), log);
      if (program < 0) continue;  // the failure is recorded; the run is killed with run
      WriteFile(fifo + ".new", input_);
      ASSERT_EQ(rename((fifo + ".new").c_str(), fifo.c_str()), 0);
      ASSERT_EQ(kill(program, SIGCONT), 0);
    } else {
      ASSERT_TRUE(run.Program().WaitFor(std::string(c.what) + ": the second opening waits", [&] {
        return HeaderWritten(run.Pid()) && SleepsIn(run.Pid(), SYS_openat);
      }));
      ASSERT_TRUE(run.OpenWriter());
      if (!c.secondBytes.empty()) {
        EXPECT_TRUE(run.Write(c.secondBytes)) << c.what;
      }
      run.CloseWriter();
    }
    RunResult r = run.Finish();
    EXPECT_EQ(r.err, "") << c.what;
    ExpectFolder(work_, {"IMG.ST4", "IMG.ST6"}, c.what);
    if (c.secondBytes == input_) {
      EXPECT_EQ(r.exitCode, 0) << c.what;
      EXPECT_EQ(r.out, Saved("IMG.ST6")) << c.what;
      EXPECT_TRUE(SameBytes(ReadFile(W("IMG.ST6")), expected)) << c.what;
    } else {
      EXPECT_EQ(r.exitCode, 1) << c.what;
      EXPECT_EQ(r.out, Changed("IMG.ST4")) << c.what;
      EXPECT_TRUE(SameBytes(ReadFile(W("IMG.ST6")), OldImage)) << c.what;
    }
  }
}

}  // namespace
}  // namespace whole
