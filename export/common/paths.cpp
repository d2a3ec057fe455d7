/*
 * Splits a path at its last slash and joins it again, purely as text: "a/b/" gives the folder
 * "a/b" and an empty last component.
 */
#include "export/common/paths.h"

namespace pelkar::exporter {

std::string FolderOf(const std::string& path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  // For "/M51" the text before the slash is empty.
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string LastComponent(const std::string& path) {
  std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string JoinPath(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  if (dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

}  // namespace pelkar::exporter
