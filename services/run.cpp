#include "services/run.h"

#include <cstdlib>

#include "services/breaks.h"
#include "services/host.h"
#include "services/io_status.h"
#include "services/rewrite.h"
#include "services/text_file.h"

namespace services {

TailStr CommandTail;

namespace {

bool IsSeparator(char c) {
  return static_cast<unsigned char>(c) <= 32;
}

}  // namespace

void TakeCommandTail(int argc, char** argv) {
  char tail[128];
  int n = TheHost->commandTail(argc, argv, tail);
  Assign(CommandTail, tail, n);
}

void StartServices(int argc, char** argv) {
  IoStatus = 0;
  ClearBreaks();
  ClearRewrite();
  TakeCommandTail(argc, argv);
  AssignText(Output, "", 0);
  RewriteText(Output);
  IoStatus = 0;  // a closed standard output only silences the reports, it fails no file
  TheHost->armBreaks();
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
  DiscardRewrite();  // nothing half-written outlives the run
  FlushText(Output);
  TheHost->exit(code & 0xFF);
  std::abort();  // a host's exit does not return
}

void ConsoleReport(const char* const* lines, int count, int exitCode) {
  TakeIoStatus();  // an earlier failure must not silence the report
  ConsoleLine("");
  ConsoleLine("");
  for (int k = 0; k < count; ++k) ConsoleLine(lines[k]);
  ConsoleLine("");
  EndRun(exitCode);
}

}  // namespace services
