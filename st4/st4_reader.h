// The ST-4 reader: one pass over the file as a character stream, pixels then trailer.
#pragma once

#include <cstdint>

#include "image/image.h"
#include "services/host.h"

namespace st4 {

// The reader reads through image::TxtFile into the image's note and four numbers.

/// True when the pixel pass received all 31680 bytes from the file itself.
extern bool PixelsComplete;
/// True when the system failed a read of the file (not its end), in the pixels or the trailer.
extern bool ReadFailed;
/// The file as the first opening found it, for telling whether it changed before the second.
extern services::FileIdentity InputId;

/// Opens the file Dir + Name + Ext for reading and notes its identity; the outcome is left in
/// IoStatus.
void OpenST4File();

/// Counts the pixels, reads the note and the four numbers of the trailer, closes image::TxtFile.
void ReadST4File();

/// Reads the note and the four numbers from where image::TxtFile stands.
void ReadST4Trailer();

/// Start-up: puts every variable of the ST-4 reader back to zero.
void StartST4();

}  // namespace st4
