#include "driver/driver.h"

#include "image/image.h"
#include "names/path_split.h"
#include "services/io_status.h"
#include "services/rewrite.h"
#include "services/run.h"
#include "services/text_file.h"
#include "st4/histogram.h"
#include "st4/st4_reader.h"
#include "st6/st6_writer.h"

namespace driver {
namespace {

using services::TailStr;

[[noreturn]] void UsageReport() {
  const char* lines[] = {
      "  Pelkar, Version 1.3",
      "  A converter written by the Pelkar developers.",
      "  Converts ST-4 images to ST-6 format.",
      "",
      "  Usage: PELKAR InputFile",
  };
  services::ConsoleReport(lines, 5, 1);
}

// "  Error: File "<argument as typed>"<what>", ends the run with exit code 1.
[[noreturn]] void FileReport(const TailStr& arg, const char* what) {
  services::LineStr line{};
  services::Append(line, "  Error: File \"");
  services::Append(line, arg);
  services::Append(line, "\"");
  services::Append(line, what);
  char text[256];
  services::ToCString(line, text);
  const char* lines[] = {text};
  services::ConsoleReport(lines, 1, 1);
}

[[noreturn]] void SameFileReport() {
  services::CloseText(image::TxtFile);
  const char* lines[] = {"  Error: Input and output are the same file."};
  services::ConsoleReport(lines, 1, 1);
}

[[noreturn]] void SuccessReport() {
  services::LineStr line{};
  services::Append(line, "  Image saved as ");
  services::Append(line, names::OutputName());
  services::ConsoleLine("");
  services::ConsoleLine(line);
  services::EndRun(0);
}

// True when the two identities name one file, and a disk file has kept its size and times.
bool Unchanged(const services::FileIdentity& first, const services::FileIdentity& second) {
  if (first.volume != second.volume || first.index != second.index) return false;
  return !first.regular || (first.size == second.size && first.modified == second.modified &&
                            first.changed == second.changed);
}

// The second pass must have read, whole and unchanged, the very file that the first pass read.
// A name that is gone or denotes another file is a change; a system that cannot open, describe
// or read the file (too many open files, no memory, an I/O error) makes it unreadable.
void CheckSecondPass(const TailStr& arg) {
  const services::BlockFile& in = st6::InFile;
  if (!in.opened) {
    if (in.failure == services::NoSuchFile || in.failure == services::NoSuchPath)
      FileReport(arg, " changed during the conversion.");
    FileReport(arg, " cannot be read.");
  }
  if (!Unchanged(st4::InputId, in.identity)) FileReport(arg, " changed during the conversion.");
  if (in.failure != 0 && in.failure != services::ShortRead) FileReport(arg, " cannot be read.");
  if (in.failure == services::ShortRead || !Unchanged(st4::InputId, st6::InputAfterReading) ||
      !image::SameSum(st4::FirstPassSum, st6::SecondPassSum))
    FileReport(arg, " changed during the conversion.");
}

bool IsUsageRequest(const TailStr& arg) {
  return services::ParamCount() == 0 || services::Equal(arg, "?") || services::Equal(arg, "/?");
}

}  // namespace

void StartUp(int argc, char** argv) {
  names::Dir = services::DirStr{};
  names::Name = services::NameStr{};
  names::Ext = services::ExtStr{};
  image::StartImage();
  st4::StartST4();
  st6::StartST6();
  services::StartServices(argc, argv);
}

void RunPelkar(int argc, char** argv) {
  StartUp(argc, argv);
  TailStr arg = services::ParamStr(1);
  if (IsUsageRequest(arg)) UsageReport();
  names::SplitPath(arg.ch, arg.len);

  st4::OpenST4File();
  if (services::TakeIoStatus() != 0) FileReport(arg, " not found.");
  if (names::ExtIsST6() || services::IsOpenFile(image::TxtFile, names::OutputName()))
    SameFileReport();
  st4::ReadST4File();
  if (st4::ReadFailed) FileReport(arg, " cannot be read.");
  if (!st4::PixelsComplete) FileReport(arg, " is too short.");

  // The image is written under a temporary name; every report but the last removes it.
  st4::FindBkGround();
  st4::FindRange();
  st6::WriteST6Header();
  st6::WritePixelBlock();
  CheckSecondPass(arg);
  if (services::TakeIoStatus() != 0) st6::CantWriteReport();
  services::CommitRewrite();
  if (services::TakeIoStatus() != 0) st6::CantWriteReport();
  SuccessReport();
}

}  // namespace driver
