// Content sniffing: guessing a media type from the first bytes of a content.
//
// Follows the signature tables of the WHATWG MIME Sniffing standard, in the form HTTP
// servers use to pick a Content-Type for content that names none. Shared by the `mime`
// built-in and by static-file serving.
#pragma once

#include <string>
#include <string_view>

namespace loam::net {

// How many leading bytes the sniffer looks at; the rest never changes the answer.
inline constexpr size_t kSniffLength = 512;

// The media type of a content, judged by its first kSniffLength bytes: for instance
// "text/html; charset=utf-8", "image/png", "text/plain; charset=utf-8" (also for empty
// content) or, when nothing matches, "application/octet-stream". Never fails.
std::string SniffContentType(std::string_view content);

}  // namespace loam::net
