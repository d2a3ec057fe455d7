// The Windows half of the test helpers: scratch folders and file listings through
// std::filesystem, and runs of a program through CreateProcess with pipes.
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <random>
#include <system_error>
#include <thread>

#include "testsupport/testsupport.h"

namespace testsupport {

namespace fs = std::filesystem;

// Tries up to 100 random names and stores the first folder it creates in dir_. The process id in
// the name keeps test programs running at the same time apart.
void ScratchDir::SetUp() {
  std::error_code error;
  fs::path base = fs::temp_directory_path(error);
  ASSERT_FALSE(error) << error.message();
  std::random_device random;
  for (int attempt = 0; attempt < 100; ++attempt) {
    fs::path dir = base / ("pelkar-test-" + std::to_string(GetCurrentProcessId()) + "-" +
                           std::to_string(random() % 1000000u));
    // create_directory gives false for a folder that already exists, so a name left by an earlier
    // run is passed over and never shared.
    if (fs::create_directory(dir, error)) {
      dir_ = dir.string();
      return;
    }
  }
  FAIL() << "no scratch folder in " << base.string();
}

bool FileExists(const std::string& path) {
  std::error_code error;
  // symlink_status does not follow links, so a link whose target is gone still counts as existing.
  return fs::exists(fs::symlink_status(PathOf(path), error));
}

std::vector<std::string> ListDir(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code error;
  // With the error overload a folder that cannot be opened gives an empty list instead of an
  // exception.
  for (const fs::directory_entry& entry : fs::directory_iterator(PathOf(dir), error))
    names.push_back(Utf8Of(entry.path().filename()));
  // The order of a directory listing is unspecified; sorting lets tests compare against a fixed
  // list.
  std::sort(names.begin(), names.end());
  return names;
}

void RemoveTree(const std::string& path) {
  // In the \\?\ form, so that a tree deeper than MAX_PATH goes too.
  std::error_code error;
  std::wstring full = fs::absolute(PathOf(path), error).wstring();
  std::replace(full.begin(), full.end(), L'/', L'\\');
  const fs::path root = full.starts_with(L"\\\\") ? fs::path(full) : fs::path(L"\\\\?\\" + full);
  // A read-only file cannot be removed on Windows: make everything writable first.
  for (auto entry = fs::recursive_directory_iterator(root, error);
       !error && entry != fs::recursive_directory_iterator(); entry.increment(error)) {
    std::error_code ignored;
    fs::permissions(entry->path(), fs::perms::owner_write, fs::perm_options::add, ignored);
  }
  fs::remove_all(root, error);
}

namespace {

// Quotes a program name for the start of a command line.
std::string Quoted(const std::string& name) {
  return "\"" + name + "\"";
}

// Reads until ReadFile fails or gives no bytes. On a pipe that happens once every write handle is
// closed, so the caller must close its own first.
std::string ReadAllHandle(HANDLE h) {
  std::string s;
  char buf[4096];
  DWORD got = 0;
  while (::ReadFile(h, buf, sizeof buf, &got, nullptr) && got > 0) s.append(buf, got);
  return s;
}

}  // namespace

std::string SelfPath() {
  char name[MAX_PATH + 1];
  DWORD n = GetModuleFileNameA(nullptr, name, sizeof name);
  return std::string(name, n);
}

std::wstring Widened(const std::string& utf8) {
  std::wstring wide(utf8.size() + 1, L'\0');
  int n =
      MultiByteToWideChar(CP_UTF8, 0, utf8.c_str(), -1, wide.data(), static_cast<int>(wide.size()));
  wide.resize(n > 0 ? static_cast<size_t>(n - 1) : 0);
  return wide;
}

RunResult RunCommandLine(const std::string& program, const std::string& commandLine,
                         const RunOptions& options) {
  return RunCommandLine(program, Widened(commandLine), options);
}

namespace {

// Starts of a program made again because Wine, not the program, failed.
int wineRestarts = 0;

// Every test program says how many starts it made again for Wine.
class WineRestartCount : public ::testing::Environment {
 public:
  void TearDown() override {
    if (wineRestarts > 0)
      std::fprintf(stderr, "Starts of a program made again for Wine's own failure: %d\n",
                   wineRestarts);
  }
};
[[maybe_unused]] const ::testing::Environment* const wineRestartCount =
    ::testing::AddGlobalTestEnvironment(new WineRestartCount);

// CreateProcessW, made again (twice at most) only where Wine failed to start the program: under
// Wine, ERROR_INTERNAL_ERROR is a new process that ended before its first instruction (as when
// its shared user data cannot be mapped at its fixed address), which no program's fault can give.
BOOL StartProcess(const std::string& program, std::vector<wchar_t>& line, const wchar_t* cwd,
                  STARTUPINFOW& startup, PROCESS_INFORMATION& process) {
  for (int attempt = 1;; ++attempt) {
    const BOOL started = CreateProcessW(Widened(program).c_str(), line.data(), nullptr, nullptr,
                                        TRUE, 0, nullptr, cwd, &startup, &process);
    const DWORD error = GetLastError();
    if (started || error != ERROR_INTERNAL_ERROR || attempt == 3) {
      SetLastError(error);
      return started;
    }
    ++wineRestarts;
    std::fprintf(stderr,
                 "cannot start %s: error %lu, the process ended in Wine's own start: Wine's "
                 "failure, started again (%d of 2)\n",
                 program.c_str(), error, attempt);
  }
}

}  // namespace

RunResult RunCommandLine(const std::string& program, const std::wstring& commandLine,
                         const RunOptions& options) {
  RunResult result;
  EXPECT_LT(options.fileSizeLimit, 0) << "no file size limit on Windows";
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE outRead, outWrite, errRead, errWrite;
  if (!CreatePipe(&outRead, &outWrite, &inherit, 0)) return result;
  if (!CreatePipe(&errRead, &errWrite, &inherit, 0)) return result;
  SetHandleInformation(outRead, HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(errRead, HANDLE_FLAG_INHERIT, 0);
  const std::string inName = options.stdinPath.empty() ? "NUL" : options.stdinPath;
  HANDLE in = CreateFileA(inName.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                          &inherit, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);

  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = in;
  startup.hStdOutput = outWrite;
  startup.hStdError = errWrite;
  PROCESS_INFORMATION process{};
  std::vector<wchar_t> line(commandLine.begin(), commandLine.end());
  line.push_back(L'\0');
  const std::wstring cwd = Widened(options.cwd);
  BOOL started =
      StartProcess(program, line, options.cwd == "." ? nullptr : cwd.c_str(), startup, process);
  CloseHandle(outWrite);
  CloseHandle(errWrite);
  if (in != INVALID_HANDLE_VALUE) CloseHandle(in);
  if (started) {
    // Both pipes are read at once, so that neither can fill up and stall the child.
    std::string err;
    std::thread errReader([&] { err = ReadAllHandle(errRead); });
    result.out = ReadAllHandle(outRead);
    errReader.join();
    result.err = err;
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD code = 0;
    if (GetExitCodeProcess(process.hProcess, &code)) result.exitCode = static_cast<int>(code);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
  } else {
    ADD_FAILURE() << "cannot start " << program << ": error " << GetLastError();
  }
  CloseHandle(outRead);
  CloseHandle(errRead);
  return result;
}

RunResult RunPelkarWide(const std::wstring& arguments, const RunOptions& options) {
  // The arguments are already wide and are appended unchanged; only the quoted program name is
  // converted.
  return RunCommandLine(PELKAR_BINARY, Widened(Quoted(PELKAR_BINARY)) + L" " + arguments, options);
}

RunResult RunPelkar(const std::vector<std::string>& args, const RunOptions& options) {
  std::string line = Quoted(PELKAR_BINARY);
  // Arguments are joined as they stand, so one containing a blank must bring its own quotes.
  for (const std::string& arg : args) line += " " + arg;
  return RunCommandLine(PELKAR_BINARY, line, options);
}

}  // namespace testsupport
