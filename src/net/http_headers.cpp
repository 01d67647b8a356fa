// HTTP header names and the header lists of responses.
#include "net/http_headers.h"

#include <algorithm>
#include <unordered_set>

namespace loam::net {

namespace {

// The bytes a header name may hold: letters, digits and !#$%&'*+-.^_`|~.
bool isNameByte(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool isBlank(char c) { return c == ' ' || c == '\t'; }

bool isValidName(std::string_view name) {
  // An empty name counts as valid, since all_of holds on an empty range, and its canonical form is
  // then empty too.
  return std::all_of(name.begin(), name.end(), [](char c) { return isNameByte(c); });
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Whether `name` has the canonical form `canonical`, without making that form: lookups
// compare against every header of a response.
bool hasCanonicalForm(std::string_view name, std::string_view canonical) {
  if (name.size() != canonical.size()) return false;
  // A name with a byte outside the token set is its own canonical form, so only an exact match can
  // succeed.
  if (!isValidName(name)) return name == canonical;
  for (size_t i = 0; i < name.size(); ++i) {
    if (lower(name[i]) != lower(canonical[i])) return false;
    // A position takes an upper-case letter when it is first or follows a "-"; because the lowered
    // bytes already agree, name and canonical have their dashes in the same places.
    bool upper = i == 0 || name[i - 1] == '-';
    char c = canonical[i];
    if (c >= 'a' && c <= 'z' && upper) return false;
    if (c >= 'A' && c <= 'Z' && !upper) return false;
  }
  return true;
}

bool breaksLine(std::string_view s) {
  // The explicit length 3 is needed: without it the view would stop at the NUL and never search
  // for it.
  return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// The name as an error shows it: quoted, with the bytes that break lines written as escapes.
std::string quotedName(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\0') {
      out += "\\0";
    } else {
      out += c;
    }
  }
  return out + '"';
}

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

std::string CanonicalHeaderName(std::string_view name) {
  std::string out(name);
  if (!isValidName(name)) return out;
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    // Only a "-" turns the next letter upper case: "x-FOO" gives 'X', keeps '-', then 'F', 'o',
    // 'o', so "X-Foo".
    upper = c == '-';
  }
  return out;
}

void AddHeaderLine(HeaderList& headers, std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.empty()) return;
  // An obs-fold continuation joins the previous value with one space; it is dropped when no header
  // precedes it or it holds only blanks.
  if (isBlank(line.front())) {
    std::string_view more = trimBlanks(line);
    if (headers.empty() || more.empty()) return;
    std::string& value = headers.back().second;
    if (!value.empty()) value += ' ';
    value += more;
    return;
  }
  size_t colon = line.find(':');
  // The name is not trimmed, so "Name : v" stores "Name ", which is invalid and matches only
  // itself.
  if (colon == std::string_view::npos || colon == 0) return;
  headers.emplace_back(std::string(line.substr(0, colon)),
                       std::string(trimBlanks(line.substr(colon + 1))));
}

const std::string* FindHeader(const HeaderList& headers, std::string_view name) {
  // Canonicalizing once lets each comparison run without building a string per header.
  std::string wanted = CanonicalHeaderName(name);
  for (const auto& [key, value] : headers) {
    if (hasCanonicalForm(key, wanted)) return &value;
  }
  return nullptr;
}

std::string CheckRequestHeader(std::string_view name, std::string_view value) {
  // The name is checked first, so a bad name is reported even when the value is bad too.
  if (breaksLine(name))
    return "request header name " + quotedName(name) + " holds a line break or NUL byte";
  if (breaksLine(value))
    return "request header " + quotedName(name) + " holds a line break or NUL byte in its value";
  return {};
}

std::vector<std::string> HeaderNames(const HeaderList& headers) {
  std::vector<std::string> names;
  std::unordered_set<std::string> seen;  // a response may carry many thousands of headers
  for (const auto& header : headers) {
    std::string name = CanonicalHeaderName(header.first);
    // insert reports false for a repeat, so "content-type" after "Content-Type" adds nothing.
    if (seen.insert(name).second) names.push_back(std::move(name));
  }
  return names;
}

}  // namespace loam::net
