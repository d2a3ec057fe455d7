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

/// 30 % and 1 % of the pixels: the thresholds of the bottom and the top scan.
inline const services::Real Lo = services::RealOf(9504.0L);
inline const services::Real Hi = services::RealOf(316.8L);

/// Sets all 256 counts to 0.
void ClearHisto();

/// Adds one to the count of pixel value v.
void CountPixel(uint8_t v);

/// Bottom scan: the lowest level at or below which at least 9504 pixels lie, times 256.
void FindBkGround();

/// Top scan: the highest level at or above which at least 317 pixels lie, less BkGround, x 256.
void FindRange();

}  // namespace st4
