// The ST-6 writer: the header text, then the end-of-file mark, the zero fill and the pixels.
#pragma once

#include <cstdint>

#include "image/image.h"
#include "image/pixel_sum.h"
#include "services/block_file.h"
#include "services/pstring.h"

namespace st6 {

inline constexpr int HeadLines = 25;
inline constexpr int HeaderSize = 2048;

/// The 25 header line templates; lines 4 to 10 and 18 take a value.
extern const char* const ST6Head[HeadLines];

using BLineType = uint8_t[image::Cols];
using WLineType = uint16_t[image::Cols];

/// The line being built.
extern services::LineStr Strg;
extern services::BlockFile OutFile;
extern services::BlockFile InFile;
/// The byte of each single-byte write: the end-of-file mark, then the fill.
extern uint8_t b;
/// One ST-4 row as read; kept between rows.
extern BLineType bLine;
/// The same row widened to words, stored low byte first.
extern WLineType wLine;
/// The sum of the pixels the rows were made of, and the input as it was once they were read:
/// for telling whether the input changed during the second pass.
extern image::PixelSum SecondPassSum;
extern services::FileIdentity InputAfterReading;

/// Creates Dir + Name + ".ST6" (under a temporary name until it is committed) and writes the 25
/// header lines (the display levels found before); gives the can't-write report when the file
/// cannot be created.
void WriteST6Header();

/// Completes the header to 2048 bytes and appends the 165 rows of the ST-4 file as words.
void WritePixelBlock();

/// Gives the can't-write report and ends the run with exit code 1.
[[noreturn]] void CantWriteReport();

/// Start-up: puts every variable of the ST-6 output back to zero.
void StartST6();

}  // namespace st6
