// Drives the command-tail split, the path split and the forming of names with arbitrary bytes.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "names/path_split.h"
#include "services/host.h"
#include "services/run.h"

namespace {

// Aborting makes the fuzzer keep the input that broke the rule.
void Check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "broken: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The bytes, split at NUL, are the host arguments.
  static char buffer[4096];
  static char* argv[4096];
  if (size >= sizeof buffer) return 0;
  std::memcpy(buffer, data, size);
  // Ends the last piece, so strlen stops inside the buffer: "ab", NUL, "c" gives the arguments
  // "ab" and "c".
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
  // Goes one past the count to check that the next argument is empty; the break below keeps that
  // one from being split.
  for (int n = 1; n <= count + 1; ++n) {
    services::TailStr arg = services::ParamStr(n);
    Check((arg.len == 0) == (n > count), "arguments 1 to the count are not empty");
    // The cast matters where char is signed: bytes from 128 up would be negative and fail the
    // test.
    for (int k = 0; k < arg.len; ++k)
      Check(static_cast<unsigned char>(arg.ch[k]) > 32, "an argument holds no separator");
    if (n > count) break;

    names::SplitPath(arg.ch, arg.len);
    // The three limits add up to 67 + 8 + 4 = 79, the same bound the host name is held to below.
    Check(names::Dir.len <= 67 && names::Name.len <= 8 && names::Ext.len <= 4, "capacities");
    Check(names::Ext.len == 0 || names::Ext.ch[0] == '.', "an extension begins with its dot");
    for (int k = 0; k < names::Name.len; ++k)
      Check(names::Name.ch[k] != '\\' && names::Name.ch[k] != ':' && names::Name.ch[k] != '.',
            "the name holds no separator and no dot");
    services::PathStr input = names::InputName();
    services::PathStr output = names::OutputName();
    Check(input.len == names::Dir.len + names::Name.len + names::Ext.len, "input name");
    Check(output.len == names::Dir.len + names::Name.len + 4, "output name");
    // Relies on the length check before it, which ensures at least four characters, so the offset
    // cannot be negative.
    Check(std::memcmp(output.ch + output.len - 4, ".ST6", 4) == 0, "output extension");
    // Equal lengths mean that no part was cut, and then the joined name must repeat the argument
    // byte for byte.
    if (input.len == arg.len) Check(std::memcmp(input.ch, arg.ch, arg.len) == 0, "uncut input");

    services::HostName host;
    services::RealHost().mapName(input.ch, input.len, host);
    size_t hostLen = std::strlen(host);
    Check(hostLen > 0 && hostLen <= 79, "a host name is never empty and fits");
  }
  return 0;
}
