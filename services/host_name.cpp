#include "services/host_name.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace services {
namespace {

char LowerAscii(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
}

bool SameIgnoringCase(const char* a, const char* b, size_t n) {
  for (size_t k = 0; k < n; ++k)
    if (LowerAscii(a[k]) != LowerAscii(b[k])) return false;
  return true;
}

bool Exists(const char* path) {
  struct stat st;
  return lstat(path, &st) == 0;
}

// Looks in directory dir for an entry equal to name[0..n) without regard to ASCII case and
// copies the first such entry in byte order over name. False when there is none.
bool MatchEntry(const char* dir, char* name, size_t n) {
  int fd;
  do fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) return false;
  alignas(8) char buf[4096];
  char best[256];
  bool found = false;
  for (;;) {
    ssize_t got = getdents64(fd, buf, sizeof buf);
    if (got <= 0) break;
    for (ssize_t at = 0; at < got;) {
      const auto* entry = reinterpret_cast<const struct dirent64*>(buf + at);
      at += entry->d_reclen;
      const char* entryName = entry->d_name;
      if (std::strlen(entryName) != n || !SameIgnoringCase(entryName, name, n)) continue;
      if (!found || std::memcmp(entryName, best, n) < 0) std::memcpy(best, entryName, n);
      found = true;
    }
  }
  close(fd);  // a directory opened only for reading: nothing is lost if this fails
  if (found) std::memcpy(name, best, n);
  return found;
}

}  // namespace

void MapHostName(const char* s, int n, char (&host)[HostNameSize]) {
  if (n >= 2 && ((s[0] >= 'A' && s[0] <= 'Z') || (s[0] >= 'a' && s[0] <= 'z')) && s[1] == ':') {
    s += 2;
    n -= 2;
  }
  if (n > HostNameSize - 1) n = HostNameSize - 1;
  if (n <= 0) {
    std::strcpy(host, ".");
    return;
  }
  for (int k = 0; k < n; ++k) host[k] = s[k] == '\\' ? '/' : s[k];
  host[n] = '\0';
  if (Exists(host)) return;

  // Walk the components; the first one that neither exists nor matches ends the walk.
  for (int start = 0; start < n;) {
    int end = start;
    while (end < n && host[end] != '/') ++end;
    size_t len = static_cast<size_t>(end - start);
    bool dotName = (len == 1 && host[start] == '.') ||
                   (len == 2 && host[start] == '.' && host[start + 1] == '.');
    if (len > 0 && !dotName) {
      char saved = host[end];
      host[end] = '\0';
      bool present = end < n && Exists(host);  // the whole name is already known missing
      host[end] = saved;
      if (!present) {
        char dir[HostNameSize];
        if (start == 0) {
          std::strcpy(dir, ".");
        } else if (start == 1) {
          std::strcpy(dir, "/");
        } else {
          std::memcpy(dir, host, static_cast<size_t>(start - 1));
          dir[start - 1] = '\0';
        }
        if (!MatchEntry(dir, host + start, len)) return;
      }
    }
    start = end + 1;
  }
}

}  // namespace services
