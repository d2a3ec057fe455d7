/*
 * Writes an ST-6 image in two steps that share the output name: first the header as text, then the
 * same file reopened as blocks for the mark, the fill and the pixels. WriteST6Header must run
 * before WritePixelBlock, which appends to the end of what it finds. The header takes its values
 * from the image variables, so these must be set by then. The pixels come from a fresh reading of
 * the input, one row at a time, and are summed on the way.
 */
#include "st6/st6_writer.h"

#include <bit>
#include <cstring>

#include "names/path_split.h"
#include "services/io_status.h"
#include "services/run.h"
#include "services/text_file.h"
#include "st6/number_form.h"

namespace st6 {

// The order is the file's line order, and the line constants below count on it: an entry put in or
// taken out shifts each one after it. Templates that take a value end in a blank because the value
// is appended directly.
const char* const ST6Head[HeadLines] = {
    "ST-6 Image",
    "File_version = 3",
    "Data_version = 1",
    "Exposure = ",
    "Focal_length = ",
    "Aperture = ",
    "Response_factor = ",
    "Note = Converted ST-4 Image. ",
    "Background = ",
    "Range = ",
    "Height = 165",
    "Width = 192",
    "Date = 01/01/80",
    "Time = 00:00:00",
    "Exposure_state = 0",
    "Temperature = -99.99",
    "Number_exposures = 1",
    "Each_exposure = ",
    "History = @",
    "Observer = ?",
    "X_pixel_size = 0.0138",
    "Y_pixel_size = 0.0160",
    "Pedestal = 0",
    "E_gain = 6.70",
    "End",
};

services::LineStr Strg;
services::BlockFile OutFile;
services::BlockFile InFile;
uint8_t b;
BLineType bLine;
WLineType wLine;
image::PixelSum SecondPassSum;
services::FileIdentity InputAfterReading;

namespace {

// The lines that take a value, counted from 1.
constexpr int ExposureLine = 4;
constexpr int FocalLengthLine = 5;
constexpr int ApertureLine = 6;
constexpr int ResponseLine = 7;
constexpr int NoteLine = 8;
constexpr int BackgroundLine = 9;
constexpr int RangeLine = 10;
constexpr int EachExposureLine = 18;

// The byte that fills the header after its mark.
constexpr uint8_t ZeroFill = 0;

// Makes the word's bytes in memory run low byte first on either kind of host, since BlockWrite is
// given the array as it lies in memory.
uint16_t LittleEndian(uint16_t word) {
  if constexpr (std::endian::native == std::endian::big)
    return static_cast<uint16_t>((word >> 8) | (word << 8));
  return word;
}

}  // namespace

void CantWriteReport() {
  const char* lines[] = {" Error: Can't write to disk."};
  services::ConsoleReport(lines, 1, 1);
}

void WriteST6Header() {
  using namespace services;
  TakeIoStatus();  // what the reading left behind is not this step's to report
  AssignText(image::TxtFile, names::OutputName());
  RewriteText(image::TxtFile);  // under a temporary name until the driver commits the image
  if (TakeIoStatus() != 0) CantWriteReport();

  for (int i = 1; i <= HeadLines; ++i) {
    Assign(Strg, ST6Head[i - 1], static_cast<int>(std::strlen(ST6Head[i - 1])));
    switch (i) {
      // Both lines show the same time, in keeping with the fixed count of one exposure.
      case ExposureLine:
      case EachExposureLine:
        AppendDecimal(Strg, image::ExpTime);
        break;
      case FocalLengthLine:
        AppendFixed(Strg, image::FocLen);
        break;
      case ApertureLine:
        AppendFixed(Strg, image::Aperture);
        break;
      case ResponseLine:
        AppendFixed(Strg, image::Calib);
        break;
      case NoteLine:
        Append(Strg, image::Note);
        break;
      case BackgroundLine:
        AppendDecimal(Strg, image::BkGround);
        break;
      case RangeLine:
        AppendDecimal(Strg, image::Range);
        break;
      default:
        break;
    }
    WriteString(image::TxtFile, Strg);
    WriteChar(image::TxtFile, LineFeed);  // header lines end with LF, then CR
    WriteChar(image::TxtFile, CarriageReturn);
  }
  CloseText(image::TxtFile);
}

void WritePixelBlock() {
  using namespace services;
  AssignBlock(OutFile, names::OutputName());
  ResetBlock(OutFile, 1, Access::ReadWrite);
  // The mark has to follow the last header line directly, so writing starts at the present end.
  Seek(OutFile, FileSize(OutFile));
  b = services::EndOfFileMark;
  BlockWrite(OutFile, &b, 1);

  // The fill ends at 2048 bytes, or as soon as a write no longer grows the file.
  b = ZeroFill;
  // After a header of 452 bytes the mark makes 453, and 1595 zeros follow. Without the growth
  // check a full disk would keep this loop running for ever.
  for (int32_t size = FileSize(OutFile); size < HeaderSize;) {
    BlockWrite(OutFile, &b, 1);
    int32_t grown = FileSize(OutFile);
    if (grown <= size) break;
    size = grown;
  }

  AssignBlock(InFile, names::InputName());
  ResetBlock(InFile, 1, Access::ReadOnly);
  // From here OutFile counts in records of two bytes: the seek to the end of 2048 bytes goes to
  // record 1024, and Cols in the write below means words.
  ResetBlock(OutFile, 2, Access::ReadWrite);
  Seek(OutFile, FileSize(OutFile));
  SecondPassSum = image::PixelSum{};
  for (int i = 1; i <= image::Rows; ++i) {
    BlockRead(InFile, bLine, image::Cols);
    // The pixel becomes the high byte: 20 turns into 5120, stored as 00 14 in hexadecimal.
    for (int j = 0; j < image::Cols; ++j)
      wLine[j] = LittleEndian(static_cast<uint16_t>(bLine[j] << 8));
    static_assert(image::Cols % 8 == 0, "a row is whole words of the sum");
    image::AddWordsToSum(SecondPassSum, bLine, image::Cols);
    BlockWrite(OutFile, wLine, image::Cols);
  }
  // Taken after the last row and before the close, while InFile still stands for the file that was
  // read.
  IdentifyBlock(InFile, InputAfterReading);
  CloseBlock(InFile);
  CloseBlock(OutFile);
}

void StartST6() {
  Strg = services::LineStr{};
  OutFile = services::BlockFile{};
  InFile = services::BlockFile{};
  b = ZeroFill;
  for (uint8_t& v : bLine) v = 0;
  for (uint16_t& w : wLine) w = 0;
  SecondPassSum = image::PixelSum{};
  InputAfterReading = services::FileIdentity{};
}

}  // namespace st6
