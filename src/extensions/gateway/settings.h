// The gateway's limits, the settings that change some of them, and the small readers of
// header values its parts share. Nothing here knows the network library.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace loam::gateway {

// The texts of the failures a web service's body reads and writes report.
constexpr std::string_view kTimeoutText = "i/o timeout";
constexpr std::string_view kCutBodyText = "unexpected EOF";
constexpr std::string_view kBodyTooLargeText = "http: request body too large";

// An idle client connection is dropped after this long.
constexpr auto kIdleLimit = std::chrono::seconds(120);
// A header block, the client's or a target's, may be this large at most.
constexpr uint32_t kHeaderBytesLimit = 1 << 20;
// One header field (or the request line) at most: the message model holds no more.
constexpr size_t kFieldBytesLimit = 65000;
// Answers up to this size go out in one write rather than streamed.
constexpr uint64_t kSmallAnswer = 64 * 1024;

// A positive whole number from the environment, or `fallback`.
int64_t settingOf(const char* name, int64_t fallback);

// The largest request body taken, in bytes: 1 GiB unless LOAM_GATEWAY_MAX_BODY says
// otherwise. Larger ones are refused with 413.
uint64_t maxBody();

// How long a request body may go without a byte, and so may a client taking a web
// service's answer, a target answering a forwarded request (or taking its body) and a
// relayed upgrade in either direction: the idle limit unless LOAM_GATEWAY_BODY_IDLE_MS
// says otherwise.
std::chrono::milliseconds bodyIdleLimit();

// Calls `each` with every item of a comma-separated header value, blanks around it dropped;
// empty items are skipped.
template <class F>
void forEachListItem(std::string_view list, F&& each) {
  size_t i = 0;
  while (i <= list.size()) {
    size_t j = std::min(list.find(',', i), list.size());
    std::string_view item = list.substr(i, j - i);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (!item.empty()) each(item);
    i = j + 1;
  }
}

}  // namespace loam::gateway
