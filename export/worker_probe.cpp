// The tests' view of pelkar-export.exe's workers from Windows itself (a tool of the tests, run
// under Wine beside a run): the processes of pelkar-export.exe whose parent is a process of
// pelkar-export.exe, by the system's list of processes.
//   worker_probe count       prints how many there are
//   worker_probe terminate   ends one of them with TerminateProcess, prints its process id
//                            (nothing, exit code 1, when there is none)
#include <windows.h>
// (tlhelp32.h needs windows.h first.)
#include <tlhelp32.h>

#include <cstdio>
#include <cstring>
#include <cwchar>
#include <map>
#include <vector>

namespace {

constexpr const wchar_t* Program = L"pelkar-export.exe";

// The workers: processes of the program whose parent is one too.
std::vector<DWORD> Workers() {
  std::map<DWORD, DWORD> parentOf;  // of the program's processes
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return {};
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry))
    if (_wcsicmp(entry.szExeFile, Program) == 0)
      parentOf[entry.th32ProcessID] = entry.th32ParentProcessID;
  CloseHandle(snapshot);
  std::vector<DWORD> workers;
  for (const auto& [process, parent] : parentOf)
    if (parentOf.count(parent) != 0) workers.push_back(process);
  return workers;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "count") == 0) {
    std::printf("%zu\n", Workers().size());
    return 0;
  }
  if (argc == 2 && std::strcmp(argv[1], "terminate") == 0) {
    for (DWORD worker : Workers()) {
      HANDLE process = OpenProcess(PROCESS_TERMINATE, FALSE, worker);
      if (process == nullptr) continue;
      const BOOL ended = TerminateProcess(process, 1);
      CloseHandle(process);
      if (!ended) continue;
      std::printf("%lu\n", static_cast<unsigned long>(worker));
      return 0;
    }
    return 1;
  }
  std::fprintf(stderr, "usage: worker_probe count | terminate\n");
  return 2;
}
