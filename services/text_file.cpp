#include "services/text_file.h"

#include <cstring>

#include "services/io_status.h"
#include "services/rewrite.h"
#include "services/text_number.h"

namespace services {

TextFile Output;

namespace {

// Takes the open handle h (or the code of a failed opening) into f.
void TakeOpened(TextFile& f, uint16_t code, HostHandle h, bool owned, TextMode mode) {
  FileIdentity id{};
  if (!owned && h == NoHandle) {
    code = NotOpen;  // the process was started without this standard handle
  } else if (code == 0) {
    uint16_t known = TheHost->identify(h, id);
    // A file of our own must be known; a standard handle that the system cannot describe (as
    // Wine's redirected ones) is still used, as a file that is no device.
    if (known != 0 && owned) code = known;
    if (known != 0) id = FileIdentity{};
  }
  if (code != 0) {
    if (owned && h != NoHandle) TheHost->close(h);  // nothing was read or written through it
    Fail(code);
    return;
  }
  f.handle = h;
  f.mode = mode;
  f.identity = id;
  f.isDevice = id.device;
  f.atEnd = false;
  f.metEnd = false;
  f.readFailed = false;
  f.bufPos = 0;
  f.bufEnd = 0;
}

// Makes sure a byte is ready in the buffer; false at the end of the file or on a failure.
bool FillBuffer(TextFile& f) {
  if (f.bufPos < f.bufEnd) return true;
  if (f.atEnd) return false;
  size_t got = 0;
  uint16_t code = TheHost->read(f.handle, f.buf, TextBufferSize, got);
  if (code != 0 || got == 0) {
    if (code != 0) {
      Fail(code);
      f.readFailed = true;
    }
    f.atEnd = true;
    return false;
  }
  f.bufPos = 0;
  f.bufEnd = static_cast<int>(got);
  return true;
}

// The status rule for reads; true when the read may go on.
bool MayRead(TextFile& f) {
  if (IoStatus != 0) return false;
  if (f.mode != TextMode::Reading) {
    Fail(NotOpenForReading);
    return false;
  }
  return true;
}

// The next byte without consuming it, or -1 when there is none (end, failure or status).
int PeekByte(TextFile& f) {
  if (!FillBuffer(f)) {
    f.metEnd = true;
    return -1;
  }
  return f.buf[f.bufPos];
}

// Skips codes 0 to 32 other than 26, then takes a token of at most cap bytes; yields its length.
int ReadToken(TextFile& f, char* token, int cap) {
  int c;
  while ((c = PeekByte(f)) >= 0 && c <= 32 && c != EndOfFileMark) ++f.bufPos;
  int n = 0;
  while (n < cap && (c = PeekByte(f)) > 32) {
    token[n++] = static_cast<char>(c);
    ++f.bufPos;
  }
  return n;
}

}  // namespace

void AssignText(TextFile& f, const char* name, int n) {
  f = TextFile{};
  AssignUpToNul(f.name, name, n);
}

void ResetText(TextFile& f) {
  if (f.mode != TextMode::Closed) CloseText(f);
  if (f.name.len == 0) {
    TakeOpened(f, 0, TheHost->standardHandle(StandardHandle::Input), false, TextMode::Reading);
    return;
  }
  HostName host;
  HostNameFor(f.name, host);
  HostHandle h = NoHandle;
  uint16_t code = TheHost->open(host, Access::ReadOnly, h);
  TakeOpened(f, code, h, true, TextMode::Reading);
}

void RewriteText(TextFile& f) {
  if (f.mode != TextMode::Closed) CloseText(f);
  if (f.name.len == 0) {
    TakeOpened(f, 0, TheHost->standardHandle(StandardHandle::Output), false, TextMode::Writing);
    return;
  }
  HostHandle h = NoHandle;
  uint16_t code = StageRewrite(f.name, h);
  TakeOpened(f, code, h, true, TextMode::Writing);
}

bool FlushText(TextFile& f) {
  if (f.mode != TextMode::Writing || f.bufEnd == 0) return true;
  size_t stored = 0;
  uint16_t code = TheHost->write(f.handle, f.buf, static_cast<size_t>(f.bufEnd), stored);
  if (code == 0 && stored < static_cast<size_t>(f.bufEnd)) code = ShortWrite;
  f.bufEnd = 0;
  if (code != 0) {
    Fail(code);
    return false;
  }
  return true;
}

void CloseText(TextFile& f) {
  if (f.mode == TextMode::Closed) {
    Fail(NotOpen);
    return;
  }
  FlushText(f);
  uint16_t code = f.name.len == 0 ? 0 : TheHost->close(f.handle);  // standard handles stay open
  f.mode = TextMode::Closed;
  if (code != 0) Fail(code);
}

unsigned char ReadChar(TextFile& f) {
  if (!MayRead(f)) return EndOfFileMark;
  int c = PeekByte(f);
  if (c < 0) return EndOfFileMark;
  ++f.bufPos;
  return static_cast<unsigned char>(c);
}

int ReadChars(TextFile& f, char* out, int cap) {
  if (!MayRead(f)) return 0;
  int n = 0;
  int c;
  while (n < cap && (c = PeekByte(f)) >= 0 && c != CarriageReturn && c != EndOfFileMark) {
    out[n++] = static_cast<char>(c);
    ++f.bufPos;
  }
  return n;
}

// Reads one token of at most cap bytes by the syntax parse; 0 when absent or malformed.
template <typename T>
T ReadNumber(TextFile& f, int cap, bool (*parse)(const char*, int, T&)) {
  T value{};
  if (!MayRead(f)) return value;
  char token[RealTokenMax];
  int n = ReadToken(f, token, cap);
  if (n > 0 && !parse(token, n, value)) {
    Fail(BadNumber);
    value = T{};
  }
  return value;
}

int32_t ReadInteger(TextFile& f) {
  return ReadNumber(f, IntegerTokenMax, ParseInteger);
}

Real ReadReal(TextFile& f) {
  return ReadNumber(f, RealTokenMax, ParseReal);
}

void WriteChars(TextFile& f, const char* s, int n) {
  if (IoStatus != 0) return;
  if (f.mode != TextMode::Writing) {
    Fail(NotOpenForWriting);
    return;
  }
  // A byte is stored only where the buffer has room. A full buffer goes to the system at once,
  // so the room check ends the loop early only if FlushText returned true with the buffer still
  // full, as it does for a file that is not open for writing.
  for (int k = 0; k < n && f.bufEnd < TextBufferSize; ++k) {
    f.buf[f.bufEnd++] = static_cast<unsigned char>(s[k]);
    if (f.bufEnd == TextBufferSize && !FlushText(f)) return;
  }
}

void EndWrite(TextFile& f) {
  if (f.isDevice && IoStatus == 0) FlushText(f);
}

void ConsoleLine(const char* s) {
  WriteChars(Output, s, static_cast<int>(std::strlen(s)));
  WriteChars(Output, "\r\n", 2);
  EndWrite(Output);
}

bool IsOpenFile(const TextFile& f, const PathStr& name) {
  if (f.mode == TextMode::Closed) return false;
  HostName host;
  TheHost->mapName(name.ch, name.len, host);
  FileIdentity id{};
  return TheHost->identifyName(host, id) == 0 && id.volume == f.identity.volume &&
         id.index == f.identity.index;
}

}  // namespace services
