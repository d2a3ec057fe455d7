#include "export/formats/png_export.h"

#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <optional>

#include "export/common/text.h"
#include "export/formats/deflate.h"

namespace pelkar::exporter {

namespace {

// What the libpng callbacks share: the sink, the bytes on their way to it (libpng writes a
// chunk in small pieces), and why the writing failed.
struct PngState {
  ByteSink* sink = nullptr;
  std::vector<unsigned char> pending;
  Status failure;
  char message[256] = {};

  // Hands the pending bytes to the sink; false (failure set) when it refuses them.
  bool Pass() {
    Status put = sink->Put(pending);
    pending.clear();
    if (!put) failure = std::move(put);
    return static_cast<bool>(failure);
  }
};

constexpr std::size_t PendingBytes = 256 * 1024;

void OnError(png_structp png, png_const_charp message) {
  auto* state = static_cast<PngState*>(png_get_error_ptr(png));
  std::snprintf(state->message, sizeof state->message, "%s", message);
  png_longjmp(png, 1);
}

void OnWarning(png_structp, png_const_charp) {}

void OnWrite(png_structp png, png_bytep data, png_size_t length) {
  auto* state = static_cast<PngState*>(png_get_io_ptr(png));
  state->pending.insert(state->pending.end(), data, data + length);
  if (state->pending.size() >= PendingBytes && !state->Pass())
    png_error(png, "the output could not be written");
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

// The rows of a picture, one after the other: a plain function and its object, so that the
// frame of the libpng calls holds nothing with a destructor.
struct RowSource {
  const png_byte* (*next)(void* self);
  void* self;
};

// How libpng compresses the rows (Small): zlib's level and strategy, and the rows' filters.
struct Compression {
  int level;
  int strategy;
  int filters;
};

// The smallest files come from zlib's level 9 with libpng's choice of filter for each row.
constexpr Compression Smallest = {9, Z_FILTERED, PNG_ALL_FILTERS};

// The Average filter of a row of n bytes, pixels of Bytes: each byte less the mean of the one
// a pixel to the left and the one above, rounded down (in 8 bits: what the compiler can do for
// many bytes at once).
template <std::size_t Bytes>
void Average(const unsigned char* row, const unsigned char* up, unsigned char* out, std::size_t n) {
  for (std::size_t k = 0; k < Bytes && k < n; ++k)
    out[k] = static_cast<unsigned char>(row[k] - (up[k] >> 1));
  for (std::size_t k = Bytes; k < n; ++k) {
    const unsigned char left = row[k - Bytes], above = up[k];
    const auto mean = static_cast<unsigned char>((left & above) + ((left ^ above) >> 1));
    out[k] = static_cast<unsigned char>(row[k] - mean);
  }
}

// The rows, Average-filtered and Huffman-coded (Fast), for IDAT chunks: measured on this
// project's pictures (the README's benchmark), their noise leaves little for zlib's string
// matching, so this is smaller than zlib's level 6 with adaptive filters at a small part of
// its cost (flat and smooth pictures aside); the filter and the code are pelkar-export's own,
// libpng writes the chunks.
class FilteredRows {
 public:
  // Rows of width samples of depth bits (16: the host's words, stored high byte first).
  FilteredRows(std::size_t width, int depth)
      : pixelBytes_(depth == 16 ? 2 : 1),
        prior_(width * pixelBytes_, 0),
        filtered_(width * pixelBytes_ + 1),
        stored_(depth == 16 ? width * 2 : 0) {}
  // Filters and compresses the next row.
  void Add(const png_byte* row) {
    if (!stored_.empty()) {
      const auto* words = reinterpret_cast<const std::uint16_t*>(row);
      for (std::size_t k = 0; k < stored_.size() / 2; ++k) {
        stored_[2 * k] = static_cast<unsigned char>(words[k] >> 8);
        stored_[2 * k + 1] = static_cast<unsigned char>(words[k] & 0xff);
      }
      row = stored_.data();
    }
    filtered_[0] = 3;  // Average
    if (pixelBytes_ == 1) {
      Average<1>(row, prior_.data(), filtered_.data() + 1, prior_.size());
    } else {
      Average<2>(row, prior_.data(), filtered_.data() + 1, prior_.size());
    }
    deflate_.Add(filtered_);
    std::copy(row, row + prior_.size(), prior_.begin());
  }
  HuffmanDeflate& deflate() { return deflate_; }

 private:
  std::size_t pixelBytes_;
  std::vector<unsigned char> prior_;  // the row above, zeros above the first
  std::vector<unsigned char> filtered_;
  std::vector<unsigned char> stored_;  // a row of words high byte first
  HuffmanDeflate deflate_;
};

// The most bytes of an IDAT chunk: few chunks for a large picture, one for a small one.
constexpr std::size_t IdatBytes = 256 * 1024;

// Every libpng call lies here, between setjmp and its return; only plain values live in this
// frame, so the jump back on an error skips no destructor. With fast rows (not null) the rows
// go into them and out as IDAT chunks, else libpng compresses them as compression says.
bool WriteAll(png_structp png, png_infop info, PngState& state, int width, int height, int depth,
              png_text* texts, int textCount, RowSource rows, png_uint_32 xPerUnit,
              png_uint_32 yPerUnit, FilteredRows* fast, Compression compression) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_write_fn(png, &state, OnWrite, OnFlush);
  png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), depth,
               PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  if (fast == nullptr) {
    png_set_compression_level(png, compression.level);
    png_set_compression_strategy(png, compression.strategy);
    png_set_filter(png, PNG_FILTER_TYPE_BASE, compression.filters);
  }
  if (xPerUnit > 0 && yPerUnit > 0)
    png_set_pHYs(png, info, xPerUnit, yPerUnit, PNG_RESOLUTION_UNKNOWN);
  png_set_text(png, info, texts, textCount);
  png_write_info(png, info);
  if (fast != nullptr) {
    static constexpr png_byte Idat[] = "IDAT", End[] = "IEND";
    HuffmanDeflate& deflate = fast->deflate();
    for (int r = 0; r < height; ++r) {
      fast->Add(rows.next(rows.self));
      if (deflate.output().size() >= IdatBytes) {
        png_write_chunk(png, Idat, deflate.output().data(), deflate.output().size());
        deflate.TakeOutput();
      }
    }
    deflate.Finish();
    png_write_chunk(png, Idat, deflate.output().data(), deflate.output().size());
    png_write_chunk(png, End, nullptr, 0);
    return true;
  }
  // PNG stores a 16-bit sample high byte first; the rows hold the host's words.
  if (depth == 16 && std::endian::native == std::endian::little) png_set_swap(png);
  for (int r = 0; r < height; ++r) png_write_row(png, rows.next(rows.self));
  png_write_end(png, info);
  return true;
}

// Any grey picture: 8-bit or 16-bit samples, its rows from the source, into the sink.
Status WriteAnyPng(int width, int height, int depth, RowSource rows, const PngInfo& info,
                   ByteSink& sink) {
  PngState state;
  state.sink = &sink;
  state.pending.reserve(PendingBytes + 8192);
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
  if (info.fingerprint) {
    add(std::string(PngInputKey), info.fingerprint->input);
    add(std::string(PngDigestKey), info.fingerprint->digest);
    add(std::string(PngGenerationKey), std::to_string(info.fingerprint->generation));
  }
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
  std::optional<FilteredRows> fast;
  if (info.compression == PngCompression::Fast && width > 0)
    fast.emplace(static_cast<std::size_t>(width), depth);
  const bool done = WriteAll(writer.png(), writer.info(), state, width, height, depth, texts.data(),
                             static_cast<int>(texts.size()), rows, info.xPixelsPerUnit,
                             info.yPixelsPerUnit, fast ? &*fast : nullptr, Smallest);
  if (!state.failure) return state.failure;
  if (!done) return Failure{std::string("libpng failed: ") + state.message};
  if (!state.pending.empty() && !state.Pass()) return state.failure;
  return {};
}

// The rows of an image in memory, row by row.
template <class Pixel>
struct MemoryRows {
  const Pixel* at;
  std::size_t width;
  static const png_byte* Next(void* self) {
    auto* rows = static_cast<MemoryRows*>(self);
    const Pixel* row = rows->at;
    rows->at += rows->width;
    return reinterpret_cast<const png_byte*>(row);
  }
};

struct StretchedRows {
  PictureRows* picture;
  std::vector<std::uint8_t> row;
  static const png_byte* Next(void* self) {
    auto* rows = static_cast<StretchedRows*>(self);
    rows->picture->Next(rows->row.data());
    return rows->row.data();
  }
};

template <class Pixel>
Expected<std::vector<unsigned char>> InMemory(int width, int height, std::span<const Pixel> pixels,
                                              const PngInfo& info) {
  if (pixels.size() != static_cast<std::size_t>(width) * static_cast<std::size_t>(height))
    return Failure{"the picture's pixels do not fill its size"};
  MemoryRows<Pixel> rows{pixels.data(), static_cast<std::size_t>(width)};
  VectorSink sink;
  Status written =
      WriteAnyPng(width, height, 8 * sizeof(Pixel), {MemoryRows<Pixel>::Next, &rows}, info, sink);
  if (!written) return Failure{written.reason()};
  return std::move(sink.bytes());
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

Status WritePng(PictureRows& picture, int width, int height, const PngInfo& info, ByteSink& sink) {
  StretchedRows rows{&picture, std::vector<std::uint8_t>(static_cast<std::size_t>(width))};
  return WriteAnyPng(width, height, 8, {StretchedRows::Next, &rows}, info, sink);
}

Status WritePng(std::span<const std::uint16_t> words, int width, int height, const PngInfo& info,
                ByteSink& sink) {
  if (words.size() != static_cast<std::size_t>(width) * static_cast<std::size_t>(height))
    return Failure{"the picture's pixels do not fill its size"};
  MemoryRows<std::uint16_t> rows{words.data(), static_cast<std::size_t>(width)};
  return WriteAnyPng(width, height, 16, {MemoryRows<std::uint16_t>::Next, &rows}, info, sink);
}

Expected<std::vector<unsigned char>> MakePng(const GreyImage& image, const PngInfo& info) {
  return InMemory<std::uint8_t>(image.width, image.height, image.pixels, info);
}

Expected<std::vector<unsigned char>> MakePng(const WordImage& image, const PngInfo& info) {
  return InMemory<std::uint16_t>(image.width, image.height, image.pixels, info);
}

}  // namespace pelkar::exporter
