/*
 * Converts between UTF-8 and UTF-16 without allocating. Utf8ToUtf16 takes the bytes one by one and
 * parks an unfinished sequence in the caller's carry, so a character may be split over several
 * calls; EndUtf8 must follow the last call to report a start that was never completed.
 * Utf16CharToUtf8 goes the other way, one character per call, and keeps no state.
 */
#include "services/utf8.h"

namespace services {
namespace {

constexpr char16_t Replacement = 0xFFFD;

// How many bytes the sequence that lead begins holds; 0 when lead never begins one.
int SequenceLength(unsigned char lead) {
  if (lead < 0x80) return 1;
  // 0xC0 and 0xC1 could only begin overlong forms, and leads above 0xF4 would pass U+10FFFF.
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

// Whether next may stand at position at (1..3) of the sequence that begins with lead: no
// overlong form, no surrogate, nothing above U+10FFFF.
bool MayFollow(unsigned char lead, int at, unsigned char next) {
  if (at == 1) {
    if (lead == 0xE0) return next >= 0xA0 && next <= 0xBF;
    if (lead == 0xED) return next >= 0x80 && next <= 0x9F;
    if (lead == 0xF0) return next >= 0x90 && next <= 0xBF;
    if (lead == 0xF4) return next >= 0x80 && next <= 0x8F;
  }
  return next >= 0x80 && next <= 0xBF;
}

// The units of the complete valid sequence s[0..length) into out; yields their number.
size_t Emit(const unsigned char* s, int length, char16_t* out) {
  // The mask leaves the lead's payload bits: 0x1F for two bytes, 0x0F for three, 0x07 for four.
  uint32_t c = length == 1 ? s[0] : s[0] & (0x7Fu >> length);
  for (int k = 1; k < length; ++k) c = (c << 6) | (s[k] & 0x3Fu);
  if (c < 0x10000) {
    out[0] = static_cast<char16_t>(c);
    return 1;
  }
  // U+1F600 leaves 0xF600, whose upper bits 0x3D give 0xD83D and whose lower ten bits 0x200 give
  // 0xDE00.
  c -= 0x10000;
  out[0] = static_cast<char16_t>(0xD800 + (c >> 10));
  out[1] = static_cast<char16_t>(0xDC00 + (c & 0x3FF));
  return 2;
}

}  // namespace

size_t Utf8ToUtf16(Utf8Carry& carry, const char* in, size_t n, char16_t* out) {
  size_t made = 0;
  for (size_t k = 0; k < n; ++k) {
    const unsigned char byte = static_cast<unsigned char>(in[k]);
    if (carry.held > 0) {
      const int length = SequenceLength(carry.bytes[0]);
      if (MayFollow(carry.bytes[0], carry.held, byte)) {
        // Only an incomplete start is stored, so held never passes 3, the size of bytes.
        if (carry.held + 1 < length) {
          carry.bytes[carry.held++] = byte;
          continue;
        }
        unsigned char whole[4] = {carry.bytes[0], carry.bytes[1], carry.bytes[2], 0};
        whole[carry.held] = byte;
        made += Emit(whole, length, out + made);
        carry.held = 0;
        continue;
      }
      // There is no continue after this, so one byte can make two units: with 0xE2 0x82 held, "A"
      // yields U+FFFD and "A". That is why Utf16Room allows two per byte.
      out[made++] = Replacement;  // a start cut short; the byte begins afresh
      carry.held = 0;
    }
    const int length = SequenceLength(byte);
    if (length == 1) {
      out[made++] = byte;
    } else if (length == 0) {
      out[made++] = Replacement;
    } else {
      carry.bytes[0] = byte;
      carry.held = 1;
    }
  }
  return made;
}

size_t EndUtf8(Utf8Carry& carry, char16_t* out) {
  if (carry.held == 0) return 0;
  carry.held = 0;
  out[0] = Replacement;
  return 1;
}

int Utf16CharToUtf8(const char16_t* in, size_t n, size_t& used, char* out) {
  uint32_t c = in[0];
  used = 1;
  // Without a low surrogate behind it, a high one stays as it is and takes the three-byte branch
  // below.
  if (c >= 0xD800 && c <= 0xDBFF && n > 1 && in[1] >= 0xDC00 && in[1] <= 0xDFFF) {
    c = 0x10000 + ((c - 0xD800) << 10) + (in[1] - 0xDC00u);
    used = 2;
  }
  if (c < 0x80) {
    out[0] = static_cast<char>(c);
    return 1;
  }
  if (c < 0x800) {
    out[0] = static_cast<char>(0xC0 | (c >> 6));
    out[1] = static_cast<char>(0x80 | (c & 0x3F));
    return 2;
  }
  if (c < 0x10000) {
    out[0] = static_cast<char>(0xE0 | (c >> 12));
    out[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (c & 0x3F));
    return 3;
  }
  out[0] = static_cast<char>(0xF0 | (c >> 18));
  out[1] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
  out[2] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
  out[3] = static_cast<char>(0x80 | (c & 0x3F));
  return 4;
}

}  // namespace services
