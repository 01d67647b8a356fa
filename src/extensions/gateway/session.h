// A client connection's life: requests read one after another (pipelined ones in order),
// each within its time and size limits, until the client leaves, a limit runs out, or an
// answer ends the connection.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace loam::gateway {

struct Loop;

// Serves an accepted connection on `loop` until it ends, then closes it.
boost::asio::awaitable<void> session(Loop& loop, boost::asio::ip::tcp::socket socket);

}  // namespace loam::gateway
