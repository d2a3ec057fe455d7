/*
 * Reads an ST-6 file in two stages: the text header is split into lines and its known keys are
 * parsed, then the pixel block is copied or viewed. ReadSt6 and ViewSt6 both go through HeaderOf,
 * which checks that the file's size is exactly what Height and Width give, and the pixel code
 * relies on that check for its bounds. Failures travel back as a reason in Expected, and the first
 * one found ends the reading. No state is kept between calls.
 */
#include "export/header/st6_reader.h"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <new>
#include <string_view>

#include "export/common/text.h"

namespace pelkar::exporter {

namespace {

constexpr std::string_view FirstLine = "ST-6 Image";
// pelkar's note begins with its mark and a blank; OBJECT is what follows.
constexpr std::string_view ConverterMark = "Converted ST-4 Image.";
constexpr std::string_view NotePrefix = "Converted ST-4 Image. ";

// Shows a value in a report: printable ASCII as is, anything else as \xNN, cut to 40.
std::string Shown(std::string_view s) {
  // The limit of 40 counts input bytes, so the result can be longer: an escaped byte takes four
  // characters. A double quote is escaped as \x22, so it can't be taken for the closing one.
  std::string out = "\"";
  static constexpr char Hex[] = "0123456789abcdef";
  for (std::size_t k = 0; k < s.size() && k < 40; ++k) {
    // The unsigned type keeps c >> 4 within 0 to 15; a negative char would index before Hex.
    auto c = static_cast<unsigned char>(s[k]);
    if (c >= 32 && c < 127 && c != '"') {
      out += static_cast<char>(c);
    } else {
      out += "\\x";
      out += Hex[c >> 4];
      out += Hex[c & 15];
    }
  }
  if (s.size() > 40) out += "...";
  return out + "\"";
}

// Splits at the first equals sign, so "Note = a = b" gives the key "Note" and the value "a = b". A
// line without one keeps an empty key and value.
HeaderLine SplitLine(std::string text) {
  HeaderLine line;
  std::size_t eq = text.find('=');
  if (eq != std::string::npos) {
    line.key = std::string(TrimBlanks(std::string_view(text).substr(0, eq)));
    std::string_view value = std::string_view(text).substr(eq + 1);
    // Just one blank belongs to the separator; further blanks are part of the value and are kept.
    if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    line.value = std::string(value);
  }
  // The move comes last because value is a view into text until it has been copied.
  line.text = std::move(text);
  return line;
}

}  // namespace

std::optional<std::uint32_t> ParseWhole(const std::string& text, std::uint32_t max) {
  std::string_view s = TrimBlanks(text);
  // The first character must be a digit, which rules out both signs before from_chars runs.
  if (s.empty() || s.front() < '0' || s.front() > '9') return std::nullopt;
  // Parsing in 64 bits lets 4294967296 be compared with max instead of wrapping to 0. A number too
  // big even for 64 bits comes back as an error in ec.
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size() || value > max) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

std::optional<double> ParseReal(const std::string& text) {
  // Decimal notation only: an optional sign, digits with at most one point, no exponent.
  std::string_view s = TrimBlanks(text);
  // from_chars takes a minus but no plus, so the plus is removed here. Without the second test
  // "+-1" would then pass as -1.
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    if (!s.empty() && s.front() == '-') return std::nullopt;
  }
  std::string_view body = (!s.empty() && s.front() == '-') ? s.substr(1) : s;
  // The character set shuts out "inf", "nan" and exponents, the digit test shuts out "." and "-",
  // and comparing the first and last point shuts out "6.7.0".
  if (body.empty() || body.find_first_not_of("0123456789.") != std::string_view::npos ||
      body.find_first_of("0123456789") == std::string_view::npos ||
      body.find('.') != body.rfind('.'))
    return std::nullopt;
  double value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value, std::chars_format::fixed);
  if (ec != std::errc() || end != s.data() + s.size() || !std::isfinite(value)) return std::nullopt;
  return value;
}

Expected<St6Header> ReadSt6Header(std::span<const unsigned char> bytes) {
  const std::size_t limit = bytes.size() < St6HeaderSize ? bytes.size() : St6HeaderSize;
  std::string_view text(reinterpret_cast<const char*>(bytes.data()), limit);
  // On a shorter input substr yields what there is, so an empty file compares unequal and is
  // refused here.
  if (text.substr(0, FirstLine.size() + 2) != std::string(FirstLine) + "\n\r")
    return Failure{"not an ST-6 image (it does not begin with the line \"ST-6 Image\")"};

  St6Header header;
  bool ended = false;
  std::size_t at = 0;
  // The lines are read by their ends alone: a value (a Note above all) may hold any byte but
  // the pair that ends a line, the mark and the zeros included; those count only after End.
  while (at < text.size()) {
    const std::size_t stop = text.find("\n\r", at);
    // Text after the last line end is no line, so an "End" without its two closing bytes doesn't
    // count.
    if (stop == std::string_view::npos) break;
    header.lines.push_back(SplitLine(std::string(text.substr(at, stop - at))));
    at = stop + 2;
    // The whole line must equal "End": a trailing blank prevents the match, and a note reading
    // "End" has its key in front.
    if (header.lines.back().text == "End") {
      ended = true;
      break;
    }
  }
  if (!ended) return Failure{"the header has no End line within its 2048 bytes"};

  // Each known key at most once; every value of a known key must parse.
  struct Whole {
    const char* key;
    std::optional<std::uint32_t>* field;
    std::uint32_t max;
  };
  struct Real {
    const char* key;
    std::optional<double>* field;
  };
  struct Text {
    const char* key;
    std::optional<std::string>* field;
  };
  // Kept as optionals apart from the header's plain ints, so that a missing key differs from 0 and
  // the range is checked before the value is narrowed to int.
  std::optional<std::uint32_t> height, width;
  const Whole wholes[] = {{"Height", &height, 0xffffffffu},
                          {"Width", &width, 0xffffffffu},
                          {"Exposure", &header.exposure, 0xffffffffu},
                          {"Each_exposure", &header.eachExposure, 0xffffffffu},
                          {"Background", &header.background, 65535},
                          {"Range", &header.range, 65535}};
  const Real reals[] = {{"Focal_length", &header.focalLength},
                        {"Aperture", &header.aperture},
                        {"Response_factor", &header.responseFactor},
                        {"X_pixel_size", &header.xPixelSize},
                        {"Y_pixel_size", &header.yPixelSize},
                        {"Pedestal", &header.pedestal},
                        {"E_gain", &header.eGain},
                        {"Temperature", &header.temperature}};
  const Text texts[] = {{"Note", &header.note},
                        {"Date", &header.date},
                        {"Time", &header.time},
                        {"Observer", &header.observer}};
  auto twice = [](const HeaderLine& line) {
    return Failure{"the header gives " + line.key + " twice"};
  };
  for (const HeaderLine& line : header.lines) {
    // Passes over the first line, End and other lines without a key; they remain in header.lines.
    if (line.key.empty()) continue;
    for (const Whole& w : wholes) {
      if (line.key != w.key) continue;
      // A filled field shows that the key was seen before. This holds because a value that fails
      // to parse returns at once, so no seen key leaves its field empty.
      if (w.field->has_value()) return twice(line);
      *w.field = ParseWhole(line.value, w.max);
      if (!w.field->has_value())
        return Failure{std::string(w.key) + " " + Shown(line.value) + " is not a whole number" +
                       (w.max == 65535 ? " from 0 to 65535" : "")};
    }
    for (const Real& r : reals) {
      if (line.key != r.key) continue;
      if (r.field->has_value()) return twice(line);
      *r.field = ParseReal(line.value);
      if (!r.field->has_value())
        return Failure{std::string(r.key) + " " + Shown(line.value) + " is not a number"};
    }
    for (const Text& t : texts) {
      if (line.key != t.key) continue;
      if (t.field->has_value()) return twice(line);
      *t.field = line.value;
    }
  }
  // Must be taken before the prefix is cut off below. A note that is the mark alone, without the
  // blank, sets converted but keeps its text; mark and blank with nothing after them leave an
  // empty note, not an absent one.
  header.converted = header.note && header.note->starts_with(ConverterMark);
  if (header.note && header.note->starts_with(NotePrefix))
    header.note = header.note->substr(NotePrefix.size());

  if (!height) return Failure{"the header has no Height"};
  if (!width) return Failure{"the header has no Width"};
  if (*height < 1 || *height > St6MaxSide)
    return Failure{"Height " + std::to_string(*height) + " is out of range (1 to 4096)"};
  if (*width < 1 || *width > St6MaxSide)
    return Failure{"Width " + std::to_string(*width) + " is out of range (1 to 4096)"};
  header.height = static_cast<int>(*height);
  header.width = static_cast<int>(*width);
  return header;
}

namespace {

// The image of the file, its pixels not yet taken.
Expected<St6Image> HeaderOf(std::span<const unsigned char> file) {
  Expected<St6Header> header = ReadSt6Header(file);
  if (!header) return Failure{header.reason()};
  // For Height 2 and Width 3 this is 2048 + 12 = 2060. Both sides are at most 4096 by now, so the
  // product stays within 32 MiB.
  const std::size_t expected = St6HeaderSize + header->PixelBytes();
  if (file.size() != expected) {
    return Failure{"the file is " + std::to_string(file.size()) + " bytes, " +
                   (file.size() < expected ? "shorter" : "longer") + " than the " +
                   std::to_string(expected) + " its header gives (2048 + 2 x " +
                   std::to_string(header->height) + " x " + std::to_string(header->width) + ")"};
  }
  St6Image image;
  image.header = std::move(*header);
  return image;
}

void CopyPixels(std::span<const unsigned char> file, St6Image& image) {
  // Precondition: HeaderOf has accepted the file, so it holds at least 2048 bytes and the rest is
  // an even number.
  image.words.resize((file.size() - St6HeaderSize) / 2);
  const unsigned char* p = file.data() + St6HeaderSize;
  for (std::uint16_t& word : image.words) {
    // Built by value, so the result is the same on any host: bytes 34 12 (hex) give 0x1234.
    word = static_cast<std::uint16_t>(p[0] | (p[1] << 8));
    p += 2;
  }
  // The span is set after the resize, since a later reallocation of words would leave it dangling.
  image.pixels = image.words;
}

}  // namespace

Expected<St6Image> ReadSt6(std::span<const unsigned char> file) {
  Expected<St6Image> image = HeaderOf(file);
  if (image) CopyPixels(file, *image);
  return image;
}

Expected<St6Image> ViewSt6(std::span<unsigned char> file) {
  Expected<St6Image> image = HeaderOf(file);
  if (!image) return image;
  unsigned char* block = file.data() + St6HeaderSize;
  const std::size_t count = (file.size() - St6HeaderSize) / 2;
  // The view needs both the file's byte order and word alignment. Failing either, the image gets
  // its own words and no longer depends on the file's bytes.
  if (std::endian::native != std::endian::little ||
      reinterpret_cast<std::uintptr_t>(block) % alignof(std::uint16_t) != 0) {
    CopyPixels(file, *image);
    return image;
  }
  // The block's bytes are the words, low byte first as on this host; moving them onto
  // themselves makes them words for the language too (memmove creates the objects).
  auto* words = std::launder(
      reinterpret_cast<std::uint16_t*>(std::memmove(block, block, count * sizeof(std::uint16_t))));
  // image->words stays empty here, so OwnsPixels is false and copies of the image share this view
  // of the file.
  image->pixels = std::span<const std::uint16_t>(words, count);
  return image;
}

}  // namespace pelkar::exporter
