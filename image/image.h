// What the ST-4 reader and the ST-6 writer share: the image's geometry, the program's one
// text-file variable, the facts of the trailer and the two display levels. The reader fills
// them, the writer writes them out; neither includes the other.
#pragma once

#include <cstdint>

#include "services/pstring.h"
#include "services/real.h"
#include "services/text_file.h"

namespace image {

inline constexpr int Rows = 165;
inline constexpr int Cols = 192;
inline constexpr int Pixels = Rows * Cols;  // 31680

using NoteStr = services::Str<80>;

/// The program's one text-file variable: the ST-4 file first, the ST-6 header later.
extern services::TextFile TxtFile;
extern NoteStr Note;
extern uint16_t ExpTime;
/// The trailer's exposure as read, before ExpTime keeps its low 16 bits (the ST-6 field).
extern int32_t TrailerExposure;
extern services::Real FocLen;
extern services::Real Aperture;
extern services::Real Calib;
/// Background level x 256.
extern uint16_t BkGround;
/// (top level - background level) x 256.
extern uint16_t Range;

/// Start-up: puts every variable of the image back to zero.
void StartImage();

}  // namespace image
