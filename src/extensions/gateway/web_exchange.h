// A web service's view of a request: the WebExchange its handler reads and writes through
// with blocking calls, on its connection's loop thread.
#pragma once

#include <string>

#include "extensions/gateway/exchange.h"

namespace loam::gateway {

// Runs `handler` for the request whose header `parser` holds, then completes its answer.
// True when the connection can carry another request.
net::awaitable<bool> runWeb(Conn& c, Parser& parser, WebHandler& handler, std::string path,
                            std::string query, std::string host);

}  // namespace loam::gateway
