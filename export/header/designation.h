// The designation of a catalogued object at the start of a note ("M51 Whirlpool" gives "M 51"),
// written in one form whatever way it was typed; and the image types that folder names give.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace pelkar::exporter {

/// The designation that the text begins with (after blanks), in its one written form: a
/// catalogue's name or abbreviation (any case), blanks or a hyphen or none, and a number in
/// the catalogue's range, followed by the end or a character that is no letter or digit.
/// Empty when the text begins with none.
std::string DesignationAtStart(std::string_view text);

/// The IMAGETYP that a folder's name gives: its whole name or first word (the letters it
/// begins with) dark, darks, flat, flats, bias, biases, offset, light or lights, in any case
/// ("Darks-300s" is DARK); none for another name.
std::optional<std::string> ImageTypeOfFolder(std::string_view name);

/// The IMAGETYP of the nearest of the folders on a path ("night/darks/300s" gives DARK): the
/// folder names from the last one back; none when no name gives one.
std::optional<std::string> ImageTypeOfFolders(std::string_view folders);

}  // namespace pelkar::exporter
