#include "export/common/paths.h"

namespace pelkar::exporter {

namespace {

// The length of the path's drive ("C:"), which Windows puts before its folders; 0 elsewhere.
std::size_t DriveLength(std::string_view path) {
#ifdef _WIN32
  if (path.size() >= 2 && path[1] == ':' &&
      ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z')))
    return 2;
#endif
  (void)path;
  return 0;
}

}  // namespace

bool IsSeparator(char c) {
#ifdef _WIN32
  if (c == '\\') return true;
#endif
  return c == '/';
}

std::size_t LastComponentAt(std::string_view path) {
  const std::size_t drive = DriveLength(path);
  for (std::size_t at = path.size(); at > drive; --at)
    if (IsSeparator(path[at - 1])) return at;
  return drive;
}

std::string FolderOf(const std::string& path) {
  const std::size_t drive = DriveLength(path);
  const std::size_t name = LastComponentAt(path);
  if (name == 0) return ".";
  if (name == drive) return path.substr(0, drive);  // "C:x": the current folder of drive C
  // The separator before the name goes, but the root's own ("/", "C:\").
  return path.substr(0, name - 1 == drive ? name : name - 1);
}

std::string LastComponent(const std::string& path) {
  return path.substr(LastComponentAt(path));
}

std::string JoinPath(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  if (IsSeparator(dir.back()) || DriveLength(dir) == dir.size()) return dir + name;
  return dir + "/" + name;
}

std::string FoldedName(std::string_view name) {
  std::string folded(name);
#ifdef _WIN32
  for (char& c : folded)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
#endif
  return folded;
}

std::string WithoutTrailingSeparators(std::string path) {
  const std::size_t root = DriveLength(path) + 1;
  while (path.size() > root && IsSeparator(path.back())) path.pop_back();
  return path;
}

}  // namespace pelkar::exporter
