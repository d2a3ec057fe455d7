#include "export/run_export.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace pelkar::exporter::testing {

namespace {

std::string ReadAllFd(int fd) {
  std::string s;
  char buf[4096];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    s.append(buf, static_cast<size_t>(n));
  }
  return s;
}

testsupport::RunResult Run(const std::vector<std::string>& argv, const std::string& cwd,
                           const ExportRun& run) {
  testsupport::RunResult result;
  int out[2], err[2];
  if (pipe(out) != 0 || pipe(err) != 0) return result;
  pid_t pid = fork();
  if (pid == 0) {
    int in = open("/dev/null", O_RDONLY);
    dup2(in, 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    close(out[0]);
    close(err[0]);
    if (run.closedStdout) close(1);
    if (run.fileSizeLimit >= 0) {
      signal(SIGXFSZ, SIG_IGN);
      struct rlimit limit;
      limit.rlim_cur = limit.rlim_max = static_cast<rlim_t>(run.fileSizeLimit);
      setrlimit(RLIMIT_FSIZE, &limit);
    }
    std::vector<std::string> copies = argv;
    std::vector<char*> args;
    for (std::string& a : copies) args.push_back(a.data());
    args.push_back(nullptr);
    if (chdir(cwd.c_str()) != 0) _exit(120);
    execvp(args[0], args.data());
    _exit(121);
  }
  close(out[1]);
  close(err[1]);
  // Standard error is small, so reading the two pipes in turn cannot stall.
  result.out = ReadAllFd(out[0]);
  result.err = ReadAllFd(err[0]);
  close(out[0]);
  close(err[0]);
  testsupport::WaitPelkar(pid, result);
  return result;
}

}  // namespace

testsupport::RunResult RunExport(const std::vector<std::string>& args, const ExportRun& run) {
  std::vector<std::string> argv = {PELKAR_EXPORT_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  return Run(argv, run.cwd, run);
}

pid_t StartExport(const std::vector<std::string>& args, const std::string& cwd) {
  pid_t pid = fork();
  if (pid == 0) {
    int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
    std::vector<std::string> copies = {PELKAR_EXPORT_BINARY};
    copies.insert(copies.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : copies) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (chdir(cwd.c_str()) != 0) _exit(120);
    execv(argv[0], argv.data());
    _exit(121);
  }
  return pid;
}

testsupport::RunResult RunProgram(const std::vector<std::string>& argv, const std::string& cwd) {
  return Run(argv, cwd, {});
}

::testing::AssertionResult FitsverifyClean(const std::string& path) {
  const std::string program = FITSVERIFY;
  if (program.empty())
    return ::testing::AssertionFailure() << "fitsverify not found: install the Debian package "
                                            "fitsverify and configure again";
  testsupport::RunResult r = RunProgram({program, path});
  if (r.exitCode == 0 &&
      r.out.find("**** Verification found 0 warning(s) and 0 error(s). ****") != std::string::npos)
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "fitsverify " << path << " (exit " << r.exitCode << "):\n"
                                       << r.out << r.err;
}

}  // namespace pelkar::exporter::testing
