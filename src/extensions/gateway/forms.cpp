// Query strings, URL-encoded and multipart form bodies.
#include "extensions/gateway/forms.h"

#include "platform/files.h"
#include "platform/serving.h"

namespace loam::gateway {

namespace {

// The texts of form parsing's failures.
constexpr std::string_view kSemicolonText = "invalid semicolon separator in query";
// Followed by the escape in quotes, taken from the raw field at its first '%' and cut to at most
// three characters.
constexpr std::string_view kEscapeText = "invalid URL escape ";
constexpr std::string_view kNoBoundaryText = "multipart: boundary is empty";
constexpr std::string_view kBadDelimiterText = "multipart: bad delimiter line";
constexpr std::string_view kPartHeaderTooLargeText = "multipart: part header too large";
constexpr std::string_view kCutFormText = "multipart: NextPart: unexpected EOF";
constexpr std::string_view kBadHeaderLineText = "multipart: malformed MIME header line: ";
constexpr std::string_view kFormTooLargeText = "multipart: message too large";

// Every form failure is built here, so callers get only the text and no system error code.
platform::SystemError formError(std::string text) {
  return platform::SystemError::Text("", std::move(text));
}
// Part headers longer than this are refused: a part's headers are a few short lines.
constexpr size_t kMaxPartHeaderBytes = 64 * 1024;
// Non-file fields may use this much beyond the memory budget before the form is refused.
constexpr uint64_t kExtraValueBytes = 10 << 20;

// Gives -1 for a byte that is not a hex digit; QueryUnescape treats that as a bad escape.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Folds only ASCII A-Z, leaving every other byte as it is.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

// Case-insensitive ASCII comparison, used for header and parameter names.
bool equalsFolded(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

// Strips only spaces and tabs, not line breaks.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}
}  // namespace

// A linear search keeps names in first-seen order: adding a=1, b=2, a=3 gives [a:[1,3], b:[2]].
void FieldList::add(std::string_view name, std::string_view value) {
  for (auto& [n, values] : entries_) {
    if (n == name) {
      values.emplace_back(value);
      return;
    }
  }
  entries_.emplace_back(std::string(name), std::vector<std::string>{std::string(value)});
}

// Goes through add, so a name this list already has gets the other list's values appended to its
// own entry.
void FieldList::merge(const FieldList& other) {
  for (const auto& [name, values] : other.entries_)
    for (const std::string& v : values) add(name, v);
}

// For example, ["x","y"] gives "xy".
std::string FieldList::joined(const std::vector<std::string>& values) {
  std::string out;
  for (const std::string& v : values) out += v;
  return out;
}

// For example, "a%2Bb+c" decodes to "a+b c". On failure, `out` keeps whatever was decoded before
// the bad escape.
bool QueryUnescape(std::string_view in, std::string& out) {
  out.clear();
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%') {
      // A '%' needs two more bytes: "%4" at the end of the input fails, while "%41" decodes.
      if (i + 2 >= in.size()) return false;
      int hi = hexValue(in[i + 1]), lo = hexValue(in[i + 2]);
      if (hi < 0 || lo < 0) return false;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += c;
    }
  }
  return true;
}

// Only the first failure's text is kept, and parsing goes on, so later well-formed fields are
// still added.
platform::ErrorOr<void> ParseQuery(std::string_view query, FieldList& out) {
  std::string first;
  auto note = [&](std::string text) {
    if (first.empty()) first = std::move(text);
  };
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view field = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    // A field containing ';' is dropped whole. This check comes before the empty-field check.
    if (field.find(';') != std::string_view::npos) {
      note(std::string(kSemicolonText));
      continue;
    }
    // Empty fields, as between "&&", are skipped.
    if (field.empty()) continue;
    size_t eq = field.find('=');
    std::string_view rawKey = field.substr(0, eq);
    // A field with no '=' gets an empty value: "flag" adds flag="".
    std::string_view rawValue = eq == std::string_view::npos ? "" : field.substr(eq + 1);
    std::string key, value;
    if (!QueryUnescape(rawKey, key)) {
      note(std::string(kEscapeText) + "\"" + std::string(rawKey.substr(rawKey.find('%'), 3)) +
           "\"");
      continue;
    }
    if (!QueryUnescape(rawValue, value)) {
      note(std::string(kEscapeText) + "\"" + std::string(rawValue.substr(rawValue.find('%'), 3)) +
           "\"");
      continue;
    }
    out.add(key, value);
  }
  if (first.empty()) return {};
  return formError(std::move(first));
}

// The search starts after the first ';', so the header's leading value (such as "form-data") is
// never taken as a parameter.
std::string HeaderParam(std::string_view header, std::string_view param) {
  size_t i = header.find(';');
  while (i != std::string_view::npos && i < header.size()) {
    std::string_view rest = trim(header.substr(i + 1));
    size_t eq = rest.find('=');
    // A segment without '=' ends the search with "", even if the wanted parameter comes later.
    if (eq == std::string_view::npos) return "";
    std::string_view key = trim(rest.substr(0, eq));
    rest = trim(rest.substr(eq + 1));
    std::string value;
    size_t consumed;
    if (!rest.empty() && rest.front() == '"') {
      size_t j = 1;
      for (; j < rest.size() && rest[j] != '"'; ++j) {
        // A backslash in a quoted string takes the next byte literally.
        if (rest[j] == '\\' && j + 1 < rest.size()) ++j;
        value += rest[j];
      }
      consumed = j + 1;
    } else {
      size_t semi = rest.find(';');
      value = std::string(trim(rest.substr(0, semi)));
      consumed = semi == std::string_view::npos ? rest.size() : semi;
    }
    if (equalsFolded(key, param)) return value;
    // The next ';' is looked for only past the consumed value, so in `name="a;b"` the ';' inside
    // the quotes does not split the parameter.
    size_t base = static_cast<size_t>(rest.data() - header.data());
    i = header.find(';', std::min(header.size(), base + consumed));
  }
  return "";
}

// pending_ starts as "\r\n" so that a body opening directly with "--boundary" still matches
// delimiter_, which begins with a line break.
MultipartForm::MultipartForm(const std::string& boundary, uint64_t memoryBudget,
                             uint64_t fileMemory)
    : delimiter_("\r\n--" + boundary),
      budget_(memoryBudget),
      fileMemory_(fileMemory),
      pending_("\r\n") {
  // With an empty boundary the form starts out failed, and every feed returns this error.
  if (boundary.empty()) fail(std::string(kNoBoundaryText));
}

// Temporary files exist only as long as the form does, so a tempPath read from files() is usable
// only before destruction.
MultipartForm::~MultipartForm() {
  if (spill_ != -1) (void)platform::CloseFile(spill_);
  for (auto& [name, list] : files_)
    for (UploadedFile& f : list)
      if (!f.tempPath.empty()) (void)platform::RemoveFile(f.tempPath);
}

// The first failure's text is kept; later calls change nothing but still return it. Buffered bytes
// are dropped.
platform::SystemError MultipartForm::fail(std::string text) {
  if (state_ != State::Failed) error_ = std::move(text);
  state_ = State::Failed;
  pending_.clear();
  return formError(error_);
}

// Each state either consumes what it needs and moves to the next state, or returns to wait for
// more bytes.
platform::ErrorOr<void> MultipartForm::feed(std::string_view bytes) {
  if (state_ == State::Failed) return formError(error_);
  if (state_ == State::Done) return {};
  pending_.append(bytes);
  for (;;) {
    switch (state_) {
      case State::Preamble: {
        size_t at = pending_.find(delimiter_);
        if (at == std::string::npos) {
          // A delimiter may straddle two feeds, so the last size-1 bytes are kept. For the
          // boundary "xyz", the delimiter "\r\n--xyz" has 7 bytes, so 6 are kept.
          size_t keep = delimiter_.size() - 1;
          if (pending_.size() > keep) pending_.erase(0, pending_.size() - keep);
          return {};
        }
        pending_.erase(0, at + delimiter_.size());
        state_ = State::AfterDelimiter;
        break;
      }
      case State::AfterDelimiter: {
        size_t i = 0;
        while (i < pending_.size() && (pending_[i] == ' ' || pending_[i] == '\t')) ++i;
        // Transport padding of spaces and tabs may precede the line end, but more than 1024
        // padding bytes with no line end is refused.
        if (pending_.size() < i + 2) {
          if (i > 1024) return fail(std::string(kBadDelimiterText));
          return {};
        }
        // "--" directly after the delimiter closes the form, and anything after it is ignored.
        if (i == 0 && pending_.compare(0, 2, "--") == 0) {
          state_ = State::Done;
          pending_.clear();
          return {};
        }
        if (pending_.compare(i, 2, "\r\n") != 0) return fail(std::string(kBadDelimiterText));
        pending_.erase(0, i);  // keep the line break: headers are found by "\r\n\r\n"
        state_ = State::Headers;
        break;
      }
      case State::Headers: {
        // A part with no headers leaves "\r\n\r\n" at the front, so end is 0 and startPart gets
        // "". For "\r\nA: b\r\n\r\n", end is 6 and the headers are "A: b".
        size_t end = pending_.find("\r\n\r\n");
        if (end == std::string::npos) {
          // The size limit is checked only while the blank line has not yet arrived.
          if (pending_.size() > kMaxPartHeaderBytes)
            return fail(std::string(kPartHeaderTooLargeText));
          return {};
        }
        platform::ErrorOr<void> r =
            startPart(std::string_view(pending_).substr(2, end > 2 ? end - 2 : 0));
        if (!r) return fail(r.error().Message());
        pending_.erase(0, end + 4);
        state_ = State::Body;
        break;
      }
      case State::Body: {
        size_t at = pending_.find(delimiter_);
        // Bytes that could still begin a delimiter are held back; everything before them goes to
        // the part.
        if (at == std::string::npos) {
          size_t keep = delimiter_.size() - 1;
          if (pending_.size() <= keep) return {};
          size_t safe = pending_.size() - keep;
          platform::ErrorOr<void> r = partData(std::string_view(pending_).substr(0, safe));
          if (!r) return fail(r.error().Message());
          pending_.erase(0, safe);
          return {};
        }
        // The line break before the delimiter belongs to the delimiter, so it never reaches the
        // part's contents.
        platform::ErrorOr<void> r = partData(std::string_view(pending_).substr(0, at));
        if (r) r = endPart();
        if (!r) return fail(r.error().Message());
        pending_.erase(0, at + delimiter_.size());
        state_ = State::AfterDelimiter;
        break;
      }
      case State::Done:
        return {};
      case State::Failed:
        return formError(error_);
    }
  }
}

platform::ErrorOr<void> MultipartForm::finish() {
  if (state_ == State::Failed) return formError(error_);
  // A body that ended in any state before the closing "--" counts as cut short.
  if (state_ != State::Done) return fail(std::string(kCutFormText));
  return {};
}

platform::ErrorOr<void> MultipartForm::startPart(std::string_view headers) {
  std::string disposition;
  size_t i = 0;
  while (i < headers.size()) {
    size_t j = headers.find("\r\n", i);
    if (j == std::string_view::npos) j = headers.size();
    std::string_view line = headers.substr(i, j - i);
    i = j + 2;
    size_t colon = line.find(':');
    if (colon == std::string_view::npos)
      return formError(std::string(kBadHeaderLineText) + std::string(line));
    // If Content-Disposition appears more than once, the last one wins. Other headers are ignored.
    if (equalsFolded(trim(line.substr(0, colon)), "Content-Disposition"))
      disposition = std::string(trim(line.substr(colon + 1)));
  }
  partName_.clear();
  partIsFile_ = false;
  partValue_.clear();
  file_ = nullptr;
  std::string_view kind = std::string_view(disposition).substr(0, disposition.find(';'));
  if (!equalsFolded(trim(kind), "form-data")) return {};
  partName_ = HeaderParam(disposition, "name");
  // A part that is not form-data, or has no name, leaves partName_ empty, so partData discards its
  // bytes.
  if (partName_.empty()) return {};
  std::string fileName = HeaderParam(disposition, "filename");
  if (fileName.empty()) return {};
  size_t slash = fileName.find_last_of("/\\");
  // Only the last path segment is kept: "C:\dir\a.txt" becomes "a.txt".
  if (slash != std::string::npos) fileName.erase(0, slash + 1);
  partIsFile_ = true;
  std::vector<UploadedFile>* list = nullptr;
  for (auto& [name, files] : files_)
    if (name == partName_) list = &files;
  // Files are grouped under their field name, in first-seen order.
  if (!list) list = &files_.emplace_back(partName_, std::vector<UploadedFile>{}).second;
  list->push_back(UploadedFile{fileName, "", "", 0});
  // file_ is used only until this part ends; a later startPart may grow these vectors.
  file_ = &list->back();
  return {};
}

platform::ErrorOr<void> MultipartForm::partData(std::string_view bytes) {
  if (partName_.empty() || bytes.empty()) return {};
  if (!partIsFile_) {
    valueBytes_ += bytes.size();
    // valueBytes_ is never reset, so the allowance covers all plain fields together. Plain fields
    // never draw down budget_.
    if (valueBytes_ > budget_ + kExtraValueBytes) return formError(std::string(kFormTooLargeText));
    partValue_.append(bytes);
    return {};
  }
  file_->size += bytes.size();
  // A piece stays in memory only if both budgets cover it whole. The budgets are shared by all
  // files and are not restored when a file ends.
  if (spill_ == -1 && budget_ >= bytes.size() && fileMemory_ >= bytes.size()) {
    budget_ -= bytes.size();
    fileMemory_ -= bytes.size();
    file_->contents.append(bytes);
    return {};
  }
  if (spill_ == -1) {
    // Over budget: this file moves to disk, with what it already held in memory.
    platform::ErrorOr<platform::TempFile> spill = platform::CreateTempFile("loam-upload-");
    if (!spill) return spill.error();
    spill_ = spill->file;
    file_->tempPath = std::move(spill->path);
    // The bytes moved to disk go back to both budgets. With a budget of 100 and pieces of 60 and
    // 50, the second piece spills, the budget returns to 100, and both pieces are written to the
    // file.
    budget_ += file_->contents.size();
    fileMemory_ += file_->contents.size();
    platform::ErrorOr<void> w = platform::WriteAll(spill_, file_->contents);
    file_->contents = std::string();
    if (!w) return w.error().About(file_->tempPath);
  }
  platform::ErrorOr<void> w = platform::WriteAll(spill_, bytes);
  if (!w) return w.error().About(file_->tempPath);
  return {};
}

platform::ErrorOr<void> MultipartForm::endPart() {
  // A plain field is added even if it received no bytes, in which case its value is "".
  if (!partName_.empty() && !partIsFile_) values_.add(partName_, partValue_);
  if (spill_ != -1) {
    // Only the file handle is closed here; the file itself stays on disk until the form is
    // destroyed.
    platform::ErrorOr<void> closed = platform::CloseFile(spill_);
    spill_ = -1;
    if (!closed) return closed.error().About(file_->tempPath);
  }
  partName_.clear();
  file_ = nullptr;
  return {};
}

}  // namespace loam::gateway
