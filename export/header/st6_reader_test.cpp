// The ST-6 reader: what Pelkar writes is read back whole, everything else is refused with
// its reason.
#include "export/header/st6_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testsupport/testsupport.h"

namespace pelkar::exporter {
namespace {

// The arguments are, in order, exposure, focal length, aperture, response factor, note, background
// and range, as the first test reads them back.
const std::string Header =
    testsupport::HeaderText("30", "500.000", "80.000", "1.250", "M 51", "6656", "3328");

// A view without ownership: the string must outlive the span.
std::span<const unsigned char> Bytes(const std::string& s) {
  return {reinterpret_cast<const unsigned char*>(s.data()), s.size()};
}

// A header text with these lines, then the mark, the fill and a pixel block of h x w words.
std::string File(const std::vector<std::string>& lines, std::size_t words) {
  // The lines must fit in 2048 bytes with their ends and the mark, since the resize would cut a
  // longer text. Every pixel byte is 1, so each word is 0x0101 in either byte order.
  std::string text;
  for (const std::string& line : lines) text += line + "\n\r";
  text += '\x1a';
  text.resize(2048, '\0');
  text.append(2 * words, '\x01');
  return text;
}

TEST(St6Reader, ReadsWhatPelkarWrites) {
  const std::string pixels = testsupport::PatternPixels();
  const std::string file = testsupport::ST6File(Header, pixels);
  Expected<St6Image> image = ReadSt6(Bytes(file));
  ASSERT_TRUE(image) << image.reason();
  const St6Header& h = image->header;
  EXPECT_EQ(h.height, 165);
  EXPECT_EQ(h.width, 192);
  ASSERT_EQ(h.lines.size(), 25u);
  EXPECT_EQ(h.lines[0].text, "ST-6 Image");
  EXPECT_EQ(h.lines[7].text, "Note = Converted ST-4 Image. M 51");
  EXPECT_EQ(h.lines[24].text, "End");
  EXPECT_EQ(h.exposure, 30u);
  EXPECT_EQ(h.eachExposure, 30u);
  EXPECT_EQ(h.background, 6656u);
  EXPECT_EQ(h.range, 3328u);
  EXPECT_EQ(h.focalLength, 500.0);
  EXPECT_EQ(h.aperture, 80.0);
  EXPECT_EQ(h.responseFactor, 1.25);
  // Exact comparison works because the parser rounds to the nearest double, as the compiler does
  // for the literal.
  EXPECT_EQ(h.xPixelSize, 0.0138);
  EXPECT_EQ(h.yPixelSize, 0.0160);
  EXPECT_EQ(h.pedestal, 0.0);
  EXPECT_EQ(h.eGain, 6.70);
  EXPECT_EQ(h.temperature, -99.99);
  // The prefix is gone from the parsed note, while lines[7] above still has it.
  EXPECT_EQ(h.note, "M 51");
  EXPECT_EQ(h.date, "01/01/80");
  EXPECT_EQ(h.time, "00:00:00");
  EXPECT_EQ(h.observer, "?");
  // 165 x 192 = 31680 words; the size is asserted before the loop indexes them.
  ASSERT_EQ(image->pixels.size(), 31680u);
  // Each pattern byte is expected as the high byte of its word. The cast keeps bytes from 128 up
  // from turning negative before they are multiplied.
  for (std::size_t k = 0; k < pixels.size(); ++k)
    ASSERT_EQ(image->pixels[k], static_cast<unsigned char>(pixels[k]) * 256) << k;
}

TEST(St6Reader, ANoteHoldsAnyByteButTheLineEnd) {
  std::string everyByte;
  for (int c = 0; c < 256; ++c) everyByte += static_cast<char>(c);  // 10 then 11: no line end
  // The strings with zeros inside give their length, 13 and 24, since a plain literal would end at
  // the first zero. The notes that end in a line feed put 10, 10, 13 in the file: the search
  // matches the second 10, so the first stays in the note. The note "End" must not end the header,
  // as its line starts with the key.
  const std::string notes[] = {"",
                               "a\tb\nc",
                               std::string("zero \0 inside", 13),
                               "the mark \x1a inside",
                               std::string("\x1a\0\0\0 mark and fill first", 24),
                               "a lone \r and a lone \n",
                               "ends in a line feed\n",
                               everyByte,
                               "End"};
  for (const std::string& note : notes) {
    SCOPED_TRACE(testing::PrintToString(note));
    const std::string file = testsupport::ST6File(
        testsupport::HeaderText("0", "0.000", "0.000", "0.000", note, "0", "0"), "");
    Expected<St6Image> image = ReadSt6(Bytes(file));
    ASSERT_TRUE(image) << image.reason();
    EXPECT_EQ(image->header.note, note);
    EXPECT_EQ(image->header.lines[7].text, "Note = Converted ST-4 Image. " + note);
    // The same 25 lines as for a plain note show that no note was split into two lines or ended
    // the header early.
    EXPECT_EQ(image->header.lines.size(), 25u);
    EXPECT_EQ(image->header.height, 165);
  }
}

TEST(St6Reader, UnknownKeysAndOtherSizesAreKept) {
  // Six words fill the 3 x 2 block. The unknown key and the line without an equals sign must
  // neither fail nor shift the lines after them.
  const std::string file = File(
      {"ST-6 Image", "Height = 3", "Filter = Ha", "a line without equals", "Width = 2", "End"}, 6);
  Expected<St6Image> image = ReadSt6(Bytes(file));
  ASSERT_TRUE(image) << image.reason();
  EXPECT_EQ(image->header.height, 3);
  EXPECT_EQ(image->header.width, 2);
  ASSERT_EQ(image->header.lines.size(), 6u);
  EXPECT_EQ(image->header.lines[2].key, "Filter");
  EXPECT_EQ(image->header.lines[2].value, "Ha");
  EXPECT_EQ(image->header.lines[3].key, "");
  EXPECT_EQ(image->words, std::vector<std::uint16_t>(6, 0x0101));
  EXPECT_TRUE(image->OwnsPixels());
  // A key that isn't in the file leaves its field absent, not 0.
  EXPECT_FALSE(image->header.background.has_value());
}

TEST(St6Reader, SidesFromOneTo4096) {
  // Each side is tried at both of its limits, and both must be accepted; the values just outside,
  // 0 and 4097, are among the refusals.
  for (auto [h, w] : {std::pair{1, 1}, {1, 4096}, {4096, 1}, {64, 4096}}) {
    const std::string file =
        File({"ST-6 Image", "Height = " + std::to_string(h), "Width = " + std::to_string(w), "End"},
             static_cast<std::size_t>(h * w));
    Expected<St6Image> image = ReadSt6(Bytes(file));
    ASSERT_TRUE(image) << h << " x " << w << ": " << image.reason();
    EXPECT_EQ(image->pixels.size(), static_cast<std::size_t>(h * w));
  }
}

// One file that must be refused; what names the case in the test's messages.
struct Refusal {
  const char* what;
  std::string file;
  const char* reason;  // a part of the reason given
};

std::vector<Refusal> Refusals() {
  const std::vector<std::string> good = {"ST-6 Image", "Height = 2", "Width = 3", "End"};
  auto with = [&](std::size_t at, const std::string& line) {
    std::vector<std::string> lines = good;
    lines[at] = line;
    return File(lines, 6);
  };
  std::string noEnd = File({"ST-6 Image", "Height = 2", "Width = 3"}, 6);
  // Fills the whole header size with text that has no line end after the first line, so the search
  // for one runs out.
  std::string noMarkNoEnd(2048, 'x');
  noMarkNoEnd.replace(0, 12, "ST-6 Image\n\r");
  // Grows by 13 bytes a turn from 12 to 2105, which puts the End line past the 2048 bytes that are
  // searched. The repeated key isn't what is reported, since the missing End is found before keys
  // are looked at.
  std::string longHeader = "ST-6 Image\n\r";
  while (longHeader.size() < 2100) longHeader += "Padding = 0\n\r";
  longHeader += "End\n\r";
  return {
      {"empty file", "", "not an ST-6 image"},
      {"another format", "SIMPLE  =                    T", "not an ST-6 image"},
      {"first line in other case", with(0, "st-6 image"), "not an ST-6 image"},
      {"first line ended by CR LF", "ST-6 Image\r\nHeight = 2\n\rEnd\n\r", "not an ST-6 image"},
      {"no End line", noEnd, "no End line"},
      {"no mark and no End in 2048 bytes", noMarkNoEnd, "no End line"},
      {"End after byte 2048", longHeader, "no End line"},
      {"cut inside the header", File(good, 0).substr(0, 20), "no End line"},
      {"Height missing", with(1, "Heigth = 2"), "no Height"},
      {"Width missing", with(2, "Note = x"), "no Width"},
      {"Height 0", with(1, "Height = 0"), "Height 0 is out of range"},
      {"Width 4097", with(2, "Width = 4097"), "Width 4097 is out of range"},
      {"Height negative", with(1, "Height = -2"), "Height \"-2\" is not a whole number"},
      {"Height with a fraction", with(1, "Height = 2.0"), "is not a whole number"},
      {"Width empty", with(2, "Width ="), "Width \"\" is not a whole number"},
      {"Width in hex", with(2, "Width = 0x3"), "is not a whole number"},
      {"Height too big for any number", with(1, "Height = 99999999999999999999"),
       "is not a whole number"},
      {"Height twice", File({"ST-6 Image", "Height = 2", "Width = 3", "Height = 2", "End"}, 6),
       "gives Height twice"},
      {"Exposure not a number", with(3, "Exposure = 1,5\n\rEnd"), "Exposure \"1,5\""},
      {"Background over 65535", with(3, "Background = 65536\n\rEnd"), "from 0 to 65535"},
      {"Focal length with letters", with(3, "Focal_length = 12in\n\rEnd"), "is not a number"},
      {"Aperture with an exponent", with(3, "Aperture = 1e3\n\rEnd"), "is not a number"},
      {"Pixel size nan", with(3, "X_pixel_size = nan\n\rEnd"), "is not a number"},
      {"E_gain with two points", with(3, "E_gain = 6.7.0\n\rEnd"), "is not a number"},
      {"file one byte short", File(good, 6).substr(0, 2048 + 11), "shorter than the 2060"},
      {"file one byte long", File(good, 6) + "x", "longer than the 2060"},
      {"header only", File(good, 0), "2048 bytes, shorter"},
  };
}

TEST(St6Reader, RefusesWithItsReason) {
  for (const Refusal& r : Refusals()) {
    Expected<St6Image> image = ReadSt6(Bytes(r.file));
    ASSERT_FALSE(image) << r.what;
    // Looks for a part of the reason, so each case pins the words that tell it from the others.
    EXPECT_NE(image.reason().find(r.reason), std::string::npos)
        << r.what << ": the reason is \"" << image.reason() << "\"";
  }
}

TEST(St6Reader, NumberSyntax) {
  EXPECT_EQ(ParseWhole(" 42 ", 100), 42u);
  // The maximum itself is allowed; 101 below is the first value over it.
  EXPECT_EQ(ParseWhole("100", 100), 100u);
  EXPECT_FALSE(ParseWhole("101", 100));
  // A plus sign is refused for whole numbers but accepted for real ones.
  EXPECT_FALSE(ParseWhole("+1", 100));
  EXPECT_FALSE(ParseWhole("", 100));
  EXPECT_EQ(ParseReal("-0.063"), -0.063);
  EXPECT_EQ(ParseReal("+1.5"), 1.5);
  EXPECT_EQ(ParseReal("5."), 5.0);
  EXPECT_EQ(ParseReal(".5"), 0.5);
  // Many digits are no obstacle as long as the value fits a double.
  EXPECT_EQ(ParseReal("100000000000000000000000000000000000000.000"), 1e38);
  EXPECT_FALSE(ParseReal("-"));
  EXPECT_FALSE(ParseReal("."));
  EXPECT_FALSE(ParseReal("+-1"));
  EXPECT_FALSE(ParseReal("inf"));
  // Blanks are trimmed at the ends only; one between digits is a refused character.
  EXPECT_FALSE(ParseReal("1 2"));
}

}  // namespace
}  // namespace pelkar::exporter
