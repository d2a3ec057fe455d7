// The staged image and the commit point: the image is staged where no other user can swap a
// file in (unnamed, or under an exclusive name reached only through its own descriptor), the
// input is checked after the second reading too, and from the rename to the end of the process
// the run cannot be cut in two. POSIX only: the faults are made with strace, inotify, other
// users and limits.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "driver/whole_fixture.h"
#include "testsupport/process.h"
#include "testsupport/testsupport.h"

namespace whole {
namespace {

using testsupport::ListDir;
using testsupport::MakeST4;
using testsupport::ReadFile;
using testsupport::SameBytes;
using testsupport::Strace;
using testsupport::WriteFile;

// Another user of a shared folder: as soon as a hidden name of the output appears (inotify
// tells), it puts a link to victim under that name.
class Swapper {
 public:
  Swapper(const std::string& folder, const std::string& prefix, const std::string& victim,
          bool hardLink)
      : folder_(folder), prefix_(prefix), victim_(victim), hardLink_(hardLink) {
    watch_ = inotify_init1(IN_CLOEXEC);
    EXPECT_GE(watch_, 0);
    EXPECT_GE(inotify_add_watch(watch_, folder.c_str(), IN_CREATE | IN_MOVED_TO), 0);
    EXPECT_EQ(pipe2(stop_, O_CLOEXEC), 0);
    thread_ = std::thread([this] { Watch(); });
  }
  ~Swapper() {
    char go = 1;
    EXPECT_EQ(write(stop_[1], &go, 1), 1);
    thread_.join();
    close(watch_);
    close(stop_[0]);
    close(stop_[1]);
  }
  Swapper(const Swapper&) = delete;
  Swapper& operator=(const Swapper&) = delete;

  // The hidden name the link was put under, "" while none was.
  std::string Swapped() const { return swapped_.load() ? swappedName_ : ""; }

 private:
  void Watch() {
    alignas(struct inotify_event) char buf[4096];
    for (;;) {
      pollfd fds[2] = {{watch_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      if (poll(fds, 2, -1) < 0) continue;
      if (fds[1].revents != 0) return;
      ssize_t n = read(watch_, buf, sizeof buf);
      for (ssize_t at = 0; at < n;) {
        const auto* e = reinterpret_cast<const struct inotify_event*>(buf + at);
        at += static_cast<ssize_t>(sizeof *e + e->len);
        const std::string name = e->len > 0 ? e->name : "";
        if (swapped_.load() || name.rfind(prefix_, 0) != 0) continue;
        const std::string spare = folder_ + "/.swap";
        const bool made = hardLink_ ? link(victim_.c_str(), spare.c_str()) == 0
                                    : symlink(victim_.c_str(), spare.c_str()) == 0;
        if (made && rename(spare.c_str(), (folder_ + "/" + name).c_str()) == 0) {
          swappedName_ = name;
          swapped_.store(true);
        }
      }
    }
  }

  std::string folder_, prefix_, victim_;
  bool hardLink_;
  int watch_ = -1;
  int stop_[2] = {-1, -1};
  std::atomic<bool> swapped_{false};
  std::string swappedName_;
  std::thread thread_;
};

class CommitTest : public StraceTest {
 protected:
  // Which openat of a clean run (under strace -e trace=openat) stages the image unnamed; 0 when
  // none does, a failure too when required.
  int UnnamedStaging(bool required = true) {
    PutInputAndOld(input_, true);
    const std::string log = NewLog("openat");
    Launch l = In({"IMG.ST4"});
    l.wrapper = Strace({"-e", "trace=openat"}, log);
    EXPECT_EQ(Run(l).exitCode, 0);
    for (const TracedCall& call : TracedCalls(log))
      if (call.name == "openat" && call.line.find("O_TMPFILE") != std::string::npos)
        return call.nth;
    if (required)
      ADD_FAILURE() << "no openat in the run stages an unnamed file:\n" << ReadFile(log);
    return 0;
  }
};

TEST_F(CommitTest, WhereUnnamedFilesAreRefusedTheImageIsStagedUnderAnExclusiveName) {
  const std::string expected = Converted(input_);
  const int staging = UnnamedStaging();
  ASSERT_GT(staging, 0);
  // The codes a file system or a kernel without unnamed files gives.
  for (const char* error : {"EOPNOTSUPP", "EISDIR", "EINVAL"}) {
    PutInputAndOld(input_, true);
    const std::string log = NewLog("fallback");
    Launch l = In({"IMG.ST4"});
    l.wrapper =
        Strace({"-e", "trace=openat,renameat,rename,renameat2", "-e",
                "inject=openat:error=" + std::string(error) + ":when=" + std::to_string(staging)},
               log);
    RunResult r = Run(l);
    EXPECT_EQ(r.exitCode, 0) << error;
    EXPECT_EQ(r.out, Saved("IMG.ST6")) << error;
    EXPECT_TRUE(SameBytes(ReadFile(W("IMG.ST6")), expected)) << error;
    ExpectFolder(work_, {"IMG.ST4", "IMG.ST6"}, error);
    // The exclusive creation of a hidden name, and that name renamed into place.
    const std::string trace = ReadFile(log);
    EXPECT_NE(trace.find("O_CREAT|O_EXCL"), std::string::npos) << trace;
    EXPECT_NE(trace.find("\".IMG.ST6."), std::string::npos) << trace;
  }
}

TEST_F(CommitTest, AStagedFileSwappedForALinkIsNeverWrittenThrough) {
  const std::string expected = Converted(input_);
  // The named cases make the unnamed staging fail, where there is one.
  const int staging = UnnamedStaging(false);
  const std::string victim = Path("victim");  // outside the folder, as a start-up file would be
  // Delays give the other user all the time there is: after the name appears, and between the
  // last check of the name and the rename.
  const std::string atTheLink = "inject=close,linkat:delay_exit=100000";
  const std::string atTheRename = "inject=rename,renameat,renameat2:delay_enter=100000";
  struct Case {
    const char* what;
    bool named;         // the exclusive name instead of the unnamed file
    std::string delay;  // where strace slows the program down, "" for nowhere
    bool hardLink;      // else a symbolic link
  } cases[] = {
      {"unnamed, symbolic link", false, "", false},
      {"unnamed, hard link", false, "", true},
      {"unnamed, symbolic link, slowed down at the link", false, atTheLink, false},
      {"unnamed, hard link, slowed down at the link", false, atTheLink, true},
      {"unnamed, symbolic link, slowed down at the rename", false, atTheRename, false},
      {"named, symbolic link", true, "", false},
      {"named, hard link", true, "", true},
      {"named, symbolic link, slowed down at the rename", true, atTheRename, false},
  };
  for (const Case& c : cases) {
    PutInputAndOld(input_, true);
    WriteFile(victim, "precious\n");
    for (const std::string& name : ListDir(work_))
      if (name[0] == '.') unlink(W(name).c_str());
    std::vector<std::string> options = {"-e",
                                        "trace=openat,close,linkat,rename,renameat,renameat2"};
    if (c.named && staging > 0)
      options.insert(options.end(),
                     {"-e", "inject=openat:error=EOPNOTSUPP:when=" + std::to_string(staging)});
    if (!c.delay.empty()) options.insert(options.end(), {"-e", c.delay});
    Launch l = In({"IMG.ST4"});
    l.wrapper = Strace(options);
    RunResult r;
    std::string swapped;
    {
      Swapper swapper(work_, ".IMG.ST6.", victim, c.hardLink);
      r = Run(l);
      swapped = swapper.Swapped();
    }
    EXPECT_TRUE(SameBytes(ReadFile(victim), "precious\n"))
        << c.what << ": a file outside was written";
    struct stat st;
    ASSERT_EQ(lstat(W("IMG.ST6").c_str(), &st), 0) << c.what;
    EXPECT_TRUE(S_ISREG(st.st_mode) && st.st_nlink == 1) << c.what << ": the output is its own";
    if (r.exitCode == 0) {
      // The swap came after the rename: what stands under the hidden name is the other user's.
      EXPECT_EQ(r.out, Saved("IMG.ST6")) << c.what;
      EXPECT_TRUE(SameBytes(ReadFile(W("IMG.ST6")), expected)) << c.what;
    } else {
      EXPECT_EQ(r.exitCode, 1) << c.what;
      EXPECT_EQ(r.out, CantWrite) << c.what;
      EXPECT_TRUE(SameBytes(ReadFile(W("IMG.ST6")), OldImage)) << c.what;
    }
    if (!c.delay.empty()) {
      EXPECT_NE(swapped, "") << c.what << ": the link never came";
    }
    // Nothing else is left; the other user's link may be, or may have gone with the file that
    // the commit displaced under that name.
    std::vector<std::string> left = ListDir(work_);
    left.erase(std::remove(left.begin(), left.end(), swapped), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"IMG.ST4", "IMG.ST6"}))
        << c.what << "\n"
        << testsupport::FolderReport(work_);
  }
}

TEST_F(CommitTest, AnInputRewrittenInPlaceDuringTheSecondPass) {
  const std::string input = W("IMG.ST4");
  // The reads of the first pass: those before the second opening.
  PutInputAndOld(input_, true);
  const std::string countLog = NewLog("reads");
  Launch count = In({"IMG.ST4"});
  count.wrapper = Strace({"-e", "trace=openat,read", "-P", input, "-P", "IMG.ST4"}, countLog);
  ASSERT_EQ(Run(count).exitCode, 0);
  int firstPass = 0;
  for (const TracedCall& call : TracedCalls(countLog)) {
    if (call.name == "openat" && call.nth == 2) break;
    if (call.name == "read") firstPass = call.nth;
  }
  ASSERT_GT(firstPass, 0);

  const std::string other = MakeST4(std::string(31680, '\x40'), Trailer);
  struct Case {
    const char* what;
    bool keepTimes;  // the modification time put back afterwards
    int row;         // the second pass stops after reading this many rows
  } cases[] = {
      {"rewritten after 10 rows", false, 10},
      {"rewritten after 164 rows", false, 164},
      {"rewritten after 10 rows, modification time put back", true, 10},
  };
  for (const Case& c : cases) {
    PutInputAndOld(input_, true);
    struct stat before;
    ASSERT_EQ(stat(input.c_str(), &before), 0);
    const std::string log = NewLog("stop");
    Launch l = In({"IMG.ST4"});
    l.wrapper = Strace({"-e", "trace=read", "-P", input, "-P", "IMG.ST4", "-e",
                        "inject=read:signal=SIGSTOP:when=" + std::to_string(firstPass + c.row)},
                       log);
    Process tracer(l);
    pid_t program = testsupport::StoppedByStrace(tracer, log);
    if (program < 0) continue;  // the failure is recorded; the run is killed with tracer
    int fd = open(input.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, other.data(), other.size(), 0), static_cast<ssize_t>(other.size()));
    close(fd);
    if (c.keepTimes) {
      const struct timespec times[2] = {before.st_atim, before.st_mtim};
      ASSERT_EQ(utimensat(AT_FDCWD, input.c_str(), times, 0), 0);
    }
    ASSERT_EQ(kill(program, SIGCONT), 0);
    RunResult r = tracer.Finish();
    EXPECT_EQ(r.exitCode, 1) << c.what;
    EXPECT_EQ(r.out, Changed("IMG.ST4")) << c.what;
    EXPECT_TRUE(SameBytes(ReadFile(W("IMG.ST6")), OldImage)) << c.what;
    ExpectFolder(work_, {"IMG.ST4", "IMG.ST6"}, c.what);
  }
}

TEST_F(CommitTest, TheSecondOpeningsFailuresAreToldApart) {
  const std::string input = W("IMG.ST4");
  // The calls on the input of a clean run, and where its second opening starts.
  PutInputAndOld(input_, true);
  const std::string countLog = NewLog("calls");
  Launch count = In({"IMG.ST4"});
  count.wrapper =
      Strace({"-e", "trace=openat,newfstatat,fstat", "-P", input, "-P", "IMG.ST4"}, countLog);
  ASSERT_EQ(Run(count).exitCode, 0);
  const std::vector<TracedCall> calls = TracedCalls(countLog);
  auto second = std::find_if(calls.begin(), calls.end(), [](const TracedCall& call) {
    return call.name == "openat" && call.nth == 2;
  });
  ASSERT_NE(second, calls.end()) << ReadFile(countLog);

  enum Outcome { Saved_, Changed_, CannotBeRead_ };
  struct Case {
    std::string call;  // the name of the call made to fail, and its number
    int nth;
    const char* error;
    Outcome outcome;
  };
  std::vector<Case> cases;
  // The name gone, or no longer a path: a change. The system failing: the file cannot be read;
  // a call that a signal interrupted is made again.
  for (const char* error : {"ENOENT", "ENOTDIR"}) cases.push_back({"openat", 2, error, Changed_});
  for (const char* error : {"EMFILE", "ENFILE", "ENOMEM", "EIO", "EACCES"})
    cases.push_back({"openat", 2, error, CannotBeRead_});
  cases.push_back({"openat", 2, "EINTR", Saved_});
  // Each description of the input from the second opening on: when it is opened and after it
  // was read.
  for (auto call = second + 1; call != calls.end(); ++call) {
    for (const char* error : {"EIO", "ENOMEM", "EOVERFLOW"})
      cases.push_back({call->name, call->nth, error, CannotBeRead_});
    cases.push_back({call->name, call->nth, "EINTR", Saved_});
  }
  ASSERT_GE(cases.size(), 8u + 2 * 4) << ReadFile(countLog);

  const std::string expected = Converted(input_);
  for (const Case& c : cases) {
    const std::string what = c.call + " #" + std::to_string(c.nth) + " " + c.error;
    PutInputAndOld(input_, true);
    Launch l = In({"IMG.ST4"});
    l.wrapper =
        Strace({"-e", "trace=" + c.call, "-P", input, "-P", "IMG.ST4", "-e",
                "inject=" + c.call + ":error=" + c.error + ":when=" + std::to_string(c.nth)});
    RunResult r = Run(l);
    EXPECT_EQ(r.exitCode, c.outcome == Saved_ ? 0 : 1) << what;
    EXPECT_EQ(r.out, c.outcome == Saved_     ? Saved("IMG.ST6")
                     : c.outcome == Changed_ ? Changed("IMG.ST4")
                                             : CannotBeRead("IMG.ST4"))
        << what;
    EXPECT_TRUE(SameBytes(ReadFile(W("IMG.ST6")), c.outcome == Saved_ ? expected : OldImage))
        << what;
    ExpectFolder(work_, {"IMG.ST4", "IMG.ST6"}, what);
  }
}

TEST_F(WholeTest, ADescriptorLimitGivesTrueReports) {
  const std::string expected = Converted(input_);
  std::set<std::string> seen;
  // The name in another case makes the first opening scan the folder, which the second opening
  // must not do again: with no descriptor left, the scan would find nothing.
  for (const std::string argument : {"IMG.ST4", "img.st4"}) {
    for (long limit = 4; limit <= 16; ++limit) {  // fewer, and the program cannot start
      const std::string what = argument + " with " + std::to_string(limit) + " descriptors";
      PutInputAndOld(input_, true);
      Launch l = In({argument});
      l.descriptorLimit = limit;
      RunResult r = Run(l);
      const std::string formed = argument == "IMG.ST4" ? "IMG.ST6" : "img.ST6";
      if (r.out == Saved(formed)) {
        seen.insert("saved");
        EXPECT_EQ(r.exitCode, 0) << what;
        EXPECT_TRUE(SameBytes(ReadFile(W("IMG.ST6")), expected)) << what;
      } else {
        if (r.out == CannotBeRead(argument)) seen.insert("cannot be read");
        if (r.out == CantWrite) seen.insert("can't write");
        EXPECT_TRUE(r.out == NotFound(argument) || r.out == CannotBeRead(argument) ||
                    r.out == CantWrite)
            << what << ": " << testing::PrintToString(r.out);
        EXPECT_EQ(r.exitCode, 1) << what;
        EXPECT_TRUE(SameBytes(ReadFile(W("IMG.ST6")), OldImage)) << what;
      }
      ExpectFolder(work_, {"IMG.ST4", "IMG.ST6"}, what);
    }
  }
  // Somewhere the second opening is the call that finds no descriptor left.
  EXPECT_TRUE(seen.count("cannot be read")) << "no limit stopped the second opening";
  EXPECT_TRUE(seen.count("saved"));
}

TEST_F(WholeTest, AFolderThatMayBeWrittenButNotReadTakesTheImage) {
  const passwd* nobody = getpwnam("nobody");
  if (nobody == nullptr) GTEST_SKIP() << "this host has no user nobody";
  if (geteuid() != 0) GTEST_SKIP() << "dropping to nobody needs root";
  const std::string expected = Converted(input_);
  // The build folder may be one that nobody cannot reach: nobody runs a copy in the scratch one.
  const std::string program = Path("pelkar");
  WriteFile(program, ReadFile(PELKAR_BINARY));
  ASSERT_EQ(chmod(program.c_str(), 0755), 0);
  for (bool withOld : {false, true}) {
    const std::string what = withOld ? "over an old image" : "no old image";
    ASSERT_EQ(chmod(work_.c_str(), 0755), 0);
    PutInputAndOld(input_, withOld);
    if (withOld) {
      ASSERT_EQ(chown(W("IMG.ST6").c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    }
    ASSERT_EQ(chown(work_.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    ASSERT_EQ(chmod(work_.c_str(), 0333), 0);  // a drop folder: write and search, no reading
    Launch l = In({"IMG.ST4"});
    l.command[0] = program;
    l.asNobody = true;
    RunResult r = Run(l);
    ASSERT_EQ(chmod(work_.c_str(), 0755), 0);
    EXPECT_EQ(r.exitCode, 0) << what;
    EXPECT_EQ(r.out, Saved("IMG.ST6")) << what;
    EXPECT_TRUE(SameBytes(ReadFile(W("IMG.ST6")), expected)) << what;
    ExpectFolder(work_, {"IMG.ST4", "IMG.ST6"}, what);
  }
}

TEST_F(CommitTest, ASignalAtAnyCallFromTheCommitToTheExit) {
  const std::string expected = Converted(input_);
  // Every call of a clean run from the flush of the image on, and at least from the rename.
  PutInputAndOld(input_, true);
  const std::string log = NewLog("all");
  Launch count = In({"IMG.ST4"});
  count.wrapper = Strace({}, log);
  ASSERT_EQ(Run(count).exitCode, 0);
  const std::vector<TracedCall> calls = TracedCalls(log);
  size_t rename = calls.size();
  for (size_t k = 0; k < calls.size(); ++k)
    if (calls[k].name.rfind("rename", 0) == 0) rename = k;
  ASSERT_LT(rename, calls.size()) << "no rename in the run";
  size_t from = rename;
  while (from > 0 && calls[from].name != "fsync") --from;
  ASSERT_GT(rename - from, 2u) << "the image is flushed before the rename";

  struct Point {
    TracedCall call;
    int signal;
    std::string folder;
  };
  std::vector<Point> points;
  std::vector<Launch> launches;
  for (size_t k = from; k < calls.size(); ++k) {
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
      Point p{calls[k], sig, Path("p" + std::to_string(points.size()))};
      mkdir(p.folder.c_str(), 0755);
      WriteFile(p.folder + "/IMG.ST4", input_);
      WriteFile(p.folder + "/IMG.ST6", OldImage);
      Launch l = In({"IMG.ST4"}, p.folder);
      l.wrapper = Strace({"-e", "trace=" + p.call.name, "-e",
                          "inject=" + p.call.name + ":signal=" + std::to_string(sig) +
                              ":when=" + std::to_string(p.call.nth)});
      launches.push_back(l);
      points.push_back(p);
    }
  }
  std::vector<RunResult> results = RunAll(launches, 8);
  int ended = 0, committed = 0;
  for (size_t k = 0; k < points.size(); ++k) {
    const Point& p = points[k];
    const RunResult& r = results[k];
    const std::string what = std::string(strsignal(p.signal)) + " at " + p.call.line;
    const bool byTheSignal =
        p.signal == SIGINT ? r.exitCode == 255 && r.signal == 0 : r.signal == p.signal;
    EXPECT_EQ(r.err, "") << what;
    if (byTheSignal) {
      ++ended;
      EXPECT_EQ(r.out, "") << what;
      EXPECT_TRUE(SameBytes(ReadFile(p.folder + "/IMG.ST6"), OldImage)) << what;
    } else {
      ++committed;
      EXPECT_EQ(r.exitCode, 0) << what;
      EXPECT_EQ(r.signal, 0) << what;
      EXPECT_EQ(r.out, Saved("IMG.ST6")) << what;
      EXPECT_TRUE(SameBytes(ReadFile(p.folder + "/IMG.ST6"), expected)) << what;
    }
    ExpectFolder(p.folder, {"IMG.ST4", "IMG.ST6"}, what);
  }
  RecordProperty("signal_points", static_cast<int>(points.size()));
  EXPECT_GT(ended, 0) << "a signal before the commit ends the run";
  EXPECT_GT(committed, 0);
}

}  // namespace
}  // namespace whole
