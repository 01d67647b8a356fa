// A client connection as the gateway's parts share it, and the pieces of HTTP they all
// read and write on it: the message types (in plain malloc memory), reading a header block
// within its limits, sending a whole answer, and skipping an unread body.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <array>
#include <cstdlib>
#include <new>
#include <string>
#include <string_view>

#include "extensions/gateway/engine.h"
#include "extensions/gateway/static_files.h"

namespace loam::gateway {

namespace beast = boost::beast;
namespace http = beast::http;

// Plain malloc memory for what the gateway allocates per request and message: header
// fields and byte buffers hold no pointers, so the collector need neither hand them out
// (under its one allocation lock) nor scan them.
template <class T>
struct PlainAllocator {
  using value_type = T;
  PlainAllocator() = default;
  template <class U>
  PlainAllocator(const PlainAllocator<U>&) {}  // NOLINT(google-explicit-constructor)
  T* allocate(size_t n) {
    if (void* p = std::malloc(n * sizeof(T))) return static_cast<T*>(p);
    throw std::bad_alloc();
  }
  void deallocate(T* p, size_t) { std::free(p); }
  template <class U>
  bool operator==(const PlainAllocator<U>&) const {
    return true;
  }
};
using Fields = http::basic_fields<PlainAllocator<char>>;
using Buffer = beast::basic_flat_buffer<PlainAllocator<char>>;
using Parser = http::request_parser<http::buffer_body, PlainAllocator<char>>;
using AnswerParser = http::response_parser<http::buffer_body, PlainAllocator<char>>;
template <class Body>
using Request = http::request<Body, Fields>;
template <class Body>
using Response = http::response<Body, Fields>;

constexpr auto kTuple = net::as_tuple(net::use_awaitable);

// A client connection: the loop it belongs to, its stream, the bytes read past the last
// message, and the peer's "ip:port".
struct Conn {
  Loop& loop;
  beast::tcp_stream stream;
  Buffer buffer;
  std::string remote;
};

// An error's text for a log line or a script: a time limit that ran out is "i/o timeout".
std::string errorText(const boost::system::error_code& ec);

// Whether a failure is news for whoever runs the server. A client that goes away, stalls
// or sends what cannot be read ends its connection every day; a target that cannot be
// reached or fails its answer is logged as "http: proxy error: <what>: <why>".
enum class Report { Quiet, ProxyError };

// The one reporter of failures: every failed read or write of a connection's work (and
// every refusal that ends it early) comes here with what was being done, and the false it
// returns is handed on, so the connection ends. `ec` is empty when `what` says it all.
bool fail(Report how, const boost::system::error_code& ec, std::string_view what);

inline bool bodyAllowed(int status) { return !(status < 200 || status == 204 || status == 304); }

// Appends a response's status line and header block as they go on the wire.
void appendHead(std::string& out, const http::response_header<Fields>& head);

// Appends a status line; an empty reason is the status's usual one.
void appendStatusLine(std::string& out, unsigned version, unsigned status, std::string_view reason);

// Appends one header field's line.
inline void appendField(std::string& out, std::string_view name, std::string_view value) {
  out += name;
  out += ": ";
  out += value;
  out += "\r\n";
}

// Appends the line that opens a piece of a chunked body of `size` bytes.
void appendChunkSize(std::string& out, size_t size);

// Up to three buffers written as one: a header block alone, or a body piece with what
// frames it.
using WritePieces = std::array<net::const_buffer, 3>;

// Writes all of `pieces` to a stream whose socket is left not blocking: at once when the
// socket takes them all, which is the usual case and costs no turn of the loop nor a timer,
// else the rest as room comes, each wait within the body idle limit. The stream has no
// time limit after.
net::awaitable<boost::system::error_code> writeAll(beast::tcp_stream& stream, WritePieces pieces);

// A body read or write that stopped because its buffer was used up, or filled: no failure.
inline boost::system::error_code unlessBufferDone(boost::system::error_code ec) {
  return ec == http::error::need_buffer ? boost::system::error_code() : ec;
}

// Reads the next piece of a request body into `room` (of `size` bytes) within the body idle
// limit. A piece that filled the room is no failure; the count is the bytes read.
net::awaitable<std::pair<boost::system::error_code, size_t>> readBodyPiece(Conn& c, Parser& parser,
                                                                           char* room, size_t size);

// How reading a header block ended.
enum class Head { Ready, Closed, TooLarge, LineTooLong, TargetTooLong };

// Reads until `buffer` holds a whole header block (up to its blank line), at most `limit`
// bytes, with no line longer than one field may be: the message model keeps a field in
// 64 KiB and throws past it. The stream's own time limit applies to each read; a failed
// read is kept in `failure`.
net::awaitable<Head> readHead(beast::tcp_stream& stream, Buffer& buffer, size_t limit,
                              boost::system::error_code& failure);

// Sends a whole answer: headers and small bodies in one write, file ranges zero-copy.
// True when the connection can carry another request.
net::awaitable<bool> sendAnswer(Conn& c, FileAnswer& a, unsigned version, bool keep);

// Reads and drops what is left of a request body; false when the connection should close.
net::awaitable<bool> drainBody(Conn& c, Parser& parser);

}  // namespace loam::gateway
