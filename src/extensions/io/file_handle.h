// File handles: a buffered reader and an unbuffered writer over an open file or one of the
// interpreter's standard streams.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/readable.h"
#include "core/token.h"
#include "platform/files.h"

namespace loam {

// Reads a source through a 4096-byte buffer. The source is read through `FileHandle`, which
// refuses once the file is closed, so a closed descriptor number is never read again.
class BufferedReader {
 public:
  static constexpr size_t kSize = 4096;
  explicit BufferedReader(class FileHandle* owner);

  // One read: what the buffer holds (up to n bytes), else one read of the source (straight
  // into the caller's memory when n is at least the buffer's size). 0 means end of input.
  Outcome<size_t> Read(char* out, size_t n);
  // The next byte; nothing at end of input.
  Outcome<std::optional<uint8_t>> ReadByte();
  // The next UTF-8 character's code point (65533 for a byte that starts no valid
  // character, consuming that byte); nothing at end of input.
  Outcome<std::optional<int32_t>> ReadRune();
  // The next line without its "\n" or "\r\n"; nothing at end of input.
  Outcome<std::optional<std::string>> ReadLine();
  // Everything up to the end of input; a failing read is the error.
  Outcome<std::string> ReadAll();

 private:
  size_t buffered() const { return end_ - start_; }
  // Moves what is buffered to the front and reads once more behind it. Sets `atEnd` when
  // the source had nothing more.
  Error fill(bool& atEnd);

  class FileHandle* owner_;
  std::unique_ptr<char[]> buf_;
  size_t start_ = 0;
  size_t end_ = 0;
};

// The host object behind `open`'s values. Readable through its buffered reader (when it has
// one) and closable. Scripts should not share one handle between tasks, but if they do, a
// lock keeps the buffer consistent: every operation holds `mutex()` (the reader's callers
// take it themselves).
class FileHandle final : public HostObject, public Readable {
 public:
  enum class Kind { File, Stdin, Stdout, Stderr };

  // A handle for one of the standard streams.
  static FileHandle* Standard(Kind kind);
  // Opens a file; "open <path>: <reason>" on failure.
  static Outcome<FileHandle*> Open(const std::string& path, const platform::OpenMode& mode);

  ~FileHandle() override;
  bool closable() const override { return true; }
  Error close() override;

  // The buffered reader, or nullptr for the standard output streams.
  BufferedReader* reader() { return reader_.get(); }
  // Reading through the buffered reader, for everything that takes a readable value.
  Outcome<size_t> ReadSome(char* buffer, size_t n) override;
  // Writes every byte straight to the file; fails for a handle without a file.
  Outcome<size_t> Write(std::string_view bytes);
  // One read of the underlying source (used by the reader).
  Outcome<size_t> readSource(char* buffer, size_t n);
  const std::string& name() const { return name_; }
  std::mutex& mutex() { return mu_; }

 private:
  FileHandle(Kind kind, platform::FileId file, std::string name);

  std::mutex mu_;
  Kind kind_;
  platform::FileId file_;  // kNoFile once closed, and always for the stdin handle
  std::string name_;
  std::unique_ptr<BufferedReader> reader_;
  bool closed_ = false;
};

}  // namespace loam
