// The one seam between the services and the operating system. Everything the services ask of
// the host goes through the table Host: a POSIX and a Win32 implementation are chosen by the
// build, and the tests may put a table of their own in its place (see testsupport/fault_host.h).
//
// Every call that can fail yields 0 or a DOS status code (io_status.h): the host maps its own
// error numbers onto the DOS codes, so that the same cause gives the same code on every host.
// Names given to the host are host names, made by mapName from a DOS name. Nothing here touches
// the heap.
#pragma once

#include <cstddef>
#include <cstdint>

namespace services {

/// Room for a host name: a mapped DOS name (79 characters) with a temporary file's decoration.
inline constexpr int HostNameSize = 96;
using HostName = char[HostNameSize];

/// A host's file handle: a descriptor on POSIX, a HANDLE's bits on Windows.
using HostHandle = std::intptr_t;
inline constexpr HostHandle NoHandle = -1;

/// How a file is opened: by the hosts, and by the services' block files.
enum class Access : uint8_t { ReadOnly, ReadWrite };

/// What tells one file from another, and whether it has changed.
struct FileIdentity {
  uint64_t volume;   // device number, or volume serial number
  uint64_t index;    // inode number, or file index
  int64_t size;      // bytes
  int64_t modified;  // last write, in the host's own ticks
  bool regular;      // a plain disk file (not a pipe, a device or a folder)
  bool device;       // a character device, such as a terminal
  int64_t changed;   // last change of the file or its status, in the host's own ticks
};

/// The standard handles a run is given.
enum class StandardHandle : uint8_t { Input, Output };

struct Host {
  /// Turns the DOS name dos[0..n) into the host's name for it (never empty, NUL-ended).
  void (*mapName)(const char* dos, int n, HostName& host);

  /// Opens an existing file, not a folder, at its first byte; nothing is created or cut. The
  /// name stage gave opens the staged file itself, through the host's own handle of it, whatever
  /// that name may denote by then.
  uint16_t (*open)(const char* host, Access access, HostHandle& h);
  /// Stages a new empty file for reading and writing that is to take target's place, in target's
  /// folder: unnamed where the system allows, else created exclusively (in a hidden folder of
  /// its own, or under a fresh hidden name). temp gets the name that stands for it (such as
  /// ".M51.ST6.x7Qa2K"), h a handle of it; the host keeps a handle of its own until replace or
  /// remove. Refuses with the code the system would give for writing target when target exists
  /// and may not be written, or is a folder; when target is a file the new one takes its
  /// permission bits. An earlier staged file that was neither replaced nor removed is forgotten.
  uint16_t (*stage)(const char* target, HostName& temp, HostHandle& h);
  /// Reads up to n bytes at the position; got is 0 only at the end of the file.
  uint16_t (*read)(HostHandle h, void* buf, size_t n, size_t& got);
  /// Writes n bytes at the position; stored tells how many the system took before it stopped
  /// (fewer than n with 0 counts as a short write).
  uint16_t (*write)(HostHandle h, const void* buf, size_t n, size_t& stored);
  /// The length of the file in bytes.
  uint16_t (*size)(HostHandle h, int64_t& bytes);
  /// Sets the position to byte from the start of the file.
  uint16_t (*seek)(HostHandle h, int64_t byte);
  /// Makes the file's data and length durable on the device.
  uint16_t (*flush)(HostHandle h);
  /// Gives the handle back; a failure may mean that written data did not reach the file.
  uint16_t (*close)(HostHandle h);
  /// The identity of an open file.
  uint16_t (*identify)(HostHandle h, FileIdentity& id);
  /// The identity of the file a name denotes, following links.
  uint16_t (*identifyName)(const char* host, FileIdentity& id);
  /// Puts the staged file (from: its name from stage) in the place of to (its target), which
  /// stage's caller has flushed and closed every handle of: opens to's folder for its flush,
  /// names the file where no other user can swap another in, checks that the name still denotes
  /// it and renames it over to (a link itself, never its target). A failure leaves to as it was
  /// (AccessDenied when another file took the staged file's name); after success the new file
  /// is in place.
  uint16_t (*replace)(const char* from, const char* to);
  /// Makes the last replace over to durable (its folder is flushed; a folder that may not be
  /// read is not). The new file is in place whatever this yields.
  uint16_t (*flushFolder)(const char* to);
  /// Removes the file name. The staged file's name is removed only while it denotes the staged
  /// file, and the staged file is dropped.
  uint16_t (*remove)(const char* host);

  /// A standard handle of the process, never closed by the services; NoHandle when the process
  /// was started without it.
  HostHandle (*standardHandle)(StandardHandle which);
  /// The command tail of at most 127 characters, as the system gives it; argv serves hosts
  /// whose system hands the program its arguments one by one. tail holds 128 bytes.
  int (*commandTail)(int argc, char** argv, char* tail);

  /// Arms the keyboard break and the termination signals: from now on one of them removes the
  /// staged file (as remove would) and ends the run, a keyboard break with exit code 255.
  /// Breaks the caller ignored stay ignored.
  void (*armBreaks)();
  /// Holds breaks back (true) until they are released (false), so that a step can finish first.
  void (*holdBreaks)(bool hold);
  /// Ends the process with the low byte of code; does not return.
  void (*exit)(int code);
};

/// The arguments argv[1..argc) joined by one blank and cut to 127 characters, into tail (128
/// bytes): the command tail of a host that hands the program its arguments one by one.
int JoinArguments(int argc, char** argv, char* tail);

/// The POSIX form of the DOS name dos[0..n): the drive dropped, the rest cut to 79 characters
/// and its backslashes made slashes, into host; yields its length, 0 when the rest is empty and
/// host is "." (the current folder).
int SlashedName(const char* dos, int n, HostName& host);

/// The host the services use; RealHost() from start-up on, unless a test chose another.
extern const Host* TheHost;

/// The implementation of this build's operating system.
const Host& RealHost();

}  // namespace services
