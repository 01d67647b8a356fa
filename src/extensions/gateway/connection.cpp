/*
 * Builds the HTTP text and does the socket work that every part of the gateway shares. appendHead,
 * appendStatusLine and appendChunkSize write wire lines into a string. writeAll and sendAnswer
 * send that text, and file ranges are sent from the file descriptor. readHead scans the bytes it
 * has read until it finds the blank line that ends a header block, and it enforces per-line and
 * total size limits along the way. readBodyPiece and drainBody read a request body through a
 * buffer_body parser. Every failure goes to fail, whose false is handed back to the caller so that
 * the connection ends.
 */
#include "extensions/gateway/connection.h"

#include <boost/asio/write.hpp>

#include <algorithm>
#include <charconv>

#include "extensions/gateway/settings.h"
#include "platform/serving.h"

namespace loam::gateway {

namespace {

// A body nobody read is skipped up to this size to keep the connection; past it, the
// connection is closed instead.
constexpr uint64_t kDrainLimit = 256 * 1024;

}  // namespace

std::string errorText(const boost::system::error_code& ec) {
  // Beast's timeout error becomes the fixed timeout text, and any other error becomes its own
  // message.
  return ec == beast::error::timeout ? std::string(kTimeoutText) : ec.message();
}

bool fail(Report how, const boost::system::error_code& ec, std::string_view what) {
  // A quiet failure still returns false, so the caller ends the connection without a log line.
  if (how == Report::Quiet) return false;
  std::string line = "http: proxy error: ";
  line += what;
  if (ec) line += ": " + errorText(ec);
  LogLine(line);
  return false;
}

void appendStatusLine(std::string& out, unsigned version, unsigned status,
                      std::string_view reason) {
  out += "HTTP/";
  // Beast keeps the version as major times ten plus minor, so 11 writes "1.1".
  out += static_cast<char>('0' + version / 10);
  out += '.';
  out += static_cast<char>('0' + version % 10);
  out += ' ';
  char code[8];
  auto [end, ec] = std::to_chars(code, code + sizeof code, status);
  out.append(code, end);
  out += ' ';
  if (reason.empty()) reason = http::obsolete_reason(http::int_to_status(status));
  out += reason;
  out += "\r\n";
}

void appendHead(std::string& out, const http::response_header<Fields>& head) {
  appendStatusLine(out, head.version(), head.result_int(), head.reason());
  for (const auto& f : head) appendField(out, f.name_string(), f.value());
  out += "\r\n";
}

void appendChunkSize(std::string& out, size_t size) {
  char digits[24];
  // Chunk sizes are hexadecimal, so 300 writes "12c". Twenty-four bytes hold any 64-bit value in
  // hex.
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, size, 16);
  out.append(digits, end);
  out += "\r\n";
}

net::awaitable<boost::system::error_code> writeAll(beast::tcp_stream& stream, WritePieces pieces) {
  tcp::socket& s = stream.socket();
  boost::system::error_code ec;
  // One write is tried at once without blocking. A would-block or interrupted result counts as
  // zero bytes sent, so the async path sends everything.
  if (!s.non_blocking()) s.non_blocking(true, ec);
  size_t n = ec ? 0 : s.write_some(pieces, ec);
  if (ec == net::error::would_block || ec == net::error::interrupted) ec = {};
  if (ec || n == net::buffer_size(pieces)) co_return ec;
  beast::buffers_suffix<WritePieces> rest(pieces);
  // The bytes already sent are skipped: if 100 of 4096 went out, async_write sends the remaining
  // 3996.
  rest.consume(n);
  stream.expires_after(bodyIdleLimit());
  auto [wec, wn] = co_await net::async_write(stream, rest, kTuple);
  stream.expires_never();
  co_return wec;
}

net::awaitable<Head> readHead(beast::tcp_stream& stream, Buffer& buffer, size_t limit,
                              boost::system::error_code& failure) {
  // pos survives each read, so bytes already scanned are not scanned again. lineStart marks the
  // unfinished line, and fieldBytes is the current field's length including its folded lines.
  size_t pos = 0, lineStart = 0, fieldBytes = 0;
  bool started = false;
  for (;;) {
    std::string_view data(static_cast<const char*>(buffer.data().data()), buffer.size());
    while (pos < data.size()) {
      size_t nl = data.find('\n', pos);
      if (nl == std::string_view::npos) {
        // lineStart stays put, so the partial line is checked below and completed after the next
        // read.
        pos = data.size();
        break;
      }
      std::string_view line = data.substr(lineStart, nl - lineStart);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      pos = lineStart = nl + 1;
      if (line.empty()) {
        if (started) co_return Head::Ready;
        continue;  // empty lines before a message are skipped by the parser
      }
      // A folded line continues the previous field, so its length is added to that field's total:
      // 40 bytes plus a 30-byte fold gives 70.
      bool folded = started && (line.front() == ' ' || line.front() == '\t');
      fieldBytes = folded ? fieldBytes + line.size() : line.size();
      if (fieldBytes > kFieldBytesLimit)
        co_return started ? Head::LineTooLong : Head::TargetTooLong;
      started = true;
    }
    // An unfinished line that is already too long fails without waiting for its newline.
    if (data.size() - lineStart > kFieldBytesLimit)
      co_return started ? Head::LineTooLong : Head::TargetTooLong;
    if (data.size() >= limit) co_return Head::TooLarge;
    // Each read takes at most 16 KiB and never goes past the limit: with a limit of 8192 and 8000
    // bytes held, room is 192.
    size_t room = std::min<size_t>(limit - data.size(), 16384);
    auto [ec, n] = co_await stream.async_read_some(buffer.prepare(room), kTuple);
    if (ec) {
      failure = ec;
      co_return Head::Closed;
    }
    buffer.commit(n);
  }
}

// Calls `each` with every item of a comma-separated header value, blanks around it dropped;
net::awaitable<bool> sendAnswer(Conn& c, FileAnswer& a, unsigned version, bool keep) {
  Response<http::empty_body> res;
  res.result(static_cast<unsigned>(a.status));
  res.version(version);
  for (const auto& [name, value] : a.headers) res.set(name, value);
  if (bodyAllowed(a.status)) res.content_length(static_cast<uint64_t>(a.contentLength()));
  res.keep_alive(keep);
  // A piece with a negative length carries its bytes in memory. When every piece does, including
  // an empty body, head and body go out in one write.
  bool inMemory =
      std::all_of(a.body.begin(), a.body.end(), [](const BodyPiece& p) { return p.length < 0; });
  std::string out;
  appendHead(out, res.base());
  if (a.headOnly || !bodyAllowed(a.status) || inMemory) {
    if (!a.headOnly && bodyAllowed(a.status))
      for (const BodyPiece& p : a.body) out += p.bytes;
    auto [ec, n] = co_await net::async_write(c.stream, net::buffer(out), kTuple);
    if (ec) co_return fail(Report::Quiet, ec, "write answer");
    co_return keep;
  }
  auto [ec, n] = co_await net::async_write(c.stream, net::buffer(out), kTuple);
  if (ec) co_return fail(Report::Quiet, ec, "write answer");
  auto& sock = c.stream.socket();
  for (const BodyPiece& p : a.body) {
    if (p.length < 0) {
      auto [wec, wn] = co_await net::async_write(c.stream, net::buffer(p.bytes), kTuple);
      if (wec) co_return fail(Report::Quiet, wec, "write answer");
      continue;
    }
    boost::system::error_code bec;
    // The socket is made non-blocking so that SendFileRange reports wouldBlock instead of stalling
    // the loop thread. The coroutine then waits until the socket can take more.
    sock.non_blocking(true, bec);
    int64_t offset = p.offset, left = p.length;
    while (left > 0) {
      platform::ErrorOr<platform::Transfer> sent =
          platform::SendFileRange(sock.native_handle(), a.file, offset,
                                  static_cast<size_t>(std::min<int64_t>(left, 1 << 20)));
      // A call that sends nothing and would not block ends the answer, because otherwise left
      // would never shrink.
      if (!sent || (!sent->wouldBlock && sent->count == 0))
        co_return fail(Report::Quiet, {}, "send file");
      const platform::Transfer& r = *sent;
      if (r.wouldBlock) {
        auto [wec] = co_await sock.async_wait(tcp::socket::wait_write, kTuple);
        if (wec) co_return fail(Report::Quiet, wec, "write answer");
        continue;
      }
      offset += static_cast<int64_t>(r.count);
      left -= static_cast<int64_t>(r.count);
    }
    sock.non_blocking(false, bec);
  }
  co_return keep;
}

net::awaitable<std::pair<boost::system::error_code, size_t>> readBodyPiece(Conn& c, Parser& parser,
                                                                           char* room,
                                                                           size_t size) {
  parser.get().body().data = room;
  // The parser fills data and lowers size as it goes, so the count read is room size minus what is
  // left: 8192 minus 5000 gives 3192.
  parser.get().body().size = size;
  c.stream.expires_after(bodyIdleLimit());
  auto [ec, n] = co_await http::async_read_some(c.stream, c.buffer, parser, kTuple);
  c.stream.expires_never();
  co_return std::pair{unlessBufferDone(ec), size - parser.get().body().size};
}

net::awaitable<bool> drainBody(Conn& c, Parser& parser) {
  char scratch[8192];
  uint64_t total = 0;
  while (!parser.is_done()) {
    auto [ec, n] = co_await readBodyPiece(c, parser, scratch, sizeof scratch);
    if (ec) co_return fail(Report::Quiet, ec, "read body");
    total += n;
    // Once more than 256 KiB has been skipped, the connection is closed instead of reading on.
    if (total > kDrainLimit) co_return fail(Report::Quiet, {}, "skip body past its limit");
  }
  co_return true;
}

}  // namespace loam::gateway
