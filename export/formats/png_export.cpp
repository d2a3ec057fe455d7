#include "export/formats/png_export.h"

#include <png.h>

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

png_uint_32 PerMetre(double value) {
  const double rounded = std::round(value);
  if (rounded < 1) return 1;
  if (rounded > 2147483647.0) return 2147483647u;
  return static_cast<png_uint_32>(rounded);
}

// Every libpng call lies here, between setjmp and its return; only plain values live in this
// frame, so the jump back on an error skips no destructor.
bool WriteAll(png_structp png, png_infop info, PngState& state, int width, int height, int depth,
              png_text* texts, int textCount, png_bytepp rows, double xPerMetre, double yPerMetre) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_write_fn(png, &state, OnWrite, OnFlush);
  png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), depth,
               PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  if (xPerMetre > 0 && yPerMetre > 0)
    png_set_pHYs(png, info, PerMetre(xPerMetre), PerMetre(yPerMetre), PNG_RESOLUTION_METER);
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
    bool international;
  };
  std::vector<Entry> entries;
  const auto add = [&](std::string key, std::string_view text) {
    bool wide = false;
    for (char c : text) wide = wide || static_cast<unsigned char>(c) >= 0x80;
    if (wide && IsUtf8(text)) {
      // The characters themselves; control characters still escaped.
      std::string shown;
      for (std::size_t at = 0; at < text.size(); ++at) {
        if (static_cast<unsigned char>(text[at]) >= 0x80) {
          shown += text[at];
        } else {
          AppendPrintable(shown, text, at);
        }
      }
      entries.push_back({std::move(key), std::move(shown), true});
    } else {
      entries.push_back({std::move(key), Printable(text), false});
    }
  };
  if (!info.title.empty()) add("Title", info.title);
  add("Source file", info.source);
  add("Software", info.software);
  std::vector<png_text> texts(entries.size());
  static char none[] = "";
  for (std::size_t k = 0; k < entries.size(); ++k) {
    texts[k].compression =
        entries[k].international ? PNG_ITXT_COMPRESSION_NONE : PNG_TEXT_COMPRESSION_NONE;
    texts[k].key = entries[k].key.data();
    texts[k].text = entries[k].text.data();
    texts[k].text_length = entries[k].international ? 0 : entries[k].text.size();
    texts[k].itxt_length = entries[k].international ? entries[k].text.size() : 0;
    texts[k].lang = none;
    texts[k].lang_key = none;
  }
  std::vector<png_bytep> rows(static_cast<std::size_t>(image.height));
  // libpng takes row pointers to non-const bytes but only reads them.
  auto* base =
      reinterpret_cast<png_bytep>(const_cast<void*>(static_cast<const void*>(image.pixels.data())));
  const std::size_t rowBytes = static_cast<std::size_t>(image.width) * (depth / 8);
  for (std::size_t r = 0; r < rows.size(); ++r) rows[r] = base + r * rowBytes;

  if (!WriteAll(writer.png(), writer.info(), state, image.width, image.height, depth, texts.data(),
                static_cast<int>(texts.size()), rows.data(), info.xPixelsPerMetre,
                info.yPixelsPerMetre))
    return Failure{std::string("libpng failed: ") + state.message};
  return out;
}

}  // namespace

Expected<std::vector<unsigned char>> MakePng(const GreyImage& image, const PngInfo& info) {
  return MakeAnyPng(image, info);
}

Expected<std::vector<unsigned char>> MakePng(const WordImage& image, const PngInfo& info) {
  return MakeAnyPng(image, info);
}

}  // namespace pelkar::exporter
