// A host that holds its files in memory: the caller's bytes, read in place, and one buffer of
// the caller's for the file a stage creates. The console's bytes go into another buffer of the
// caller's, and exit jumps back to RunOnMemoryHost. Names are mapped as on POSIX (the drive
// dropped, backslashes made slashes) and a name that is not in the table is matched against it
// without regard to case, as a folder scan would. Nothing here touches the heap or the system.
//
// Not thread-safe: the table, the console and the jump back are program-wide, as the services'
// own variables are. The procedural code that runs under RunOnMemoryHost must keep no object
// with a destructor on its stack (services/README.md): exit leaves its frames with longjmp.
#pragma once

#include <cstddef>
#include <cstdint>

#include "services/host.h"

namespace services {

/// Files the table holds at most: the inputs given and the staged file.
inline constexpr int MemoryFileSlots = 4;

/// Empties the file table, takes console[0..consoleCap) for the bytes written to standard output
/// and staging[0..stagingCap) for the file a stage creates (a write past it is a short write).
void ClearMemoryHost(char* console, size_t consoleCap, uint8_t* staging, size_t stagingCap);

/// Adds a file read in place from bytes[0..size), which must outlive its use, under the host name
/// of the DOS name dos[0..n); false when the table is full. A name longer than a DOS path (79
/// characters) is one the program cannot name: the file is left out, and true.
bool AddMemoryFile(const char* dos, size_t n, const uint8_t* bytes, size_t size);

/// The file of the table under the host name, its bytes and size; false when there is none.
/// The staged file counts only once it is put in place.
bool FindMemoryFile(const char* host, const uint8_t*& bytes, size_t& size);

/// The file a stage created and replace put in place: its name and bytes; false when none.
bool PlacedMemoryFile(const char*& name, const uint8_t*& bytes, size_t& size);

/// The names in the table, staged file included, in slot order: name k, or nullptr past the end.
const char* MemoryFileName(int k);

/// The bytes written to standard output since ClearMemoryHost.
size_t MemoryConsoleSize();

/// Runs program(argc, argv) on the memory host until it calls the host's exit, and yields the
/// exit code (-1 when program returns). The host that was installed is put back afterwards.
int RunOnMemoryHost(void (*program)(int, char**), int argc, char** argv);

/// The memory host's table, for a host that wraps it (its exit must not be reached then).
const Host& MemoryHost();

}  // namespace services
