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
#include "platform/dynlib.h"

namespace loam::qr {

static constexpr std::string_view kNoData = "no data to encode";
static constexpr std::string_view kTooLong = "content too long to encode";
static constexpr const char* kNoEncoder = "QR code library not available: ";
static constexpr const char* kNoPng = "PNG library not available: ";
// Each module is drawn as a 10 by 10 pixel square.
static constexpr int kModulePixels = 10;
// One module of light margin on each side: a symbol 21 modules wide becomes 23 modules, or 230
// pixels.
static constexpr int kBorderModules = 1;

// The encoder and libpng are opened on the first `qrcode`: most scripts draw none. Each
// table holds the functions called here; none may be called before the library's Get has
// succeeded.
struct Qrencode {
  decltype(&QRcode_encodeString) encodeString;
  decltype(&QRcode_encodeData) encodeData;
  decltype(&QRcode_free) free;
};

static void findQrencode(platform::SharedLibrary& lib, Qrencode& f) {
  lib.Find("QRcode_encodeString", f.encodeString);
  lib.Find("QRcode_encodeData", f.encodeData);
  lib.Find("QRcode_free", f.free);
}

static platform::LibraryOnFirstUse<Qrencode> qrencodeLibrary("qrencode", 4, kNoEncoder,
                                                             findQrencode);
// Used only after qrcodePNG's Get calls have succeeded: by encode and by SymbolFree.
static const Qrencode& qrLib() { return qrencodeLibrary.Loaded(); }

struct Png {
  decltype(&png_create_write_struct) createWriteStruct;
  decltype(&png_create_info_struct) createInfoStruct;
  decltype(&png_set_longjmp_fn) setLongjmpFn;
  decltype(&png_destroy_write_struct) destroyWriteStruct;
  decltype(&png_set_write_fn) setWriteFn;
  decltype(&png_set_compression_level) setCompressionLevel;
  decltype(&png_set_IHDR) setIHDR;
  decltype(&png_set_PLTE) setPLTE;
  decltype(&png_set_rows) setRows;
  decltype(&png_write_png) writePng;
  decltype(&png_get_io_ptr) getIoPtr;
  decltype(&png_get_error_ptr) getErrorPtr;
  decltype(&png_longjmp) longJump;
};

static void findPng(platform::SharedLibrary& lib, Png& f) {
  lib.Find("png_create_write_struct", f.createWriteStruct);
  lib.Find("png_create_info_struct", f.createInfoStruct);
  lib.Find("png_set_longjmp_fn", f.setLongjmpFn);
  lib.Find("png_destroy_write_struct", f.destroyWriteStruct);
  lib.Find("png_set_write_fn", f.setWriteFn);
  lib.Find("png_set_compression_level", f.setCompressionLevel);
  lib.Find("png_set_IHDR", f.setIHDR);
  lib.Find("png_set_PLTE", f.setPLTE);
  lib.Find("png_set_rows", f.setRows);
  lib.Find("png_write_png", f.writePng);
  lib.Find("png_get_io_ptr", f.getIoPtr);
  lib.Find("png_get_error_ptr", f.getErrorPtr);
  lib.Find("png_longjmp", f.longJump);
}

static platform::LibraryOnFirstUse<Png> pngLibrary("png16", 16, kNoPng, findPng);
// Called from the libpng callbacks and from writePng, all of which run after pngLibrary.Get has
// succeeded.
static const Png& pngLib() { return pngLibrary.Loaded(); }

Level levelNamed(std::string_view name) {
  std::string lower;
  // The cast to unsigned char keeps bytes above 127 from reaching tolower as negative values.
  for (char c : name) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "low") return Level::Low;
  if (lower == "high") return Level::High;
  if (lower == "highest") return Level::Highest;
  // Matching ignores case: "HIGH" gives High, while "", "medium" or any unknown name gives Medium.
  return Level::Medium;
}

// Level names map onto the encoder's levels: Low to L, High to Q, Highest to H, and everything
// else to M.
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
  // Symbol owns the encoder's QRcode and returns it to the encoder's own free.
  void operator()(QRcode* q) const { qrLib().free(q); }
};
using Symbol = std::unique_ptr<QRcode, SymbolFree>;

// The smallest symbol for the text, in the most compact mix of modes. A text holding a NUL
// byte cannot go through the string encoder, so it is encoded as plain bytes.
static Outcome<Symbol> encode(std::string_view text, Level level) {
  // Empty text is refused before the encoder is called.
  if (text.empty()) return Fail(kNoData);
  // Cleared so that a failed encode is not judged by an errno left over from earlier calls.
  errno = 0;
  QRcode* q = nullptr;
  if (text.find('\0') == std::string_view::npos) {
    // The copy provides the NUL terminator that a string_view does not guarantee.
    std::string copy(text);
    // Version 0 lets the encoder choose the smallest symbol, and the final 1 keeps letter case.
    q = qrLib().encodeString(copy.c_str(), 0, encoderLevel(level), QR_MODE_8, 1);
  } else {
    auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    // The byte encoder takes an explicit length, so embedded NUL bytes survive.
    q = qrLib().encodeData(static_cast<int>(text.size()), bytes, 0, encoderLevel(level));
  }
  if (q) return Symbol(q);
  // ERANGE from the encoder means the text does not fit even the largest symbol.
  if (errno == ERANGE) return Fail(kTooLong);
  // A failure that sets no errno is reported with EINVAL's text.
  return Fail(std::strerror(errno ? errno : EINVAL));
}

// One row of 1-bit palette pixels per image row; palette entry 1 is black.
static std::vector<std::vector<png_byte>> drawRows(const QRcode& q) {
  int modules = q.width + 2 * kBorderModules;
  int side = modules * kModulePixels;
  // For side 230, each row holds (230+7)/8 = 29 bytes, which start as all zero (light).
  std::vector<std::vector<png_byte>> rows(side, std::vector<png_byte>((side + 7) / 8));
  for (int y = 0; y < side; ++y) {
    // Module row under pixel row y: y=9 gives -1 (the margin), y=10 gives 0.
    int my = y / kModulePixels - kBorderModules;
    for (int x = 0; x < side; ++x) {
      int mx = x / kModulePixels - kBorderModules;
      bool inside = mx >= 0 && my >= 0 && mx < q.width && my < q.width;
      // A module is dark when its low bit is set. Pixels are packed high bit first: x=9 sets 0x40
      // in byte 1.
      if (inside && (q.data[my * q.width + mx] & 1))
        rows[y][x / 8] |= static_cast<png_byte>(0x80 >> (x % 8));
    }
  }
  return rows;
}

static void appendBytes(png_structp png, png_bytep data, png_size_t n) {
  // The io pointer is the output string passed to setWriteFn, so the PNG is built in memory.
  static_cast<std::string*>(pngLib().getIoPtr(png))->append(reinterpret_cast<char*>(data), n);
}

// There is nothing to flush into a string.
static void flushNothing(png_structp) {}

static void pngFailed(png_structp png, png_const_charp message) {
  // The error pointer is writePng's `error` string; the jump then takes control back to the setjmp
  // in writePng.
  static_cast<std::string*>(pngLib().getErrorPtr(png))->assign(message);
  pngLib().longJump(png, 1);
}

// Writes the rows as a two-colour palette PNG at the best compression. libpng reports
// errors by jumping back here, so nothing with a destructor lives between setjmp and the
// jump; the buffers belong to the caller.
static bool writePng(std::vector<png_bytep>& rows, int side, std::string& out, std::string& error) {
  // If this creation fails, no setjmp exists yet, so the failure is reported directly.
  png_structp png = pngLib().createWriteStruct(PNG_LIBPNG_VER_STRING, &error, pngFailed, nullptr);
  if (!png) return error = "png: out of memory", false;
  png_infop info = pngLib().createInfoStruct(png);
  // setjmp returns nonzero only when pngFailed jumps back, so every libpng error lands in this
  // branch.
  if (!info || setjmp(*pngLib().setLongjmpFn(png, longjmp, sizeof(jmp_buf)))) {
    pngLib().destroyWriteStruct(&png, info ? &info : nullptr);
    // A failed info allocation arrives here with no message.
    if (error.empty()) error = "png: out of memory";
    return false;
  }
  pngLib().setWriteFn(png, &out, appendBytes, flushNothing);
  pngLib().setCompressionLevel(png, 9);
  // Square image, one bit per pixel, palette colour, no interlacing.
  pngLib().setIHDR(png, info, side, side, 1, PNG_COLOR_TYPE_PALETTE, PNG_INTERLACE_NONE,
                   PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  // Index 0 is white and index 1 is black, matching the bits that drawRows sets.
  png_color palette[2] = {{255, 255, 255}, {0, 0, 0}};
  pngLib().setPLTE(png, info, palette, 2);
  pngLib().setRows(png, info, rows.data());
  // The identity transform writes the rows exactly as given.
  pngLib().writePng(png, info, PNG_TRANSFORM_IDENTITY, nullptr);
  pngLib().destroyWriteStruct(&png, &info);
  return true;
}

Outcome<std::string> qrcodePNG(std::string_view text, Level level) {
  // Both libraries are loaded before anything calls qrLib or pngLib, including the Symbol's
  // deleter.
  TRY(qrencodeLibrary.Get());
  TRY(pngLibrary.Get());
  Symbol symbol = TRY(encode(text, level));
  auto rows = drawRows(*symbol);
  std::vector<png_bytep> pointers;
  // The pointers stay valid because `rows` is not resized again before writePng returns.
  for (auto& row : rows) pointers.push_back(row.data());
  std::string out, error;
  // The row count is both the image height and its width.
  if (!writePng(pointers, static_cast<int>(rows.size()), out, error)) return Fail(error);
  return out;
}

static Result qrcode(const Native&, Args& a) {
  std::string text(TRY(a.evalString(0)));
  Level level = Level::Medium;
  // Without a second argument, the level is Medium.
  if (a.size() >= 2) level = levelNamed(TRY(a.evalString(1)));
  std::string png = TRY(qrcodePNG(text, level));
  // The PNG bytes, NULs included, are returned as a string.
  return Token::MakeString(png);
}

static const BuiltinDef kQrcode[] = {
    {"qrcode", qrcode, AtLeast(1), "(qrcode text [level]) -> PNG bytes",
     Doc{.args = "text: string\n"
                 "level: optional string, error correction: \"low\", \"medium\" (the default, and "
                 "any other name), \"high\" or \"highest\"",
         .returns =
             "A PNG image of the QR code, as a string of bytes (write it to a file with open\n"
             "and write).",
         .errors =
             "The encoder's message for a text too long for a QR code; a missing qrencode or\n"
             "libpng library is named in the error.",
         .example = "(define png (qrcode \"https://example.org/\" \"high\"))\n(substring png 1 4)",
         .shows = "=> \"PNG\""}},
};

}  // namespace loam::qr

namespace loam {
void registerQrcode() { RegisterBuiltins(qr::kQrcode); }
}  // namespace loam
