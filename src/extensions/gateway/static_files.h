// Static files: how the gateway answers a request for a path below a mounted directory.
//
// The answer is worked out here without touching the network: a status, headers, and a
// body made of pieces that are either bytes or a range of the open file, so large files
// go out zero-copy and are never read into memory whole.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/files.h"

namespace loam::gateway {

// The request facts a static-file answer depends on.
struct FileRequest {
  std::string_view method;
  std::string_view urlPath;   // the request's decoded path, as the client sent it
  std::string_view rawQuery;  // without "?"
  std::string_view lookup;    // the path to look up below the directory
  std::string_view ifModifiedSince, ifUnmodifiedSince, ifNoneMatch, ifMatch;
  std::string_view range, ifRange;
};

// One piece of a body: bytes, or `length` bytes of the file from `offset`.
struct BodyPiece {
  std::string bytes;
  int64_t offset = 0;
  int64_t length = -1;  // -1: the piece is `bytes`
};

// A whole answer. The file (when any) is owned by the answer and closed with it.
class FileAnswer {
 public:
  FileAnswer() = default;
  FileAnswer(const FileAnswer&) = delete;
  FileAnswer& operator=(const FileAnswer&) = delete;
  FileAnswer(FileAnswer&& other) noexcept { *this = std::move(other); }
  FileAnswer& operator=(FileAnswer&& other) noexcept;
  ~FileAnswer();

  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::vector<BodyPiece> body;
  bool headOnly = false;  // send the headers (Content-Length included) but no body
  platform::FileId file = platform::kNoFile;

  void set(std::string_view name, std::string_view value);
  int64_t contentLength() const;
};

// Answers a request for a file or directory below `dir`. Never fails: errors become 4xx/5xx
// answers.
FileAnswer ServeFile(const std::string& dir, const FileRequest& req);

// A plain-text error answer: the text and a newline, as text/plain with nosniff.
FileAnswer ErrorAnswer(int status, std::string_view text);

// The media type for a file name's extension; "" when the table has none.
std::string_view TypeByExtension(std::string_view name);

// An HTTP date ("Mon, 02 Jan 2006 15:04:05 GMT") for seconds since the epoch.
std::string HttpDate(int64_t unixSeconds);
// Parses an HTTP date in any of its three forms; false when malformed.
bool ParseHttpDate(std::string_view text, int64_t& unixSeconds);

// Escapes text for HTML.
std::string HtmlEscape(std::string_view text);

}  // namespace loam::gateway
