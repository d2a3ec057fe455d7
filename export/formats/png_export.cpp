#include "export/formats/png_export.h"

#include <png.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>

#include "export/common/text.h"

namespace pelkar::exporter {

namespace {

struct PngState {
  std::vector<unsigned char>* out = nullptr;
  char message[256] = {};
};

void OnError(png_structp png, png_const_charp message) {
  auto* state = static_cast<PngState*>(png_get_error_ptr(png));
  std::snprintf(state->message, sizeof state->message, "%s", message);
  png_longjmp(png, 1);
}

void OnWarning(png_structp, png_const_charp) {}

void OnWrite(png_structp png, png_bytep data, png_size_t length) {
  auto* state = static_cast<PngState*>(png_get_io_ptr(png));
  state->out->insert(state->out->end(), data, data + length);
}

void OnFlush(png_structp) {}

// Owns the libpng write and info structures.
class PngWriter {
 public:
  explicit PngWriter(PngState& state) {
    png_ = png_create_write_struct(PNG_LIBPNG_VER_STRING, &state, OnError, OnWarning);
    if (png_ != nullptr) info_ = png_create_info_struct(png_);
  }
  PngWriter(const PngWriter&) = delete;
  PngWriter& operator=(const PngWriter&) = delete;
  ~PngWriter() { png_destroy_write_struct(&png_, info_ != nullptr ? &info_ : nullptr); }
  png_structp png() const { return png_; }
  png_infop info() const { return info_; }

 private:
  png_structp png_ = nullptr;
  png_infop info_ = nullptr;
};

// Every libpng call lies here, between setjmp and its return; only plain values live in this
// frame, so the jump back on an error skips no destructor.
bool WriteAll(png_structp png, png_infop info, PngState& state, int width, int height, int depth,
              png_text* texts, int textCount, png_bytepp rows, png_uint_32 xPerUnit,
              png_uint_32 yPerUnit) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_write_fn(png, &state, OnWrite, OnFlush);
  png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), depth,
               PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  if (xPerUnit > 0 && yPerUnit > 0)
    png_set_pHYs(png, info, xPerUnit, yPerUnit, PNG_RESOLUTION_UNKNOWN);
  png_set_text(png, info, texts, textCount);
  png_write_info(png, info);
  // PNG stores a 16-bit sample high byte first; the rows hold the host's words.
  if (depth == 16 && std::endian::native == std::endian::little) png_set_swap(png);
  png_write_image(png, rows);
  png_write_end(png, info);
  return true;
}

// Any grey image: 8-bit samples from a GreyImage, 16-bit ones from a WordImage.
template <class Image>
Expected<std::vector<unsigned char>> MakeAnyPng(const Image& image, const PngInfo& info) {
  constexpr int depth = 8 * sizeof(image.pixels[0]);
  std::vector<unsigned char> out;
  PngState state;
  state.out = &out;
  PngWriter writer(state);
  if (writer.png() == nullptr || writer.info() == nullptr)
    return Failure{"libpng could not start (out of memory)"};

  struct Entry {
    std::string key, text;
  };
  std::vector<Entry> entries;
  if (!info.title.empty()) entries.push_back({"Title", Printable(info.title)});
  entries.push_back({"Source file", Printable(info.source)});
  entries.push_back({"Software", Printable(info.software)});
  std::vector<png_text> texts(entries.size());
  for (std::size_t k = 0; k < entries.size(); ++k) {
    texts[k].compression = PNG_TEXT_COMPRESSION_NONE;
    texts[k].key = entries[k].key.data();
    texts[k].text = entries[k].text.data();
  }
  std::vector<png_bytep> rows(static_cast<std::size_t>(image.height));
  // libpng takes row pointers to non-const bytes but only reads them.
  auto* base =
      reinterpret_cast<png_bytep>(const_cast<void*>(static_cast<const void*>(image.pixels.data())));
  const std::size_t rowBytes = static_cast<std::size_t>(image.width) * (depth / 8);
  for (std::size_t r = 0; r < rows.size(); ++r) rows[r] = base + r * rowBytes;

  if (!WriteAll(writer.png(), writer.info(), state, image.width, image.height, depth, texts.data(),
                static_cast<int>(texts.size()), rows.data(), info.xPixelsPerUnit,
                info.yPixelsPerUnit))
    return Failure{std::string("libpng failed: ") + state.message};
  return out;
}

}  // namespace

std::pair<std::uint32_t, std::uint32_t> PixelAspect(double width, double height) {
  if (!(width > 0 && height > 0 && std::isfinite(width) && std::isfinite(height))) return {0, 0};
  // Pixels per unit go as 1 / size: across : down = height : width, as a small fraction (the
  // first convergent of its continued fraction within a ten-millionth).
  constexpr double Most = 1000000;
  const double ratio = height / width;
  if (ratio >= Most) return {1000000, 1};
  if (ratio <= 1 / Most) return {1, 1000000};
  double p0 = 1, q0 = 0, p1 = std::floor(ratio), q1 = 1, rest = ratio - std::floor(ratio);
  while (std::abs(p1 / q1 - ratio) > ratio * 1e-7 && rest > 0) {
    rest = 1 / rest;
    const double term = std::floor(rest);
    rest -= term;
    const double p2 = term * p1 + p0, q2 = term * q1 + q0;
    if (p2 > Most || q2 > Most) break;
    p0 = p1, q0 = q1, p1 = p2, q1 = q2;
  }
  if (p1 < 1) p1 = 1;  // a ratio below 1 whose first convergent is 0
  return {static_cast<std::uint32_t>(p1), static_cast<std::uint32_t>(q1)};
}

Expected<std::vector<unsigned char>> MakePng(const GreyImage& image, const PngInfo& info) {
  return MakeAnyPng(image, info);
}

Expected<std::vector<unsigned char>> MakePng(const WordImage& image, const PngInfo& info) {
  return MakeAnyPng(image, info);
}

}  // namespace pelkar::exporter
