#include "services/temp_name.h"

#include <atomic>
#include <cstring>
#include <ctime>

namespace services {
namespace {

constexpr char Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr uint64_t AlphabetSize = sizeof Alphabet - 1;

// splitmix64's finaliser: every input bit reaches every output bit.
uint64_t Mix(uint64_t x) {
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9u;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBu;
  return x ^ (x >> 31);
}

bool IsNameCharacter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

}  // namespace

void FreshSuffix(uint64_t process, char* out) {
  // The counter tells apart the tries of one process within one clock tick; the address of a
  // local differs between processes where the system places stacks at random.
  // The C library's clocks: the C++ ones would tie the program to the C++ runtime library.
  static std::atomic<uint64_t> counter;
  const uint64_t tries = counter.fetch_add(1, std::memory_order_relaxed) + 1;
  std::timespec now{};
  std::timespec_get(&now, TIME_UTC);
  const uint64_t wall =
      static_cast<uint64_t>(now.tv_sec) * 1000000000u + static_cast<uint64_t>(now.tv_nsec);
  const uint64_t used = static_cast<uint64_t>(std::clock());
  char local = 0;
  uint64_t x = Mix(wall ^ (process << 40) ^ (process >> 24));
  x = Mix(x ^ used ^ (tries * 0x9E3779B97F4A7C15u));
  x = Mix(x ^ reinterpret_cast<uintptr_t>(&local));
  for (int k = 0; k < TempSuffixLength; ++k) {
    out[k] = Alphabet[x % AlphabetSize];
    x /= AlphabetSize;
  }
}

bool FreshTempName(const char* base, size_t n, uint64_t process, char* out, size_t cap) {
  if (cap == 0) return false;
  out[0] = '\0';
  if (n + TempNameExtra + 1 > cap) return false;
  out[0] = '.';
  std::memcpy(out + 1, base, n);
  out[n + 1] = '.';
  FreshSuffix(process, out + n + 2);
  out[n + TempNameExtra] = '\0';
  return true;
}

bool IsTempNameOf(const char* name, const char* base, size_t n) {
  if (std::strlen(name) != n + TempNameExtra || name[0] != '.' ||
      std::memcmp(name + 1, base, n) != 0 || name[n + 1] != '.')
    return false;
  for (int k = 0; k < TempSuffixLength; ++k)
    if (!IsNameCharacter(name[n + 2 + static_cast<size_t>(k)])) return false;
  return true;
}

}  // namespace services
