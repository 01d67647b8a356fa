// A switched protocol relayed as raw bytes between a client and a target.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace loam::gateway {

// Relays both ways until both directions have ended or nothing has moved either way for
// the body idle limit; then both sockets are done with (closed when the tunnel fell idle).
boost::asio::awaitable<void> tunnel(boost::asio::ip::tcp::socket& client,
                                    boost::asio::ip::tcp::socket& target);

}  // namespace loam::gateway
