// The PNG picture, read back through libpng: size, grey levels, pHYs and text chunks.
#include "export/formats/png_export.h"

#include <gtest/gtest.h>
#include <png.h>

#include <cstring>
#include <limits>
#include <map>
#include <string>
#include <vector>

namespace pelkar::exporter {
namespace {

// What Decode found. physUnit is 0 after a file without pHYs as well, so hasPhys must be tested
// with it. Samples are appended, and one decode fills either pixels or words.
struct Decoded {
  png_uint_32 width = 0, height = 0;
  int depth = 0, colour = 0;
  png_uint_32 xPerUnit = 0, yPerUnit = 0;
  int physUnit = -1;
  bool hasPhys = false;
  std::map<std::string, std::string> texts;
  std::vector<std::uint8_t> pixels;  // 8-bit samples
  std::vector<std::uint16_t> words;  // 16-bit samples, as the file stores them (high byte first)
};

// The bytes are borrowed and must outlive the decoding; at is the next byte to hand out.
struct Source {
  const std::vector<unsigned char>* bytes;
  std::size_t at = 0;
};

void OnRead(png_structp png, png_bytep data, png_size_t length) {
  auto* source = static_cast<Source*>(png_get_io_ptr(png));
  // libpng wants exactly length bytes. png_error does not return: it jumps to the setjmp in
  // Decode, so the copy below is not reached.
  if (source->at + length > source->bytes->size()) png_error(png, "read past the end");
  std::memcpy(data, source->bytes->data() + source->at, length);
  source->at += length;
}

bool Decode(const std::vector<unsigned char>& bytes, Decoded& out) {
  Source source{&bytes};
  // With no error handlers given, libpng uses its own, which print the message and jump to the
  // setjmp below.
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    return false;
  }
  png_set_read_fn(png, &source, OnRead);
  // The identity transform leaves samples as stored, so a wrong byte order in the file shows up in
  // the tests.
  png_read_png(png, info, PNG_TRANSFORM_IDENTITY, nullptr);
  out.width = png_get_image_width(png, info);
  out.height = png_get_image_height(png, info);
  out.depth = png_get_bit_depth(png, info);
  out.colour = png_get_color_type(png, info);
  int unit = 0;
  out.hasPhys = png_get_pHYs(png, info, &out.xPerUnit, &out.yPerUnit, &unit) != 0;
  out.physUnit = unit;
  png_textp texts = nullptr;
  int count = 0;
  png_get_text(png, info, &texts, &count);
  // Copied into strings, as texts and rows belong to info and go with it at the end. A repeated
  // key keeps the last text.
  for (int k = 0; k < count; ++k) out.texts[texts[k].key] = texts[k].text;
  png_bytepp rows = png_get_rows(png, info);
  for (png_uint_32 r = 0; r < out.height; ++r) {
    if (out.depth == 16) {
      // High byte first: 0x12 and 0x34 give 0x1234.
      for (png_uint_32 c = 0; c < out.width; ++c)
        out.words.push_back(static_cast<std::uint16_t>(rows[r][2 * c] << 8 | rows[r][2 * c + 1]));
    } else {
      out.pixels.insert(out.pixels.end(), rows[r], rows[r] + out.width);
    }
  }
  png_destroy_read_struct(&png, &info, nullptr);
  return true;
}

TEST(PngExport, GreyPixelsPhysAndTexts) {
  GreyImage image{3, 2, {0, 10, 20, 200, 254, 255}};
  PngInfo info{80, 69, "M 51", "M51.ST6", "pelkar-export 1.3"};
  Expected<std::vector<unsigned char>> png = MakePng(image, info);
  ASSERT_TRUE(png) << png.reason();
  Decoded d;
  ASSERT_TRUE(Decode(*png, d));
  EXPECT_EQ(d.width, 3u);
  EXPECT_EQ(d.height, 2u);
  EXPECT_EQ(d.depth, 8);
  EXPECT_EQ(d.colour, PNG_COLOR_TYPE_GRAY);
  EXPECT_EQ(d.pixels, image.pixels);
  EXPECT_TRUE(d.hasPhys);
  EXPECT_EQ(d.physUnit, PNG_RESOLUTION_UNKNOWN) << "the shape only: no print size";
  EXPECT_EQ(d.xPerUnit, 80u);
  EXPECT_EQ(d.yPerUnit, 69u);
  EXPECT_EQ(d.texts["Title"], "M 51");
  EXPECT_EQ(d.texts["Source file"], "M51.ST6");
  EXPECT_EQ(d.texts["Software"], "pelkar-export 1.3");
}

TEST(PngExport, SixteenBitWordsHighByteFirst) {
  // Values whose two bytes differ show a missed swap: 1 would come back as 256 and 0x1234 as
  // 0x3412.
  WordImage image{3, 2, {0, 1, 255, 256, 0x1234, 65535}};
  Expected<std::vector<unsigned char>> png = MakePng(image, {80, 69, "M 51", "a", "s"});
  ASSERT_TRUE(png) << png.reason();
  Decoded d;
  ASSERT_TRUE(Decode(*png, d));
  EXPECT_EQ(d.depth, 16);
  EXPECT_EQ(d.colour, PNG_COLOR_TYPE_GRAY);
  EXPECT_EQ(d.width, 3u);
  EXPECT_EQ(d.height, 2u);
  EXPECT_EQ(d.words, image.pixels);
  EXPECT_TRUE(d.hasPhys);
  EXPECT_EQ(d.texts["Title"], "M 51");
}

TEST(PngExport, PixelAspectIsTheShapeReduced) {
  struct Case {
    double width, height;
    std::uint32_t across, down;
  };
  // Expected is height : width in small terms. For the first row 0.0160 / 0.0138 has the
  // convergents 1/1, 7/6, 22/19, 29/25 and 80/69, and the last is exact. For 3 and pi, 355/339 is
  // off by less than a ten-millionth of the ratio, so the search stops there.
  const Case cases[] = {
      {0.0138, 0.0160, 80, 69},            // the ST-4's pixels: 16 / 13.8 more across
      {0.0160, 0.0138, 69, 80},            // the other way round
      {0.0090, 0.0090, 1, 1},              // square
      {0.0138, 0.0160 * 165 / 191, 4400, 4393},  // the resampled picture: nearly square
      {1, 3, 3, 1},
      {1e-6, 1, 1000000, 1},               // at the extremes, one of them 1
      {1, 1.0000001, 1, 1},                // within a ten-millionth
      {3, 3.14159265358979, 355, 339},
      {1, 1e-9, 1, 1000000},
      {0, 1, 0, 0},                        // no size, no pHYs
      {1, -2, 0, 0},
      {std::numeric_limits<double>::infinity(), 1, 0, 0},
      {std::numeric_limits<double>::quiet_NaN(), 1, 0, 0},
  };
  for (const Case& c : cases) {
    const auto [across, down] = PixelAspect(c.width, c.height);
    EXPECT_EQ(across, c.across) << c.width << " x " << c.height;
    EXPECT_EQ(down, c.down) << c.width << " x " << c.height;
  }
}

TEST(PngExport, NoPhysWithoutSizesNoTitleWithoutNote) {
  GreyImage image{1, 1, {7}};
  // A zero pHYs number leaves the chunk out. The tab must come back as the four characters \x09.
  Expected<std::vector<unsigned char>> png = MakePng(image, {0, 0, "", "a\tb", "s"});
  ASSERT_TRUE(png) << png.reason();
  Decoded d;
  ASSERT_TRUE(Decode(*png, d));
  EXPECT_FALSE(d.hasPhys);
  EXPECT_EQ(d.texts.count("Title"), 0u);
  EXPECT_EQ(d.texts["Source file"], "a\\x09b");
}

// Noise around a sky level with stars, of a fixed seed.
std::vector<std::uint16_t> Field(std::size_t count, std::uint32_t seed) {
  std::vector<std::uint16_t> pixels(count);
  for (std::size_t k = 0; k < count; ++k) {
    // Unsigned arithmetic wraps modulo 2^32, so a seed gives the same field on each run.
    seed = seed * 1664525u + 1013904223u;
    // The shifts keep the top bits: 14 of them put a star at 20000 to 36383, 7 put the sky at 1000
    // to 1127. Each 97th pixel, from 0 on, is a star.
    pixels[k] = static_cast<std::uint16_t>(k % 97 == 0 ? 20000 + (seed >> 18) : 1000 + (seed >> 25));
  }
  return pixels;
}

TEST(PngExport, DecodedPicturesHoldExactlyTheStretchedValues) {
  struct Case {
    int width, height, rows;
    Levels levels;
  };
  const Case cases[] = {
      {192, 165, 191, {1000, 60000, 4e-4}},  // the ST-4's shape, resampled, asinh
      {192, 165, 165, {1000, 30000, 0}},     // --no-aspect, linear
      {375, 242, 284, {1020, 52000, 1e-3}},  // a camera's
      {7, 3, 11, {1000, 1100, 0.05}},
      {4096, 2, 1, {0, 65535, 0}},
  };
  for (PngCompression compression : {PngCompression::Fast, PngCompression::Small}) {
    for (const Case& c : cases) {
      const std::vector<std::uint16_t> pixels =
          Field(static_cast<std::size_t>(c.width * c.height), 3);
      PngInfo info{80, 69, "t", "s", "p", compression};
      // c.height counts the input's rows, c.rows the output's. The rows written one by one from
      // here must equal the whole picture that Render makes below.
      PictureRows picture(pixels, c.width, c.height, c.levels, c.rows);
      VectorSink sink;
      Status written = WritePng(picture, c.width, c.rows, info, sink);
      ASSERT_TRUE(written) << written.reason();
      Decoded d;
      ASSERT_TRUE(Decode(sink.bytes(), d));
      ASSERT_EQ(d.height, static_cast<png_uint_32>(c.rows));
      EXPECT_EQ(d.pixels, Render(pixels, c.width, c.height, c.levels, c.rows).pixels)
          << c.width << " x " << c.height;
      // The words as they are.
      VectorSink words;
      // The words are not resampled, so c.height and not c.rows is written.
      written = WritePng(pixels, c.width, c.height, info, words);
      ASSERT_TRUE(written) << written.reason();
      // d is reused: the 8-bit decode left words empty, so only this file's samples are in it.
      ASSERT_TRUE(Decode(words.bytes(), d));
      EXPECT_EQ(d.depth, 16);
      EXPECT_EQ(d.words, pixels) << c.width << " x " << c.height;
    }
  }
}

TEST(PngExport, TheSmallestFilesAreNoLargerThanTheFastOnes) {
  const std::vector<std::uint16_t> pixels = Field(192 * 165, 11);
  std::size_t sizes[2] = {};
  for (PngCompression compression : {PngCompression::Fast, PngCompression::Small}) {
    PictureRows picture(pixels, 192, 165, {1000, 60000, 4e-4}, 191);
    VectorSink sink;
    ASSERT_TRUE(WritePng(picture, 192, 191, {0, 0, "", "s", "p", compression}, sink));
    // The comparison is the index: Fast goes to 0, Small to 1.
    sizes[compression == PngCompression::Small] = sink.bytes().size();
  }
  EXPECT_LE(sizes[1], sizes[0]);
}

// Takes the first bytes, then refuses any more.
class FullSink : public ByteSink {
 public:
  explicit FullSink(std::size_t room) : room_(room) {}
  Status Put(std::span<const unsigned char> bytes) override {
    // A piece larger than the room is refused whole, and room_ stays as it was.
    if (bytes.size() > room_) return Failure{"cannot write x.png: No space left on device"};
    room_ -= bytes.size();
    return {};
  }

 private:
  std::size_t room_;
};

TEST(PngExport, ASinkThatFailsEndsThePictureWithItsReason) {
  // A picture larger than the pieces handed on, so the refusal comes from within libpng's
  // writing; and one refused at its one and last piece.
  const std::vector<std::uint16_t> pixels = Field(1024 * 1024, 5);
  // Neither room can hold the file: the default Fast compression codes each filtered byte with at
  // least one bit, so 1048576 pixels need at least 131072 bytes.
  for (std::size_t room : {std::size_t{0}, std::size_t{100000}}) {
    FullSink sink(room);
    PictureRows picture(pixels, 1024, 1024, {0, 65535, 0}, 1024);
    Status written = WritePng(picture, 1024, 1024, {}, sink);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.reason(), "cannot write x.png: No space left on device");
  }
  FullSink small(10);
  // 2 x 2 words stay far below the 256 KiB at which pieces are handed on, so the sink sees one
  // piece, after libpng has finished. Signature and IHDR alone exceed 10 bytes.
  Status written = WritePng(std::span<const std::uint16_t>(pixels).first(4), 2, 2, {}, small);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.reason(), "cannot write x.png: No space left on device");
}

TEST(PngExport, LibpngRefusalIsReported) {
  // No pixels match 0 x 0, so the size check in InMemory lets the picture through to libpng.
  GreyImage image{0, 0, {}};  // a zero width is an error for libpng
  Expected<std::vector<unsigned char>> png = MakePng(image, {0, 0, "", "x", "s"});
  ASSERT_FALSE(png);
  EXPECT_NE(png.reason().find("libpng failed"), std::string::npos) << png.reason();
}

}  // namespace
}  // namespace pelkar::exporter
