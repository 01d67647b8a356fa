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
  // The letter is looked up anywhere in the string, so "ca" and "ac" give the same mode; letters
  // other than c, w, t and a are ignored.
  auto has = [&](char c) { return letters.find(c) != std::string_view::npos; };
  platform::OpenMode mode;
  // "c" takes precedence over "w": "cw" opens exactly as "c" does, with reading turned off and
  // write, create and truncate set; "t" and "a" below add to whichever branch ran.
  if (has('c')) {
    mode.read = false;
    mode.write = mode.create = mode.truncate = true;
  } else if (has('w')) {
    mode.write = true;
  }
  if (has('t')) mode.truncate = true;
  // "a" turns on writing by itself, so "a" alone opens an existing file for appending without
  // needing "w".
  if (has('a')) mode.write = mode.append = true;
  return mode;
}

// The first argument as a native value (ErrFitType otherwise) that must be a file handle.
Outcome<FileHandle*> fileHandleArg(Args& a,
                                   std::source_location at = std::source_location::current()) {
  // As a default argument, std::source_location::current() records the caller's call site, so an
  // error from evalHandle points at the builtin's call rather than at this helper.
  return a.evalHandle<FileHandle>(0, "file handle", at);
}

// The first argument's file handle, which must have a reader.
Outcome<FileHandle*> readerArg(Args& a, std::source_location at = std::source_location::current()) {
  FileHandle* fh = TRY(fileHandleArg(a, at));
  // The stdout and stderr handles are built without a BufferedReader, so they fail here before any
  // lock is taken.
  if (!fh->reader()) return Fail("read " + fh->name() + ": not open for reading");
  return fh;
}

// Everything left in a readable value; a failing read is the call's error.
Outcome<std::string> readAll(Readable* r) {
  // A file handle is drained through its own reader, under its lock, so bytes that an earlier
  // readline, readbyte or readrune left in the buffer come out first; reading the source directly
  // would skip them.
  if (auto* fh = dynamic_cast<FileHandle*>(r); fh && fh->reader()) {
    std::lock_guard<std::mutex> hold(fh->mutex());
    return fh->reader()->ReadAll();
  }
  // Any other readable value is read in 64 KiB chunks until ReadSome returns 0.
  std::string out, chunk(64 * 1024, '\0');
  for (;;) {
    size_t got = TRY(r->ReadSome(chunk.data(), chunk.size()));
    if (got == 0) return out;
    out.append(chunk.data(), got);
  }
}

// Copies a readable value to its end into a file handle; returns the bytes written.
Outcome<size_t> copyInto(FileHandle* to, Readable* from) {
  // Copies 32 KiB at a time until the source reports 0 bytes; a failing read or write ends the
  // copy with that error.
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
  std::string_view name = TRY(a.evalString(0));
  // The three stream names are checked before any path is opened, so a bare "stdin", "stdout" or
  // "stderr" always means a standard stream and a mode argument is not looked at; each call makes
  // a new handle.
  if (name == "stdin") return Token::MakeHost(FileHandle::Standard(FileHandle::Kind::Stdin));
  if (name == "stdout") return Token::MakeHost(FileHandle::Standard(FileHandle::Kind::Stdout));
  if (name == "stderr") return Token::MakeHost(FileHandle::Standard(FileHandle::Kind::Stderr));
  std::string path(name);
  platform::OpenMode mode;
  // Without a mode argument the default-constructed OpenMode is passed on unchanged.
  if (a.size() == 2) mode = modeFrom(TRY(a.evalString(1)));
  FileHandle* fh = TRY(FileHandle::Open(path, mode));
  return Token::MakeHost(fh);
}

static Result readline(const Native&, Args& a) {
  FileHandle* fh = TRY(readerArg(a));
  // A unique_lock, rather than a lock_guard, can be released once the reader is done, so the
  // result token is built without holding the handle; an early return through TRY still unlocks
  // when the lock is destroyed.
  std::unique_lock<std::mutex> hold(fh->mutex());
  auto line = TRY(fh->reader()->ReadLine());
  hold.unlock();
  // At end of input the reader returns nothing, which becomes the empty list.
  if (!line) return EmptyList;
  return Token::MakeString(*line);
}

static Result read(const Native&, Args& a) {
  Token v = TRY(a.eval(0));
  // A value that is not native is a type error, while a native value that is not readable throws a
  // Fault naming what it is.
  if (v.type != Type::Native) return ErrFitType();
  Readable* r = AsReadable(v);
  if (!r) throw Fault(argtext::NotA("readable value", v));
  int64_t count = 0;
  if (a.size() >= 2) count = TRY(a.evalInt(1));
  // A negative count is rejected before any read; both a missing count and a count of 0 mean "read
  // everything".
  if (count < 0) return Fail("read: negative count");
  // Reading everything gives "" when nothing is left, whereas a counted read at end of input gives
  // ().
  if (count == 0) return Token::MakeString(TRY(readAll(r)));
  // The buffer is capped at kMaxSingleRead (16 MiB): a count of 100000000 allocates 16 MiB, and
  // one ReadSome may fill less, so only the bytes it reports are returned.
  std::string buf(std::min(static_cast<size_t>(count), kMaxSingleRead), '\0');
  size_t got = TRY(r->ReadSome(buf.data(), buf.size()));
  if (got == 0) return EmptyList;
  return Token::MakeString(std::string_view(buf.data(), got));
}

static Result readbyte(const Native&, Args& a) {
  FileHandle* fh = TRY(readerArg(a));
  // The lock is held only around the reader call, because the reader does not lock the handle
  // itself.
  std::unique_lock<std::mutex> hold(fh->mutex());
  auto b = TRY(fh->reader()->ReadByte());
  hold.unlock();
  if (!b) return EmptyList;
  return Token::MakeInt(*b);
}

static Result readrune(const Native&, Args& a) {
  FileHandle* fh = TRY(readerArg(a));
  std::unique_lock<std::mutex> hold(fh->mutex());
  // An invalid byte comes back as 65533, and exactly one byte is consumed, so the next call starts
  // at the byte that follows it.
  auto cp = TRY(fh->reader()->ReadRune());
  hold.unlock();
  if (!cp) return EmptyList;
  return Token::MakeInt(*cp);
}

static Result write(const Native&, Args& a) {
  FileHandle* to = TRY(fileHandleArg(a));
  int64_t total = 0;
  // Items are evaluated and written left to right; a failing item stops the call, and everything
  // before it has already been written.
  for (size_t i = 1; i < a.size(); ++i) {
    Token item = TRY(a.eval(i));
    if (item.type == Type::String) {
      // Each item adds its byte count to a running int64 total, which is the result.
      total += static_cast<int64_t>(TRY(to->Write(item.text())));
    } else if (Readable* from = AsReadable(item)) {
      // Any readable item is copied to its end, so after a write its handle returns only () or "".
      total += static_cast<int64_t>(TRY(copyInto(to, from)));
    } else {
      return ErrFitType();
    }
  }
  return Token::MakeInt(total);
}

static Result mime(const Native&, Args& a) {
  std::string_view content = TRY(a.evalString(0));
  // Only the given string is examined; nothing is read from a file here.
  return Token::MakeString(net::SniffContentType(content));
}

// Each entry gives the builtin's name, its function, the number of arguments it accepts, a
// one-line summary and its documentation.
static const BuiltinDef kIo[] = {
    {"open", open, Between(1, 2),
     "(open name [mode]) -> a file handle; mode letters c w t a; stdin stdout stderr",
     Doc{.args = "name: string, a file path, or \"stdin\", \"stdout\", \"stderr\" for the standard "
                 "streams\n"
                 "mode: optional string of letters: \"c\" creates (or empties) the file for "
                 "writing only; \"w\" opens an existing file to read and write (it does not "
                 "create); \"t\" empties it; \"a\" appends every write; read-only without a mode",
         .returns =
             "A file handle for readline, read, readbyte, readrune and write; close it with\n"
             "close. A created file gets the permissions 0644.",
         .errors = "The system's message: \"open NAME: No such file or directory\" and the like.",
         .example =
             "(define out (open \"notes.txt\" \"c\"))\n(write out \"one\" (rune 10) \"two\")\n"
             "(close out)\n(list (catch (open \"missing.txt\")) (type (open \"notes.txt\")))",
         .shows = "=> (\"open missing.txt: No such file or directory\n    (open \"missing.txt\")\" "
                  "\"native\")"}},
    {"readline", readline, AtLeast(1),
     "(readline handle) -> the next line without its terminator, or ()",
     Doc{.args = "handle: a file handle open for reading",
         .returns =
             "The next line without its \"\\n\" (and a \"\\r\" before it); () at the end of the\n"
             "input. Lines of any length come whole.",
         .errors = "The system's read error; reading a \"stdout\" handle fails.",
         .example =
             "(define out (open \"notes.txt\" \"c\"))\n(write out \"one\" (rune 10) \"two\")\n"
             "(close out)\n(define in (open \"notes.txt\"))\n"
             "(list (readline in) (readline in) (readline in))",
         .shows = "=> (\"one\" \"two\" ())"}},
    {"read", read, AtLeast(1),
     "(read handle [count]) -> up to count bytes from one read, or everything",
     Doc{.args = "handle: a file handle open for reading\n"
                 "count: optional int: read at most this many bytes in one read",
         .returns =
             "With a count, the bytes one read delivers (perhaps fewer than count), or () at\n"
             "the end of the input. Without it (or with 0), everything to the end: \"\" when\n"
             "nothing is left.",
         .errors = "The system's read error; a negative count fails.",
         .example = "(define out (open \"b.txt\" \"c\"))\n(write out \"abc\")\n(close out)\n"
                    "(define in (open \"b.txt\"))\n(list (read in 1) (read in) (read in 1))",
         .shows = "=> (\"a\" \"bc\" ())"}},
    {"readbyte", readbyte, AtLeast(1), "(readbyte handle) -> the next byte 0-255, or ()",
     Doc{.args = "handle: a file handle open for reading",
         .returns = "The next byte as an int from 0 to 255; () at the end of the input.",
         .errors = "The system's read error.",
         .example = "(define out (open \"b.txt\" \"c\"))\n(write out \"hé\")\n(close out)\n"
                    "(define in (open \"b.txt\"))\n(list (readbyte in) (readbyte in))",
         .shows = "=> (104 195)"}},
    {"readrune", readrune, AtLeast(1),
     "(readrune handle) -> the next UTF-8 character's code point, or ()",
     Doc{.args = "handle: a file handle open for reading",
         .returns = "The code point of the next UTF-8 character; 65533 for a byte that is not\n"
                    "valid UTF-8 (one byte is consumed); () at the end of the input.",
         .errors = "The system's read error.",
         .example =
             "(define out (open \"b.txt\" \"c\"))\n(write out \"hé\")\n(close out)\n"
             "(define in (open \"b.txt\"))\n(list (readrune in) (readrune in) (readrune in))",
         .shows = "=> (104 233 ())"}},
    {"write", write, AtLeast(2),
     "(write handle item ...) -> bytes written; items are strings or handles",
     Doc{.args = "handle: a file handle open for writing (\"stdout\" and \"stderr\" too)\n"
                 "item: strings, written as they are, or handles open for reading, whose rest "
                 "is copied",
         .returns = "The number of bytes written, an int.",
         .errors = "The system's write error (writing a file opened read-only); \"Param type\n"
                   "wrong\" for an item that is neither a string nor a readable handle.",
         .example = "(write (open \"stdout\") \"to standard output\" (rune 10))",
         .shows = "to standard output\n=> 19"}},
    {"mime", mime, Exactly(1), "(mime content) -> the media type sniffed from the first 512 bytes",
     Doc{.args = "content: string, the start of a file's contents",
         .returns = "The media type that the content sniffing rules of web browsers give for it;\n"
                    "\"application/octet-stream\" when nothing matches.",
         .errors = "",
         .example = "(list (mime \"<html><body>hi\") (mime \"%PDF-1.4\") (mime \"plain words\"))",
         .shows = "=> (\"text/html; charset=utf-8\" \"application/pdf\" \"text/plain; "
                  "charset=utf-8\")"}},
};

// Registers every entry in kIo under its name.
void registerIo() { RegisterBuiltins(kIo); }

}  // namespace loam
