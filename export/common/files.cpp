#include "export/common/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "services/system.h"

namespace pelkar::exporter {

namespace {

int Described(int dir, const char* path, struct stat& st, int flags) {
  return services::TheSystem->fstatat(dir, path, &st, flags) != 0 ? errno : 0;
}

// An input is opened without waiting on a FIFO or a device that has no writer.
constexpr int ReadFlags = O_RDONLY | O_NONBLOCK;

}  // namespace

int StatOf(const std::string& path, struct stat& st) {
  return Described(AT_FDCWD, path.c_str(), st, 0);
}

int LinkStatOf(const std::string& path, struct stat& st) {
  return Described(AT_FDCWD, path.c_str(), st, AT_SYMLINK_NOFOLLOW);
}

Expected<std::vector<unsigned char>> ReadWholeFile(const std::string& path, std::size_t max,
                                                   timespec* modified) {
  const int fd = services::OpenRetrying(AT_FDCWD, path.c_str(), ReadFlags, 0);
  if (fd < 0) {
    // A socket, or a device with no driver, cannot be opened: it is no regular file either.
    const int err = errno;
    struct stat st {};
    if (err != ENOENT && StatOf(path, st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode))
      return Failure{"not a regular file", err};
    return Failure{std::strerror(err), err};
  }
  struct stat st {};
  int err = services::TheSystem->fstat(fd, &st) == 0 ? 0 : errno;
  if (err == 0 && modified != nullptr) *modified = st.st_mtim;
  std::vector<unsigned char> bytes;
  if (err == 0 && S_ISREG(st.st_mode)) {
    const auto size = static_cast<std::size_t>(st.st_size);
    bytes.resize(size < max ? size + 1 : max + 1);
    std::size_t got = 0;
    err = services::ReadAll(fd, bytes.data(), bytes.size(), got);
    bytes.resize(got);
  }
  services::TheSystem->close(fd);  // only read
  if (err != 0 && !S_ISREG(st.st_mode)) return Failure{std::strerror(err), err};
  if (err != 0) return Failure{std::string("cannot read: ") + std::strerror(err), err};
  if (S_ISDIR(st.st_mode)) return Failure{"is a folder"};
  if (!S_ISREG(st.st_mode)) return Failure{"not a regular file"};
  return bytes;
}

int ReadMore(int fd, std::string& bytes, std::size_t n) {
  const std::size_t start = bytes.size();
  bytes.resize(start + n);
  std::size_t got = 0;
  const int err = services::ReadAll(fd, bytes.data() + start, n, got);
  bytes.resize(start + got);
  return err;
}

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

std::optional<std::string> ResolvedPath(const std::string& path) {
  // The system names an open file by its real path in /proc.
  const int fd = services::OpenRetrying(AT_FDCWD, path.c_str(), O_PATH, 0);
  if (fd < 0) return std::nullopt;
  char link[services::DescriptorPathSize];
  services::DescriptorPath(fd, link);
  char real[PATH_MAX];
  const ssize_t n = services::TheSystem->readlinkat(AT_FDCWD, link, real, sizeof real);
  services::TheSystem->close(fd);
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof real || real[0] != '/') return std::nullopt;
  return std::string(real, static_cast<std::size_t>(n));
}

FolderReader::FolderReader(const std::string& path) : buffer_(32768) {
  fd_ = services::OpenRetrying(AT_FDCWD, path.c_str(), O_RDONLY | O_DIRECTORY, 0);
  if (fd_ < 0) error_ = errno;
}

FolderReader::~FolderReader() {
  if (fd_ >= 0) services::TheSystem->close(fd_);
}

bool FolderReader::Next(std::string& name, unsigned char& type) {
  if (fd_ < 0 || error_ != 0) return false;
  for (;;) {
    while (at_ < end_) {
      const auto* entry = reinterpret_cast<const struct dirent64*>(buffer_.data() + at_);
      at_ += entry->d_reclen;
      const char* entryName = entry->d_name;
      if (std::strcmp(entryName, ".") == 0 || std::strcmp(entryName, "..") == 0) continue;
      name = entryName;
      type = entry->d_type;
      return true;
    }
    const ssize_t got = services::TheSystem->getdents(fd_, buffer_.data(), buffer_.size());
    if (got < 0) error_ = errno;
    if (got <= 0) return false;
    at_ = 0;
    end_ = static_cast<std::size_t>(got);
  }
}

int FolderReader::Stat(const std::string& name, struct stat& st, bool follow) const {
  return Described(fd_, name.c_str(), st, follow ? 0 : AT_SYMLINK_NOFOLLOW);
}

}  // namespace pelkar::exporter
