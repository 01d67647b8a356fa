// The parts of TCP sockets that do not depend on the system: addresses as text, the move of
// an owned socket, and relaying between two sockets over the system's one-shot transfers.
#include "platform/sockets.h"

#include <utility>
#include <vector>

namespace loam::platform {

Socket& Socket::operator=(Socket&& other) noexcept {
  if (this != &other) {
    close();
    id_ = other.release();
  }
  return *this;
}

ErrorOr<HostPort> SplitHostPort(std::string_view address) {
  auto fail = [&](const char* why) {
    return SystemError::Text("", std::string(why) + " " + std::string(address));
  };
  size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return fail("missing port in address");
  std::string_view h = address.substr(0, colon);
  if (!h.empty() && h.front() == '[') {
    if (h.back() != ']') return fail("missing ']' in address");
    h = h.substr(1, h.size() - 2);
  } else if (h.find(':') != std::string_view::npos) {
    return fail("too many colons in address");
  } else if (h.find_first_of("[]") != std::string_view::npos) {
    return fail("unexpected bracket in address");
  }
  return HostPort{std::string(h), std::string(address.substr(colon + 1))};
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  std::string out;
  bool v6 = host.find(':') != std::string_view::npos;
  if (v6) out += '[';
  out += host;
  if (v6) out += ']';
  out += ':';
  out += port;
  return out;
}

ErrorOr<void> RelaySockets(SocketId a, SocketId b) {
  // Each direction holds at most one buffer of bytes read but not yet written; its reader
  // waits while they are pending, so a slow receiver slows its sender down.
  struct Direction {
    SocketId from, to;
    std::vector<char> buffer = std::vector<char>(64 * 1024);
    size_t start = 0, end = 0;
  };
  Direction dirs[2] = {{a, b}, {b, a}};
  for (;;) {
    PollEntry entries[4];
    for (int i = 0; i < 2; ++i) {
      Direction& d = dirs[i];
      bool pending = d.start < d.end;
      entries[2 * i] = {d.from, !pending, false};
      entries[2 * i + 1] = {d.to, false, pending};
    }
    if (ErrorOr<void> polled = PollSockets(entries, -1); !polled) return polled;
    for (Direction& d : dirs) {
      if (d.start < d.end) {
        ErrorOr<Transfer> w =
            SendNow(d.to, std::string_view(d.buffer.data() + d.start, d.end - d.start));
        if (!w) return std::move(w).error();
        d.start += w->count;
        if (d.start == d.end) d.start = d.end = 0;
      } else {
        ErrorOr<Transfer> r = ReceiveNow(d.from, d.buffer.data(), d.buffer.size());
        if (!r) return std::move(r).error();
        if (r->wouldBlock) continue;
        if (r->count == 0) return {};
        d.end = r->count;
        ErrorOr<Transfer> w = SendNow(d.to, std::string_view(d.buffer.data(), d.end));
        if (!w) return std::move(w).error();
        d.start = w->count;
        if (d.start == d.end) d.start = d.end = 0;
      }
    }
  }
}

}  // namespace loam::platform
