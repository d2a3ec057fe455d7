// What a later run does with the old files that a run killed in mid-group kept in its private
// folder: the same on every host. No heap, no system header.
#pragma once

#include <cstddef>
#include <cstdint>

namespace services {

/// What a cleanup did with an old file that a dead run kept in its private folder.
enum class KeptOld : uint8_t {
  PutBack,      // its output's name was empty: it is there again
  LeftForUser,  // another file has the name, or it could not go back: left for the user
};
/// Told of each such file: the private folder's name, the file's name (its output's), and what
/// was done.
using TellKeptOld = void (*)(void* context, const char* privateFolder, const char* name,
                             KeptOld what);

/// Writes into out (cap bytes, NUL-ended) the path, below the folder, of an old file kept under
/// name in the private folder privateFolder (on POSIX in its folder of kept files); false when
/// it does not fit.
bool KeptOldPath(const char* privateFolder, const char* name, char* out, size_t cap);

}  // namespace services
