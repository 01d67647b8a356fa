// The reverse proxy: a request forwarded to a route's target, and its answer (or a
// switched protocol's bytes) relayed back.
#pragma once

#include <string>

#include "extensions/gateway/connection.h"

namespace loam::gateway {

// A connection to a proxy target, the bytes read on it past the last answer's end, and the
// room in which header blocks (and small answers) are put together. An idle one is kept
// with both, its buffer empty, so the next request through it allocates neither.
struct TargetLink {
  explicit TargetLink(tcp::socket s) : stream(std::move(s)) {}
  beast::tcp_stream stream;
  Buffer buffer;
  std::string block;
};

// Forwards the request whose header `parser` holds to the target of `h`; `path` is the
// decoded request path and `query` the raw query. Failures before the answer began are
// answered 502. True when the connection can carry another request.
net::awaitable<bool> forward(Conn& c, Parser& parser, const ProxyHandler& h,
                             const std::string& path, const std::string& query);

}  // namespace loam::gateway
