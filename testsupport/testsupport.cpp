/*
 * Prepares what the tests work on and checks what comes back: scratch folders, files as exact
 * bytes, ST-4 and ST-6 images, small tmpfs mounts and runs of the built program. PatternPixels
 * gives a block that MakeST4 wraps as an ST-4 file and ST6File turns into an ST-6 one behind the
 * text from HeaderText; SameBytes compares such strings. RunPelkar goes through RunProgram, which
 * fills a Launch and leaves starting and collecting to Run.
 */
#include "testsupport/testsupport.h"

// The POSIX half: the Windows build has its own in testsupport_win32.cpp.
#ifndef _WIN32
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#ifndef _WIN32
#include "testsupport/process.h"
#endif

namespace testsupport {

#ifndef _WIN32
void ScratchDir::SetUp() {
  // mkdtemp writes the chosen name over the X's, so this must be a writable array; afterwards it
  // holds the folder's path.
  char tmpl[] = "/tmp/pelkar-test-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  dir_ = tmpl;
}
#endif

void ScratchDir::TearDown() {
  RemoveTree(dir_);
}

std::filesystem::path PathOf(const std::string& utf8) {
  // The u8string marks the bytes as UTF-8; on Windows a plain string would be read in the active
  // code page.
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

std::string Utf8Of(const std::filesystem::path& path) {
  const std::u8string name = path.u8string();
  return std::string(name.begin(), name.end());
}

void WriteFile(const std::string& path, const std::string& bytes) {
  // Binary mode keeps line ends as given on every host.
  std::ofstream f(PathOf(path), std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  ASSERT_TRUE(f.good()) << path;
}

// A missing file reads as an empty string; FileExists tells the two apart.
std::string ReadFile(const std::string& path) {
  std::ifstream f(PathOf(path), std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

#ifndef _WIN32
bool FileExists(const std::string& path) {
  struct stat st;
  // lstat does not follow links, so a dangling symbolic link counts as existing.
  return lstat(path.c_str(), &st) == 0;
}

std::vector<std::string> ListDir(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return names;
  while (dirent* e = readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  closedir(d);
  // readdir gives names in no set order, so sorting lets tests compare whole lists.
  std::sort(names.begin(), names.end());
  return names;
}

void RemoveTree(const std::string& path) {
  // FTW_DEPTH visits a folder after its contents, since remove fails on one that is not empty;
  // FTW_PHYS removes a symbolic link itself and leaves its target alone. The first failed removal
  // stops the walk. At most 16 descriptors are held open.
  nftw(
      path.c_str(), [](const char* p, const struct stat*, int, struct FTW*) { return remove(p); },
      16, FTW_DEPTH | FTW_PHYS);
}
#endif

::testing::AssertionResult SameBytes(const std::string& actual, const std::string& expected) {
  if (actual == expected) return ::testing::AssertionSuccess();
  // When one string is the beginning of the other, at ends at the shorter one's length.
  size_t at = 0;
  while (at < actual.size() && at < expected.size() && actual[at] == expected[at]) ++at;
  auto show = [at](const std::string& s) {
    // Shows up to 24 bytes, starting 8 before the difference: at 100 gives bytes 92 to 115. at
    // never exceeds either size, so substr cannot throw.
    std::string part = s.substr(at > 8 ? at - 8 : 0, 24);
    std::ostringstream o;
    // Through unsigned char, so that byte 0xFF prints as 255 and not -1.
    for (char c : part) o << static_cast<int>(static_cast<unsigned char>(c)) << " ";
    return o.str();
  };
  return ::testing::AssertionFailure()
         << "sizes " << actual.size() << " and " << expected.size() << ", first difference at "
         << at << "\n  actual:   " << show(actual) << "\n  expected: " << show(expected);
}

std::string DosPath(const std::string& path) {
  std::string dos = path;
  std::replace(dos.begin(), dos.end(), '/', '\\');
  return dos;
}

std::string FreshMemoryFolder(const std::string& prefix) {
  std::error_code error;
  const std::filesystem::path base = std::filesystem::is_directory("/dev/shm", error)
                                         ? std::filesystem::path("/dev/shm")
                                         : std::filesystem::temp_directory_path();
  std::random_device random;
  for (int tries = 0; tries < 100; ++tries) {
    const std::filesystem::path dir = base / (prefix + "-" + std::to_string(random()));
    // False when the name already exists, so a folder left by another run is never shared; another
    // number is tried then. After 100 failures the caller gets an empty string.
    if (std::filesystem::create_directory(dir, error)) return Utf8Of(dir);
  }
  return "";
}

std::string PatternPixels() {
  std::string pixels(ImagePixels, '\0');
  // The row term makes each row differ from the one above by 65 (192 * 7 + 1 = 1345, modulo 256)
  // instead of 64, with which every fourth row would repeat. As 65 is odd, no two of the 165 rows
  // are alike, and a misplaced row shows.
  for (size_t k = 0; k < ImagePixels; ++k)
    pixels[k] = static_cast<char>((k * 7 + k / ImageCols) % 256);
  return pixels;
}

std::string MakeST4(const std::string& pixels, const std::string& trailer, char separator) {
  // Built with a count, so that a zero separator is kept as a byte.
  return pixels + std::string(1, separator) + trailer;
}

std::string HeaderText(const std::string& exposure, const std::string& focal,
                       const std::string& aperture, const std::string& response,
                       const std::string& note, const std::string& background,
                       const std::string& range) {
  const std::string lines[] = {"ST-6 Image",
                               "File_version = 3",
                               "Data_version = 1",
                               "Exposure = " + exposure,
                               "Focal_length = " + focal,
                               "Aperture = " + aperture,
                               "Response_factor = " + response,
                               "Note = Converted ST-4 Image. " + note,
                               "Background = " + background,
                               "Range = " + range,
                               "Height = 165",
                               "Width = 192",
                               "Date = 01/01/80",
                               "Time = 00:00:00",
                               "Exposure_state = 0",
                               "Temperature = -99.99",
                               "Number_exposures = 1",
                               "Each_exposure = " + exposure,
                               "History = @",
                               "Observer = ?",
                               "X_pixel_size = 0.0138",
                               "Y_pixel_size = 0.0160",
                               "Pedestal = 0",
                               "E_gain = 6.70",
                               "End"};
  std::string text;
  // Header lines end in LF CR, the reverse of the CR LF that Lines uses.
  for (const std::string& line : lines) text += line + "\n\r";
  return text;
}

std::string ST6File(const std::string& header, const std::string& pixels) {
  std::string file = header + '\x1a';
  // Pads the header and its end mark with zeros to 2048 bytes. The header may take at most 2047,
  // as resize would cut a longer one and lose the mark.
  file.resize(2048, '\0');
  // Each pixel becomes two bytes, zero first: 7 is stored as 00 07, which read low byte first is
  // 1792. The file is always 2048 + 2 * 31680 = 65408 bytes, as missing pixels count as zero.
  for (size_t k = 0; k < ImagePixels; ++k) {
    file += '\0';
    file += k < pixels.size() ? pixels[k] : '\0';
  }
  return file;
}

#ifndef _WIN32
bool MountTmpfs(const std::string& dir, const std::string& size) {
  // The result is not checked: an existing folder will do, and without one the mount below fails.
  mkdir(dir.c_str(), 0755);
  std::string options = "size=" + size;
  return mount("pelkar-test", dir.c_str(), "tmpfs", 0, options.c_str()) == 0;
}

bool RemountReadOnly(const std::string& dir) {
  // MS_REMOUNT changes the mount already there and keeps its files. It fails while a file on it is
  // open for writing.
  return mount("pelkar-test", dir.c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY, nullptr) == 0;
}

void Unmount(const std::string& dir) {
  // MNT_DETACH takes the mount out of the tree at once even when something still uses it, where a
  // plain unmount would fail as busy.
  umount2(dir.c_str(), MNT_DETACH);
}

void FillUp(const std::string& dir) {
  std::string path = dir + "/filler";
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  char block[512] = {};
  // Whole blocks first for speed, then single bytes for any rest too small for a block.
  while (write(fd, block, sizeof block) > 0) {
  }
  while (write(fd, block, 1) > 0) {
  }
  close(fd);
}

std::vector<std::string> PelkarCommand(const std::vector<std::string>& args) {
  std::vector<std::string> command = {PELKAR_BINARY};
  command.insert(command.end(), args.begin(), args.end());
  return command;
}

RunResult RunPelkar(const std::vector<std::string>& args, const RunOptions& options) {
  return RunProgram(PelkarCommand(args), options);
}

RunResult RunProgram(const std::vector<std::string>& command, const RunOptions& options) {
  Launch launch;
  launch.command = command;
  launch.cwd = options.cwd;
  launch.stdinPath = options.stdinPath;
  launch.fileSizeLimit = options.fileSizeLimit;
  // With a limit set, the program sees a failed write that it can report, instead of dying from
  // SIGXFSZ.
  launch.ignoreFileSizeSignal = options.fileSizeLimit >= 0;
  // The working folder is listed in the failure message when the run gets stuck.
  launch.watched = {options.cwd};
  return Run(launch);
}

#endif

std::string Lines(const std::vector<std::string>& lines) {
  std::string s;
  // {"a", "b"} gives "a\r\nb\r\n"; no lines give an empty string.
  for (const std::string& line : lines) s += line + "\r\n";
  return s;
}

}  // namespace testsupport
