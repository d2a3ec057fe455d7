// Makes the bundled sample: a synthetic ST-4 star field with a noisy background, a handful of
// stars of different brightness and a trailer with a note and the four numbers.
//
//   make_sample OUTPUT
#include <cmath>
#include <cstdint>
#include <cstdio>

namespace {

constexpr int Rows = 165;
constexpr int Cols = 192;

// A small fixed pseudo-random sequence, so that the sample is the same on every run.
uint32_t seed = 20261222u;
double NextUniform() {
  seed = seed * 1664525u + 1013904223u;
  return static_cast<double>(seed >> 8) / 16777216.0;
}

struct Star {
  double row, col, peak, width;
};

const Star Stars[] = {
    {40.5, 52.0, 210.0, 1.6},  {82.0, 96.5, 255.0, 2.4},  {120.3, 150.2, 140.0, 1.3},
    {20.7, 170.1, 90.0, 1.1},  {140.0, 30.4, 180.0, 1.8}, {95.6, 20.2, 60.0, 1.0},
    {60.2, 130.8, 110.0, 1.2}, {150.5, 110.1, 75.0, 1.0}, {10.0, 90.0, 45.0, 0.9},
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_sample OUTPUT\n");
    return 2;
  }
  std::FILE* out = std::fopen(argv[1], "wb");
  if (out == nullptr) return 1;
  for (int r = 0; r < Rows; ++r) {
    for (int c = 0; c < Cols; ++c) {
      double value = 28.0 + 6.0 * (NextUniform() + NextUniform() + NextUniform() - 1.5);
      for (const Star& s : Stars) {
        double d2 = (r - s.row) * (r - s.row) + (c - s.col) * (c - s.col);
        value += s.peak * std::exp(-d2 / (2.0 * s.width * s.width));
      }
      long v = std::lround(value);
      std::fputc(static_cast<int>(v < 0 ? 0 : v > 255 ? 255 : v), out);
    }
  }
  std::fputc(0, out);  // the separator byte
  // The numbers of a small telescope in the units the header's readers take: a 60 s exposure
  // (in hundredths of a second), 500 mm focal length (19.685 in), an 80 mm aperture as its
  // area (7.791 in2) and the response factor.
  std::fputs("M 51 synthetic star field\r\n6000\r\n19.685\r\n7.791\r\n1.25\r\n\x1a", out);
  return std::fclose(out) == 0 ? 0 : 1;
}
