// The console of pelkar-export's program on Windows: the texts queued in order across both
// streams, written by a thread of the console's own (a pipe cannot be asked whether it takes
// a write), so that a reader that stops reading holds that thread, never the program; the
// program waits only where it must (Pump while backlogged, Drain at the end), woken by the
// writer and by a termination signal.
#include <utility>

#include "export/common/console.h"
#include "services/signals.h"
#include "services/terminal.h"

namespace pelkar::exporter {

Console::Console() : Console(1, 2) {}

Console::Console(int out, int err) : out_(out), err_(err) {
  services::WakeOnTerminationSignal(&Console::Wake, this);
  writer_ = std::thread([this] { Write(); });
}

Console::~Console() {
  services::StopWaking(this);
  bool idle = false;
  {
    std::lock_guard<std::mutex> held(lock_);
    stop_ = true;
    idle = !writing_;
  }
  changed_.notify_all();
  // A writer held in a write by a stream that takes nothing is left to the end of the process.
  if (idle) {
    writer_.join();
  } else {
    writer_.detach();
  }
}

void Console::Wake(void* console) {
  Console& c = *static_cast<Console*>(console);
  { std::lock_guard<std::mutex> held(c.lock_); }
  c.changed_.notify_all();
}

void Console::Out(std::string_view text) {
  std::lock_guard<std::mutex> held(lock_);
  if (outError_ == 0) Queue(out_, text);
  changed_.notify_all();
}

void Console::Err(std::string_view text) {
  std::lock_guard<std::mutex> held(lock_);
  if (errError_ == 0) Queue(err_, text);
  changed_.notify_all();
}

bool Console::Empty() const {
  std::lock_guard<std::mutex> held(lock_);
  return queue_.empty();
}

bool Console::Backlogged() const {
  std::lock_guard<std::mutex> held(lock_);
  return queued_ > Backlog;
}

int Console::outError() const {
  std::lock_guard<std::mutex> held(lock_);
  return outError_;
}

void Console::Queue(int fd, std::string_view text) {
  if (text.empty()) return;
  // Joined to the last piece when it is of the same stream and not being written.
  if (queue_.size() > (writing_ ? 1u : 0u) && queue_.back().fd == fd) {
    queue_.back().text.append(text);
  } else {
    queue_.push_back({fd, std::string(text)});
  }
  queued_ += text.size();
}

void Console::Write() {
  std::unique_lock<std::mutex> held(lock_);
  for (;;) {
    changed_.wait(held, [this] { return stop_ || !queue_.empty(); });
    if (queue_.empty()) return;  // stopped
    Piece& piece = queue_.front();
    const int fd = piece.fd;
    const std::string text = piece.text;  // the piece stays first while it is written
    writing_ = true;
    held.unlock();
    const int error = services::WriteStandardStream(fd, text.data(), text.size());
    held.lock();
    writing_ = false;
    queued_ -= queue_.front().text.size();
    queue_.pop_front();
    if (error != 0) Failed(fd, error);
    changed_.notify_all();
  }
}

// A stream that failed takes nothing more: what is queued for it goes.
void Console::Failed(int fd, int error) {
  (fd == out_ ? outError_ : errError_) = error;
  for (auto piece = queue_.begin(); piece != queue_.end();) {
    if (piece->fd != fd || (writing_ && piece == queue_.begin())) {
      ++piece;
      continue;
    }
    queued_ -= piece->text.size();
    piece = queue_.erase(piece);
  }
}

void Console::Pump() {
  std::unique_lock<std::mutex> held(lock_);
  changed_.wait(held, [this] { return queued_ <= Backlog || services::CaughtSignal() != 0; });
}

void Console::Drain() {
  std::unique_lock<std::mutex> held(lock_);
  changed_.wait(held, [this] { return queue_.empty() || services::CaughtSignals() >= 2; });
}

}  // namespace pelkar::exporter
