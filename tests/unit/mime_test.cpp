// Content sniffing: one case per signature family, and the rules around them.
#include <gtest/gtest.h>

#include "net/mime.h"

namespace loam::net {
namespace {

using namespace std::string_literals;

// Signatures are matched ahead of the text fallback. "<htmlx>" and an unterminated "<html" miss
// the HTML rule. The "qt  " brand of an ftyp box gives octet-stream while "mp42" gives video/mp4.
// The RIFF cases differ only in the four bytes after the size field.
TEST(Mime, SniffsSignatures) {
  struct Case {
    // A std::string, built with the s suffix, keeps embedded NUL bytes that a C string would cut
    // short, as in the icon, TTF and wasm signatures.
    std::string content;
    const char* want;
  } cases[] = {
      {"", "text/plain; charset=utf-8"},
      {"plain words\n", "text/plain; charset=utf-8"},
      {"%PDF-1.4", "application/pdf"},
      {"%!PS-Adobe-3.0", "application/postscript"},
      // HTML: any case, after whitespace, ended by a space or ">".
      {"<!DOCTYPE html><p>", "text/html; charset=utf-8"},
      {" \t\r\n<html lang=en>", "text/html; charset=utf-8"},
      {"<p>hi", "text/html; charset=utf-8"},
      {"<!-- c -->", "text/html; charset=utf-8"},
      {"<htmlx>", "text/plain; charset=utf-8"},
      {"<html", "text/plain; charset=utf-8"},
      {"\n<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
      // Byte order marks need four bytes.
      {"\xFE\xFF\x00\x41"s, "text/plain; charset=utf-16be"},
      {"\xFF\xFE\x41\x00"s, "text/plain; charset=utf-16le"},
      {"\xEF\xBB\xBFhi", "text/plain; charset=utf-8"},
      // Images.
      {"\x89PNG\r\n\x1A\n...."s, "image/png"},
      {"\xFF\xD8\xFF\xE0"s, "image/jpeg"},
      {"GIF89a...", "image/gif"},
      {"GIF87a...", "image/gif"},
      {"BM....", "image/bmp"},
      {"\x00\x00\x01\x00...."s, "image/x-icon"},
      {"RIFF\x10\x00\x00\x00WEBPVP8 "s, "image/webp"},
      // Audio and video.
      {"RIFF\x10\x00\x00\x00WAVEfmt "s, "audio/wave"},
      {"RIFF\x10\x00\x00\x00"
       "AVI LIST"s,
       "video/avi"},
      {"ID3\x03"s, "audio/mpeg"},
      {"OggS\x00\x02"s, "application/ogg"},
      {"\x00\x00\x00\x18"
       "ftypmp42\x00\x00\x00\x00mp42isom"s,
       "video/mp4"},
      {"\x00\x00\x00\x18"
       "ftypqt  \x00\x00\x00\x00qt  qt  "s,
       "application/octet-stream"},
      {"\x1A\x45\xDF\xA3...."s, "video/webm"},
      // Fonts and archives.
      {std::string(34, '\x01') + "LP", "application/vnd.ms-fontobject"},
      {"\x00\x01\x00\x00...."s, "font/ttf"},
      {"wOF2....", "font/woff2"},
      {"\x1F\x8B\x08\x00"s, "application/x-gzip"},
      {"PK\x03\x04...."s, "application/zip"},
      {"Rar!\x1A\x07\x01\x00"s, "application/x-rar-compressed"},
      {"\x00"
       "asm\x01\x00\x00\x00"s,
       "application/wasm"},
      // Anything with a byte that never occurs in text.
      {"\x01\x02\x03"s, "application/octet-stream"},
      {"text\x1B[0m", "text/plain; charset=utf-8"},
  };
  // The ESC byte in "text\x1B[0m" still counts as text, while \x01 to \x03 make content binary.
  for (const Case& c : cases) EXPECT_EQ(SniffContentType(c.content), c.want) << c.content;
}

// The window is kSniffLength bytes long.
TEST(Mime, LooksOnlyAtTheFirst512Bytes) {
  std::string content(kSniffLength, 'a');
  // The \x01 sits at index kSniffLength, one past the window, so it is never seen and the all-'a'
  // prefix reads as text.
  EXPECT_EQ(SniffContentType(content + "\x01"), "text/plain; charset=utf-8");
  // The same byte moved to the last index inside the window, kSniffLength - 1, is seen and makes
  // the content binary.
  content[kSniffLength - 1] = '\x01';
  EXPECT_EQ(SniffContentType(content), "application/octet-stream");
}

}  // namespace
}  // namespace loam::net
