// The standard output and error of pelkar-export's program, written so that the program is
// never held in a write: each text is queued and goes out, in order across both streams, in
// pieces of at most PIPE_BUF bytes, each written only once the program's wait has told that its
// stream takes one (a pipe then takes PIPE_BUF bytes at once, without waiting). So a reader that
// stops reading never keeps the program from a termination signal, which it takes only in that
// wait (services/signals.h). The streams' own flags are left as they are: they may be shared
// with other processes, which O_NONBLOCK on them would change too. On Windows, where a pipe
// cannot be asked whether it takes a write, a thread of the console's own writes the queue
// (console_win32.cpp), and the program's waits are woken when it has written.
#pragma once

#ifndef _WIN32
#include <poll.h>
#endif

#include <cstddef>
#include <deque>
#include <string>
#include <string_view>
#ifdef _WIN32
#include <condition_variable>
#include <mutex>
#include <thread>
#endif

namespace pelkar::exporter {

class Console {
 public:
  /// Over standard output and error (descriptors 1 and 2) or the descriptors given; a stream
  /// closed now takes nothing, and writing it fails with EBADF.
  Console();
  Console(int out, int err);
  ~Console();
  Console(const Console&) = delete;
  Console& operator=(const Console&) = delete;

  /// Queues text for standard output, or for standard error, after everything queued so far.
  void Out(std::string_view text);
  void Err(std::string_view text);
  bool Empty() const;
  /// More is queued than the program keeps waiting (a reader that does not read).
  bool Backlogged() const;

#ifndef _WIN32
  /// What the next piece waits for: its stream and POLLOUT; fd -1 when nothing is queued.
  pollfd Want() const;
  /// The wait told revents for the stream of Want(): writes the next piece when it may.
  void Ready(short revents);
#endif
  /// Writes what the streams take without waiting, and takes a termination signal that waits
  /// (services::CaughtSignal tells); waits in the program's wait while Backlogged.
  void Pump();
  /// Writes everything queued, waiting as long as it takes; stops at a second termination
  /// signal (the first one still lets the lines out).
  void Drain();

  /// The errno of the first write to standard output that failed; 0 when none did.
  int outError() const;

  /// The most bytes queued before Pump waits.
  static constexpr std::size_t Backlog = std::size_t{1} << 20;

 private:
  struct Piece {
    int fd;
    std::string text;
  };
  void Queue(int fd, std::string_view text);
  void Failed(int fd, int error);
  int out_;
  int err_;
  int outError_ = 0;
  int errError_ = 0;
  std::deque<Piece> queue_;  // texts in order; one piece per run of one stream
  std::size_t written_ = 0;  // of the first piece
  std::size_t queued_ = 0;
#ifdef _WIN32
  void Write();  // the writer's thread
  static void Wake(void* console);
  mutable std::mutex lock_;  // of everything above, between the program and the writer
  std::condition_variable changed_;
  bool writing_ = false;  // the writer holds the first piece's bytes in a write
  bool stop_ = false;
  std::thread writer_;
#endif
};

}  // namespace pelkar::exporter
