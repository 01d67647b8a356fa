// Content sniffing by signature tables, first match wins.
#include "net/mime.h"

#include <array>
#include <cstdint>

namespace loam::net {

namespace {

constexpr std::string_view kTextUtf8 = "text/plain; charset=utf-8";
constexpr std::string_view kBinary = "application/octet-stream";

bool isWhitespace(unsigned char b) {
  return b == '\t' || b == '\n' || b == '\x0c' || b == '\r' || b == ' ';
}

std::string_view skipWhitespace(std::string_view data) {
  size_t i = 0;
  while (i < data.size() && isWhitespace(static_cast<unsigned char>(data[i]))) ++i;
  return data.substr(i);
}

// Markup that opens an HTML document: matched without regard to ASCII case, after leading
// whitespace, and only when a space or ">" ends the tag.
constexpr std::array<std::string_view, 17> kHtmlOpeners = {"<!DOCTYPE HTML",
                                                           "<HTML",
                                                           "<HEAD",
                                                           "<SCRIPT",
                                                           "<IFRAME",
                                                           "<H1",
                                                           "<DIV",
                                                           "<FONT",
                                                           "<TABLE",
                                                           "<A",
                                                           "<STYLE",
                                                           "<TITLE",
                                                           "<B",
                                                           "<BODY",
                                                           "<BR",
                                                           "<P",
                                                           "<!--"};

bool matchesHtml(std::string_view data) {
  data = skipWhitespace(data);
  for (std::string_view opener : kHtmlOpeners) {
    if (data.size() < opener.size() + 1) continue;
    bool same = true;
    for (size_t i = 0; i < opener.size() && same; ++i) {
      unsigned char b = static_cast<unsigned char>(data[i]);
      if (b >= 'a' && b <= 'z') b -= 'a' - 'A';
      same = b == static_cast<unsigned char>(opener[i]);
    }
    char end = data[opener.size()];
    if (same && (end == ' ' || end == '>')) return true;
  }
  return false;
}

// A byte pattern compared under a mask (a zero mask byte matches anything).
struct Masked {
  std::string_view pattern;
  std::string_view mask;  // empty: every byte must equal
  std::string_view type;
  bool skipWs = false;
};

bool matches(const Masked& sig, std::string_view data) {
  if (sig.skipWs) data = skipWhitespace(data);
  if (data.size() < sig.pattern.size()) return false;
  for (size_t i = 0; i < sig.pattern.size(); ++i) {
    unsigned char m = sig.mask.empty() ? 0xFF : static_cast<unsigned char>(sig.mask[i]);
    if ((static_cast<unsigned char>(data[i]) & m) != static_cast<unsigned char>(sig.pattern[i]))
      return false;
  }
  return true;
}

using namespace std::string_view_literals;

constexpr std::string_view kRiffMask = "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv;

// The tables after the HTML openers, in the standard's order. The MP4 rule sits between the
// audio/video signatures below and the rest.
const Masked kBeforeMp4[] = {
    {"<?xml", "", "text/xml; charset=utf-8", true},
    {"%PDF-", "", "application/pdf"},
    {"%!PS-Adobe-", "", "application/postscript"},
    // Byte order marks.
    {"\xFE\xFF\x00\x00"sv, "\xFF\xFF\x00\x00"sv, "text/plain; charset=utf-16be"},
    {"\xFF\xFE\x00\x00"sv, "\xFF\xFF\x00\x00"sv, "text/plain; charset=utf-16le"},
    {"\xEF\xBB\xBF\x00"sv, "\xFF\xFF\xFF\x00"sv, "text/plain; charset=utf-8"},
    // Images.
    {"\x00\x00\x01\x00"sv, "", "image/x-icon"},
    {"\x00\x00\x02\x00"sv, "", "image/x-icon"},
    {"BM", "", "image/bmp"},
    {"GIF87a", "", "image/gif"},
    {"GIF89a", "", "image/gif"},
    {"RIFF\x00\x00\x00\x00WEBPVP"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv,
     "image/webp"},
    {"\x89PNG\x0D\x0A\x1A\x0A"sv, "", "image/png"},
    {"\xFF\xD8\xFF"sv, "", "image/jpeg"},
    // Audio and video.
    {"FORM\x00\x00\x00\x00"
     "AIFF"sv,
     kRiffMask, "audio/aiff"},
    {"ID3", "", "audio/mpeg"},
    {"OggS\x00"sv, "", "application/ogg"},
    {"MThd\x00\x00\x00\x06"sv, "", "audio/midi"},
    {"RIFF\x00\x00\x00\x00"
     "AVI "sv,
     kRiffMask, "video/avi"},
    {"RIFF\x00\x00\x00\x00WAVE"sv, kRiffMask, "audio/wave"},
};

const Masked kAfterMp4[] = {
    {"\x1A\x45\xDF\xA3"sv, "", "video/webm"},
    // Fonts. Embedded OpenType has its "LP" marker after 34 bytes of anything.
    {"\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
     "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00LP"sv,
     "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
     "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\xFF\xFF"sv,
     "application/vnd.ms-fontobject"},
    {"\x00\x01\x00\x00"sv, "", "font/ttf"},
    {"OTTO", "", "font/otf"},
    {"ttcf", "", "font/collection"},
    {"wOFF", "", "font/woff"},
    {"wOF2", "", "font/woff2"},
    // Archives.
    {"\x1F\x8B\x08"sv, "", "application/x-gzip"},
    {"PK\x03\x04"sv, "", "application/zip"},
    {"Rar!\x1A\x07\x00"sv, "", "application/x-rar-compressed"},
    {"Rar!\x1A\x07\x01\x00"sv, "", "application/x-rar-compressed"},
    {"\x00\x61\x73\x6D"sv, "", "application/wasm"},
};

uint32_t bigEndian32(std::string_view d) {
  return (uint32_t(uint8_t(d[0])) << 24) | (uint32_t(uint8_t(d[1])) << 16) |
         (uint32_t(uint8_t(d[2])) << 8) | uint32_t(uint8_t(d[3]));
}

// An ISO base media file whose "ftyp" box names an "mp4" brand.
bool matchesMp4(std::string_view data) {
  if (data.size() < 12) return false;
  uint32_t boxSize = bigEndian32(data);
  if (data.size() < boxSize || boxSize % 4 != 0) return false;
  if (data.substr(4, 4) != "ftyp") return false;
  for (size_t at = 8; at + 3 <= boxSize; at += 4) {
    if (at == 12) continue;  // the minor version, not a brand
    if (data.substr(at, 3) == "mp4") return true;
  }
  return false;
}

// Text is content without any of the bytes that never occur in text.
bool looksLikeText(std::string_view data) {
  for (unsigned char b : data) {
    if (b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1A) || (b >= 0x1C && b <= 0x1F))
      return false;
  }
  return true;
}

}  // namespace

std::string SniffContentType(std::string_view content) {
  std::string_view data = content.substr(0, kSniffLength);
  if (matchesHtml(data)) return "text/html; charset=utf-8";
  for (const Masked& sig : kBeforeMp4)
    if (matches(sig, data)) return std::string(sig.type);
  if (matchesMp4(data)) return "video/mp4";
  for (const Masked& sig : kAfterMp4)
    if (matches(sig, data)) return std::string(sig.type);
  if (looksLikeText(data)) return std::string(kTextUtf8);
  return std::string(kBinary);
}

}  // namespace loam::net
