// Text files: a character stream for reading, a buffered stream for writing, and the console.
#pragma once

#include <cstdint>

#include "services/host.h"
#include "services/pstring.h"
#include "services/real.h"

namespace services {

inline constexpr int TextBufferSize = 128;
inline constexpr char EndOfFileMark = 26;
inline constexpr char LineFeed = 10;
inline constexpr char CarriageReturn = 13;

enum class TextMode : uint8_t { Closed, Reading, Writing };

/// A text-file variable; all zero is a closed variable bound to no name.
struct TextFile {
  TextMode mode;
  PathStr name;
  HostHandle handle;
  bool isDevice;    // writes to a character device are passed on at each line end
  bool atEnd;       // the system has reported the end of the file, or a failed refill
  bool metEnd;      // a read came up short: the end of the file or a failed refill
  bool readFailed;  // the system failed a refill: the file could not be read
  int bufPos;
  int bufEnd;
  FileIdentity identity;  // of the open file, for telling two names of one file apart
  unsigned char buf[TextBufferSize];
};

/// The console's standard output, open for writing from start-up on.
extern TextFile Output;

/// Binds f to the first 79 characters of name (up to a NUL) and marks it closed.
template <int N>
void AssignText(TextFile& f, const Str<N>& name);
void AssignText(TextFile& f, const char* name, int n);

/// Opens the existing file for reading at its first byte; "" is standard input.
void ResetText(TextFile& f);

/// Creates the file for writing, empty, under a temporary name that stands for it until
/// CommitRewrite (rewrite.h); "" is standard output.
void RewriteText(TextFile& f);

/// Closes f, writing out what is buffered first; NotOpen when it is not open.
void CloseText(TextFile& f);

/// The next byte, consumed; EndOfFileMark at the end of the file or on a failed refill (status
/// rule).
unsigned char ReadChar(TextFile& f);

/// Takes up to cap bytes into out until a CR or the mark is next or the file ends; yields the
/// count.
int ReadChars(TextFile& f, char* out, int cap);

/// Reads a string of at most N characters (see ReadChars).
template <int N>
void ReadString(TextFile& f, Str<N>& s) {
  s.len = static_cast<uint8_t>(ReadChars(f, s.ch, N));
}

/// Reads one integer token; 0 when absent, 0 and BadNumber when malformed.
int32_t ReadInteger(TextFile& f);

/// Reads one real token; 0 when absent, 0 and BadNumber when malformed.
Real ReadReal(TextFile& f);

/// True when a read of f has come up short (end of the file or a failed refill).
inline bool MetEnd(const TextFile& f) {
  return f.metEnd;
}

/// True when the system failed a read of f (not its end).
inline bool ReadFailed(const TextFile& f) {
  return f.readFailed;
}

/// Puts n bytes into the write buffer of f (status rule); a full buffer goes to the system.
void WriteChars(TextFile& f, const char* s, int n);

template <int N>
void WriteString(TextFile& f, const Str<N>& s) {
  WriteChars(f, s.ch, s.len);
}

inline void WriteChar(TextFile& f, char c) {
  WriteChars(f, &c, 1);
}

/// Ends a write statement: a character device gets what was written, while IoStatus is 0.
void EndWrite(TextFile& f);

/// Writes a console line: the text, then CR LF (status rule).
void ConsoleLine(const char* s);
template <int N>
void ConsoleLine(const Str<N>& s) {
  WriteString(Output, s);
  ConsoleLine("");
}

/// Writes out whatever the buffer of f still holds; false when the system did not take it all.
bool FlushText(TextFile& f);

/// True when the DOS name denotes the very file that f has open.
bool IsOpenFile(const TextFile& f, const PathStr& name);

template <int N>
void AssignText(TextFile& f, const Str<N>& name) {
  AssignText(f, name.ch, name.len);
}

}  // namespace services
