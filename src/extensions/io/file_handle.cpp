// File handles and their buffered reader.
#include "extensions/io/file_handle.h"

#include <cstring>

namespace loam {

namespace {

// The length of the UTF-8 sequence a lead byte announces; 1 for bytes that lead nothing.
size_t sequenceLength(uint8_t lead) {
  if (lead < 0xC2) return 1;
  if (lead < 0xE0) return 2;
  if (lead < 0xF0) return 3;
  if (lead < 0xF5) return 4;
  return 1;
}

// The allowed range of the byte after a lead byte (the rest are always 0x80-0xBF). These
// ranges exclude overlong forms, surrogates and code points past U+10FFFF.
bool secondByteFits(uint8_t lead, uint8_t b) {
  switch (lead) {
    case 0xE0:
      return b >= 0xA0 && b <= 0xBF;
    case 0xED:
      return b >= 0x80 && b <= 0x9F;
    case 0xF0:
      return b >= 0x90 && b <= 0xBF;
    case 0xF4:
      return b >= 0x80 && b <= 0x8F;
    default:
      return b >= 0x80 && b <= 0xBF;
  }
}

// Whether the bytes hold a whole character or already show an invalid one, so that reading
// more cannot change how they decode.
bool decidable(const uint8_t* p, size_t n) {
  if (n == 0) return false;
  size_t need = sequenceLength(p[0]);
  for (size_t i = 1; i < n && i < need; ++i) {
    bool fits = i == 1 ? secondByteFits(p[0], p[i]) : (p[i] >= 0x80 && p[i] <= 0xBF);
    if (!fits) return true;
  }
  return n >= need;
}

// Decodes one character; an invalid sequence yields 65533 and a length of 1.
int32_t decode(const uint8_t* p, size_t n, size_t& used) {
  used = 1;
  size_t need = sequenceLength(p[0]);
  if (need == 1) return p[0] < 0x80 ? p[0] : 0xFFFD;
  if (n < need) return 0xFFFD;
  for (size_t i = 1; i < need; ++i) {
    bool fits = i == 1 ? secondByteFits(p[0], p[i]) : (p[i] >= 0x80 && p[i] <= 0xBF);
    if (!fits) return 0xFFFD;
  }
  int32_t cp = p[0] & (0x7F >> need);
  for (size_t i = 1; i < need; ++i) cp = (cp << 6) | (p[i] & 0x3F);
  used = need;
  return cp;
}

}  // namespace

// ---- BufferedReader ---------------------------------------------------------------------

BufferedReader::BufferedReader(FileHandle* owner)
    : owner_(owner), buf_(std::make_unique<char[]>(kSize)) {}

Error BufferedReader::fill(bool& atEnd) {
  if (start_ > 0) {
    std::memmove(buf_.get(), buf_.get() + start_, buffered());
    end_ -= start_;
    start_ = 0;
  }
  atEnd = false;
  if (end_ == kSize) return {};
  size_t got = TRY(owner_->readSource(buf_.get() + end_, kSize - end_));
  if (got == 0) atEnd = true;
  end_ += got;
  return {};
}

Outcome<size_t> BufferedReader::Read(char* out, size_t n) {
  if (n == 0) return size_t{0};
  if (buffered() == 0) {
    if (n >= kSize) return owner_->readSource(out, n);
    start_ = end_ = 0;
    bool atEnd;
    TRY(fill(atEnd));
    if (atEnd) return size_t{0};
  }
  size_t take = std::min(n, buffered());
  std::memcpy(out, buf_.get() + start_, take);
  start_ += take;
  return take;
}

Outcome<std::optional<uint8_t>> BufferedReader::ReadByte() {
  if (buffered() == 0) {
    bool atEnd;
    TRY(fill(atEnd));
    if (atEnd) return std::optional<uint8_t>();
  }
  return std::optional<uint8_t>(static_cast<uint8_t>(buf_[start_++]));
}

Outcome<std::optional<int32_t>> BufferedReader::ReadRune() {
  bool atEnd = false;
  while (!atEnd && buffered() < 4 &&
         !decidable(reinterpret_cast<const uint8_t*>(buf_.get() + start_), buffered())) {
    TRY(fill(atEnd));
  }
  if (buffered() == 0) return std::optional<int32_t>();
  size_t used;
  int32_t cp = decode(reinterpret_cast<const uint8_t*>(buf_.get() + start_), buffered(), used);
  start_ += used;
  return std::optional<int32_t>(cp);
}

Outcome<std::optional<std::string>> BufferedReader::ReadLine() {
  std::string line;
  bool any = false;
  for (;;) {
    const char* from = buf_.get() + start_;
    const void* nl = std::memchr(from, '\n', buffered());
    if (nl) {
      size_t len = static_cast<const char*>(nl) - from;
      line.append(from, len);
      start_ += len + 1;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return std::optional<std::string>(std::move(line));
    }
    if (buffered() > 0) any = true;
    line.append(from, buffered());
    start_ = end_ = 0;
    bool atEnd;
    TRY(fill(atEnd));
    if (atEnd) {
      if (!any) return std::optional<std::string>();
      return std::optional<std::string>(std::move(line));
    }
  }
}

Outcome<std::string> BufferedReader::ReadAll() {
  std::string out(buf_.get() + start_, buffered());
  start_ = end_ = 0;
  std::string chunk(64 * 1024, '\0');
  for (;;) {
    size_t got = TRY(owner_->readSource(chunk.data(), chunk.size()));
    if (got == 0) return out;
    out.append(chunk.data(), got);
  }
}

// ---- FileHandle -------------------------------------------------------------------------

FileHandle::FileHandle(Kind kind, platform::FileId file, std::string name)
    : kind_(kind), file_(file), name_(std::move(name)) {
  if (kind != Kind::Stdout && kind != Kind::Stderr) {
    reader_ = std::make_unique<BufferedReader>(this);
  }
}

FileHandle::~FileHandle() {
  // A handle nobody can reach any more cannot be closed by a script: release its file.
  if (kind_ == Kind::File && !closed_) (void)platform::CloseFile(file_);
}

FileHandle* FileHandle::Standard(Kind kind) {
  switch (kind) {
    case Kind::Stdin:
      return new FileHandle(kind, platform::kNoFile, "/dev/stdin");
    case Kind::Stdout:
      return new FileHandle(kind, platform::StdoutFile(), "/dev/stdout");
    case Kind::Stderr:
      return new FileHandle(kind, platform::StderrFile(), "/dev/stderr");
    case Kind::File:
      break;
  }
  return nullptr;
}

Outcome<FileHandle*> FileHandle::Open(const std::string& path, const platform::OpenMode& mode) {
  platform::FileId f = TRY(platform::OpenFile(path, mode, 0644));
  return new FileHandle(Kind::File, f, path);
}

Error FileHandle::close() {
  std::lock_guard<std::mutex> hold(mu_);
  if (kind_ == Kind::Stdin) return Fail("close " + name_ + ": " + std::strerror(EINVAL));
  if (closed_) return Fail("close " + name_ + ": file already closed");
  closed_ = true;
  // The standard streams are retired rather than closed, so that their numbers are never
  // reused by a later open and the interpreter's own output cannot land in a script's file.
  platform::ErrorOr<void> closed =
      kind_ == Kind::File ? platform::CloseFile(file_) : platform::RetireStdStream(file_);
  file_ = platform::kNoFile;
  if (!closed) return Fail(closed.error().About(name_));
  return {};
}

Outcome<size_t> FileHandle::readSource(char* buffer, size_t n) {
  if (closed_) return Fail("read " + name_ + ": file already closed");
  platform::FileId from = kind_ == Kind::Stdin ? platform::StdinFile() : file_;
  platform::ErrorOr<size_t> got = platform::ReadSome(from, buffer, n);
  if (!got) return Fail(got.error().About(name_));
  return *got;
}

Outcome<size_t> FileHandle::ReadSome(char* buffer, size_t n) {
  std::lock_guard<std::mutex> hold(mu_);
  if (!reader_) return Fail("read " + name_ + ": not open for reading");
  return reader_->Read(buffer, n);
}

Outcome<size_t> FileHandle::Write(std::string_view bytes) {
  std::lock_guard<std::mutex> hold(mu_);
  if (kind_ == Kind::Stdin) return Fail("write " + name_ + ": not open for writing");
  if (closed_) return Fail("write " + name_ + ": file already closed");
  platform::ErrorOr<void> written = platform::WriteAll(file_, bytes);
  if (!written) return Fail(written.error().About(name_));
  return bytes.size();
}

}  // namespace loam
