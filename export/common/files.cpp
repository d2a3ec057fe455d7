/*
 * Reads files, lists folders and makes or removes them on POSIX, through the call table
 * services::TheSystem and its helpers, and reports failures as errno values or a Failure. What a
 * path names is mostly judged after opening, from the descriptor itself, so that the check and the
 * read concern the same file. The free functions that open a path close it before they return,
 * while RegularFile and FolderReader hold their descriptor until they are destroyed.
 */
#include "export/common/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "services/staged_file_posix.h"
#include "services/system.h"

namespace pelkar::exporter {

namespace {

// Link comes up only for a stat that did not follow links; FIFOs, sockets and devices are Other.
FileKind KindOf(mode_t mode) {
  return S_ISREG(mode)   ? FileKind::Regular
         : S_ISDIR(mode) ? FileKind::Folder
         : S_ISLNK(mode) ? FileKind::Link
                         : FileKind::Other;
}

FileFacts FactsOf(const struct stat& st) {
  return {KindOf(st.st_mode), static_cast<std::uint64_t>(st.st_dev),
          static_cast<std::uint64_t>(st.st_ino), static_cast<std::uint64_t>(st.st_size),
          static_cast<std::int64_t>(st.st_mtim.tv_sec)};
}

// The path is taken relative to dir, an open folder or AT_FDCWD; facts stays untouched on failure.
int Described(int dir, const char* path, FileFacts& facts, int flags) {
  struct stat st {};
  if (services::TheSystem->fstatat(dir, path, &st, flags) != 0) return errno;
  facts = FactsOf(st);
  return 0;
}

// An input is opened without waiting on a FIFO or a device that has no writer.
constexpr int ReadFlags = O_RDONLY | O_NONBLOCK;

}  // namespace

int StatOf(const std::string& path, FileFacts& facts) {
  return Described(AT_FDCWD, path.c_str(), facts, 0);
}

// A link whose target is gone still succeeds here, where StatOf gives ENOENT.
int LinkStatOf(const std::string& path, FileFacts& facts) {
  return Described(AT_FDCWD, path.c_str(), facts, AT_SYMLINK_NOFOLLOW);
}

// A file longer than max comes back as max + 1 bytes, which is how a caller can tell that it is
// too long. With max 100, a file of 40 bytes gets a buffer of 41 and returns 40; one of 500
// returns 101.
Expected<std::vector<unsigned char>> ReadWholeFile(const std::string& path, std::size_t max,
                                                   std::int64_t* modified) {
  const int fd = services::OpenRetrying(AT_FDCWD, path.c_str(), ReadFlags, 0);
  if (fd < 0) {
    // A socket, or a device with no driver, cannot be opened: it is no regular file either.
    const int err = errno;
    FileFacts facts;
    // With no descriptor to ask, the path is looked at again. The errno was saved first, as this
    // call may change it.
    if (err != ENOENT && StatOf(path, facts) == 0 && !facts.regular() && !facts.folder())
      return Failure{"not a regular file", err};
    return Failure{std::strerror(err), err};
  }
  struct stat st {};
  int err = services::TheSystem->fstat(fd, &st) == 0 ? 0 : errno;
  if (err == 0 && modified != nullptr) *modified = st.st_mtim.tv_sec;
  std::vector<unsigned char> bytes;
  if (err == 0 && S_ISREG(st.st_mode)) {
    const auto size = static_cast<std::size_t>(st.st_size);
    bytes.resize(size < max ? size + 1 : max + 1);
    std::size_t got = 0;
    err = services::ReadAll(fd, bytes.data(), bytes.size(), got);
    bytes.resize(got);
  }
  services::TheSystem->close(fd);  // only read
  // Only regular files are read, so an error with any other mode means that fstat failed and st is
  // still zeroed.
  if (err != 0 && !S_ISREG(st.st_mode)) return Failure{std::strerror(err), err};
  if (err != 0) return Failure{std::string("cannot read: ") + std::strerror(err), err};
  if (S_ISDIR(st.st_mode)) return Failure{"is a folder"};
  if (!S_ISREG(st.st_mode)) return Failure{"not a regular file"};
  return bytes;
}

// Unlike ReadWholeFile, this takes FIFOs and devices too, and stops at max without a sign that
// more followed: with max 100, a file of 500 bytes gives 100.
int ReadAnyFile(const std::string& path, std::size_t max, std::vector<unsigned char>& bytes,
                std::int64_t& modified) {
  const int fd = services::OpenRetrying(AT_FDCWD, path.c_str(), ReadFlags, 0);
  if (fd < 0) return errno;
  struct stat st {};
  int err = services::TheSystem->fstat(fd, &st) == 0 ? 0 : errno;
  if (err == 0 && S_ISDIR(st.st_mode)) err = EISDIR;
  if (err == 0) {
    modified = st.st_mtim.tv_sec;
    const auto size = static_cast<std::size_t>(st.st_size);
    bytes.resize(S_ISREG(st.st_mode) ? std::min(size + 1, max) : max);
    std::size_t got = 0;
    err = services::ReadAll(fd, bytes.data(), bytes.size(), got);
    bytes.resize(got);
    // The size of a stream is not known ahead, so its buffer was max bytes long, however little
    // came.
    if (!S_ISREG(st.st_mode)) bytes.shrink_to_fit();
  }
  services::TheSystem->close(fd);  // only read: its result changes nothing
  return err;
}

// Leaves the descriptor's own position alone. Success with got below size means that the file
// ended: a first read of 60 bytes out of 100 is followed by one for 40 at offset + 60.
int ReadAt(int fd, std::uint64_t offset, void* data, std::size_t size, std::size_t& got) {
  got = 0;
  while (got < size) {
    const ssize_t n = services::TheSystem->pread(fd, static_cast<char*>(data) + got, size - got,
                                                 static_cast<off_t>(offset + got));
    if (n < 0) return errno;
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return 0;
}

// An empty file gives an empty string with error 0; nullopt comes only with error set.
std::optional<std::string> ReadStart(const std::string& path, std::size_t max, int& error) {
  error = 0;
  const int fd = services::OpenRetrying(AT_FDCWD, path.c_str(), ReadFlags, 0);
  if (fd < 0) {
    error = errno;
    return std::nullopt;
  }
  std::string bytes(max, '\0');
  std::size_t got = 0;
  error = services::ReadAll(fd, bytes.data(), max, got);
  services::TheSystem->close(fd);
  if (error != 0) return std::nullopt;
  bytes.resize(got);
  return bytes;
}

RegularFile::RegularFile(const std::string& path) {
  fd_ = services::OpenRetrying(AT_FDCWD, path.c_str(), ReadFlags, 0);
  if (fd_ < 0) {
    error_ = errno;
    return;
  }
  struct stat st {};
  // Anything but a regular file is reported as ENOENT, as if nothing were there.
  error_ = services::TheSystem->fstat(fd_, &st) != 0 ? errno : S_ISREG(st.st_mode) ? 0 : ENOENT;
  if (error_ == 0) {
    facts_ = FactsOf(st);
    return;
  }
  services::TheSystem->close(fd_);  // only opened
  // Keeps the destructor from closing the descriptor again, and makes ReadMore refuse.
  fd_ = -1;
}

RegularFile::~RegularFile() {
  if (fd_ >= 0) services::TheSystem->close(fd_);  // only read
}

// Appends up to max bytes to what the caller holds. The end of the file is also true, with bytes
// no longer than before; after a failed read, what came ahead of the error stays appended.
bool RegularFile::ReadMore(std::string& bytes, std::size_t max) {
  if (fd_ < 0) return false;
  const std::size_t start = bytes.size();
  bytes.resize(start + max);
  std::size_t got = 0;
  error_ = services::ReadAll(fd_, bytes.data() + start, max, got);
  bytes.resize(start + got);
  return error_ == 0;
}

std::optional<std::string> ResolvedPath(const std::string& path) {
  // The system names an open file by its real path in /proc.
  const int fd = services::OpenRetrying(AT_FDCWD, path.c_str(), O_PATH, 0);
  if (fd < 0) return std::nullopt;
  char link[services::DescriptorPathSize];
  services::DescriptorPath(fd, link);
  char real[PATH_MAX];
  const ssize_t n = services::TheSystem->readlinkat(AT_FDCWD, link, real, sizeof real);
  services::TheSystem->close(fd);
  // readlinkat cuts a long path without an error and adds no final null, so a full buffer counts
  // as a failure.
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof real || real[0] != '/') return std::nullopt;
  return std::string(real, static_cast<std::size_t>(n));
}

FolderReader::FolderReader(const std::string& path) : path_(path), buffer_(32768) {
  handle_ = services::OpenRetrying(AT_FDCWD, path.c_str(), O_RDONLY | O_DIRECTORY, 0);
  if (handle_ < 0) error_ = errno;
}

FolderReader::~FolderReader() {
  if (handle_ >= 0) services::TheSystem->close(static_cast<int>(handle_));
}

// False means the end or a failure; error_ is set only for the latter, and then later calls stay
// false.
bool FolderReader::Next(std::string& name, FileKind& kind) {
  if (handle_ < 0 || error_ != 0) return false;
  for (;;) {
    while (at_ < end_) {
      const auto* entry = reinterpret_cast<const struct dirent64*>(buffer_.data() + at_);
      // Records differ in length, so each gives the step to the next; stepping before the names
      // are tested lets continue move on.
      at_ += entry->d_reclen;
      const char* entryName = entry->d_name;
      if (std::strcmp(entryName, ".") == 0 || std::strcmp(entryName, "..") == 0) continue;
      name = entryName;
      // Some file systems give no type: Unknown leaves it to the caller to ask Stat.
      kind = entry->d_type == DT_REG       ? FileKind::Regular
             : entry->d_type == DT_DIR     ? FileKind::Folder
             : entry->d_type == DT_LNK     ? FileKind::Link
             : entry->d_type == DT_UNKNOWN ? FileKind::Unknown
                                           : FileKind::Other;
      return true;
    }
    const ssize_t got =
        services::TheSystem->getdents(static_cast<int>(handle_), buffer_.data(), buffer_.size());
    if (got < 0) error_ = errno;
    if (got <= 0) return false;
    at_ = 0;
    end_ = static_cast<std::size_t>(got);
  }
}

// Looks the name up in the open folder, so it holds even if the folder's path has since changed.
int FolderReader::Stat(const std::string& name, FileFacts& facts, bool follow) const {
  return Described(static_cast<int>(handle_), name.c_str(), facts,
                   follow ? 0 : AT_SYMLINK_NOFOLLOW);
}

// The process's umask narrows 0777; a name already taken gives EEXIST, even if it is a folder.
int MakeFolder(const std::string& path) {
  return services::TheSystem->mkdirat(AT_FDCWD, path.c_str(), 0777) == 0 ? 0 : errno;
}

// AT_REMOVEDIR makes the system refuse a folder with entries. The device and inode go along
// because the path may by now name another folder.
int RemoveFolderIfEmpty(const std::string& path, const FileFacts& made) {
  return services::RemoveName(AT_FDCWD, path.c_str(), AT_REMOVEDIR, made.device, made.inode);
}

// On failure the caller gets the errno, not how many bytes were stored.
int WriteToFile(int fd, const void* data, std::size_t size) {
  std::size_t stored = 0;
  return services::WriteAll(fd, data, size, stored);
}

void CloseFile(int fd) {
  if (fd >= 0) services::TheSystem->close(fd);
}

// Built on the folder's open descriptor, so the path is of use only while that stays open.
std::string TargetPathOf(const services::StagedFile& staged) {
  char path[services::DescriptorPathSize];
  services::DescriptorPath(staged.folder->path, path);
  return std::string(path) + "/" + staged.base;
}

}  // namespace pelkar::exporter
