// One request through the route table: a redirect, a refusal, a static file, or the
// handler of its route, and the answer that follows.
#pragma once

#include <string>

#include "extensions/gateway/connection.h"

namespace loam::gateway {

// A request the route table sent to a handler, on its connection.
struct RoutedRequest {
  Conn& c;
  Parser& parser;     // holds the request's header; its body is still to be read
  std::string path;   // decoded, without the query
  std::string query;  // raw
  std::string host;   // as the client named it, port included
};

// The work that answers a routed request. It runs when awaited and yields true when the
// connection can carry another request.
struct Serving {
  net::awaitable<bool> work;
};

// Serves the request whose header `parser` holds on `c`. True when the connection can
// carry another request.
net::awaitable<bool> serveRequest(Conn& c, Parser& parser);

}  // namespace loam::gateway
