// pelkar-export's standard streams and console on Windows. Files and pipes get the UTF-8
// bytes themselves, as on POSIX; a console window gets their characters through WriteConsoleW,
// as pelkar.exe writes its reports: a character cut by the end of one write is completed by
// the next, and a byte that is no UTF-8 shows as U+FFFD. The erase of a line ("\x1b[K", the
// progress line's) is the console's own where it takes such sequences, else written as blanks
// to the end of the line.
#include <windows.h>
// (shellapi.h needs windows.h first.)
#include <shellapi.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>

#include "services/system_win32.h"
#include "services/terminal.h"
#include "services/utf8.h"

namespace services {
namespace {

constexpr std::string_view EraseToEnd = "\x1b[K";
#ifndef ENABLE_VIRTUAL_TERMINAL_PROCESSING
constexpr DWORD ENABLE_VIRTUAL_TERMINAL_PROCESSING = 0x0004;
#endif

// What is known of one standard stream.
struct Stream {
  HANDLE handle = nullptr;
  bool console = false;
  bool sequences = false;  // the console takes the erase sequence itself
  Utf8Carry carry{};
};

std::mutex StreamsLock;  // the writer's thread and the program write the same streams
Stream Streams[2];
bool StreamsKnown = false;

Stream& StreamOf(int fd) {
  if (!StreamsKnown) {
    StreamsKnown = true;
    const DWORD which[2] = {STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
    for (int k = 0; k < 2; ++k) {
      Stream& s = Streams[k];
      s.handle = GetStdHandle(which[k]);
      DWORD mode = 0;
      s.console = s.handle != nullptr && s.handle != INVALID_HANDLE_VALUE &&
                  GetFileType(s.handle) == FILE_TYPE_CHAR && GetConsoleMode(s.handle, &mode);
      if (s.console)
        s.sequences = (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0 ||
                      SetConsoleMode(s.handle, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
    }
  }
  return Streams[fd == 2 ? 1 : 0];
}

int WriteUnits(HANDLE console, const char16_t* units, size_t n) {
  size_t done = 0;
  while (done < n) {
    DWORD written = 0;
    const DWORD part = static_cast<DWORD>(n - done < 4096 ? n - done : 4096);
    if (!WriteConsoleW(console, reinterpret_cast<const wchar_t*>(units + done), part, &written,
                       nullptr))
      return LastErrno();
    if (written == 0) return EIO;
    done += written;
  }
  return 0;
}

// Blanks from the cursor to the end of its line, the cursor left where it is.
int EraseLineEnd(HANDLE console) {
  CONSOLE_SCREEN_BUFFER_INFO info;
  if (!GetConsoleScreenBufferInfo(console, &info)) return LastErrno();
  const SHORT width = info.dwSize.X;
  if (info.dwCursorPosition.X >= width) return 0;
  DWORD filled = 0;
  return FillConsoleOutputCharacterW(console, L' ',
                                     static_cast<DWORD>(width - info.dwCursorPosition.X),
                                     info.dwCursorPosition, &filled)
             ? 0
             : LastErrno();
}

// The bytes as characters on a console, in pieces of the text buffer's size.
int WriteCharacters(Stream& s, std::string_view bytes) {
  constexpr size_t Piece = 512;
  char16_t units[Utf16Room(Piece)];
  while (!bytes.empty()) {
    const size_t part = bytes.size() < Piece ? bytes.size() : Piece;
    const size_t made = Utf8ToUtf16(s.carry, bytes.data(), part, units);
    if (const int err = WriteUnits(s.handle, units, made); err != 0) return err;
    bytes.remove_prefix(part);
  }
  return 0;
}

int WriteConsoleText(Stream& s, std::string_view bytes) {
  for (;;) {
    const size_t erase = bytes.find(EraseToEnd);
    if (erase == std::string_view::npos) return WriteCharacters(s, bytes);
    if (const int err = WriteCharacters(s, bytes.substr(0, erase)); err != 0) return err;
    const int err = s.sequences ? WriteCharacters(s, EraseToEnd) : EraseLineEnd(s.handle);
    if (err != 0) return err;
    bytes.remove_prefix(erase + EraseToEnd.size());
  }
}

}  // namespace

int WriteStandardStream(int fd, const char* data, size_t n) {
  std::lock_guard<std::mutex> held(StreamsLock);
  Stream& s = StreamOf(fd);
  if (s.handle == nullptr || s.handle == INVALID_HANDLE_VALUE) return EBADF;
  if (s.console) return WriteConsoleText(s, std::string_view(data, n));
  return WriteAllTo(s.handle, data, n);
}

void EndConsoleOutput() {
  std::lock_guard<std::mutex> held(StreamsLock);
  for (Stream& s : Streams) {
    char16_t unit;
    if (s.console && EndUtf8(s.carry, &unit) == 1) WriteUnits(s.handle, &unit, 1);
  }
}

void PutOutput(const char* text) {
  WriteStandardStream(1, text, std::strlen(text));
}

void PutOutputLine(const char* text) {
  PutOutput(text);
  PutOutput("\n");
}

void PrintError(const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  va_list again;
  va_copy(again, arguments);
  const int n = std::vsnprintf(nullptr, 0, format, arguments);
  va_end(arguments);
  if (n > 0) {
    std::string text(static_cast<size_t>(n) + 1, '\0');
    std::vsnprintf(text.data(), text.size(), format, again);
    WriteStandardStream(2, text.data(), static_cast<size_t>(n));
  }
  va_end(again);
}

int FlushOutput() {
  return 0;  // written through, without a buffer of the program's
}

void FlushStandardStreams() {}

std::vector<std::string> ProgramArguments(int, char**) {
  std::vector<std::string> args;
  int count = 0;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
  if (wide == nullptr) return args;
  for (int k = 1; k < count; ++k) args.push_back(Utf8Of(wide[k]));
  LocalFree(wide);
  return args;
}

bool IsTerminal(int fd) {
  std::lock_guard<std::mutex> held(StreamsLock);
  return (fd == 1 || fd == 2) && StreamOf(fd).console;
}

size_t TerminalColumns(int fd) {
  std::lock_guard<std::mutex> held(StreamsLock);
  if (fd != 1 && fd != 2) return 0;
  const Stream& s = StreamOf(fd);
  CONSOLE_SCREEN_BUFFER_INFO info;
  if (!s.console || !GetConsoleScreenBufferInfo(s.handle, &info)) return 0;
  return static_cast<size_t>(info.srWindow.Right - info.srWindow.Left + 1);
}

}  // namespace services
