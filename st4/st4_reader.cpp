/*
 * Reads an ST-4 file in one pass: pixels into the histogram and the checksum, one separator byte,
 * then the note and four numbers. Results land in globals of this namespace and of image.
 * OpenST4File comes first, and its outcome should be checked before ReadST4File, which also closes
 * the file.
 */
#include "st4/st4_reader.h"

#include "image/image.h"
#include "image/pixel_sum.h"
#include "names/path_split.h"
#include "services/io_status.h"
#include "st4/histogram.h"

namespace st4 {

using image::Aperture;
using image::Calib;
using image::ExpTime;
using image::FocLen;
using image::Note;
using image::Pixels;
using image::TxtFile;

bool PixelsComplete;
bool ReadFailed;
services::FileIdentity InputId;

void OpenST4File() {
  services::AssignText(TxtFile, names::InputName());
  services::ResetText(TxtFile);
  InputId = TxtFile.identity;
}

void ReadST4File() {
  ClearHisto();
  // The pixels eight at a time, each eight a word of the checksum (the first byte highest).
  static_assert(Pixels % 8 == 0, "the pixels are whole words of the checksum");
  image::PixelSum sum{};
  for (int i = 1; i <= Pixels; i += 8) {
    uint64_t word = 0;
    for (int j = 0; j < 8; ++j) {
      uint8_t v = services::ReadChar(TxtFile);
      CountPixel(v);
      word = (word << 8) | v;
    }
    image::MixWord(sum, word);
  }
  sum.bytes = Pixels;
  FirstPassSum = sum;
  // Decided before the separator is read, since a file that ends right after its pixels is still
  // complete.
  PixelsComplete = services::IoStatus == 0 && !services::MetEnd(TxtFile);
  services::ReadChar(TxtFile);  // the separator byte, skipped
  ReadST4Trailer();
  // Asked after the trailer so that it covers both parts.
  ReadFailed = services::ReadFailed(TxtFile);
  services::CloseText(TxtFile);
}

void ReadST4Trailer() {
  services::ReadString(TxtFile, Note);
  while (Note.len > 0 && Note.ch[Note.len - 1] == ' ') --Note.len;
  image::TrailerExposure = services::ReadInteger(TxtFile);
  // Keeps the low 16 bits: 70000 becomes 4464 and -1 becomes 65535, while TrailerExposure has the
  // number as read.
  ExpTime = static_cast<uint16_t>(image::TrailerExposure);
  FocLen = services::ReadReal(TxtFile);
  Aperture = services::ReadReal(TxtFile);
  Calib = services::ReadReal(TxtFile);
}

void StartST4() {
  PixelsComplete = false;
  ReadFailed = false;
  InputId = services::FileIdentity{};
  ClearHisto();
  FirstPassSum = image::PixelSum{};
}

}  // namespace st4
