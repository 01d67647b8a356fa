// The reverse proxy: a request forwarded to a route's target, and its answer (or a
// switched protocol's bytes) relayed back.
#pragma once

#include <string>

#include "extensions/gateway/exchange.h"

namespace loam::gateway {

// Forwards the request whose header `parser` holds to the target of `h`; `path` is the
// decoded request path and `query` the raw query. Failures before the answer began are
// answered 502. True when the connection can carry another request.
net::awaitable<bool> forward(Conn& c, Parser& parser, const ProxyHandler& h,
                             const std::string& path, const std::string& query);

}  // namespace loam::gateway
