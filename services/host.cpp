/*
 * Two text helpers that write into the caller's buffer, end it with a NUL and yield the length.
 */
#include "services/host.h"

namespace services {

int SlashedName(const char* s, int n, HostName& host) {
  if (n >= 2 && ((s[0] >= 'A' && s[0] <= 'Z') || (s[0] >= 'a' && s[0] <= 'z')) && s[1] == ':') {
    s += 2;
    n -= 2;
  }
  // The drive is already gone, so it does not count toward the 79.
  if (n > 79) n = 79;
  if (n <= 0) {
    host[0] = '.';
    host[1] = '\0';
    return 0;
  }
  for (int k = 0; k < n; ++k) host[k] = s[k] == '\\' ? '/' : s[k];
  host[n] = '\0';
  return n;
}

int JoinArguments(int argc, char** argv, char* tail) {
  int n = 0;
  // Stopping at 127 leaves the last of the 128 bytes for the NUL.
  for (int k = 1; k < argc && n < 127; ++k) {
    if (k > 1) tail[n++] = ' ';
    for (const char* c = argv[k]; *c != '\0' && n < 127; ++c) tail[n++] = *c;
  }
  tail[n] = '\0';
  return n;
}

}  // namespace services
