// One request through the route table: a redirect, a refusal, a static file, or the
// handler of its route, and the answer that follows.
#pragma once

#include "extensions/gateway/connection.h"

namespace loam::gateway {

// Serves the request whose header `parser` holds on `c`. True when the connection can
// carry another request.
net::awaitable<bool> serveRequest(Conn& c, Parser& parser);

}  // namespace loam::gateway
