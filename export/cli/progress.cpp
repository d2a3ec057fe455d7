/*
 * Keeps one status line on a terminal. Current and Done note what changed and call Draw, which
 * sends the text built by ProgressText through the console. Clear has to come before other output;
 * it marks the line hidden, so the next Current or Done draws at once instead of waiting out the
 * 100 ms.
 */
#include "export/cli/progress.h"

#include <cstdio>

#include "services/terminal.h"

namespace pelkar::exporter {

namespace {

// Back to the first column, then the terminal sequence that erases to the end of the line.
constexpr std::string_view Erase = "\r\x1b[K";

}  // namespace

std::string ProgressText(std::size_t done, std::size_t total, double perSecond,
                         std::string_view current, std::size_t width) {
  std::string text = std::to_string(done) + "/" + std::to_string(total);
  if (perSecond > 0) {
    char rate[32];
    std::snprintf(rate, sizeof rate, ", %.1f files/s", perSecond);
    text += rate;
  }
  if (!current.empty()) text += ", ";
  // The test keeps the unsigned subtraction from wrapping. With width 80 and 19 characters so far,
  // 60 are left.
  const std::size_t room = width > text.size() + 1 ? width - 1 - text.size() : 0;
  if (current.size() <= room) {
    text += current;
  } else if (room > 3) {
    // Cut at the start of a UTF-8 character.
    std::size_t from = current.size() - (room - 3);
    // Bytes of the form 10xxxxxx continue a character, so they are skipped.
    while (from < current.size() && (static_cast<unsigned char>(current[from]) & 0xc0) == 0x80)
      ++from;
    text += "...";
    text += current.substr(from);
  }
  if (text.size() >= width && width > 0) text.resize(width - 1);
  return text;
}

Progress::Progress(Console& console, int fd, std::size_t total)
    : console_(console),
      fd_(fd),
      terminal_(services::IsTerminal(fd)),
      total_(total),
      start_(std::chrono::steady_clock::now()) {}

void Progress::Current(std::string_view path) {
  if (!terminal_) return;
  current_.assign(path);
  Draw(!visible_);
}

void Progress::Done() {
  ++done_;
  if (terminal_) Draw(!visible_);
}

void Progress::Clear() {
  if (!terminal_ || !visible_) return;
  console_.Err(Erase);
  visible_ = false;
}

void Progress::Draw(bool force) {
  const auto now = std::chrono::steady_clock::now();
  if (!force && now - drawn_ < std::chrono::milliseconds(100)) return;
  drawn_ = now;
  const std::size_t columns = services::TerminalColumns(fd_);
  const std::size_t width = columns > 0 ? columns : 80;
  const double seconds = std::chrono::duration<double>(now - start_).count();
  // The average since the start, not the current speed.
  const double rate = done_ > 0 && seconds > 0 ? static_cast<double>(done_) / seconds : 0;
  console_.Err(std::string(Erase) + ProgressText(done_, total_, rate, current_, width));
  visible_ = true;
}

}  // namespace pelkar::exporter
