// The staged image and the commit point: the image is staged where no other user can swap a
// file in (unnamed, reached only through its own descriptor, named only in a folder of its
// own), the input is checked after the second reading too, and from the rename to the end of
// the process the run cannot be cut in two. POSIX only: the faults are made with strace, inotify,
// other users and limits.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "testsupport/process.h"
#include "testsupport/testsupport.h"
#include "testsupport/whole_fixture.h"

namespace whole {
namespace {

using testsupport::ListDir;
using testsupport::MakeST4;
using testsupport::ReadFile;
using testsupport::SameBytes;
using testsupport::Strace;
using testsupport::WriteFile;

// Another user of a shared folder (nobody, in a folder that everyone may write): as soon as a
// hidden name of the output appears (inotify tells), it tries to put a link to victim under
// it, or inside it, or to move it aside and put a folder of its own with such a link in its
// place. It runs in a process of its own and tells what it did through a pipe.
class Intruder {
 public:
  Intruder(const std::string& folder, const std::string& prefix, const std::string& output,
           const std::string& victim, bool hardLink) {
    const passwd* nobody = getpwnam("nobody");
    if (nobody == nullptr || pipe2(stop_, O_CLOEXEC) != 0 || pipe2(told_, O_CLOEXEC) != 0) return;
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(stop_[1]);
      close(told_[0]);
      close(ready[0]);
      if (setgid(nobody->pw_gid) != 0 || setuid(nobody->pw_uid) != 0) _exit(1);
      _exit(Watch(folder, prefix, output, victim, hardLink, ready[1]));
    }
    close(stop_[0]);
    close(told_[1]);
    close(ready[1]);
    char go = 0;
    ready_ = read(ready[0], &go, 1) == 1;  // the watch is set before the run starts
    close(ready[0]);
  }
  ~Intruder() { Stop(); }
  Intruder(const Intruder&) = delete;
  Intruder& operator=(const Intruder&) = delete;

  bool Ready() const { return ready_; }

  // Ends the watch; what the intruder did, a line a deed, with the names it made first.
  std::vector<std::string> Stop() {
    if (pid_ > 0) {
      close(stop_[1]);
      std::string said;
      char buf[4096];
      for (ssize_t n; (n = read(told_[0], buf, sizeof buf)) > 0;)
        said.append(buf, static_cast<size_t>(n));
      close(told_[0]);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
      std::istringstream lines(said);
      for (std::string line; std::getline(lines, line);) deeds_.push_back(line);
    }
    return deeds_;
  }

 private:
  int Watch(const std::string& folder, const std::string& prefix, const std::string& output,
            const std::string& victim, bool hardLink, int ready) {
    int watch = inotify_init1(IN_CLOEXEC);
    if (watch < 0 || inotify_add_watch(watch, folder.c_str(), IN_CREATE | IN_MOVED_TO) < 0)
      return 1;
    if (write(ready, "r", 1) != 1) return 1;
    close(ready);
    std::set<std::string> seen;
    int made = 0;
    auto tell = [&](const std::string& deed) {
      const std::string line = deed + "\n";
      return write(told_[1], line.data(), line.size()) == static_cast<ssize_t>(line.size());
    };
    // A link to the victim under path; true when it is there.
    auto plant = [&](const std::string& path) {
      const std::string spare = folder + "/.spare" + std::to_string(++made);
      const bool linked = hardLink ? link(victim.c_str(), spare.c_str()) == 0
                                   : symlink(victim.c_str(), spare.c_str()) == 0;
      if (linked && rename(spare.c_str(), path.c_str()) == 0) return true;
      unlink(spare.c_str());
      return false;
    };
    alignas(struct inotify_event) char buf[4096];
    for (;;) {
      pollfd fds[2] = {{watch, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      if (poll(fds, 2, -1) < 0) continue;
      if (fds[1].revents != 0) return 0;
      ssize_t n = read(watch, buf, sizeof buf);
      for (ssize_t at = 0; at < n;) {
        const auto* e = reinterpret_cast<const struct inotify_event*>(buf + at);
        at += static_cast<ssize_t>(sizeof *e + e->len);
        const std::string name = e->len > 0 ? e->name : "";
        if (name.rfind(prefix, 0) != 0 || !seen.insert(name).second) continue;
        const std::string path = folder + "/" + name;
        if (plant(path)) {
          tell(name + " link under the name");
        } else if (plant(path + "/" + output)) {
          tell(name + " link inside");
        } else {
          const std::string aside = ".aside" + std::to_string(++made);
          if (rename(path.c_str(), (folder + "/" + aside).c_str()) == 0) {
            if (mkdir(path.c_str(), 0777) != 0)
              tell(aside + " moved aside");
            else if (plant(path + "/" + output))
              tell(aside + " " + name + " moved aside, a folder with a link put in its place");
            else
              tell(aside + " " + name + " moved aside, a folder put in its place");
          }
        }
      }
    }
  }

  pid_t pid_ = -1;
  int stop_[2] = {-1, -1};
  int told_[2] = {-1, -1};
  bool ready_ = false;
  std::vector<std::string> deeds_;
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

TEST_F(CommitTest, AnotherUserOfTheFolderNeverGetsTheImageWrittenThroughALink) {
  if (getpwnam("nobody") == nullptr) GTEST_SKIP() << "this host has no user nobody";
  if (geteuid() != 0) GTEST_SKIP() << "an intruder of another user needs root";
  const std::string expected = Converted(input_);
  // The named cases make the unnamed staging fail, where there is one.
  const int staging = UnnamedStaging(false);
  const std::string victim = Path("victim");  // outside the folder, as a start-up file would be
  // Delays give the intruder all the time there is: after a name appears, and at the rename.
  const std::string atTheLink = "inject=close,linkat:delay_exit=100000";
  const std::string atTheRename = "inject=rename,renameat,renameat2:delay_enter=100000";
  struct Case {
    const char* what;
    bool named;         // the exclusive creation instead of the unnamed file
    std::string delay;  // where strace slows the program down, "" for nowhere
    bool hardLink;      // else a symbolic link
  } cases[] = {
      {"unnamed, symbolic link", false, "", false},
      {"unnamed, hard link", false, "", true},
      {"unnamed, symbolic link, slowed down at the link", false, atTheLink, false},
      {"unnamed, hard link, slowed down at the rename", false, atTheRename, true},
      {"named, symbolic link", true, "", false},
      {"named, hard link, slowed down at the link", true, atTheLink, true},
      {"named, symbolic link, slowed down at the rename", true, atTheRename, false},
  };
  ASSERT_EQ(chmod(work_.c_str(), 0777), 0);  // a shared folder: everyone may write in it
  for (const Case& c : cases) {
    PutInputAndOld(input_, true);
    WriteFile(victim, "precious\n");
    // A hard link needs a file the intruder may link: one of its own, which the run may write.
    const passwd* nobody = getpwnam("nobody");
    ASSERT_EQ(
        chown(victim.c_str(), c.hardLink ? nobody->pw_uid : 0, c.hardLink ? nobody->pw_gid : 0), 0);
    for (const std::string& name : ListDir(work_))
      if (name[0] == '.') testsupport::RemoveTree(W(name));
    std::vector<std::string> options = {"-e",
                                        "trace=openat,close,linkat,rename,renameat,renameat2"};
    if (c.named && staging > 0)
      options.insert(options.end(),
                     {"-e", "inject=openat:error=EOPNOTSUPP:when=" + std::to_string(staging)});
    if (!c.delay.empty()) options.insert(options.end(), {"-e", c.delay});
    Launch l = In({"IMG.ST4"});
    l.wrapper = Strace(options);
    Intruder intruder(work_, ".IMG.ST6.", "IMG.ST6", victim, c.hardLink);
    ASSERT_TRUE(intruder.Ready()) << c.what;
    RunResult r = Run(l);
    const std::vector<std::string> deeds = intruder.Stop();
    std::string told;
    for (const std::string& deed : deeds) told += "\n  intruder: " + deed;

    EXPECT_TRUE(SameBytes(ReadFile(victim), "precious\n"))
        << c.what << ": a file outside was written" << told;
    struct stat st;
    ASSERT_EQ(lstat(W("IMG.ST6").c_str(), &st), 0) << c.what;
    EXPECT_TRUE(S_ISREG(st.st_mode) && st.st_nlink == 1) << c.what << ": the output is its own";
    if (r.exitCode == 0) {
      EXPECT_EQ(r.out, Saved("IMG.ST6")) << c.what;
      EXPECT_TRUE(SameBytes(ReadFile(W("IMG.ST6")), expected)) << c.what << told;
    } else {
      EXPECT_EQ(r.exitCode, 1) << c.what;
      EXPECT_EQ(r.out, CantWrite) << c.what << told;
      EXPECT_TRUE(SameBytes(ReadFile(W("IMG.ST6")), OldImage)) << c.what;
    }
    if (!c.delay.empty()) {
      EXPECT_FALSE(deeds.empty()) << c.what << ": the intruder never came";
    }
    // Nothing else is left but what the intruder made or moved aside.
    std::set<std::string> intruders;
    for (const std::string& deed : deeds) {
      std::istringstream words(deed);
      std::string word;
      words >> word;
      intruders.insert(word);
      if (words >> word && word[0] == '.') intruders.insert(word);
    }
    std::vector<std::string> left;
    for (const std::string& name : ListDir(work_))
      if (!intruders.count(name)) left.push_back(name);
    EXPECT_EQ(left, (std::vector<std::string>{"IMG.ST4", "IMG.ST6"}))
        << c.what << "\n"
        << testsupport::FolderReport(work_) << told;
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
  // an opening that a signal interrupted is made again (an open may wait), while a description
  // is never interrupted on Linux: an EINTR there is a failure like any other.
  for (const char* error : {"ENOENT", "ENOTDIR"}) cases.push_back({"openat", 2, error, Changed_});
  for (const char* error : {"EMFILE", "ENFILE", "ENOMEM", "EIO", "EACCES"})
    cases.push_back({"openat", 2, error, CannotBeRead_});
  cases.push_back({"openat", 2, "EINTR", Saved_});
  // Each description of the input from the second opening on: when it is opened and after it
  // was read.
  for (auto call = second + 1; call != calls.end(); ++call) {
    for (const char* error : {"EIO", "ENOMEM", "EOVERFLOW", "EINTR"})
      cases.push_back({call->name, call->nth, error, CannotBeRead_});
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
