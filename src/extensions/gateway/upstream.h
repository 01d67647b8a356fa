// The upstream side of a forwarded request, as its own session: one connection to a
// route's target, taken from the loop's idle connections or newly dialled, with the bytes
// read from it past an answer's header. Every read and write on it waits at most the body
// idle limit, connecting 30 s; a limit that runs out fails the operation with a timeout.
#pragma once

#include <string>

#include "extensions/gateway/connection.h"

namespace loam::gateway {

using RequestSerializer = http::request_serializer<http::buffer_body, Fields>;

class Upstream {
 public:
  Upstream(Loop& loop, const ProxyHandler& h);

  // Takes an idle connection to the target, or dials one. On failure `step` names what
  // failed: "dial tcp host:port" (the name) or "dial tcp host:port: connect".
  net::awaitable<boost::system::error_code> connect(std::string& step);
  // Writes what `sr` has next: the header, or the body piece set on its message.
  net::awaitable<boost::system::error_code> write(RequestSerializer& sr);
  // Writes raw bytes (a switched protocol's first ones).
  net::awaitable<boost::system::error_code> write(net::const_buffer bytes);
  // Reads an answer's header into `parser`; a header past its limits fails with
  // header_limit.
  net::awaitable<boost::system::error_code> readHeader(AnswerParser& parser);
  // Reads the next piece of the answer's body into the buffer set on `parser`.
  net::awaitable<boost::system::error_code> readSome(AnswerParser& parser);

  // The connection for a switched protocol, whose relay keeps its own time; what was read
  // past the answer's header is in buffer().
  tcp::socket& socket();
  Buffer& buffer() { return buffer_; }
  // Keeps the connection for the next request to the target when its answer was read to
  // the end (`keepAlive`: the target means to keep it) and nothing more came with it.
  void release(bool keepAlive);

 private:
  Loop& loop_;
  const ProxyHandler& h_;
  beast::tcp_stream stream_;
  Buffer buffer_;
};

}  // namespace loam::gateway
