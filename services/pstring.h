// Fixed-capacity strings: a length and at most N characters, never on the heap.
#pragma once

#include <cstdint>
#include <cstring>

namespace services {

/// A string of at most N (up to 255) characters; storing or joining cuts at N.
template <int N>
struct Str {
  static_assert(N > 0 && N <= 255, "string capacity is 1 to 255");
  uint8_t len;
  char ch[static_cast<size_t>(N)];
};

using PathStr = Str<79>;
using DirStr = Str<67>;
using NameStr = Str<8>;
using ExtStr = Str<4>;
using LineStr = Str<255>;

/// Replaces d with the first n characters of s, cut to d's capacity.
template <int N>
void Assign(Str<N>& d, const char* s, int n) {
  if (n > N) n = N;
  if (n < 0) n = 0;
  std::memmove(d.ch, s, static_cast<size_t>(n));
  d.len = static_cast<uint8_t>(n);
}

/// Replaces d with s, cut to d's capacity.
template <int N, int M>
void Assign(Str<N>& d, const Str<M>& s) {
  Assign(d, s.ch, s.len);
}

/// Replaces d with s[0..n) up to its first NUL, cut to d's capacity.
template <int N>
void AssignUpToNul(Str<N>& d, const char* s, int n) {
  const void* nul = std::memchr(s, '\0', static_cast<size_t>(n < 0 ? 0 : n));
  Assign(d, s, nul ? static_cast<int>(static_cast<const char*>(nul) - s) : n);
}

/// Appends the first n characters of s to d, cutting the result at d's capacity.
template <int N>
void Append(Str<N>& d, const char* s, int n) {
  int room = N - d.len;
  if (n > room) n = room;
  if (n <= 0) return;
  std::memmove(d.ch + d.len, s, static_cast<size_t>(n));
  d.len = static_cast<uint8_t>(d.len + n);
}

/// Appends a NUL-terminated text to d, cut at d's capacity.
template <int N>
void Append(Str<N>& d, const char* s) {
  Append(d, s, static_cast<int>(std::strlen(s)));
}

/// Appends s to d, cut at d's capacity.
template <int N, int M>
void Append(Str<N>& d, const Str<M>& s) {
  Append(d, s.ch, s.len);
}

/// True when a and b have the same length and the same characters (case counts).
template <int N, int M>
bool Equal(const Str<N>& a, const Str<M>& b) {
  return a.len == b.len && std::memcmp(a.ch, b.ch, a.len) == 0;
}

/// True when a holds exactly the NUL-terminated text s.
template <int N>
bool Equal(const Str<N>& a, const char* s) {
  size_t n = std::strlen(s);
  return a.len == n && std::memcmp(a.ch, s, n) == 0;
}

/// Copies s into out as a NUL-terminated text; out must hold N + 1 bytes.
template <int N>
void ToCString(const Str<N>& s, char (&out)[static_cast<size_t>(N) + 1]) {
  std::memcpy(out, s.ch, s.len);
  out[s.len] = '\0';
}

}  // namespace services
