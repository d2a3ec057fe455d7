// pelkar-export's reading of the file system: every call goes through the system table of the
// services (services/system.h), as the staging and publishing do, so that the counted-fault
// sweep reaches each of them.
#pragma once

#include <sys/stat.h>
#include <time.h>

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "export/common/expected.h"

namespace pelkar::exporter {

/// stat of a path, links followed (StatOf) or not (LinkStatOf); 0 or the errno.
int StatOf(const std::string& path, struct stat& st);
int LinkStatOf(const std::string& path, struct stat& st);

/// The bytes of a regular file, up to max + 1 of them (so that a longer file shows); the
/// reason when it cannot be opened ("No such file or directory"), is no regular file ("is a
/// folder", "not a regular file") or a read fails ("cannot read: ..."). Its modification time
/// goes to modified when asked for.
Expected<std::vector<unsigned char>> ReadWholeFile(const std::string& path, std::size_t max,
                                                   timespec* modified = nullptr);

/// Reads up to n more bytes onto bytes from the descriptor's place (fewer at the file's end);
/// 0 or the errno of the read that failed (errno set too).
int ReadMore(int fd, std::string& bytes, std::size_t n);

/// Up to max bytes from the start of a file; none when it cannot be opened or read (error says
/// why).
std::optional<std::string> ReadStart(const std::string& path, std::size_t max, int& error);

/// The path of an existing file or folder with every link and "." or ".." resolved, as the
/// system names it (what realpath gives); none when it does not exist or cannot be told.
std::optional<std::string> ResolvedPath(const std::string& path);

/// The entries of a folder, read one at a time.
class FolderReader {
 public:
  explicit FolderReader(const std::string& path);
  ~FolderReader();
  FolderReader(const FolderReader&) = delete;
  FolderReader& operator=(const FolderReader&) = delete;

  /// 0, or why the folder could not be opened or read.
  int error() const { return error_; }
  /// The next entry but "." and "..", with its type (DT_REG, ...; DT_UNKNOWN where the file
  /// system does not tell); false at the end or on a failure (error() says which).
  bool Next(std::string& name, unsigned char& type);
  /// stat of an entry, links followed or not; 0 or the errno.
  int Stat(const std::string& name, struct stat& st, bool follow) const;

 private:
  int fd_ = -1;
  int error_ = 0;
  std::vector<char> buffer_;
  std::size_t at_ = 0;
  std::size_t end_ = 0;
};

}  // namespace pelkar::exporter
