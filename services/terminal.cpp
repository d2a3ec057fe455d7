/*
 * Text reaches the standard streams by two paths: the Put functions fill stdio's buffer, while
 * WriteStandardStream passes bytes straight to the system table's write, so pending text must be
 * flushed first to keep its order.
 */
#include "services/terminal.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>

#include "services/system.h"

namespace services {

void PutOutput(const char* text) {
  std::fputs(text, stdout);
}

void PutOutputLine(const char* text) {
  std::fputs(text, stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

void PrintError(const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  std::vfprintf(stderr, format, arguments);
  va_end(arguments);
}

int FlushOutput() {
  // Cleared so that an error flag left by an earlier write yields EIO, not a stale errno.
  errno = 0;
  if (std::fflush(stdout) == 0 && !std::ferror(stdout)) return 0;
  return errno != 0 ? errno : EIO;
}

void FlushStandardStreams() {
  std::fflush(stdout);
  std::fflush(stderr);
}

std::vector<std::string> ProgramArguments(int argc, char** argv) {
  // With argc 0 both ends are argv, giving an empty list; argc 3 gives two strings.
  return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
}

int WriteStandardStream(int fd, const char* data, size_t n) {
  for (size_t stored = 0; stored < n;) {
    const ssize_t put = RealSystem().write(fd, data + stored, n - stored);
    if (put < 0 && errno == EINTR) continue;
    if (put < 0) return errno;
    // Retrying a write that takes nothing could loop forever, so it ends as ENOSPC.
    if (put == 0) return ENOSPC;
    stored += static_cast<size_t>(put);
  }
  return 0;
}

void EndConsoleOutput() {}

bool IsTerminal(int fd) {
  return isatty(fd) == 1;
}

size_t TerminalColumns(int fd) {
  winsize size{};
  return ioctl(fd, TIOCGWINSZ, &size) == 0 ? size.ws_col : 0;
}

}  // namespace services
