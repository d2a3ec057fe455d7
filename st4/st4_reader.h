// The ST-4 reader: one pass over the file as a character stream, pixels then trailer.
#pragma once

#include <cstdint>

#include "services/pstring.h"
#include "services/real.h"
#include "services/text_file.h"

namespace st4 {

using NoteStr = services::Str<80>;

/// The program's one text-file variable: the ST-4 file here, the ST-6 header later.
extern services::TextFile TxtFile;
extern NoteStr Note;
extern uint16_t ExpTime;
extern services::Real FocLen;
extern services::Real Aperture;
extern services::Real Calib;
/// True when the pixel pass received all 31680 bytes from the file itself.
extern bool PixelsComplete;
/// True when the system failed a read of the file (not its end), in the pixels or the trailer.
extern bool ReadFailed;
/// The file as the first opening found it, for telling whether it changed before the second.
extern services::FileIdentity InputId;

/// Opens the file Dir + Name + Ext for reading and notes its identity; the outcome is left in
/// IoStatus.
void OpenST4File();

/// Counts the pixels, reads the note and the four numbers of the trailer, closes TxtFile.
void ReadST4File();

/// Reads the note and the four numbers from where TxtFile stands.
void ReadST4Trailer();

/// Start-up: puts every variable of the ST-4 input back to zero.
void StartST4();

}  // namespace st4
