// The rule by which a POSIX host maps a slashed DOS name, written out plainly over lstat and
// readdir, for the tests and the fuzzer to hold the host's walk against: each component that is
// not in its folder as written becomes the first entry in byte order that equals it without
// regard to ASCII case, if there is one; empty components, "." and ".." stay as they are. Header
// only and standard C++ over POSIX, so that the fuzz targets can use it without the test library.
#pragma once

#include <dirent.h>
#include <sys/stat.h>

#include <cstddef>
#include <string>

namespace testsupport {

inline bool SameLetters(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t k = 0; k < a.size(); ++k) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[k]) != lower(b[k])) return false;
  }
  return true;
}

/// The host name the rule gives for slashed, a DOS name with its drive dropped and its
/// backslashes made slashes, relative to the current folder.
inline std::string MappedByTheRule(const std::string& slashed) {
  std::string mapped;  // the components so far, each with the slash after it
  for (std::size_t at = 0;;) {
    const std::size_t slash = slashed.find('/', at);
    std::string component = slashed.substr(at, slash == std::string::npos ? slash : slash - at);
    struct stat st;
    if (!component.empty() && component != "." && component != ".." &&
        lstat((mapped + component).c_str(), &st) != 0) {
      std::string first;
      if (DIR* folder = opendir(mapped.empty() ? "." : mapped.c_str())) {
        while (const dirent* e = readdir(folder)) {
          const std::string entry = e->d_name;
          if (SameLetters(entry, component) && (first.empty() || entry < first)) first = entry;
        }
        closedir(folder);
      }
      if (!first.empty()) component = first;
    }
    mapped += component;
    if (slash == std::string::npos) return mapped;
    mapped += '/';
    at = slash + 1;
  }
}

/// Whether the slashed name stays inside the current folder: it is relative and no ".." takes it
/// above where it starts (a name that leaves it meets folders that others change).
inline bool StaysInside(const std::string& slashed) {
  if (!slashed.empty() && slashed[0] == '/') return false;
  int depth = 0;
  for (std::size_t at = 0;;) {
    const std::size_t slash = slashed.find('/', at);
    const std::string component =
        slashed.substr(at, slash == std::string::npos ? slash : slash - at);
    if (component == "..")
      --depth;
    else if (!component.empty() && component != ".")
      ++depth;
    if (depth < 0) return false;
    if (slash == std::string::npos) return true;
    at = slash + 1;
  }
}

}  // namespace testsupport
