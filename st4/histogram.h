// The pixel histogram and the two display levels derived from it.
#pragma once

#include <cstdint>

#include "services/real.h"

namespace st4 {

inline constexpr int Rows = 165;
inline constexpr int Cols = 192;
inline constexpr int Pixels = Rows * Cols;  // 31680

using HistoType = int16_t[256];

/// Count k is the number of pixel bytes of value k counted so far.
extern HistoType Histo;
/// Background level x 256.
extern uint16_t BkGround;
/// (top level - background level) x 256.
extern uint16_t Range;

/// The shares of the pixels, in per cent, that the bottom and the top scan look for.
inline constexpr int BottomPercent = 30;
inline constexpr int TopPercent = 1;
/// The thresholds of the two scans: 30 % of the pixels (9504) and 1 % (316.8).
inline const services::Real Lo = services::RealOf(Pixels * BottomPercent / 100.0L);
inline const services::Real Hi = services::RealOf(Pixels * TopPercent / 100.0L);

/// Sets all 256 counts to 0.
void ClearHisto();

/// Adds one to the count of pixel value v.
void CountPixel(uint8_t v);

/// Bottom scan: the lowest level at or below which at least 9504 pixels lie, times 256.
/// Precondition: the counts total at least Lo (a complete pixel pass), or the scan runs past 255.
void FindBkGround();

/// Top scan: the highest level at or above which at least 317 pixels lie, less BkGround, x 256.
/// Preconditions: FindBkGround has run, and the counts total at least Hi.
void FindRange();

}  // namespace st4
