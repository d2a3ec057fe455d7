// Reads an ST-6 image as Pelkar writes it: a text header of key = value lines, each ended by
// the bytes 10 and 13, from "ST-6 Image" to "End", the byte 26 and zero fill to 2048 bytes,
// then Height x Width 16-bit words, low byte first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "export/common/expected.h"

namespace pelkar::exporter {

inline constexpr std::size_t St6HeaderSize = 2048;
inline constexpr int St6MaxSide = 4096;

/// One header line as it stands in the file, and its key and value when it has an equals
/// sign (the key without blanks around it, the value after "= " exactly as written).
struct HeaderLine {
  std::string text;
  std::string key;
  std::string value;
};

/// The header: every line verbatim (the first and the End line included) and the values the
/// export uses. A value is absent when its key is; a key that is present must parse.
struct St6Header {
  std::vector<HeaderLine> lines;
  int height = 0;
  int width = 0;
  std::optional<std::uint32_t> exposure;      // hundredths of a second
  std::optional<std::uint32_t> eachExposure;  // hundredths of a second
  std::optional<std::uint32_t> background;    // counts, 0 to 65535
  std::optional<std::uint32_t> range;         // counts, 0 to 65535
  std::optional<double> focalLength;          // inches
  std::optional<double> aperture;             // square inches (aperture area)
  std::optional<double> responseFactor;
  std::optional<double> xPixelSize;   // mm
  std::optional<double> yPixelSize;   // mm
  std::optional<double> pedestal;     // counts
  std::optional<double> eGain;        // electrons per count
  std::optional<double> temperature;  // degrees Celsius; -99.99 means none
  std::optional<std::string> note;    // the text after "Converted ST-4 Image. " when present
  bool converted = false;  // the note begins "Converted ST-4 Image.": made by pelkar from ST-4
  std::optional<std::string> date;  // mm/dd/yy
  std::optional<std::string> time;  // hh:mm:ss
  std::optional<std::string> observer;

  /// The pixel block's size in bytes as the header gives it.
  std::size_t PixelBytes() const {
    return 2u * static_cast<std::size_t>(height) * static_cast<std::size_t>(width);
  }
};

/// An image: its header and its pixels, row by row, the file's first row first. The pixels are
/// its own words, or (ViewSt6) the file's bytes read in place.
struct St6Image {
  St6Header header;
  std::span<const std::uint16_t> pixels;
  std::vector<std::uint16_t> words;  // the pixels when they are the image's own

  St6Image() = default;
  St6Image(St6Image&&) noexcept = default;  // the words stay where they are
  St6Image& operator=(St6Image&&) noexcept = default;
  St6Image(const St6Image& other) : header(other.header), words(other.words) {
    pixels = other.OwnsPixels() ? std::span<const std::uint16_t>(words) : other.pixels;
  }
  St6Image& operator=(const St6Image& other) {
    if (this != &other) *this = St6Image(other);
    return *this;
  }
  bool OwnsPixels() const { return !words.empty() && pixels.data() == words.data(); }
};

/// Reads the header from the first bytes of a file (at most the first 2048 are looked at): its
/// lines, each ended by 10, 13, up to the End line; a line may hold any other bytes (a Note
/// copied from an ST-4 trailer holds any), the mark 26 and zeros included. Refuses anything
/// that is not an ST-6 header with a usable Height and Width.
Expected<St6Header> ReadSt6Header(std::span<const unsigned char> bytes);

/// Reads a whole ST-6 file: the header, then a pixel block that must fill the rest exactly;
/// the image holds its own copy of the pixels.
Expected<St6Image> ReadSt6(std::span<const unsigned char> file);
/// The same, the pixels read in place from the file's bytes, which must outlive the image and
/// stay as they are (copied only where the host's words are not the file's: a big-endian host,
/// or bytes not aligned to a word).
Expected<St6Image> ViewSt6(std::span<unsigned char> file);

/// Parses a whole decimal number (digits only, blanks around allowed) up to max.
std::optional<std::uint32_t> ParseWhole(const std::string& text, std::uint32_t max);
/// Parses a finite real number in decimal notation (blanks around allowed).
std::optional<double> ParseReal(const std::string& text);

}  // namespace pelkar::exporter
