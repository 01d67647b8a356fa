// `qrcode`: a text as a QR code, returned as the bytes of a PNG image.
#include "extensions/qrcode/qrcode.h"

#include <png.h>
#include <qrencode.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "core/args.h"
#include "core/registry.h"

namespace loam::qr {

static constexpr std::string_view kNoData = "no data to encode";
static constexpr std::string_view kTooLong = "content too long to encode";
static constexpr int kModulePixels = 10;
static constexpr int kBorderModules = 1;

Level levelNamed(std::string_view name) {
  std::string lower;
  for (char c : name) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "low") return Level::Low;
  if (lower == "high") return Level::High;
  if (lower == "highest") return Level::Highest;
  return Level::Medium;
}

static QRecLevel encoderLevel(Level level) {
  switch (level) {
    case Level::Low:
      return QR_ECLEVEL_L;
    case Level::High:
      return QR_ECLEVEL_Q;
    case Level::Highest:
      return QR_ECLEVEL_H;
    default:
      return QR_ECLEVEL_M;
  }
}

struct SymbolFree {
  void operator()(QRcode* q) const { QRcode_free(q); }
};
using Symbol = std::unique_ptr<QRcode, SymbolFree>;

// The smallest symbol for the text, in the most compact mix of modes. A text holding a NUL
// byte cannot go through the string encoder, so it is encoded as plain bytes.
static Outcome<Symbol> encode(std::string_view text, Level level) {
  if (text.empty()) return Fail(kNoData);
  errno = 0;
  QRcode* q = nullptr;
  if (text.find('\0') == std::string_view::npos) {
    std::string copy(text);
    q = QRcode_encodeString(copy.c_str(), 0, encoderLevel(level), QR_MODE_8, 1);
  } else {
    auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    q = QRcode_encodeData(static_cast<int>(text.size()), bytes, 0, encoderLevel(level));
  }
  if (q) return Symbol(q);
  if (errno == ERANGE) return Fail(kTooLong);
  return Fail(std::strerror(errno ? errno : EINVAL));
}

// One row of 1-bit palette pixels per image row; palette entry 1 is black.
static std::vector<std::vector<png_byte>> drawRows(const QRcode& q) {
  int modules = q.width + 2 * kBorderModules;
  int side = modules * kModulePixels;
  std::vector<std::vector<png_byte>> rows(side, std::vector<png_byte>((side + 7) / 8));
  for (int y = 0; y < side; ++y) {
    int my = y / kModulePixels - kBorderModules;
    for (int x = 0; x < side; ++x) {
      int mx = x / kModulePixels - kBorderModules;
      bool inside = mx >= 0 && my >= 0 && mx < q.width && my < q.width;
      if (inside && (q.data[my * q.width + mx] & 1))
        rows[y][x / 8] |= static_cast<png_byte>(0x80 >> (x % 8));
    }
  }
  return rows;
}

static void appendBytes(png_structp png, png_bytep data, png_size_t n) {
  static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<char*>(data), n);
}

static void flushNothing(png_structp) {}

static void pngFailed(png_structp png, png_const_charp message) {
  static_cast<std::string*>(png_get_error_ptr(png))->assign(message);
  png_longjmp(png, 1);
}

// Writes the rows as a two-colour palette PNG at the best compression. libpng reports
// errors by jumping back here, so nothing with a destructor lives between setjmp and the
// jump; the buffers belong to the caller.
static bool writePng(std::vector<png_bytep>& rows, int side, std::string& out, std::string& error) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &error, pngFailed, nullptr);
  if (!png) return error = "png: out of memory", false;
  png_infop info = png_create_info_struct(png);
  if (!info || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, info ? &info : nullptr);
    if (error.empty()) error = "png: out of memory";
    return false;
  }
  png_set_write_fn(png, &out, appendBytes, flushNothing);
  png_set_compression_level(png, 9);
  png_set_IHDR(png, info, side, side, 1, PNG_COLOR_TYPE_PALETTE, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_color palette[2] = {{255, 255, 255}, {0, 0, 0}};
  png_set_PLTE(png, info, palette, 2);
  png_set_rows(png, info, rows.data());
  png_write_png(png, info, PNG_TRANSFORM_IDENTITY, nullptr);
  png_destroy_write_struct(&png, &info);
  return true;
}

Outcome<std::string> qrcodePNG(std::string_view text, Level level) {
  Symbol symbol = TRY(encode(text, level));
  auto rows = drawRows(*symbol);
  std::vector<png_bytep> pointers;
  for (auto& row : rows) pointers.push_back(row.data());
  std::string out, error;
  if (!writePng(pointers, static_cast<int>(rows.size()), out, error)) return Fail(error);
  return out;
}

static Result qrcode(const Native&, Args& a) {
  TRY(a.countAtLeast(1));
  std::string text(TRY(a.evalString(0)));
  Level level = Level::Medium;
  if (a.size() >= 2) level = levelNamed(TRY(a.evalString(1)));
  std::string png = TRY(qrcodePNG(text, level));
  return Token::MakeString(png);
}

static const BuiltinDef kQrcode[] = {
    {"qrcode", qrcode, "(qrcode text [\"low\"|\"medium\"|\"high\"|\"highest\"]) -> PNG bytes"},
};

}  // namespace loam::qr

namespace loam {
void registerQrcode() { RegisterBuiltins(qr::kQrcode); }
}  // namespace loam
