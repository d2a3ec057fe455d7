/*
 * Starts copies of the running program as worker processes and manages their handles until they
 * end. StartChild builds two pipes, passes the child's ends and a handle to this process on the
 * command line, and leaves the program's ends in ChildProcess. HandleFromText turns such an
 * argument back into a handle, and GiveHandleTo uses the process handle to push a file handle into
 * the program. A successful StartChild needs a CloseChild later, after EndChild too, since only
 * CloseChild waits and releases the process handle.
 */
#include "services/process_win32.h"

#include <windows.h>

#include <cerrno>
#include <mutex>
#include <vector>

#include "services/system_win32.h"

namespace services {
namespace {

// The pipes hold the run's settings and a worker's jobs without the program waiting.
constexpr DWORD PipeBuffer = 1u << 16;

// The job object that ends every worker with the program; null where none can be had.
HANDLE Job() {
  static std::once_flag made;
  static HANDLE job = nullptr;
  std::call_once(made, [] {
    // Not inheritable, and on success never closed here: the system closes it when the program
    // ends in whatever way, and that last close ends the workers.
    job = CreateJobObjectW(nullptr, nullptr);
    if (job == nullptr) return;
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
      CloseHandle(job);
      job = nullptr;
    }
  });
  return job;
}

// This program's own path, however long.
std::wstring ProgramPath() {
  std::vector<wchar_t> path(MAX_PATH);
  for (;;) {
    const DWORD got = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (got == 0) return {};
    // A result equal to the buffer's size means the path was cut, so the buffer doubles (260, 520,
    // 1040) until the result is smaller.
    if (got < path.size()) return std::wstring(path.data(), got);
    path.resize(path.size() * 2);
  }
}

// A pipe whose one end (the child's) is inherited and the other not.
bool Pipe(HANDLE& read, HANDLE& write, bool childReads) {
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  if (!CreatePipe(&read, &write, &inherit, PipeBuffer)) return false;
  // Both ends are created inheritable and the program's own end loses the flag: a child holding a
  // write end of its own jobs pipe would never see that pipe end.
  SetHandleInformation(childReads ? write : read, HANDLE_FLAG_INHERIT, 0);
  return true;
}

void CloseAll(std::initializer_list<HANDLE> handles) {
  for (HANDLE h : handles)
    if (h != nullptr && h != INVALID_HANDLE_VALUE) CloseHandle(h);
}

}  // namespace

int StartChild(const std::string& first, const std::string& last, ChildProcess& child) {
  child = ChildProcess{};
  HANDLE jobsRead = nullptr, jobsWrite = nullptr, answersRead = nullptr, answersWrite = nullptr;
  if (!Pipe(jobsRead, jobsWrite, true)) return LastErrno();
  if (!Pipe(answersRead, answersWrite, false)) {
    // Read before CloseAll, whose calls may overwrite the thread's last error.
    const int err = LastErrno();
    CloseAll({jobsRead, jobsWrite});
    return err;
  }
  // This process, for the child to hand its files to.
  HANDLE self = nullptr;
  // GetCurrentProcess yields a pudo handle that would mean the child once used there, so a real,
  // inheritable one is made, with no right but duplicating handles.
  if (!DuplicateHandle(GetCurrentProcess(), GetCurrentProcess(), GetCurrentProcess(), &self,
                       PROCESS_DUP_HANDLE, TRUE, 0)) {
    const int err = LastErrno();
    CloseAll({jobsRead, jobsWrite, answersRead, answersWrite});
    return err;
  }
  // Only the handles named are inherited, whatever else this process holds.
  HANDLE inherited[3] = {jobsRead, answersWrite, self};
  SIZE_T size = 0;
  // This call is meant to fail: it only reports the bytes the list needs.
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<unsigned char> storage(size);
  auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
  int err = 0;
  if (!InitializeProcThreadAttributeList(attributes, 1, 0, &size) ||
      !UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                                 sizeof inherited, nullptr, nullptr))
    err = LastErrno();
  const std::wstring program = ProgramPath();
  std::wstring line = L"\"" + program + L"\" ";
  const auto number = [](HANDLE h) {
    return std::to_wstring(static_cast<long long>(HandleNumber(h)));
  };
  line += WidePath(first) + L" " + number(jobsRead) + L" " + number(answersWrite) + L" " +
          number(self) + L" " + WidePath(last);
  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;  // none: a worker writes no stream
  startup.lpAttributeList = attributes;
  PROCESS_INFORMATION started{};
  if (err == 0 && program.empty()) err = ENOENT;
  if (err == 0 &&
      !CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE,
                      EXTENDED_STARTUPINFO_PRESENT | CREATE_SUSPENDED | DETACHED_PROCESS, nullptr,
                      nullptr, &startup.StartupInfo, &started))
    err = LastErrno();
  if (size > 0) DeleteProcThreadAttributeList(attributes);
  // Closed on success and failure alike: while the program kept its own copy of answersWrite,
  // reading answersRead would never reach the end after the child exits.
  CloseAll({jobsRead, answersWrite, self});  // the child's own now
  if (err != 0) {
    CloseAll({jobsWrite, answersRead});
    return err;
  }
  // In the job before its first instruction; where the system refuses, the channel alone ends
  // it with the program.
  if (HANDLE job = Job(); job != nullptr) AssignProcessToJobObject(job, started.hProcess);
  ResumeThread(started.hThread);
  CloseHandle(started.hThread);
  child.process = HandleNumber(started.hProcess);
  child.id = started.dwProcessId;
  child.toChild = HandleNumber(jobsWrite);
  child.fromChild = HandleNumber(answersRead);
  return 0;
}

int GiveHandleTo(int program, int handle) {
  HANDLE given = nullptr;
  // The source is closed even when the duplication fails, so the caller must not use or close
  // handle afterwards.
  if (!DuplicateHandle(GetCurrentProcess(), HandleOf(handle), HandleOf(program), &given, 0, FALSE,
                       DUPLICATE_SAME_ACCESS | DUPLICATE_CLOSE_SOURCE))
    return -1;
  return HandleNumber(given);
}

bool IsFileHandle(int handle) {
  return handle != -1 && GetFileType(HandleOf(handle)) == FILE_TYPE_DISK;
}

void EndChild(const ChildProcess& child) {
  if (child.process != -1) TerminateProcess(HandleOf(child.process), 1);
}

void CloseToChild(ChildProcess& child) {
  if (child.toChild != -1) TheWin32System->closeHandle(HandleOf(child.toChild));
  // The -1 makes a second call harmless, as when CloseChild follows.
  child.toChild = -1;
}

long CloseChild(ChildProcess& child) {
  // Both pipes close before the endless wait: a child waiting for jobs sees their end, and one
  // blocked on a full answers pipe gets an error instead of hanging both processes.
  CloseToChild(child);
  if (child.fromChild != -1) TheWin32System->closeHandle(HandleOf(child.fromChild));
  child.fromChild = -1;
  long code = -1;
  if (child.process != -1) {
    HANDLE process = HandleOf(child.process);
    DWORD exit = 0;
    if (WaitForSingleObject(process, INFINITE) == WAIT_OBJECT_0 &&
        GetExitCodeProcess(process, &exit))
      code = static_cast<long>(exit);
    CloseHandle(process);
  }
  child.process = -1;
  return code;
}

bool PipeHasData(int pipe) {
  DWORD waiting = 0;
  // A failed peek, as on a broken pipe, gives false just like an empty pipe.
  return PeekNamedPipe(HandleOf(pipe), nullptr, 0, nullptr, &waiting, nullptr) && waiting > 0;
}

int HandleFromText(const std::string& text) {
  // Eleven digits at most keep value far from overflow; "2147483648" passes here but exceeds the
  // int range below and gives -1, as does "0".
  if (text.empty() || text.size() > 11) return -1;
  long long value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return -1;
    value = value * 10 + (c - '0');
  }
  return value > 0 && value <= 0x7fffffff ? static_cast<int>(value) : -1;
}

}  // namespace services
