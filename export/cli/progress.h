// The progress line on a terminal: inputs done of the total, the rate, the current file,
// redrawn in place at most ten times a second and erased before any other line is written; its
// text goes out through the run's console, in order with the other lines.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "export/common/console.h"

namespace pelkar::exporter {

/// The line's text, at most width - 1 characters (the current file cut at its start).
std::string ProgressText(std::size_t done, std::size_t total, double perSecond,
                         std::string_view current, std::size_t width);

class Progress {
 public:
  /// Draws through console on fd (standard error), and only when fd is a terminal.
  Progress(Console& console, int fd, std::size_t total);
  bool shown() const { return terminal_; }
  /// The input now being worked on.
  void Current(std::string_view path);
  /// One more input done.
  void Done();
  /// Erases the line, so that another line can be written.
  void Clear();

 private:
  void Draw(bool force);
  Console& console_;
  int fd_;
  bool terminal_;
  bool visible_ = false;
  std::size_t total_;
  std::size_t done_ = 0;
  std::string current_;
  std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point drawn_;
};

}  // namespace pelkar::exporter
