// Names for files that stand in for another until they take its place: a dot, the other file's
// name, a dot and six letters or digits, such as ".M51.ST6.x7Qa2K". One generator serves every
// host and both programs. Standard C++ only: no heap, no system header.
#pragma once

#include <cstddef>
#include <cstdint>

namespace services {

/// Letters and digits after the last dot of a temporary name.
inline constexpr int TempSuffixLength = 6;
/// What a temporary name adds to the name it stands for: two dots and the suffix.
inline constexpr int TempNameExtra = TempSuffixLength + 2;

/// Fills out[0..6) with letters and digits that differ from call to call and, through process
/// (the caller's process number) and moment (a fine clock of the caller's host), from process
/// to process. No NUL is added.
void FreshSuffix(uint64_t process, uint64_t moment, char* out);
/// True for a character that FreshSuffix may write (an ASCII letter or digit).
bool IsSuffixLetter(char c);

/// Writes ".BASE.xxxxxx" of base[0..n) with a fresh suffix into out (cap bytes, NUL-ended);
/// false, with out empty, when it does not fit.
bool FreshTempName(const char* base, size_t n, uint64_t process, uint64_t moment, char* out,
                   size_t cap);

}  // namespace services
