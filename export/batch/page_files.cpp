/*
 * Reads what an output folder holds and puts an index page into it. The readers share one way of
 * opening, which accepts only regular files, and one read loop, and they answer with no value when
 * the file or folder cannot be opened. PublishPage first compares the page with the file in place,
 * then decides whether that file may be replaced, and only then stages and commits through
 * PendingFile. RealFolder works on paths alone and also accepts folders that do not exist yet.
 */
#include "export/batch/page_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string_view>

#include "export/batch/output_file.h"
#include "export/common/paths.h"
#include "export/common/text.h"
#include "export/formats/output_facts.h"

namespace pelkar::exporter {

namespace {

// Reads up to max bytes more into bytes from the descriptor's place.
void ReadMore(int fd, std::string& bytes, std::size_t max) {
  // The string is grown to the full size first so that read can fill it directly, then cut back to
  // what arrived. A read error ends the loop like the end of the file, keeping the bytes already
  // read.
  const std::size_t start = bytes.size();
  bytes.resize(start + max);
  std::size_t got = 0;
  while (got < max) {
    const ssize_t n = read(fd, bytes.data() + start + got, max - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  bytes.resize(start + got);
}

int OpenRegular(const std::string& path) {
  // O_NONBLOCK keeps the open from waiting for a writer when the path is a FIFO. The type is then
  // checked on the descriptor, so the file tested is the one that will be read.
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return -1;
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

std::optional<FolderListing> ListFolder(const std::string& dir) {
  DIR* folder = opendir(dir.c_str());
  if (folder == nullptr) return std::nullopt;
  FolderListing listing;
  for (;;) {
    errno = 0;
    const dirent* entry = readdir(folder);
    if (entry == nullptr) break;
    if (entry->d_name[0] == '.') continue;
    unsigned char type = entry->d_type;
    if (type == DT_UNKNOWN || type == DT_LNK) {
      struct stat st {};
      if (fstatat(dirfd(folder), entry->d_name, &st, 0) != 0) continue;
      // fstatat follows links, so a link to a regular file counts as a file. An entry reported as
      // a link that leads to a folder gets 0 and enters neither list.
      type = S_ISREG(st.st_mode) ? DT_REG : S_ISDIR(st.st_mode) && type == DT_UNKNOWN ? DT_DIR : 0;
    }
    if (type == DT_REG) listing.files.emplace_back(entry->d_name);
    if (type == DT_DIR) listing.folders.emplace_back(entry->d_name);  // links to folders: no
  }
  closedir(folder);
  std::sort(listing.files.begin(), listing.files.end());
  std::sort(listing.folders.begin(), listing.folders.end());
  return listing;
}

std::optional<std::string> ReadFileStart(const std::string& path, std::size_t max) {
  const int fd = OpenRegular(path);
  if (fd < 0) return std::nullopt;
  std::string bytes;
  ReadMore(fd, bytes, max);
  close(fd);  // only read
  return bytes;
}

std::optional<std::string> ReadFitsHead(const std::string& path, std::size_t maxBytes) {
  const int fd = OpenRegular(path);
  if (fd < 0) return std::nullopt;
  std::string head;
  while (head.size() < maxBytes) {
    const std::size_t before = head.size();
    ReadMore(fd, head, 2880);
    // A short block means the file has ended. Only the block just read is searched, as the earlier
    // ones were searched in their own rounds.
    if (head.size() < before + 2880 || HasEndCard(std::string_view(head).substr(before))) break;
  }
  close(fd);  // only read
  return head;
}

// Climbs from the full path until realpath succeeds, keeping the names passed on the way, then
// adds them back from the top down. With only /srv existing, /srv/gone/../new climbs to /srv
// holding new, .. and gone; adding gone gives /srv/gone, .. returns to /srv, and new gives
// /srv/new.
std::string RealFolder(const std::string& dir) {
  std::string path = dir.empty() ? "." : dir;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  std::vector<std::string> below;
  for (;;) {
    char real[PATH_MAX];
    if (realpath(path.c_str(), real) != nullptr) {
      std::string out = real;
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
    // Nothing is left to climb, so the path is returned unresolved; without this the loop could go
    // on for ever.
    if (parent == path || name.empty()) return path;
    below.push_back(name);
    path = parent;
  }
}

Status PublishPage(const std::string& dir, const std::string& name, const std::string& page,
                   bool force, bool (*ours)(std::string_view start)) {
  const std::string path = JoinPath(dir, name);
  const std::string shown = ShownName(path);
  // One byte more than the page, so that a longer file beginning with the same bytes compares as
  // different.
  std::optional<std::string> old = ReadFileStart(path, page.size() + 1);
  if (old && *old == page) return {};
  struct stat st {};
  // lstat looks at the name itself, so even a link that leads nowhere counts as existing.
  const bool exists = lstat(path.c_str(), &st) == 0;
  if (exists && S_ISDIR(st.st_mode)) return Failure{shown + " is a folder"};
  // An existing file that could not be read leaves old empty and so needs force too, since ours
  // has nothing to judge.
  if (exists && !force && !(old && ours(*old)))
    return Failure{shown +
                   " exists and is not an index page of pelkar-export (use --force to "
                   "replace it)"};
  Expected<PendingFile> pending = PendingFile::Write(
      dir, name, {reinterpret_cast<const unsigned char*>(page.data()), page.size()}, shown);
  if (!pending) return Failure{pending.reason()};
  // Replacing is allowed only if a file was seen above. One that appears since then under a free
  // name is refused, not overwritten.
  Status committed = pending->Commit(exists);
  if (!committed) return committed;
  return SyncFolder(dir);
}

}  // namespace pelkar::exporter
