// The characters of a note: an ST-6 Note line holds bytes, typed on DOS (code page 437) or on
// a newer system (UTF-8); the pages and the PNG show characters, the FITS cards stay ASCII.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace pelkar::exporter {

/// How the bytes of a note are read. Auto: a note that is valid UTF-8 as UTF-8, any other as
/// code page 437 (a DOS note).
enum class NoteEncoding { Auto, Utf8, Cp437, Latin1 };

/// The encoding that --note-encoding names (UTF-8, CP437, Latin-1; any case, the hyphen
/// optional), or none.
std::optional<NoteEncoding> ParseNoteEncoding(std::string_view name);

/// The note's characters as UTF-8. UTF-8 read as such shows a byte that is no UTF-8 as U+FFFD;
/// code page 437 and Latin-1 map every byte from 128 up to its character. Bytes below 128 stay
/// as they are (control characters too: a page escapes them).
std::string NoteCharacters(std::string_view bytes, NoteEncoding encoding);

}  // namespace pelkar::exporter
