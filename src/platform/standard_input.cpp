// Standard input read line by line, with one buffer for the whole process, over the
// system's one-shot read of the standard input file.
#include <mutex>

#include "platform/files.h"
#include "platform/platform.h"

namespace loam::platform {

namespace {

// pending holds bytes already read from standard input but not yet handed out, atEnd records that
// a read returned zero bytes, and the lock guards both for every caller.
struct StdinBuffer {
  std::mutex lock;
  std::string pending;
  bool atEnd = false;
};

StdinBuffer& stdinBuffer() {
  // Allocated once and never deleted, so the buffer stays usable for readers still running while
  // the process exits.
  static auto* b = new StdinBuffer();
  return *b;
}

}  // namespace

ErrorOr<std::optional<std::string>> ReadStdinLine() {
  StdinBuffer& in = stdinBuffer();
  std::lock_guard<std::mutex> hold(in.lock);
  for (;;) {
    size_t nl = in.pending.find('\n');
    // Once input has ended, a last line without its line feed is handed out whole: pending "ab" at
    // the end gives "ab", and the next call gives an empty optional.
    if (nl != std::string::npos || (in.atEnd && !in.pending.empty())) {
      size_t len = nl == std::string::npos ? in.pending.size() : nl + 1;
      std::optional<std::string> line(std::in_place, in.pending, 0, len);
      in.pending.erase(0, len);
      return line;
    }
    if (in.atEnd) return std::optional<std::string>();
    char buf[4096];
    ErrorOr<size_t> got = ReadSome(StdinFile(), buf, sizeof buf);
    if (!got) return std::move(got).error().About("stdin");
    // The zero-byte read is not returned directly; the loop goes around once more to hand out
    // whatever is still pending.
    if (*got == 0) in.atEnd = true;
    in.pending.append(buf, *got);
  }
}

ErrorOr<std::string> ReadAllStdin() {
  std::string out;
  {
    StdinBuffer& in = stdinBuffer();
    std::lock_guard<std::mutex> hold(in.lock);
    // Lines that ReadStdinLine buffered but did not hand out come first, so no bytes are lost
    // between the two readers.
    out.swap(in.pending);
    if (in.atEnd) return out;
  }
  std::string buf(65536, '\0');
  for (;;) {
    ErrorOr<size_t> got = ReadSome(StdinFile(), buf.data(), buf.size());
    if (!got) return std::move(got).error().About("stdin");
    if (*got == 0) return out;
    out.append(buf.data(), *got);
  }
}

}  // namespace loam::platform
