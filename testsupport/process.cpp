/*
 * Runs test programs as child processes, collects their output and the way they ended, and
 * describes them when they take too long. The Process constructor forks and executes a Launch, its
 * pipes are read into result_ while it runs, and Finish reaps it and keeps the result for later
 * calls. Waits have deadlines, and problems are reported as test failures instead of exceptions.
 * The reports read Linux's /proc, so they have to be made while the process still exists. The
 * strace helpers build a wrapper command for a Launch and read the log it leaves.
 */
#include "testsupport/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

namespace testsupport {

namespace {

using Clock = std::chrono::steady_clock;

// A file that cannot be read gives an empty line, which ProcessReport takes to mean that the
// process is gone.
std::string FirstLine(const std::string& path) {
  std::ifstream f(path);
  std::string line;
  std::getline(f, line);
  return line;
}

// The program's full name: as given when it holds a slash, else found on PATH.
std::string ProgramPath(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  std::istringstream folders(path != nullptr ? path : "/usr/bin:/bin");
  for (std::string folder; std::getline(folders, folder, ':');) {
    // An empty element of PATH stands for the current folder.
    std::string candidate = (folder.empty() ? "." : folder) + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return name;
}

std::string Joined(const std::vector<std::string>& words) {
  std::string line;
  for (const std::string& w : words) line += (line.empty() ? "" : " ") + w;
  return line;
}

// Reads what fd holds now into to; closes fd and sets it to -1 at its end.
void ReadSome(int& fd, std::string& to) {
  // A single read, made after poll has reported the descriptor, so it does not block; EINTR and
  // EAGAIN leave it open for the next round.
  char buf[65536];
  ssize_t n = read(fd, buf, sizeof buf);
  if (n > 0) {
    to.append(buf, static_cast<size_t>(n));
  } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
    close(fd);
    fd = -1;
  }
}

// What a pipe still holds once its writer has ended; never waits on a writer that lingers (a
// process the program started may hold the pipe open).
void Drain(int& fd, std::string& to) {
  if (fd < 0) return;
  // Without data a read now fails with EAGAIN instead of waiting, and the loop then closes the
  // pipe just as it does at its end.
  fcntl(fd, F_SETFL, O_NONBLOCK);
  while (fd >= 0) {
    char buf[65536];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) {
      to.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    close(fd);
    fd = -1;
  }
}

std::vector<pid_t> ChildrenOf(pid_t pid) {
  std::vector<pid_t> children;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = opendir(tasks.c_str());
  if (d == nullptr) return children;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    // The kernel lists a child under the thread that forked it, so the threads of the process are
    // all visited.
    std::istringstream list(FirstLine(tasks + "/" + e->d_name + "/children"));
    for (pid_t child; list >> child;) children.push_back(child);
  }
  closedir(d);
  return children;
}

}  // namespace

bool PollUntil(const std::function<bool()>& done, std::chrono::milliseconds deadline) {
  const Clock::time_point end = Clock::now() + deadline;
  for (;;) {
    // Checked before the clock, so done runs at least once even with a deadline of zero, and a
    // condition met during the last sleep still counts.
    if (done()) return true;
    if (Clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// Trouble before the fork is reported as a test failure and leaves no child. Trouble in the child
// shows only as its exit code: 122 for the standard files, 123 for the change of user, 124 for the
// folder, 125 for the exec.
Process::Process(const Launch& launch) : watched_(launch.watched) {
  // Everything the child needs is made before the fork: a test may run threads of its own.
  std::vector<std::string> words = launch.wrapper;
  words.insert(words.end(), launch.command.begin(), launch.command.end());
  command_ = Joined(words);
  if (words.empty()) {
    ADD_FAILURE() << "nothing to start";
    return;
  }
  const std::string program = ProgramPath(words[0]);
  std::vector<char*> argv;
  // These pointers lead into words, which must not change or go away before execv.
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  uid_t uid = 0;
  gid_t gid = 0;
  if (launch.asNobody) {
    const passwd* nobody = getpwnam("nobody");
    if (nobody == nullptr) {
      ADD_FAILURE() << "no user nobody to run " << command_ << " as";
      return;
    }
    uid = nobody->pw_uid;
    gid = nobody->pw_gid;
  }
  const std::string in = launch.stdinPath.empty() ? "/dev/null" : launch.stdinPath;
  const int defaulted[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGXFSZ, SIGPIPE};
  int out[2] = {-1, -1};
  int err[2] = {-1, -1};
  // O_CLOEXEC keeps the pipe ends out of programs that other threads start meanwhile; the copies
  // that dup2 makes on 1 and 2 do not carry the flag and survive the exec.
  if (launch.stdoutPath.empty() && pipe2(out, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "no pipe for " << command_;
    return;
  }
  if (!launch.stderrToStdout && pipe2(err, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "no pipe for " << command_;
    return;
  }

  pid_ = fork();
  if (pid_ < 0) {
    ADD_FAILURE() << "cannot fork for " << command_;
    return;
  }
  if (pid_ > 0) {
    // The parent gives up the write ends, or its reads would never come to an end of file.
    if (out[1] >= 0) close(out[1]);
    if (err[1] >= 0) close(err[1]);
    out_ = out[0];
    err_ = err[0];
    return;
  }
  // The child: only calls that are safe after a fork from here on, and nothing allocated.
  if (launch.ownProcessGroup) setpgid(0, 0);
  if (launch.terminal >= 0) {
    // Only a session leader can take a controlling terminal, so the new session comes before
    // TIOCSCTTY.
    setsid();
    ioctl(launch.terminal, TIOCSCTTY, 0);
  }
  int inFd = open(in.c_str(), O_RDONLY);
  int outFd = launch.stdoutPath.empty()
                  ? out[1]
                  : open(launch.stdoutPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // _exit instead of exit, so that the child does not flush buffers or run exit handlers copied
  // from the test.
  if (inFd < 0 || outFd < 0) _exit(122);
  dup2(inFd, 0);
  dup2(outFd, 1);
  // A terminal comes first, then the shared output, then the pipe of its own. Sharing outFd means
  // one file offset, so the two streams do not overwrite each other in a file.
  dup2(launch.terminal >= 0 ? launch.terminal : launch.stderrToStdout ? outFd : err[1], 2);
  // A terminal numbered 0 to 2 must stay open, as it is now one of the standard descriptors.
  if (launch.terminal > 2) close(launch.terminal);
  // An ignored signal stays ignored across exec, so what the test runner ignores is reset first;
  // the launch's own choices follow and win.
  for (int sig : defaulted) signal(sig, SIG_DFL);
  for (int sig : launch.ignored) signal(sig, SIG_IGN);
  if (launch.ignoreFileSizeSignal) signal(SIGXFSZ, SIG_IGN);
  sigset_t none;
  sigemptyset(&none);
  // The signal mask is inherited across exec too, and a signal blocked in the test's thread would
  // never reach the program.
  sigprocmask(SIG_SETMASK, &none, nullptr);
  struct rlimit noCore = {0, 0};
  setrlimit(RLIMIT_CORE, &noCore);  // a SIGQUIT leaves no core file in the folder
  if (launch.fileSizeLimit >= 0) {
    struct rlimit limit;
    limit.rlim_cur = limit.rlim_max = static_cast<rlim_t>(launch.fileSizeLimit);
    setrlimit(RLIMIT_FSIZE, &limit);
  }
  umask(launch.mask);
  // The order matters: after setuid the process may no longer change its groups.
  if (launch.asNobody && (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0))
    _exit(123);
  // Entered as the new user, so with asNobody the folder must be reachable for nobody, while the
  // standard files were opened with the test's own rights.
  if (chdir(launch.cwd.c_str()) != 0) _exit(124);
  if (launch.descriptorLimit >= 0) {
    // Last, and with every descriptor above the standard three closed, so that the limit is
    // the number of descriptors the program may hold.
    for (int fd = 3; fd < 1024; ++fd) close(fd);
    struct rlimit limit;
    getrlimit(RLIMIT_NOFILE, &limit);
    // The limit is one above the highest number allowed: 10 leaves descriptors 0 to 9, of which
    // three are taken.
    limit.rlim_cur = static_cast<rlim_t>(launch.descriptorLimit);
    if (!launch.softLimitOnly) limit.rlim_max = limit.rlim_cur;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
  // This follows the chdir, so a relative program path is resolved from launch.cwd.
  execv(program.c_str(), argv.data());
  _exit(125);
}

Process::~Process() {
  if (pid_ > 0 && !collected_) {
    // Only the direct child is killed; processes it started live on. The wait afterwards keeps it
    // from staying behind as a zombie.
    kill(pid_, SIGKILL);
    while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  if (out_ >= 0) close(out_);
  if (err_ >= 0) close(err_);
}

Process::Process(Process&& other) noexcept
    : pid_(other.pid_),
      out_(other.out_),
      err_(other.err_),
      collected_(other.collected_),
      watched_(std::move(other.watched_)),
      command_(std::move(other.command_)),
      result_(std::move(other.result_)) {
  // The emptied object must own nothing, or its destructor would kill the child and close the
  // pipes; RunAll moves processes as its vector grows.
  other.pid_ = -1;
  other.out_ = -1;
  other.err_ = -1;
}

// Giving up leaves the process running; only Finish or the destructor ends it.
bool Process::WaitFor(const std::string& what, const std::function<bool()>& done,
                      std::chrono::milliseconds deadline) {
  if (PollUntil(done, deadline)) return true;
  ADD_FAILURE() << "gave up after " << deadline.count() / 1000 << " s waiting until " << what
                << "\n"
                << Describe();
  return false;
}

void Process::ReadWaiting() {
  for (;;) {
    pollfd fds[2];
    nfds_t n = 0;
    if (out_ >= 0) fds[n++] = {out_, POLLIN, 0};
    if (err_ >= 0) fds[n++] = {err_, POLLIN, 0};
    if (n == 0 || poll(fds, n, 0) <= 0) return;
    bool read = false;
    for (nfds_t k = 0; k < n; ++k) {
      // Any event counts, not only POLLIN: a pipe whose writers are gone may report just POLLHUP,
      // and the read then finds the end and closes it.
      if (fds[k].revents == 0) continue;
      read = true;
      if (fds[k].fd == out_)
        ReadSome(out_, result_.out);
      else if (fds[k].fd == err_)
        ReadSome(err_, result_.err);
    }
    if (!read) return;
  }
}

const std::string& Process::OutputSoFar() {
  ReadWaiting();
  return result_.out;
}

const std::string& Process::ErrorSoFar() {
  ReadWaiting();
  return result_.err;
}

bool Process::Ended() const {
  if (pid_ <= 0 || collected_) return true;
  // WNOWAIT leaves the status for Finish to collect. With WNOHANG, waitid also succeeds when
  // nothing has ended, and only si_pid, zero from the start, tells the cases apart.
  siginfo_t info{};
  return waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
         info.si_pid == pid_;
}

RunResult Process::Finish(std::chrono::milliseconds deadline) {
  if (collected_ || pid_ <= 0) return result_;
  const Clock::time_point end = Clock::now() + deadline;
  // The end of the process is an event on its pidfd; the pipes are read while it runs.
  const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
  bool ended = false;
  while (!ended) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
    if (left.count() <= 0) break;
    pollfd fds[3];
    nfds_t n = 0;
    if (pidfd >= 0) fds[n++] = {pidfd, POLLIN, 0};
    const nfds_t pipes = n;
    if (out_ >= 0) fds[n++] = {out_, POLLIN, 0};
    if (err_ >= 0) fds[n++] = {err_, POLLIN, 0};
    // Without a pidfd nothing wakes poll at the end of the process, so it returns every 10 ms for
    // Ended to look.
    long wait = pidfd >= 0 ? left.count() : std::min<long>(left.count(), 10);
    int ready = poll(fds, n, static_cast<int>(std::min<long>(wait, INT_MAX)));
    if (ready < 0 && errno != EINTR) break;
    for (nfds_t k = pipes; k < n; ++k) {
      if (fds[k].revents == 0) continue;
      if (fds[k].fd == out_) ReadSome(out_, result_.out);
      if (fds[k].fd == err_) ReadSome(err_, result_.err);
    }
    // The end of the process decides, not the end of its pipes, which a surviving descendant may
    // hold open.
    ended = pidfd >= 0 ? (fds[0].revents & POLLIN) != 0 : Ended();
  }
  if (pidfd >= 0) close(pidfd);
  if (!ended) {
    // Reported before the kill, while /proc still shows where the process hangs.
    ADD_FAILURE() << "still running after " << deadline.count() / 1000 << " s, killed: " << command_
                  << "\n"
                  << Describe();
    kill(pid_, SIGKILL);
  }
  int status = 0;
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) result_.exitCode = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result_.signal = WTERMSIG(status);
  // Output written just before the end may still sit in the pipes.
  Drain(out_, result_.out);
  Drain(err_, result_.err);
  collected_ = true;
  return result_;
}

std::string Process::Describe() const {
  std::ostringstream o;
  o << "  command: " << command_ << "\n";
  std::vector<pid_t> pending = {pid_};
  // Walks the process tree breadth first, for at most 8 processes. pending grows during the walk,
  // hence the index instead of iterators.
  for (size_t k = 0; k < pending.size() && k < 8; ++k) {
    o << ProcessReport(pending[k]);
    for (pid_t child : ChildrenOf(pending[k])) pending.push_back(child);
  }
  for (const std::string& dir : watched_) o << "  folder " << dir << ":\n" << FolderReport(dir);
  return o.str();
}

RunResult Run(const Launch& launch) {
  Process process(launch);
  return process.Finish();
}

std::string ProcessReport(pid_t pid) {
  const std::string proc = "/proc/" + std::to_string(pid);
  std::ostringstream o;
  const std::string stat = FirstLine(proc + "/stat");
  if (stat.empty()) {
    o << "  process " << pid << ": gone\n";
    return o.str();
  }
  // The name may itself hold spaces and parentheses, so its end is the last ")": in "42 (a) b) S
  // 1" the state S stands two places after it.
  const size_t close = stat.rfind(')');
  const size_t open = stat.find('(');
  o << "  process " << pid << " "
    << (open != std::string::npos && close != std::string::npos
            ? stat.substr(open, close - open + 1)
            : "")
    << ": state " << (close != std::string::npos ? stat.substr(close + 2, 1) : "?") << ", wchan "
    << FirstLine(proc + "/wchan") << ", syscall " << FirstLine(proc + "/syscall") << "\n";
  DIR* d = opendir((proc + "/fd").c_str());
  if (d != nullptr) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      char target[4096];
      const std::string link = proc + "/fd/" + e->d_name;
      ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
      o << "    fd " << e->d_name << " -> "
        << (n > 0 ? std::string(target, static_cast<size_t>(n)) : "?") << "\n";
    }
    closedir(d);
  }
  return o.str();
}

std::string FolderReport(const std::string& dir) {
  std::ostringstream o;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return "    (cannot be listed)\n";
  while (dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st;
    o << "    " << name;
    // An entry that vanishes after being listed appears without a size; for a symbolic link the
    // size is that of the link itself.
    if (lstat((dir + "/" + name).c_str(), &st) == 0) o << " (" << st.st_size << " bytes)";
    o << "\n";
  }
  closedir(d);
  return o.str();
}

// Returns the /proc links, not the files they lead to. dir must be an absolute, resolved path
// without a slash at its end, since it is compared with the text of the link.
std::vector<std::string> OpenFilesIn(pid_t pid, const std::string& dir) {
  std::vector<std::string> found;
  const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  DIR* d = opendir(fds.c_str());
  if (d == nullptr) return found;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    const std::string link = fds + "/" + e->d_name;
    char target[4096];
    ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    const std::string path(target, static_cast<size_t>(n));
    // The slash after the prefix keeps "/tmp/ab/x" from counting as inside "/tmp/a".
    if (path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 &&
        path[dir.size()] == '/')
      found.push_back(link);
  }
  closedir(d);
  return found;
}

// Runs in batches, with results in the order of launches: 5 launches at width 2 run as 2, 2 and 1.
// width must be at least 1, or the loop would not advance. A later process of a batch has its
// pipes read only once the earlier ones are finished, so it may pause on a full pipe.
std::vector<RunResult> RunAll(const std::vector<Launch>& launches, size_t width) {
  std::vector<RunResult> results;
  for (size_t first = 0; first < launches.size(); first += width) {
    std::vector<Process> running;
    for (size_t k = first; k < launches.size() && k < first + width; ++k)
      running.emplace_back(launches[k]);
    for (Process& p : running) results.push_back(p.Finish());
  }
  return results;
}

// From "123 openat(AT_FDCWD, ..." comes the name openat with its running number. That number
// counts over the whole log, not per process.
std::vector<TracedCall> TracedCalls(const std::string& log) {
  std::vector<TracedCall> calls;
  std::map<std::string, int> counts;
  std::ifstream f(log);
  for (std::string line; std::getline(f, line);) {
    size_t at = line.find_first_not_of("0123456789");  // after the process number
    at = at == std::string::npos ? at : line.find_first_not_of(' ', at);
    const size_t paren = at == std::string::npos ? at : line.find('(', at);
    if (paren == std::string::npos) continue;
    const std::string name = line.substr(at, paren - at);
    // Drops lines that are not the start of a call, such as signals, exits and "<... read
    // resumed>".
    if (name.empty() || name.find_first_of(" -+<") != std::string::npos) continue;
    calls.push_back({name, ++counts[name], line});
  }
  return calls;
}

bool HaveStrace() {
  // Tried on a real program, so it also shows whether tracing is permitted here; the answer is
  // kept for later calls.
  static const bool have = std::system("strace -qq -o /dev/null true >/dev/null 2>&1") == 0;
  return have;
}

std::vector<std::string> Strace(const std::vector<std::string>& options, const std::string& log) {
  // The leak check of a sanitized build cannot run under ptrace, and would fail the traced
  // program at its exit; the other checks stay.
  const char* sanitizer = std::getenv("ASAN_OPTIONS");
  std::string asan = "ASAN_OPTIONS=";
  if (sanitizer != nullptr && *sanitizer != '\0') asan += std::string(sanitizer) + ":";
  // Placed last because a later option overrides an earlier one; what the environment already asks
  // for is kept in front.
  asan += "detect_leaks=0";
  // With -f, strace puts the process number before each line of the log, which TracedCalls and
  // StoppedByStrace rely on.
  std::vector<std::string> command = {"strace", "-f", "-qq", "-E", asan, "-o", log};
  command.insert(command.end(), options.begin(), options.end());
  return command;
}

pid_t StoppedByStrace(Process& tracer, const std::string& log) {
  // The log, not the process state alone, tells when the stop is complete: a SIGCONT sent
  // before strace has passed the SIGSTOP on would be lost.
  pid_t found = -1;
  bool gone = false;
  const bool stopped = tracer.WaitFor("strace has stopped the program (" + log + ")", [&] {
    // Ends the wait at once when the tracer is gone; gone then keeps this from passing for a stop.
    if (tracer.Ended()) return gone = true;
    std::ifstream f(log);
    for (std::string line; std::getline(f, line);)
      if (line.find("--- stopped by SIGSTOP ---") != std::string::npos)
        found = static_cast<pid_t>(std::atol(line.c_str()));
    if (found <= 0) return false;
    const std::string stat = FirstLine("/proc/" + std::to_string(found) + "/stat");
    const size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() &&
           (stat[close + 2] == 'T' || stat[close + 2] == 't');
  });
  if (gone)
    ADD_FAILURE() << "the traced program ended without being stopped:\n" << tracer.Describe();
  return stopped && !gone ? found : -1;
}

}  // namespace testsupport
