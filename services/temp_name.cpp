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

}  // namespace

void FreshSuffix(uint64_t process, uint64_t moment, char* out) {
  // The counter tells apart the tries of one process within one clock tick; the address of a
  // local differs between processes where the system places stacks at random.
  static std::atomic<uint64_t> counter;
  const uint64_t tries = counter.fetch_add(1, std::memory_order_relaxed) + 1;
  const uint64_t seconds = static_cast<uint64_t>(std::time(nullptr));
  char local = 0;
  uint64_t x = Mix(moment ^ (process << 40) ^ (process >> 24));
  x = Mix(x ^ (seconds << 20) ^ (tries * 0x9E3779B97F4A7C15u));
  x = Mix(x ^ reinterpret_cast<uintptr_t>(&local));
  for (int k = 0; k < TempSuffixLength; ++k) {
    out[k] = Alphabet[x % AlphabetSize];
    x /= AlphabetSize;
  }
}

bool IsSuffixLetter(char c) {
  return c != '\0' && std::memchr(Alphabet, c, AlphabetSize) != nullptr;
}

bool FreshTempName(const char* base, size_t n, uint64_t process, uint64_t moment, char* out,
                   size_t cap) {
  if (cap == 0) return false;
  out[0] = '\0';
  if (n + TempNameExtra + 1 > cap) return false;
  out[0] = '.';
  std::memcpy(out + 1, base, n);
  out[n + 1] = '.';
  FreshSuffix(process, moment, out + n + 2);
  out[n + TempNameExtra] = '\0';
  return true;
}

}  // namespace services
