// Files: open, readline, read, readbyte, readrune, write, mime.
#include <algorithm>
#include <string>

#include "core/args.h"
#include "core/readable.h"
#include "core/registry.h"
#include "extensions/io/file_handle.h"
#include "net/mime.h"

namespace loam {

namespace {

// A single `read` never asks for more memory than this, however large the count.
constexpr size_t kMaxSingleRead = 16u << 20;

// The open flags a mode string asks for: its letters c, w, t and a, wherever they stand.
platform::OpenMode modeFrom(std::string_view letters) {
  auto has = [&](char c) { return letters.find(c) != std::string_view::npos; };
  platform::OpenMode mode;
  if (has('c')) {
    mode.read = false;
    mode.write = mode.create = mode.truncate = true;
  } else if (has('w')) {
    mode.write = true;
  }
  if (has('t')) mode.truncate = true;
  if (has('a')) mode.write = mode.append = true;
  return mode;
}

// The first argument as a native value (ErrFitType otherwise) that must be a file handle.
Outcome<FileHandle*> fileHandleArg(Args& a,
                                   std::source_location at = std::source_location::current()) {
  Token v = TRY(a.eval(0));
  if (v.type != Type::Native) return ErrFitType(at);
  auto* fh = dynamic_cast<FileHandle*>(v.hostObject());
  if (!fh) throw Fault("not a file handle: " + v.String(), at);
  return fh;
}

// The first argument's file handle, which must have a reader.
Outcome<FileHandle*> readerArg(Args& a, std::source_location at = std::source_location::current()) {
  FileHandle* fh = TRY(fileHandleArg(a, at));
  if (!fh->reader()) return Fail("read " + fh->name() + ": not open for reading");
  return fh;
}

// Everything left in a readable value; a failing read is the call's error.
Outcome<std::string> readAll(Readable* r) {
  if (auto* fh = dynamic_cast<FileHandle*>(r); fh && fh->reader()) {
    std::lock_guard<std::mutex> hold(fh->mutex());
    return fh->reader()->ReadAll();
  }
  std::string out, chunk(64 * 1024, '\0');
  for (;;) {
    size_t got = TRY(r->ReadSome(chunk.data(), chunk.size()));
    if (got == 0) return out;
    out.append(chunk.data(), got);
  }
}

// Copies a readable value to its end into a file handle; returns the bytes written.
Outcome<size_t> copyInto(FileHandle* to, Readable* from) {
  std::string chunk(32 * 1024, '\0');
  size_t total = 0;
  for (;;) {
    size_t got = TRY(from->ReadSome(chunk.data(), chunk.size()));
    if (got == 0) return total;
    total += TRY(to->Write(std::string_view(chunk.data(), got)));
  }
}

}  // namespace

static Result open(const Native&, Args& a) {
  TRY(a.countBetween(1, 2));
  std::string_view name = TRY(a.evalString(0));
  if (name == "stdin") return Token::MakeHost(FileHandle::Standard(FileHandle::Kind::Stdin));
  if (name == "stdout") return Token::MakeHost(FileHandle::Standard(FileHandle::Kind::Stdout));
  if (name == "stderr") return Token::MakeHost(FileHandle::Standard(FileHandle::Kind::Stderr));
  std::string path(name);
  platform::OpenMode mode;
  if (a.size() == 2) mode = modeFrom(TRY(a.evalString(1)));
  FileHandle* fh = TRY(FileHandle::Open(path, mode));
  return Token::MakeHost(fh);
}

static Result readline(const Native&, Args& a) {
  TRY(a.countAtLeast(1));
  FileHandle* fh = TRY(readerArg(a));
  std::unique_lock<std::mutex> hold(fh->mutex());
  auto line = TRY(fh->reader()->ReadLine());
  hold.unlock();
  if (!line) return EmptyList;
  return Token::MakeString(*line);
}

static Result read(const Native&, Args& a) {
  TRY(a.countAtLeast(1));
  Token v = TRY(a.eval(0));
  if (v.type != Type::Native) return ErrFitType();
  Readable* r = AsReadable(v);
  if (!r) throw Fault("not a readable value: " + v.String());
  int64_t count = 0;
  if (a.size() >= 2) count = TRY(a.evalInt(1));
  if (count < 0) return Fail("read: negative count");
  if (count == 0) return Token::MakeString(TRY(readAll(r)));
  std::string buf(std::min(static_cast<size_t>(count), kMaxSingleRead), '\0');
  size_t got = TRY(r->ReadSome(buf.data(), buf.size()));
  if (got == 0) return EmptyList;
  return Token::MakeString(std::string_view(buf.data(), got));
}

static Result readbyte(const Native&, Args& a) {
  TRY(a.countAtLeast(1));
  FileHandle* fh = TRY(readerArg(a));
  std::unique_lock<std::mutex> hold(fh->mutex());
  auto b = TRY(fh->reader()->ReadByte());
  hold.unlock();
  if (!b) return EmptyList;
  return Token::MakeInt(*b);
}

static Result readrune(const Native&, Args& a) {
  TRY(a.countAtLeast(1));
  FileHandle* fh = TRY(readerArg(a));
  std::unique_lock<std::mutex> hold(fh->mutex());
  auto cp = TRY(fh->reader()->ReadRune());
  hold.unlock();
  if (!cp) return EmptyList;
  return Token::MakeInt(*cp);
}

static Result write(const Native&, Args& a) {
  TRY(a.countAtLeast(2));
  FileHandle* to = TRY(fileHandleArg(a));
  int64_t total = 0;
  for (size_t i = 1; i < a.size(); ++i) {
    Token item = TRY(a.eval(i));
    if (item.type == Type::String) {
      total += static_cast<int64_t>(TRY(to->Write(item.text())));
    } else if (Readable* from = AsReadable(item)) {
      total += static_cast<int64_t>(TRY(copyInto(to, from)));
    } else {
      return ErrFitType();
    }
  }
  return Token::MakeInt(total);
}

static Result mime(const Native&, Args& a) {
  TRY(a.count(1));
  std::string_view content = TRY(a.evalString(0));
  return Token::MakeString(net::SniffContentType(content));
}

static const BuiltinDef kIo[] = {
    {"open", open,
     "(open name [mode]) -> a file handle; mode letters c w t a; stdin stdout stderr"},
    {"readline", readline, "(readline handle) -> the next line without its terminator, or ()"},
    {"read", read, "(read handle [count]) -> up to count bytes from one read, or everything"},
    {"readbyte", readbyte, "(readbyte handle) -> the next byte 0-255, or ()"},
    {"readrune", readrune, "(readrune handle) -> the next UTF-8 character's code point, or ()"},
    {"write", write, "(write handle item ...) -> bytes written; items are strings or handles"},
    {"mime", mime, "(mime content) -> the media type sniffed from the first 512 bytes"},
};

void registerIo() { RegisterBuiltins(kIo); }

}  // namespace loam
