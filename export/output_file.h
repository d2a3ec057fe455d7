// Output written whole or not at all: the bytes go to a hidden temporary file in the target
// folder (created exclusively), are flushed to the disk, and only then is the temporary
// renamed over the final name. Every failure removes the temporary.
#pragma once

#include <span>
#include <string>

#include "export/expected.h"

namespace pelkar::exporter {

class PendingFile {
 public:
  /// Writes the bytes to a new temporary ".NAME.XXXXXX" in dir, flushes and closes it. The
  /// reports name the output as shown (dir/NAME when empty).
  static Expected<PendingFile> Write(const std::string& dir, const std::string& name,
                                     std::span<const unsigned char> bytes,
                                     const std::string& shown = "");
  PendingFile(PendingFile&& other) noexcept;
  PendingFile& operator=(PendingFile&&) = delete;
  PendingFile(const PendingFile&) = delete;
  ~PendingFile();  // removes the temporary unless committed

  /// Renames the temporary to dir/NAME. Without replace an existing file of that name is
  /// refused (atomically: nothing replaces it in the meantime either).
  Status Commit(bool replace);

  const std::string& tempPath() const { return temp_; }
  const std::string& finalPath() const { return final_; }

 private:
  PendingFile(std::string temp, std::string final, std::string shown);
  std::string temp_;
  std::string final_;
  std::string shown_;
  int slot_ = -1;  // the entry in the list of temporaries removed on a signal
};

/// Flushes the folder's entries (the renames) to the disk.
Status SyncFolder(const std::string& dir);

/// Makes SIGINT, SIGTERM, SIGHUP and SIGQUIT remove the temporaries being written before the
/// program ends by the signal as it would have without the handler.
void RemoveTemporariesOnSignal();

/// The folder of a path as given ("." when it names none) and its last component.
std::string FolderOf(const std::string& path);
std::string LastComponent(const std::string& path);
/// Joins a folder and a name with one slash.
std::string JoinPath(const std::string& dir, const std::string& name);

}  // namespace pelkar::exporter
