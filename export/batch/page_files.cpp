#include "export/batch/page_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>

#include "export/batch/output_file.h"
#include "export/common/files.h"
#include "export/common/paths.h"
#include "export/common/text.h"
#include "export/formats/output_facts.h"
#include "services/system.h"

namespace pelkar::exporter {

namespace {

// A regular file opened for reading; -1 with errno set when it cannot be (ENOENT when it is
// no regular file).
int OpenRegular(const std::string& path) {
  const int fd = services::OpenRetrying(AT_FDCWD, path.c_str(), O_RDONLY | O_NONBLOCK, 0);
  if (fd < 0) return -1;
  struct stat st {};
  const int err = services::TheSystem->fstat(fd, &st) != 0 ? errno
                  : S_ISREG(st.st_mode)                    ? 0
                                                           : ENOENT;
  if (err == 0) return fd;
  services::TheSystem->close(fd);
  errno = err;
  return -1;
}

// Up to max bytes of the regular file; none with error set when there is none or it cannot be
// read.
std::optional<std::string> ReadStartOf(const std::string& path, std::size_t max, int& error) {
  error = 0;
  const int fd = OpenRegular(path);
  if (fd < 0) {
    error = errno;
    return std::nullopt;
  }
  std::string bytes;
  const bool read = ReadMore(fd, bytes, max) == 0;
  if (!read) error = errno;
  services::TheSystem->close(fd);  // only read
  if (!read) return std::nullopt;
  return bytes;
}

}  // namespace

std::optional<FolderListing> ListFolder(const std::string& dir, int& error) {
  FolderReader folder(dir);
  error = folder.error();
  if (error != 0) return std::nullopt;
  FolderListing listing;
  std::string name;
  unsigned char type = DT_UNKNOWN;
  while (folder.Next(name, type)) {
    if (name[0] == '.') continue;
    if (type == DT_UNKNOWN || type == DT_LNK) {
      struct stat st {};
      if (folder.Stat(name, st, true) != 0) continue;
      type = S_ISREG(st.st_mode) ? DT_REG : S_ISDIR(st.st_mode) && type == DT_UNKNOWN ? DT_DIR : 0;
    }
    if (type == DT_REG) listing.files.push_back(name);
    if (type == DT_DIR) listing.folders.push_back(name);  // links to folders: no
  }
  error = folder.error();
  if (error != 0) return std::nullopt;
  std::sort(listing.files.begin(), listing.files.end());
  std::sort(listing.folders.begin(), listing.folders.end());
  return listing;
}

std::optional<std::string> ReadFileStart(const std::string& path, std::size_t max) {
  int error = 0;
  return ReadStartOf(path, max, error);
}

std::optional<std::string> ReadFitsHead(const std::string& path, std::size_t maxBytes, int& error) {
  error = 0;
  const int fd = OpenRegular(path);
  if (fd < 0) {
    error = errno;
    return std::nullopt;
  }
  std::string head;
  bool read = true;
  while (read && head.size() < maxBytes) {
    const std::size_t before = head.size();
    read = ReadMore(fd, head, 2880) == 0;
    if (!read) error = errno;
    if (head.size() < before + 2880 || HasEndCard(std::string_view(head).substr(before))) break;
  }
  services::TheSystem->close(fd);  // only read
  if (!read) return std::nullopt;
  return head;
}

std::string RealFolder(const std::string& dir) {
  std::string path = dir.empty() ? "." : dir;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  std::vector<std::string> below;
  for (;;) {
    if (std::optional<std::string> real = ResolvedPath(path)) {
      std::string out = *real;
      for (auto it = below.rbegin(); it != below.rend(); ++it) {
        if (*it == "..") {
          out = FolderOf(out);
        } else if (*it != "." && !it->empty()) {
          out = out == "/" ? "/" + *it : out + "/" + *it;
        }
      }
      return out;
    }
    const std::string parent = FolderOf(path);
    const std::string name = LastComponent(path);
    if (parent == path || name.empty()) return path;
    below.push_back(name);
    path = parent;
  }
}

Status PublishPage(const std::string& dir, const std::string& name, const std::string& page,
                   bool force, bool (*ours)(std::string_view start)) {
  const std::string path = JoinPath(dir, name);
  const std::string shown = ShownName(path);
  struct stat st {};
  const int missing = LinkStatOf(path, st);
  if (missing != 0 && missing != ENOENT)
    return Failure{"cannot use " + shown + ": " + std::strerror(missing), missing};
  const bool exists = missing == 0;
  if (exists && S_ISDIR(st.st_mode)) return Failure{shown + " is a folder"};
  int error = 0;
  std::optional<std::string> old =
      exists ? ReadStartOf(path, page.size() + 1, error) : std::nullopt;
  if (old && *old == page) return {};
  if (exists && !old && error != ENOENT)
    return Failure{"cannot read " + shown + ": " + std::strerror(error), error};
  if (exists && !force && !(old && ours(*old)))
    return Failure{shown +
                   " exists and is not an index page of pelkar-export (use --force to "
                   "replace it)"};
  // A page of its own, published as the outputs are (a group of one), in a folder rid of what
  // killed runs left there first (a folder of pages alone is no input's output folder).
  RemoveAbandonedStaging(dir);
  OutputBatch batch(exists);
  const std::size_t group = batch.AddGroup();
  Status outcome = batch.Stage(
      group, dir, name, {reinterpret_cast<const unsigned char*>(page.data()), page.size()}, shown);
  if (outcome) batch.Publish([&](std::size_t, const Status& published) { outcome = published; });
  // Each failure names the page.
  if (!outcome && outcome.reason().find(shown) == std::string::npos)
    return Failure{shown + ": " + outcome.reason(), outcome.error()};
  return outcome;
}

}  // namespace pelkar::exporter
