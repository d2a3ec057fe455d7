#include "driver/convert_in_memory.h"

#include <cstddef>
#include <type_traits>

#include "driver/driver.h"
#include "image/image.h"
#include "names/path_split.h"
#include "services/block_file.h"
#include "services/host_memory.h"
#include "services/run.h"
#include "services/text_file.h"
#include "st6/st6_writer.h"

namespace pelkar::driver {
namespace {

// The memory host's exit leaves the program's frames by longjmp: the variables the procedural
// code keeps on its stack must have no destructor to skip.
static_assert(std::is_trivially_destructible_v<services::TextFile>);
static_assert(std::is_trivially_destructible_v<services::BlockFile>);
static_assert(std::is_trivially_destructible_v<services::TailStr>);
static_assert(std::is_trivially_destructible_v<services::LineStr>);
static_assert(std::is_trivially_destructible_v<services::HostName>);

// An ST-6 image: the header, then each row as words.
constexpr size_t St6Bytes = st6::HeaderSize + image::Rows * sizeof(st6::WLineType);
static_assert(St6Bytes == 65408);
// The longest report, the usage, is eight lines of at most a few dozen characters.
constexpr size_t ConsoleBytes = 4096;
// Room for an argument longer than the command tail (127 characters), which cuts it anyway.
constexpr size_t ArgumentBytes = 256;

uint8_t St6Buffer[St6Bytes];
char ConsoleBuffer[ConsoleBytes];
char Argument[ArgumentBytes];
char ProgramName[] = "pelkar";

}  // namespace

InMemoryResult ConvertInMemory(std::string_view inputName, std::span<const std::uint8_t> st4) {
  // The argument as a system would hand it over: up to a NUL.
  size_t n = 0;
  while (n < inputName.size() && n < ArgumentBytes - 1 && inputName[n] != '\0') {
    Argument[n] = inputName[n];
    ++n;
  }
  Argument[n] = '\0';
  char* argv[] = {ProgramName, Argument, nullptr};
  // The bytes are the file that the program opens for this argument, by its own reading of the
  // command tail (the memory host's) and split of the name; StartUp puts back what this sets.
  services::ClearMemoryHost(ConsoleBuffer, sizeof ConsoleBuffer, St6Buffer, sizeof St6Buffer);
  char tail[128];
  services::Assign(services::CommandTail, tail, services::JoinArguments(2, argv, tail));
  services::TailStr arg = services::ParamStr(1);
  names::SplitPath(arg.ch, arg.len);
  services::PathStr input = names::InputName();
  services::AddMemoryFile(input.ch, static_cast<size_t>(input.len), st4.data(), st4.size());
  InMemoryResult result{};
  result.exitCode = services::RunOnMemoryHost(::driver::RunPelkar, 2, argv);
  result.console = std::string_view(ConsoleBuffer, services::MemoryConsoleSize());
  const char* name = nullptr;
  const uint8_t* bytes = nullptr;
  size_t size = 0;
  result.wroteSt6 = services::PlacedMemoryFile(name, bytes, size);
  if (result.wroteSt6) {
    result.st6 = std::span<const std::uint8_t>(bytes, size);
    result.st6Name = name;
    result.trailerExposure = image::TrailerExposure;
  }
  return result;
}

}  // namespace pelkar::driver
