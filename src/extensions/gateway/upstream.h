// The upstream side of a forwarded request, as its own session: one connection to a
// route's target, taken from the loop's idle connections or newly dialled, with the bytes
// read from it past an answer's header. Every read and write on it waits at most the body
// idle limit, connecting 30 s; a limit that runs out fails the operation with a timeout.
#pragma once

#include <memory>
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

class Upstream {
 public:
  Upstream(Loop& loop, const ProxyHandler& h);

  // Takes an idle connection to the target, or dials one. On failure `step` names what
  // failed: "dial tcp host:port" (the name) or "dial tcp host:port: connect".
  net::awaitable<boost::system::error_code> connect(std::string& step);
  // Writes the request's header block, or a piece of its body (up to three buffers: a
  // chunk's size line, its bytes and what ends it).
  net::awaitable<boost::system::error_code> write(WritePieces pieces) {
    return writeAll(link_->stream, pieces);
  }
  net::awaitable<boost::system::error_code> write(net::const_buffer bytes) {
    return writeAll(link_->stream, WritePieces{bytes, {}, {}});
  }
  // Reads an answer's header into `parser`; a header past its limits fails with
  // header_limit.
  net::awaitable<boost::system::error_code> readHeader(AnswerParser& parser);
  // Parses the next piece of the answer's body from what was already read, into the buffer
  // set on `parser`, without waiting; false when there was none and readSome must wait.
  bool readBuffered(AnswerParser& parser, boost::system::error_code& ec);
  // Reads the next piece of the answer's body into the buffer set on `parser`.
  net::awaitable<boost::system::error_code> readSome(AnswerParser& parser);

  // The connection for a switched protocol, whose relay keeps its own time; what was read
  // past the answer's header is in buffer().
  tcp::socket& socket();
  Buffer& buffer() { return link_->buffer; }
  // Room for building header blocks (and small answers) that the connection keeps, so a
  // reused connection brings it along; connected only.
  std::string& block() { return link_->block; }
  // Keeps the connection for the next request to the target when its answer was read to
  // the end (`keepAlive`: the target means to keep it) and nothing more came with it.
  void release(bool keepAlive);

 private:
  Loop& loop_;
  const ProxyHandler& h_;
  std::unique_ptr<TargetLink> link_;
};

}  // namespace loam::gateway
