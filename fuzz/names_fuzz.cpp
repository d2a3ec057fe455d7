// Drives the command-tail split, the path split and the forming of names with arbitrary bytes,
// and maps the input's and the output's names in a folder of the fuzzer's own whose folders
// hold entries that differ only in case, files and folders alike: each name that stays in it
// must map as the rule says.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "names/path_split.h"
#include "services/host.h"
#include "services/run.h"
#include "testsupport/name_rule.h"

namespace {

std::string TreeRoot;
int Home = -1;  // the current folder as the fuzzer found it: its corpus and its findings

void RemoveTree() {
  std::error_code ignored;
  if (!TreeRoot.empty()) std::filesystem::remove_all(TreeRoot, ignored);
}

void Check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "broken: %s\n", what);
  RemoveTree();  // an abort runs no exit handler
  std::abort();
}

// A fresh temporary folder with twins at the top, in the middle, at the end and beyond "..":
// "x/" a folder, any other name a file.
void MakeTwinTree() {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern =
      std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/pelkar-names-fuzz-XXXXXX";
  Check(mkdtemp(pattern.data()) != nullptr, "a temporary folder for the tree");
  TreeRoot = pattern;
  std::atexit(RemoveTree);
  for (const char* entry :
       {"d/",        "D/",         "d/G/",       "d/g",      "d/G/x", "d/G/X/",
        "d/m",       "d/m.ST6",    "d/M.ST6",    "d/M.st6/", "d/Xy/", "d/xY/",
        "d/Xy/m",    "d/xY/M.ST6", "d/xY/m.st6", "D/g/",     "D/G",   "D/g/m.ST4",
        "D/g/M.st4", "M51.ST4",    "m51.st4/",   "M51.st6"}) {
    const std::string name = TreeRoot + "/" + entry;
    if (name.back() == '/')
      Check(mkdir(name.c_str(), 0755) == 0, "a folder of the tree");
    else
      Check(static_cast<bool>(std::ofstream(name) << entry), "a file of the tree");
  }
  Home = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  Check(Home >= 0, "the current folder can be gone back to");
}

// The name mapped by the host, held against the rule where the name stays in the tree. The
// tree is the current folder only for the mapping, so that the fuzzer's files go where it was
// started.
void CheckMapping(const services::PathStr& dos) {
  Check(chdir(TreeRoot.c_str()) == 0, "into the tree");
  services::HostName host;
  services::RealHost().mapName(dos.ch, dos.len, host);
  services::HostName slashed;
  services::SlashedName(dos.ch, dos.len, slashed);
  const bool inside = testsupport::StaysInside(slashed);
  const std::string byTheRule = inside ? testsupport::MappedByTheRule(slashed) : "";
  Check(fchdir(Home) == 0, "back from the tree");
  size_t hostLen = std::strlen(host);
  Check(hostLen > 0 && hostLen <= 79, "a host name is never empty and fits");
  if (inside && byTheRule != host)
    std::fprintf(stderr, "\"%.*s\" maps to \"%s\", not \"%s\"\n", dos.len, dos.ch, host,
                 byTheRule.c_str());
  Check(!inside || byTheRule == host, "a name maps as the rule says");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  MakeTwinTree();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The bytes, split at NUL, are the host arguments.
  static char buffer[4096];
  static char* argv[4096];
  if (size >= sizeof buffer) return 0;
  std::memcpy(buffer, data, size);
  buffer[size] = '\0';
  int argc = 1;
  argv[0] = const_cast<char*>("pelkar");
  for (size_t at = 0; at <= size;) {
    argv[argc++] = buffer + at;
    at += std::strlen(buffer + at) + 1;
  }

  services::TakeCommandTail(argc, argv);
  Check(services::CommandTail.len <= 127, "the tail holds at most 127 characters");
  int count = services::ParamCount();
  for (int n = 1; n <= count + 1; ++n) {
    services::TailStr arg = services::ParamStr(n);
    Check((arg.len == 0) == (n > count), "arguments 1 to the count are not empty");
    for (int k = 0; k < arg.len; ++k)
      Check(static_cast<unsigned char>(arg.ch[k]) > 32, "an argument holds no separator");
    if (n > count) break;

    names::SplitPath(arg.ch, arg.len);
    Check(names::Dir.len <= 67 && names::Name.len <= 8 && names::Ext.len <= 4, "capacities");
    Check(names::Ext.len == 0 || names::Ext.ch[0] == '.', "an extension begins with its dot");
    for (int k = 0; k < names::Name.len; ++k)
      Check(names::Name.ch[k] != '\\' && names::Name.ch[k] != ':' && names::Name.ch[k] != '.',
            "the name holds no separator and no dot");
    services::PathStr input = names::InputName();
    services::PathStr output = names::OutputName();
    Check(input.len == names::Dir.len + names::Name.len + names::Ext.len, "input name");
    Check(output.len == names::Dir.len + names::Name.len + 4, "output name");
    Check(std::memcmp(output.ch + output.len - 4, ".ST6", 4) == 0, "output extension");
    if (input.len == arg.len) Check(std::memcmp(input.ch, arg.ch, arg.len) == 0, "uncut input");

    CheckMapping(input);
    CheckMapping(output);
  }
  return 0;
}
