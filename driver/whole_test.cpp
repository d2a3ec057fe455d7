// The image appears whole or not at all: runs that fail, are broken off, race each other or meet
// an input that changes under them leave the output name as it was, an old image included, and
// no temporary file behind. POSIX only: the faults are made with mounts, FIFOs, signals, other
// users and system calls made to fail under strace.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testsupport/testsupport.h"

namespace {

using testsupport::FileExists;
using testsupport::HeaderText;
using testsupport::Lines;
using testsupport::ListDir;
using testsupport::MakeST4;
using testsupport::PatternPixels;
using testsupport::ReadFile;
using testsupport::RunResult;
using testsupport::SameBytes;
using testsupport::ST6File;
using testsupport::WriteFile;

// The blanks before the exposure time put the trailer's numbers beyond the read that ends the
// pixel block, so that the trailer has reads of its own.
const std::string Trailer = "M 51\r\n" + std::string(300, ' ') + "10\r\n500\r\n80\r\n1\r\n\x1a";
const std::string CantWrite = Lines({"", "", " Error: Can't write to disk.", ""});

std::string Saved(const std::string& output) {
  return Lines({"", "  Image saved as " + output});
}
std::string CannotBeRead(const std::string& argument) {
  return Lines({"", "", "  Error: File \"" + argument + "\" cannot be read.", ""});
}
std::string Changed(const std::string& argument) {
  return Lines({"", "", "  Error: File \"" + argument + "\" changed during the conversion.", ""});
}

// An older image of other pixels, which a failed run must leave as it is.
const std::string OldImage =
    ST6File(HeaderText("5", "1.000", "2.000", "3.000", "old", "1", "2"), std::string(31680, 'U'));

// ".NAME.xxxxxx": a dot, the output's name, a dot and six letters or digits.
bool IsTemporaryOf(const std::string& entry, const std::string& output) {
  if (entry.size() != output.size() + 8 || entry[0] != '.' ||
      entry.compare(1, output.size(), output) != 0 || entry[output.size() + 1] != '.')
    return false;
  return std::all_of(entry.end() - 6, entry.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
  });
}

// Polls for a state, for about ten seconds at most.
bool Poll(const std::function<bool()>& done) {
  for (int k = 0; k < 5000; ++k) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

// The state letter and parent of a process, from /proc/PID/stat.
bool ProcessState(pid_t pid, char& state, pid_t& parent) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(f, line)) return false;
  size_t close = line.rfind(')');  // the command name may hold blanks and parentheses
  if (close == std::string::npos) return false;
  std::istringstream rest(line.substr(close + 1));
  long ppid = 0;
  rest >> state >> ppid;
  parent = static_cast<pid_t>(ppid);
  return true;
}

bool IsAsleep(pid_t pid) {
  char state = 0;
  pid_t parent = 0;
  return ProcessState(pid, state, parent) && state == 'S';
}

// The stopped program's process once strace's log says it is stopped; -1 when it never stops.
// The log, not the process state, tells when the stop is complete: a SIGCONT sent before strace
// has passed the SIGSTOP on would be lost.
pid_t StoppedProgram(const std::string& log) {
  pid_t found = -1;
  Poll([&] {
    std::ifstream f(log);
    for (std::string line; std::getline(f, line);)
      if (line.find("--- stopped by SIGSTOP ---") != std::string::npos)
        found = static_cast<pid_t>(std::atol(line.c_str()));
    return found > 0;
  });
  char state = 0;
  pid_t parent = 0;
  if (found > 0 && !(ProcessState(found, state, parent) && (state == 'T' || state == 't')))
    return -1;
  return found;
}

bool HaveStrace() {
  static const bool have = std::system("strace -qq -o /dev/null true >/dev/null 2>&1") == 0;
  return have;
}

// strace running the program: its trace goes to log, the options pick the calls and the faults.
std::vector<std::string> Strace(const std::vector<std::string>& options,
                                const std::string& log = "/dev/null") {
  std::vector<std::string> command = {"strace", "-f", "-qq", "-o", log};
  command.insert(command.end(), options.begin(), options.end());
  return command;
}

// strace stopping the program once it has closed the input after the first pass, and telling
// in log when the stop is complete.
std::vector<std::string> StopAfterFirstPass(const std::string& input, const std::string& log) {
  return Strace({"-e", "trace=close", "-P", input, "-e", "inject=close:signal=SIGSTOP:when=1"},
                log);
}

struct Launch {
  std::vector<std::string> args;
  std::string cwd;
  std::vector<std::string> wrapper;  // a program that runs pelkar, such as strace, with options
  long fileSizeLimit = -1;           // RLIMIT_FSIZE in bytes, -1 for none
  bool ignoreFileSizeSignal = false;
  std::vector<int> ignored;  // signals the caller ignores
  bool asNobody = false;
  std::string program;  // empty: the built program, where it was built
  mode_t mask = 022;
  std::string stdoutPath;  // empty: a pipe, read into RunResult::out
};

struct Started {
  pid_t pid = -1;
  int out = -1;  // read ends of the pipes, -1 when not a pipe
  int err = -1;
};

// Pipes, not files, take the reports: a limit on the file size must not reach them.
Started StartLaunch(const Launch& launch) {
  Started s;
  // Everything the child needs is made before the fork.
  std::vector<std::string> words = launch.wrapper;
  words.push_back(launch.program.empty() ? PELKAR_BINARY : launch.program);
  words.insert(words.end(), launch.args.begin(), launch.args.end());
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  uid_t uid = 0;
  gid_t gid = 0;
  if (launch.asNobody) {
    const passwd* nobody = getpwnam("nobody");
    if (nobody == nullptr) return s;
    uid = nobody->pw_uid;
    gid = nobody->pw_gid;
  }
  const int defaulted[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGXFSZ, SIGPIPE};
  int out[2] = {-1, -1};
  int err[2];
  if (pipe2(err, O_CLOEXEC) != 0) return s;
  if (launch.stdoutPath.empty() && pipe2(out, O_CLOEXEC) != 0) return s;

  s.pid = fork();
  if (s.pid != 0) {
    close(err[1]);
    s.err = err[0];
    if (out[1] >= 0) close(out[1]);
    s.out = out[0];
    return s;
  }
  int in = open("/dev/null", O_RDONLY);
  int stdoutFd = launch.stdoutPath.empty()
                     ? out[1]
                     : open(launch.stdoutPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (in < 0 || stdoutFd < 0) _exit(122);
  dup2(in, 0);
  dup2(stdoutFd, 1);
  dup2(err[1], 2);
  for (int sig : defaulted) signal(sig, SIG_DFL);
  for (int sig : launch.ignored) signal(sig, SIG_IGN);
  if (launch.ignoreFileSizeSignal) signal(SIGXFSZ, SIG_IGN);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  struct rlimit noCore = {0, 0};
  setrlimit(RLIMIT_CORE, &noCore);  // a SIGQUIT leaves no core file in the folder
  if (launch.fileSizeLimit >= 0) {
    struct rlimit limit;
    limit.rlim_cur = limit.rlim_max = static_cast<rlim_t>(launch.fileSizeLimit);
    setrlimit(RLIMIT_FSIZE, &limit);
  }
  umask(launch.mask);
  if (launch.asNobody && (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0))
    _exit(123);
  if (chdir(launch.cwd.c_str()) != 0) _exit(124);
  execvp(argv[0], argv.data());
  _exit(125);
}

// What a pipe holds once its writers are gone; never blocks on a writer that lingers.
std::string Drain(int fd) {
  std::string s;
  if (fd < 0) return s;
  fcntl(fd, F_SETFL, O_NONBLOCK);
  char buf[4096];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) s.append(buf, static_cast<size_t>(n));
  close(fd);
  return s;
}

// Waits for a started run; one that is still going after a minute is stuck, and is killed so
// that the rest of the suite goes on. The reports are tiny, so a run never waits on its pipes.
RunResult Finish(const Started& s) {
  RunResult r;
  if (s.pid < 0) return r;
  auto ended = [&] {
    siginfo_t info{};
    return waitid(P_PID, static_cast<id_t>(s.pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == s.pid;
  };
  for (int k = 0; k < 30000 && !ended(); ++k)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  if (!ended()) {
    ADD_FAILURE() << "a run still going after a minute is killed";
    kill(s.pid, SIGKILL);
  }
  testsupport::WaitPelkar(s.pid, r);
  r.out = Drain(s.out);
  r.err = Drain(s.err);
  return r;
}

std::string ModeText(mode_t mode) {
  std::ostringstream o;
  o << std::oct << mode;
  return o.str();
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

  Launch In(const std::vector<std::string>& args) const {
    Launch l;
    l.args = args;
    l.cwd = work_;
    return l;
  }

  Started Start(const Launch& launch) {
    ++launches_;
    return StartLaunch(launch);
  }
  RunResult Run(const Launch& launch) { return Finish(Start(launch)); }

  // Runs the launches, up to width at once.
  std::vector<RunResult> RunAll(const std::vector<Launch>& launches, size_t width) {
    std::vector<RunResult> results;
    for (size_t first = 0; first < launches.size(); first += width) {
      std::vector<Started> running;
      for (size_t k = first; k < launches.size() && k < first + width; ++k)
        running.push_back(Start(launches[k]));
      for (const Started& s : running) results.push_back(Finish(s));
    }
    return results;
  }

  // The image a plain run makes of this input, in a folder of its own.
  std::string Converted(const std::string& input) {
    std::string ref = Path("ref");
    mkdir(ref.c_str(), 0755);
    WriteFile(ref + "/IMG.ST4", input);
    Launch l;
    l.args = {"IMG.ST4"};
    l.cwd = ref;
    RunResult r = Run(l);
    EXPECT_EQ(r.exitCode, 0);
    std::string image = ReadFile(ref + "/IMG.ST6");
    EXPECT_EQ(image.size(), 65408u);
    testsupport::RemoveTree(ref);
    return image;
  }

  // The folder holds exactly these names: no temporary file, nothing else created.
  void ExpectFolder(const std::string& dir, std::vector<std::string> names,
                    const std::string& what) {
    std::sort(names.begin(), names.end());
    EXPECT_EQ(ListDir(dir), names) << what;
  }

  std::vector<std::string> Temporaries(const std::string& output) const {
    std::vector<std::string> found;
    for (const std::string& e : ListDir(work_))
      if (IsTemporaryOf(e, output)) found.push_back(e);
    return found;
  }

  // Some file in the folder holds the 2048 bytes of header and fill: the program then waits
  // for its second opening of the input.
  bool HeaderWritten() const {
    for (const std::string& e : ListDir(work_)) {
      struct stat st;
      if (e != "IMG.ST4" && stat(W(e).c_str(), &st) == 0 && st.st_size == 2048) return true;
    }
    return false;
  }

  void PutInputAndOld(const std::string& input, bool withOld) {
    WriteFile(W("IMG.ST4"), input);
    unlink(W("IMG.ST6").c_str());
    if (withOld) WriteFile(W("IMG.ST6"), OldImage);
  }

  std::string work_;
  std::vector<std::string> mounts_;
  int launches_ = 0;
  const std::string input_ = MakeST4(PatternPixels(), Trailer);
};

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
    l.program = program;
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
        const std::string formed = launches[k].args[0] == "M51.ST4" ? "M51.ST6" : "m51.ST6";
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
  FifoRun(const std::string& fifo, Started started) : fifo_(fifo), started_(started) {}
  pid_t Pid() const { return started_.pid; }
  // Opens the FIFO for writing once the program has it open for reading; never blocks, so that
  // a program that is gone fails the test instead of hanging it.
  bool OpenWriter() {
    bool opened = Poll([&] {
      writer_ = open(fifo_.c_str(), O_WRONLY | O_NONBLOCK);
      return writer_ >= 0;
    });
    return opened && fcntl(writer_, F_SETFL, O_WRONLY) == 0;
  }
  bool Write(const std::string& bytes) {
    return write(writer_, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  }
  // Waits until the program has read all that was written and sleeps on the FIFO.
  bool WaitUntilDrainedAndAsleep() {
    int unread = 1;
    if (!Poll([&] { return ioctl(writer_, FIONREAD, &unread) == 0 && unread == 0; })) return false;
    return Poll([&] { return IsAsleep(started_.pid); });
  }
  void CloseWriter() {
    if (writer_ >= 0) close(writer_);
    writer_ = -1;
  }
  RunResult Finish() {
    CloseWriter();
    finished_ = true;
    return ::Finish(started_);
  }
  // A test that stopped early leaves no run behind.
  ~FifoRun() {
    CloseWriter();
    if (finished_ || started_.pid < 0) return;
    kill(started_.pid, SIGKILL);
    waitpid(started_.pid, nullptr, 0);
  }

 private:
  std::string fifo_;
  Started started_;
  int writer_ = -1;
  bool finished_ = false;
};

enum class Moment { PixelPass, SecondOpening };

class SignalTest : public WholeTest {
 protected:
  // Starts a conversion of a FIFO input and brings it to the moment; false with a failure
  // recorded when it does not get there.
  bool BringTo(FifoRun& run, Moment moment) {
    if (!run.OpenWriter()) return false;
    if (moment == Moment::PixelPass) {
      EXPECT_TRUE(run.Write(input_.substr(0, 1000)));
      bool asleep = run.WaitUntilDrainedAndAsleep();
      EXPECT_TRUE(asleep) << "the pixel pass never waited";
      return asleep;
    }
    EXPECT_TRUE(run.Write(input_));
    run.CloseWriter();  // the first pass ends; the second opening waits for a new writer
    // The image so far is the header and the fill, 2048 bytes, under a temporary name.
    if (!Poll([&] { return HeaderWritten(); })) {
      ADD_FAILURE() << "no 2048-byte image appeared";
      return false;
    }
    std::vector<std::string> temps = Temporaries("IMG.ST6");
    EXPECT_EQ(temps.size(), 1u) << "the image is written under a temporary name";
    if (temps.size() != 1) return false;
    EXPECT_TRUE(SameBytes(ReadFile(W("IMG.ST6")), OldImage)) << "while the image is written";
    bool asleep = Poll([&] { return IsAsleep(run.Pid()); });
    EXPECT_TRUE(asleep) << "the second opening never waited";
    return asleep;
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
      FifoRun run(W("IMG.ST4"), Start(In({"IMG.ST4"})));
      if (!BringTo(run, moment)) {
        kill(run.Pid(), SIGKILL);
        run.Finish();
        continue;
      }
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
    FifoRun run(W("IMG.ST4"), Start(l));
    ASSERT_TRUE(run.OpenWriter());
    ASSERT_TRUE(run.Write(input_.substr(0, 1000)));
    ASSERT_TRUE(run.WaitUntilDrainedAndAsleep()) << what;
    ASSERT_EQ(kill(run.Pid(), sig), 0);
    EXPECT_TRUE(run.Write(input_.substr(1000))) << what;
    run.CloseWriter();
    // At the second opening the same signal again, then the second reading.
    bool waiting = Poll([&] { return HeaderWritten() && IsAsleep(run.Pid()); });
    EXPECT_TRUE(waiting) << what << ": the second opening never waited";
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

class StraceTest : public WholeTest {
 protected:
  void SetUp() override {
    WholeTest::SetUp();
    if (!HaveStrace()) GTEST_SKIP() << "strace is missing or may not trace here";
  }
};

TEST_F(StraceTest, AFailingFlushOrRenameIsAWriteFailure) {
  const std::string expected = Converted(input_);
  struct Case {
    const char* what;
    std::vector<std::string> options;
    bool withOld;
    bool afterTheRename;  // the new image may already hold the name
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
      EXPECT_TRUE(now == OldImage || now == expected) << c.what << ": a whole image, old or new";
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
    Launch l;
    l.args = {"img.st4"};  // the report shows the argument as typed
    l.cwd = folder;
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
    const std::string log = Path("logs/stop" + std::to_string(launches_));
    l.wrapper = StopAfterFirstPass(input, log);
    Started s = Start(l);
    pid_t program = StoppedProgram(log);
    if (program < 0) {
      ADD_FAILURE() << c.what << ": the program never stopped after its first pass";
      kill(s.pid, SIGKILL);
      Finish(s);
      continue;
    }
    c.change(input);
    ASSERT_EQ(kill(program, SIGCONT), 0);
    RunResult r = Finish(s);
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
      {"the FIFO replaced by a file", true, ""},  // last: skipped without strace
  };
  for (const Case& c : cases) {
    if (c.replacedByAFile && !HaveStrace())
      GTEST_SKIP() << c.what << ": strace is missing or may not trace here";
    const std::string fifo = W("IMG.ST4");
    unlink(fifo.c_str());
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    WriteFile(W("IMG.ST6"), OldImage);
    Launch l = In({"IMG.ST4"});
    const std::string log = Path("logs/stop" + std::to_string(launches_));
    if (c.replacedByAFile) l.wrapper = StopAfterFirstPass(fifo, log);
    FifoRun run(fifo, Start(l));
    ASSERT_TRUE(run.OpenWriter());
    ASSERT_TRUE(run.Write(input_));
    run.CloseWriter();
    if (c.replacedByAFile) {
      pid_t program = StoppedProgram(log);
      if (program < 0) {
        ADD_FAILURE() << c.what << ": the program never stopped after its first pass";
        kill(run.Pid(), SIGKILL);
        run.Finish();
        continue;
      }
      WriteFile(fifo + ".new", input_);
      ASSERT_EQ(rename((fifo + ".new").c_str(), fifo.c_str()), 0);
      ASSERT_EQ(kill(program, SIGCONT), 0);
    } else {
      ASSERT_TRUE(Poll([&] { return HeaderWritten() && IsAsleep(run.Pid()); }))
          << c.what << ": the second opening never waited";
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
