// Helpers for the tests: a scratch folder, files as byte strings, ST-4 images, and runs of
// the built program.
#pragma once

#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/types.h>
#endif

#include <filesystem>
#include <string>
#include <vector>

namespace testsupport {

/// A fixture that runs each test in a fresh scratch folder, removed afterwards.
class ScratchDir : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  std::string dir_;
};

/// A path of UTF-8 bytes, as the program holds names on every host, and back.
std::filesystem::path PathOf(const std::string& utf8);
std::string Utf8Of(const std::filesystem::path& path);

void WriteFile(const std::string& path, const std::string& bytes);
std::string ReadFile(const std::string& path);
bool FileExists(const std::string& path);
/// The names in a folder, sorted, without "." and "..".
std::vector<std::string> ListDir(const std::string& dir);
void RemoveTree(const std::string& path);

/// Success when the two byte strings are equal; otherwise names the sizes and the first
/// offset where they differ, without printing the whole of a large file.
::testing::AssertionResult SameBytes(const std::string& actual, const std::string& expected);

/// The path in DOS form: slashes turned into backslashes, so that the path split keeps it whole.
std::string DosPath(const std::string& path);

/// The geometry of an ST-4 image, kept here apart from the program's own constants.
inline constexpr size_t ImageCols = 192;
inline constexpr size_t ImagePixels = 165 * ImageCols;  // 31680

/// A pixel block of ImagePixels bytes where pixel k has value (k * 7 + k / 192) % 256.
std::string PatternPixels();
/// An ST-4 file: the pixels, a separator byte and the trailer text.
std::string MakeST4(const std::string& pixels, const std::string& trailer, char separator = 0);
/// The ST-6 header text the writer makes of these line values.
std::string HeaderText(const std::string& exposure, const std::string& focal,
                       const std::string& aperture, const std::string& response,
                       const std::string& note, const std::string& background,
                       const std::string& range);
/// The whole ST-6 file for a header text and an ST-4 pixel block.
std::string ST6File(const std::string& header, const std::string& pixels);

/// A fresh folder on a memory file system where the host has one (/dev/shm), else in the
/// temporary folder, named after prefix: for thousands of runs, which a disk's flushes would
/// make several times slower.
std::string FreshMemoryFolder(const std::string& prefix);

#ifndef _WIN32
// Mounts, file size limits and signals are POSIX matters; the Windows build has no such tests.

/// Mounts a tmpfs of the given size (like "64k") on dir; false when this host cannot mount.
bool MountTmpfs(const std::string& dir, const std::string& size);
/// Remounts the tmpfs on dir read-only.
bool RemountReadOnly(const std::string& dir);
/// Unmounts dir.
void Unmount(const std::string& dir);
/// Fills the file system that holds dir until it has no room left.
void FillUp(const std::string& dir);
#endif

struct RunOptions {
  std::string cwd = ".";
  long fileSizeLimit = -1;  // RLIMIT_FSIZE in bytes for the child, -1 for none (POSIX only)
  std::string stdinPath;    // empty: /dev/null (NUL on Windows)
};

struct RunResult {
  int exitCode = -1;  // -1 when killed by a signal
  int signal = 0;
  std::string out;  // standard output
  std::string err;  // standard error
};

/// Runs the built program with these arguments and waits for it. On Windows its command line
/// is the program's name and the arguments joined by one blank, as typed: no quoting.
RunResult RunPelkar(const std::vector<std::string>& args, const RunOptions& options = {});

#ifdef _WIN32
/// Runs program with the raw command line given (its own name included, in UTF-8) and waits
/// for it.
RunResult RunCommandLine(const std::string& program, const std::string& commandLine,
                         const RunOptions& options = {});
/// The same with a command line of UTF-16 units, which may hold what no UTF-8 can.
RunResult RunCommandLine(const std::string& program, const std::wstring& commandLine,
                         const RunOptions& options = {});
/// Runs the built program with arguments of UTF-16 units, as typed, and waits for it.
RunResult RunPelkarWide(const std::wstring& arguments, const RunOptions& options = {});
/// The UTF-16 form of a UTF-8 text.
std::wstring Widened(const std::string& utf8);
/// The full name of the running test program.
std::string SelfPath();
#else
/// The built program and these arguments, as a command.
std::vector<std::string> PelkarCommand(const std::vector<std::string>& args);
/// Runs command[0] with the arguments command[1..] and waits for it.
RunResult RunProgram(const std::vector<std::string>& command, const RunOptions& options = {});
#endif

/// The console lines joined with CR LF, each line ended by it.
std::string Lines(const std::vector<std::string>& lines);

}  // namespace testsupport
