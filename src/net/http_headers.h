// HTTP header names and the header lists of responses.
//
// Header names are matched through their canonical form: the first letter and every letter
// after a "-" in upper case, all other letters in lower case ("content-type" becomes
// "Content-Type"). A name holding a byte that header names may not contain (a space, a
// colon, a control or non-ASCII byte) is kept as it is, so it only ever matches itself.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace loam::net {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// The canonical form of a header name.
std::string CanonicalHeaderName(std::string_view name);

// Adds one raw header line of a response ("Name: value", with or without its line end) to
// `headers`. Surrounding blanks of the value are dropped; a line that starts with a blank
// continues the previous header's value; a line without a colon is ignored.
void AddHeaderLine(HeaderList& headers, std::string_view line);

// The first value of the header whose name has the same canonical form, or nullptr.
const std::string* FindHeader(const HeaderList& headers, std::string_view name);

// Why a request header may not be sent: "" when it may, else an error naming the header.
// A line break (CR or LF) or a NUL byte in the name or the value would end the header
// early on the wire and let the rest pass as further headers, or a further request.
std::string CheckRequestHeader(std::string_view name, std::string_view value);

// The distinct canonical names of the headers, in the order of their first appearance.
std::vector<std::string> HeaderNames(const HeaderList& headers);

}  // namespace loam::net
