// QR codes: the image's shape, the error-correction level in the symbol, and a real scanner.
#include <gtest/gtest.h>
#include <png.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "extensions/qrcode/qrcode.h"
#include "platform/platform.h"

namespace loam::qr {
namespace {

// A decoded image: one palette index per pixel.
struct Image {
  int width = 0, height = 0;
  std::vector<png_color> palette;
  std::vector<std::vector<int>> pixels;
};

Image readPng(const std::string& bytes) {
  Image img;
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  struct Cursor {
    const std::string* data;
    size_t at;
  } cursor{&bytes, 0};
  png_set_read_fn(png, &cursor, [](png_structp p, png_bytep out, png_size_t n) {
    auto* c = static_cast<Cursor*>(png_get_io_ptr(p));
    if (c->at + n > c->data->size()) png_error(p, "short read");
    memcpy(out, c->data->data() + c->at, n);
    c->at += n;
  });
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    ADD_FAILURE() << "not a readable PNG";
    return img;
  }
  png_read_png(png, info, PNG_TRANSFORM_PACKING, nullptr);
  img.width = png_get_image_width(png, info);
  img.height = png_get_image_height(png, info);
  png_colorp palette = nullptr;
  int entries = 0;
  png_get_PLTE(png, info, &palette, &entries);
  img.palette.assign(palette, palette + entries);
  png_bytepp rows = png_get_rows(png, info);
  for (int y = 0; y < img.height; ++y) img.pixels.emplace_back(rows[y], rows[y] + img.width);
  png_destroy_read_struct(&png, &info, nullptr);
  return img;
}

// Whether the module at (row, col) of the symbol (border excluded) is dark.
bool dark(const Image& img, int row, int col) {
  return img.pixels[(row + 1) * 10 + 5][(col + 1) * 10 + 5] == 1;
}

// The error-correction level written in the symbol's format information.
char levelInSymbol(const Image& img) {
  const int cells[15][2] = {{8, 0}, {8, 1}, {8, 2}, {8, 3}, {8, 4}, {8, 5}, {8, 7}, {8, 8},
                            {7, 8}, {5, 8}, {4, 8}, {3, 8}, {2, 8}, {1, 8}, {0, 8}};
  unsigned read = 0;
  for (auto [r, c] : cells) read = read << 1 | dark(img, r, c);
  const char levels[4] = {'M', 'L', 'H', 'Q'};  // the two level bits 00 01 10 11
  for (unsigned data = 0; data < 32; ++data) {
    unsigned v = data << 10;
    for (int bit = 14; bit >= 10; --bit)
      if (v & (1u << bit)) v ^= 0x537u << (bit - 10);
    unsigned code = ((data << 10) | v) ^ 0x5412u;
    if (code == read) return levels[data >> 3];
  }
  return '?';
}

std::string scan(const std::string& png) {
  std::string path = platform::TempDir() + "/loam-qr-" + std::to_string(getpid()) + ".png";
  std::ofstream(path, std::ios::binary) << png;
  std::string out;
  if (FILE* p = popen(("zbarimg -q --raw " + path + " 2>/dev/null").c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
  }
  std::remove(path.c_str());
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

TEST(Qrcode, HelloIsASmallestSymbolAThatScannerReads) {
  auto png = qrcodePNG("hello", Level::Medium);
  ASSERT_FALSE(png.err);
  EXPECT_EQ(png.value.substr(0, 8), "\x89PNG\r\n\x1a\n");
  Image img = readPng(png.value);
  EXPECT_EQ(img.width, 230);
  EXPECT_EQ(img.height, 230);
  // The header as stored: 1 bit per pixel, palette colours.
  EXPECT_EQ(png.value[24], 1);
  EXPECT_EQ(png.value[25], PNG_COLOR_TYPE_PALETTE);
  // The zlib stream header of the image data names the best compression level.
  size_t idat = png.value.find("IDAT");
  ASSERT_NE(idat, std::string::npos);
  EXPECT_EQ(static_cast<unsigned char>(png.value[idat + 5]) >> 6, 3);
  ASSERT_EQ(img.palette.size(), 2u);
  EXPECT_EQ(img.palette[0].red + img.palette[0].green + img.palette[0].blue, 3 * 255);
  EXPECT_EQ(img.palette[1].red + img.palette[1].green + img.palette[1].blue, 0);
  // A light border of one module, then the dark corner of the top-left finder pattern.
  EXPECT_EQ(img.pixels[0][0], 0);
  EXPECT_EQ(img.pixels[9][9], 0);
  EXPECT_EQ(img.pixels[10][10], 1);
  // The dark module beside the bottom-left finder pattern: row 4 * version + 9, column 8.
  EXPECT_TRUE(dark(img, 13, 8));
  EXPECT_EQ(scan(png.value), "hello");
}

TEST(Qrcode, LevelsByName) {
  const std::pair<const char*, char> cases[] = {
      {"low", 'L'}, {"LOW", 'L'},  {"medium", 'M'}, {"nonsense", 'M'},
      {"", 'M'},    {"HIGH", 'Q'}, {"high", 'Q'},   {"highest", 'H'},
  };
  for (auto [name, level] : cases) {
    auto png = qrcodePNG("hello", levelNamed(name));
    ASSERT_FALSE(png.err) << name;
    EXPECT_EQ(levelInSymbol(readPng(png.value)), level) << name;
  }
}

TEST(Qrcode, LongerAndBinaryTexts) {
  std::string url = "https://example.com/a/longer/path?with=query&and=0123456789";
  auto png = qrcodePNG(url, Level::Highest);
  ASSERT_FALSE(png.err);
  Image img = readPng(png.value);
  EXPECT_EQ(img.width % 10, 0);
  EXPECT_GT(img.width, 230);
  EXPECT_EQ(scan(png.value), url);
  auto binary = qrcodePNG(std::string("a\0b", 3), Level::Low);
  ASSERT_FALSE(binary.err);
  EXPECT_EQ(readPng(binary.value).width, 230);
}

TEST(Qrcode, Errors) {
  EXPECT_EQ(qrcodePNG("", Level::Medium).err.text(), "no data to encode");
  EXPECT_EQ(qrcodePNG(std::string(2954, 'x'), Level::Low).err.text(), "content too long to encode");
  EXPECT_EQ(qrcodePNG(std::string(1300, 'x'), Level::Highest).err.text(),
            "content too long to encode");
  // The largest symbol at level L holds 2953 bytes.
  auto largest = qrcodePNG(std::string(2953, 'x'), Level::Low);
  ASSERT_FALSE(largest.err);
  EXPECT_EQ(readPng(largest.value).width, (177 + 2) * 10);
}

}  // namespace
}  // namespace loam::qr
