// Feeds arbitrary bytes to the reading of an ST-4 trailer: the note and the four numbers.
#include <sys/mman.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "services/io_status.h"
#include "services/real.h"
#include "st4/st4_reader.h"

namespace {

void Check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "broken: %s\n", what);
  std::abort();
}

void CheckReal(services::Real r) {
  double m = std::fabs(r.v);
  Check(std::isfinite(r.v), "a real is finite");
  Check(m <= services::RealMax, "a real is at most the largest");
  Check(m == 0 || m >= services::RealMin, "a nonzero real is at least the smallest");
  Check(!(r.v == 0 && std::signbit(r.v)), "zero has no sign");
  if (m != 0) {
    int exponent = 0;
    // frexp gives a fraction from 0.5 up to 1, and times 2^40 it is whole only if 40 bits suffice.
    // 5 is 0.625 x 2^3 and passes; the double nearest 0.1 needs more bits and fails.
    double scaled = std::ldexp(std::frexp(m, &exponent), 40);
    Check(scaled == std::floor(scaled), "a real has 40 significant bits");
  }
}

// One memory file serves all runs; -1 means not yet created.
int memory = -1;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (memory < 0) memory = memfd_create("trailer", 0);
  // Emptied first, since writing a shorter input over a longer one would leave the old tail
  // behind.
  if (ftruncate(memory, 0) != 0 || pwrite(memory, data, size, 0) != static_cast<ssize_t>(size))
    return 0;
  char name[32];
  int n = std::snprintf(name, sizeof name, "/proc/self/fd/%d", memory);

  // The image's variables outlive a run, so they are reset before each input; otherwise an earlier
  // note or number could reach the checks.
  image::StartImage();
  st4::StartST4();
  services::IoStatus = 0;
  services::AssignText(image::TxtFile, name, n);
  services::ResetText(image::TxtFile);
  Check(services::TakeIoStatus() == 0, "the trailer opens");
  st4::ReadST4Trailer();
  services::CloseText(image::TxtFile);

  Check(image::Note.len <= 80, "the note holds at most 80 characters");
  // The length is tested first, so an empty note is not indexed at -1.
  Check(image::Note.len == 0 || image::Note.ch[image::Note.len - 1] != ' ', "no trailing blank");
  for (int k = 0; k < image::Note.len; ++k)
    Check(image::Note.ch[k] != 13 && image::Note.ch[k] != 26, "the note stops at CR and 26");
  // Taken after the close, so it covers the reading and the closing together.
  uint16_t status = services::TakeIoStatus();
  Check(status == 0 || status == services::BadNumber, "only a malformed number fails");
  if (status != 0) Check(image::Calib.v == 0, "the numbers after a malformed one are 0");
  CheckReal(image::FocLen);
  CheckReal(image::Aperture);
  CheckReal(image::Calib);
  return 0;
}
