// Form bodies as web services receive them: query strings, URL-encoded bodies and
// multipart bodies, parsed as they stream in.
//
// Multipart parts are kept in memory up to a budget; file contents beyond it go to
// temporary files, which the form removes when it is destroyed.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error_or.h"

namespace loam::gateway {

// Field names in the order they first appeared, each with its values in order.
class FieldList {
 public:
  void add(std::string_view name, std::string_view value);
  // Appends every field of `other` after this list's own values.
  void merge(const FieldList& other);
  const std::vector<std::pair<std::string, std::vector<std::string>>>& entries() const {
    return entries_;
  }
  // The values of a field joined with no separator.
  static std::string joined(const std::vector<std::string>& values);

 private:
  std::vector<std::pair<std::string, std::vector<std::string>>> entries_;
};

// Parses "a=1&b=2" with "+" as space and %XX escapes into `out`. Fails with the first
// malformed field; well-formed fields are kept either way.
platform::ErrorOr<void> ParseQuery(std::string_view query, FieldList& out);

// Percent-decoding as query strings use it ("+" is a space). False for a bad escape.
bool QueryUnescape(std::string_view in, std::string& out);

// The value of a parameter of a header such as Content-Type or Content-Disposition
// ("boundary", "name", "filename"); quoted strings are unquoted. "" when absent.
std::string HeaderParam(std::string_view header, std::string_view param);

// One uploaded file: its name and contents, in memory or in a temporary file.
struct UploadedFile {
  std::string fileName;
  std::string contents;  // when in memory
  std::string tempPath;  // when spilled: the contents are in this file
  uint64_t size = 0;
};

// A streaming multipart/form-data parser that collects values and files.
class MultipartForm {
 public:
  // `boundary` from the Content-Type; `memoryBudget` bytes of file contents stay in memory,
  // and of those at most `fileMemory` (the rest of the budget is left to plain fields).
  MultipartForm(const std::string& boundary, uint64_t memoryBudget,
                uint64_t fileMemory = UINT64_MAX);
  ~MultipartForm();
  MultipartForm(const MultipartForm&) = delete;
  MultipartForm& operator=(const MultipartForm&) = delete;

  // Feeds the next bytes of the body; after a failure the rest of the body is ignored.
  platform::ErrorOr<void> feed(std::string_view bytes);
  // The body has ended: a failure unless the closing delimiter was seen.
  platform::ErrorOr<void> finish();

  const FieldList& values() const { return values_; }
  const std::vector<std::pair<std::string, std::vector<UploadedFile>>>& files() const {
    return files_;
  }

 private:
  enum class State { Preamble, AfterDelimiter, Headers, Body, Done, Failed };
  platform::SystemError fail(std::string text);
  platform::ErrorOr<void> startPart(std::string_view headers);
  platform::ErrorOr<void> partData(std::string_view bytes);
  platform::ErrorOr<void> endPart();

  std::string delimiter_;  // "\r\n--" + boundary
  uint64_t budget_, fileMemory_;
  std::string pending_;
  State state_ = State::Preamble;
  // The part being read.
  std::string partName_;
  bool partIsFile_ = false;
  std::string partValue_;
  UploadedFile* file_ = nullptr;
  intptr_t spill_ = -1;
  uint64_t valueBytes_ = 0;
  FieldList values_;
  std::vector<std::pair<std::string, std::vector<UploadedFile>>> files_;
  std::string error_;
};

}  // namespace loam::gateway
