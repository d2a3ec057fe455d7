#include "services/run.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

#include "services/host_name.h"
#include "services/io_status.h"
#include "services/text_file.h"

namespace services {

TailStr CommandTail;

namespace {

// Written only while the break is held, read by the handler.
char GuardedHost[HostNameSize];

void OnKeyboardBreak(int) {
  if (GuardedHost[0] != '\0') unlink(GuardedHost);
  _exit(255);
}

bool IsSeparator(char c) {
  return static_cast<unsigned char>(c) <= 32;
}

void SetBreakMask(int how) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigprocmask(how, &set, nullptr);
}

}  // namespace

void TakeCommandTail(int argc, char** argv) {
  CommandTail = TailStr{};
  for (int k = 1; k < argc; ++k) {
    if (k > 1) Append(CommandTail, " ");
    Append(CommandTail, argv[k]);
  }
}

void StartServices(int argc, char** argv) {
  IoStatus = 0;
  GuardedHost[0] = '\0';
  TakeCommandTail(argc, argv);
  AssignText(Output, "", 0);
  RewriteText(Output);
  IoStatus = 0;  // a closed standard output only silences the reports, it fails no file

  // A break that the caller chose to ignore (a background job) stays ignored.
  struct sigaction previous {};
  sigaction(SIGINT, nullptr, &previous);
  if (previous.sa_handler != SIG_IGN) {
    struct sigaction action {};
    action.sa_handler = OnKeyboardBreak;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
  }
  SetBreakMask(SIG_UNBLOCK);
}

int ParamCount() {
  int count = 0;
  for (int k = 0; k < CommandTail.len; ++k)
    if (!IsSeparator(CommandTail.ch[k]) && (k == 0 || IsSeparator(CommandTail.ch[k - 1]))) ++count;
  return count;
}

TailStr ParamStr(int n) {
  TailStr arg{};
  int count = 0;
  for (int k = 0; k < CommandTail.len; ++k) {
    if (IsSeparator(CommandTail.ch[k]) || (k > 0 && !IsSeparator(CommandTail.ch[k - 1]))) continue;
    if (++count != n) continue;
    int end = k;
    while (end < CommandTail.len && !IsSeparator(CommandTail.ch[end])) ++end;
    Assign(arg, CommandTail.ch + k, end - k);
    break;
  }
  return arg;
}

void EndRun(int code) {
  FlushText(Output);
  _exit(code & 0xFF);
}

void ConsoleReport(const char* const* lines, int count, int exitCode) {
  TakeIoStatus();  // an earlier failure must not silence the report
  ConsoleLine("");
  ConsoleLine("");
  for (int k = 0; k < count; ++k) ConsoleLine(lines[k]);
  ConsoleLine("");
  EndRun(exitCode);
}

void HoldBreak() {
  SetBreakMask(SIG_BLOCK);
}

void ReleaseBreak() {
  SetBreakMask(SIG_UNBLOCK);
}

void GuardFile(const char* host) {
  // The first byte goes in last, so that a break sees either no name or the whole name.
  GuardedHost[0] = '\0';
  std::atomic_signal_fence(std::memory_order_seq_cst);
  size_t n = std::strlen(host);
  if (n > HostNameSize - 1) n = HostNameSize - 1;
  if (n == 0) return;
  std::memcpy(GuardedHost + 1, host + 1, n - 1);
  GuardedHost[n] = '\0';
  std::atomic_signal_fence(std::memory_order_seq_cst);
  GuardedHost[0] = host[0];
}

void RemoveGuardedFile() {
  if (GuardedHost[0] != '\0') unlink(GuardedHost);
  GuardFile("");
}

}  // namespace services
