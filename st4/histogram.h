// The pixel histogram and the two display levels derived from it.
#pragma once

#include <cstdint>

#include "image/image.h"
#include "image/pixel_sum.h"
#include "services/real.h"

namespace st4 {

using HistoType = int16_t[256];

/// Count k is the number of pixel bytes of value k counted so far.
extern HistoType Histo;

/// The shares of the pixels, in per cent, that the bottom and the top scan look for.
inline constexpr int BottomPercent = 30;
inline constexpr int TopPercent = 1;
/// The thresholds of the two scans: 30 % of the pixels (9504) and 1 % (316.8).
inline const services::Real Lo = services::RealOf(image::Pixels * BottomPercent / 100.0L);
inline const services::Real Hi = services::RealOf(image::Pixels * TopPercent / 100.0L);

/// The sum of the pixels of the first pass.
extern image::PixelSum FirstPassSum;

/// Sets all 256 counts to 0.
void ClearHisto();

/// Adds one to the count of pixel value v.
void CountPixel(uint8_t v);

/// Bottom scan: the lowest level at or below which at least 9504 pixels lie, times 256, into
/// image::BkGround.
/// Precondition: the counts total at least Lo (a complete pixel pass), or the scan runs past 255.
void FindBkGround();

/// Top scan: the highest level at or above which at least 317 pixels lie, less BkGround, x 256,
/// into image::Range.
/// Preconditions: FindBkGround has run, and the counts total at least Hi.
void FindRange();

}  // namespace st4
