// pelkar-export's file calls, in terms that every host can answer: what a name denotes, a
// file's bytes, a folder's entries, folders made and removed, and the descriptors of staged
// files. On POSIX every call goes through the system table of the services
// (services/system.h), as the staging and publishing do, so that the counted-fault sweep
// reaches each of them (files.cpp); on Windows through the Win32 table (services/
// system_win32.h, files_win32.cpp), which gives the system every name in UTF-16. Errors are
// errno values on both.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "export/common/expected.h"
#include "services/publish.h"

namespace pelkar::exporter {

/// What a name denotes.
enum class FileKind : std::uint8_t { Unknown, Regular, Folder, Link, Other };

/// What the walk and the checks know of a file.
struct FileFacts {
  FileKind kind = FileKind::Unknown;
  std::uint64_t device = 0;  // with inode: the file itself, whatever its names
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t modified = 0;  // the modification time, seconds since 1970 UTC

  bool regular() const { return kind == FileKind::Regular; }
  bool folder() const { return kind == FileKind::Folder; }
  /// The same file (device and inode) as other.
  bool SameFile(const FileFacts& other) const {
    return device == other.device && inode == other.inode;
  }
};

/// What a path denotes, links followed (StatOf) or not (LinkStatOf); 0 or the errno.
int StatOf(const std::string& path, FileFacts& facts);
int LinkStatOf(const std::string& path, FileFacts& facts);

/// The bytes of a regular file, up to max + 1 of them (so that a longer file shows); the
/// reason when it cannot be opened ("No such file or directory"), is no regular file ("is a
/// folder", "not a regular file") or a read fails ("cannot read: ..."). Its modification time
/// (seconds since 1970 UTC) goes to modified when asked for.
Expected<std::vector<unsigned char>> ReadWholeFile(const std::string& path, std::size_t max,
                                                   std::int64_t* modified = nullptr);

/// Up to max bytes of what path names, a regular file or not (a FIFO or a device gives what it
/// has without waiting), and its modification time (seconds since 1970 UTC); 0 or the errno of
/// the call that failed (EISDIR for a folder).
int ReadAnyFile(const std::string& path, std::size_t max, std::vector<unsigned char>& bytes,
                std::int64_t& modified);

/// Reads up to size bytes of the descriptor's file from offset on (fewer at its end), for a
/// file written whole (its place may move on Windows); 0 or the errno. got tells how many.
int ReadAt(int fd, std::uint64_t offset, void* data, std::size_t size, std::size_t& got);

/// Up to max bytes from the start of a file; none when it cannot be opened or read (error says
/// why).
std::optional<std::string> ReadStart(const std::string& path, std::size_t max, int& error);

/// A regular file opened for reading, read piece by piece.
class RegularFile {
 public:
  /// Opens path; error() says why it could not be (ENOENT also when it is no regular file).
  explicit RegularFile(const std::string& path);
  ~RegularFile();
  RegularFile(const RegularFile&) = delete;
  RegularFile& operator=(const RegularFile&) = delete;

  int error() const { return error_; }
  /// What the file opened is.
  const FileFacts& facts() const { return facts_; }
  /// Appends up to max bytes more (fewer at the end of the file); false when a read fails
  /// (error() says why).
  bool ReadMore(std::string& bytes, std::size_t max);

 private:
  int fd_ = -1;
  int error_ = 0;
  FileFacts facts_;
};

/// The path of an existing file or folder with every link and "." or ".." resolved, as the
/// system names it (what realpath gives; on Windows with / between the folders, "C:/x/y");
/// none when it does not exist or cannot be told.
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
  /// The next entry but "." and "..", with what it is (Unknown where the file system does not
  /// tell); false at the end or on a failure (error() says which).
  bool Next(std::string& name, FileKind& kind);
  /// What an entry denotes, links followed or not; 0 or the errno.
  int Stat(const std::string& name, FileFacts& facts, bool follow) const;

 private:
  std::string path_;
  std::intptr_t handle_ = -1;  // the folder's descriptor, or the search's handle
  int error_ = 0;
#ifdef _WIN32
  bool pending_ = false;  // the search's first entry is in buffer_, not yet given
#endif
  std::vector<char> buffer_;
  std::size_t at_ = 0;
  std::size_t end_ = 0;
};

/// Makes the folder (its parent must exist); 0 or the errno (EEXIST where a name is there).
int MakeFolder(const std::string& path);
/// Removes the folder while its name denotes the folder made (made: what StatOf told of it
/// then) and it is empty; 0 also when the name is gone or denotes another file, else the errno
/// (ENOTEMPTY where it holds something).
int RemoveFolderIfEmpty(const std::string& path, const FileFacts& made);

/// Writes all of the bytes to a staged file's descriptor (services/publish.h); 0 or the errno.
int WriteToFile(int fd, const void* data, std::size_t size);
/// Gives back a descriptor that came with a staged file and is not to be published.
void CloseFile(int fd);
/// The path of what a staged file is to be named (its folder's path and its name), for a look
/// at what stands there now.
std::string TargetPathOf(const services::StagedFile& staged);

}  // namespace pelkar::exporter
