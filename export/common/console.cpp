#include "export/common/console.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "services/signals.h"
#include "services/system.h"

namespace pelkar::exporter {

namespace {

// The standard streams are written through the system's own calls, never a test's table of
// failing calls: a run's reports must reach the user whatever fails beneath them.

// The descriptor, or -1 when it is not open.
int IfOpen(int fd) {
  return services::RealSystem().fcntl(fd, F_GETFD, 0) < 0 ? -1 : fd;
}

}  // namespace

Console::Console() : Console(STDOUT_FILENO, STDERR_FILENO) {}

Console::Console(int out, int err) : out_(IfOpen(out)), err_(IfOpen(err)) {
  if (out_ < 0) outError_ = EBADF;
  if (err_ < 0) errError_ = EBADF;
}

Console::~Console() = default;

bool Console::Empty() const {
  return queue_.empty();
}

bool Console::Backlogged() const {
  return queued_ > Backlog;
}

int Console::outError() const {
  return outError_;
}

void Console::Out(std::string_view text) {
  if (outError_ == 0) Queue(out_, text);
}

void Console::Err(std::string_view text) {
  if (errError_ == 0) Queue(err_, text);
}

void Console::Queue(int fd, std::string_view text) {
  if (text.empty()) return;
  // Joined to the last piece when it is of the same stream (the first one keeps its place).
  if (!queue_.empty() && queue_.back().fd == fd) {
    queue_.back().text.append(text);
  } else {
    queue_.push_back({fd, std::string(text)});
  }
  queued_ += text.size();
}

pollfd Console::Want() const {
  if (queue_.empty()) return {-1, 0, 0};
  return {queue_.front().fd, POLLOUT, 0};
}

void Console::Ready(short revents) {
  if (queue_.empty() || revents == 0) return;
  Piece& piece = queue_.front();
  const std::size_t size = std::min<std::size_t>(PIPE_BUF, piece.text.size() - written_);
  const ssize_t put = services::RealSystem().write(piece.fd, piece.text.data() + written_, size);
  if (put < 0) {
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) Failed(piece.fd, errno);
    return;
  }
  written_ += static_cast<std::size_t>(put);
  queued_ -= static_cast<std::size_t>(put);
  if (written_ < piece.text.size()) return;
  queue_.pop_front();
  written_ = 0;
}

// A stream that failed takes nothing more: what is queued for it goes.
void Console::Failed(int fd, int error) {
  (fd == out_ ? outError_ : errError_) = error;
  for (auto piece = queue_.begin(); piece != queue_.end();) {
    if (piece->fd != fd) {
      ++piece;
      continue;
    }
    queued_ -= piece->text.size() - (piece == queue_.begin() ? written_ : 0);
    if (piece == queue_.begin()) written_ = 0;
    piece = queue_.erase(piece);
  }
}

void Console::Pump() {
  for (;;) {
    pollfd want = Want();
    if (want.fd < 0) {
      services::TakeWaitingSignal();  // only the look for a signal
      return;
    }
    const int ready = services::WaitTakingSignals(&want, 1, Backlogged() ? -1 : 0);
    if (ready < 0 && errno == EINTR) return;  // a signal: the caller's to handle
    if (ready < 0) {
      Failed(want.fd, errno);
      continue;
    }
    if (ready == 0) return;  // the stream takes nothing now
    Ready(want.revents);
  }
}

void Console::Drain() {
  while (!Empty()) {
    pollfd want = Want();
    const int ready = services::WaitTakingSignals(&want, 1, -1);
    if (ready < 0 && errno == EINTR) {
      if (services::CaughtSignals() >= 2) return;
      continue;
    }
    if (ready < 0) {
      Failed(want.fd, errno);
      continue;
    }
    Ready(want.revents);
  }
}

}  // namespace pelkar::exporter
