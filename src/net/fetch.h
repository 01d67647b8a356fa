// src/net/: the network layer under the module loader and the extensions: the HTTP client
// (fetch), header names, content sniffing (mime) and Asio compiled once (asio/).
//
// The one HTTP client: module loading, the HTTP built-ins and the gateway's signing-key
// download share it.
//
// Requests run with libcurl on the calling thread: redirects followed, proxies taken from
// the environment, certificates and host names verified against the system's trusted roots
// (plus any the request adds), only http and https (also after a redirect). Compressed
// bodies are asked for and decoded (gzip, deflate, br, zstd: whatever libcurl decodes),
// unless the request names its own Accept-Encoding; a decoded response's headers drop
// Content-Encoding and Content-Length, and a decoded whole body may not pass the limit of
// LOAM_HTTP_MAX_DECODED_MB (256 MiB by default). A response can
// be taken whole (HttpFetch) or pulled piece by piece (HttpStream), so a body of any size,
// or an endless event stream, never has to sit in memory. A request body can likewise be
// produced piece by piece (HttpBodySource).
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/error_or.h"

namespace loam::net {

using platform::ErrorOr;
using platform::SystemError;

// The fixed texts of the client's failures. A transport failure otherwise carries
// libcurl's own text.
// Reading a body that has been closed.
inline constexpr const char* kBodyClosed = "read on a closed response body";
// A request body source that failed without saying why.
inline constexpr const char* kBodySourceFailed = "request body failed";
// An extra roots text without a certificate, and the system's roots that cannot be had.
inline constexpr const char* kNoCertificates = "Failed to parse certificate";
inline constexpr const char* kCannotLoadRoots = "Failed to load system certs: ";

// A failure with a text of its own and nothing else (no operation, no subject): the
// transport's text, or one of the texts above.
inline SystemError TransportError(std::string text) {
  return SystemError::Text("", std::move(text));
}

// A request body made while it is being sent. Called on the thread that sends the request.
class HttpBodySource {
 public:
  virtual ~HttpBodySource() = default;
  // Copies the next bytes of the body into `buffer` (at most `size`) and returns how many;
  // copying 0 bytes ends the body. A failure becomes the request's error.
  virtual ErrorOr<size_t> ReadBody(char* buffer, size_t size) = 0;
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;  // sent as "Name: value"
  // The body: `body` when `bodySource` is null. A POST always carries one (maybe empty);
  // another method sends `body` only when it is not empty.
  std::string body;
  // A body produced while sending; the caller keeps it alive until the exchange ends. With
  // an unknown length (-1) the body goes out in chunks.
  HttpBodySource* bodySource = nullptr;
  long long bodyLength = -1;
  long connectTimeoutMs = 10'000;  // 0: the library's own connect limit
  long totalTimeoutMs = 30'000;    // 0: no limit on the whole exchange
  bool followRedirects = true;
  // PEM certificates trusted on top of the system's roots. A request that sets them gets a
  // connection of its own: no proxy, no connection or TLS session shared with other calls.
  std::string extraRootsPem;
};

struct HttpResponse {
  long status = 0;  // of the last response when redirects were followed
  std::vector<std::pair<std::string, std::string>>
      headers;  // response headers, in the order received
  std::string body;
};

// Takes a whole response's body as it arrives, so that the caller decides where it lives.
// Nothing is announced ahead: a server's Content-Length is no measure of what will arrive,
// so memory grows with the bytes that do.
class HttpBodySink {
 public:
  virtual ~HttpBodySink() = default;
  // Takes the next bytes; false stops the transfer (no memory for them).
  virtual bool Append(const char* bytes, size_t length) = 0;
};

// Performs the request and hands the whole body to `body`; the response that comes back
// has the status and headers, and an empty body. Fails as HttpFetch does.
ErrorOr<HttpResponse> HttpFetchInto(const HttpRequest& request, HttpBodySink& body);

// Performs the request and reads the whole body. A transport failure (name resolution,
// connection, TLS, time limit) fails with the transport's own text; an HTTP error status is
// not a transport failure and comes back in `status`. libcurl is opened by the first call;
// when it cannot be, every call fails with "HTTP client library not available: " and the
// loader's reason.
ErrorOr<HttpResponse> HttpFetch(const HttpRequest& request);

// A response whose body is read piece by piece on the calling thread. The transfer only
// moves while the reader asks for more: when the reader falls behind, the transfer is
// paused with a small buffer, so memory stays bounded whatever the body's size. The time
// limit of the request covers reading the body too. Not for use by two threads at once.
class HttpStream {
 public:
  // Sends the request and waits for the final response's status line and headers
  // (redirects followed). Fails with the transport's text.
  static ErrorOr<std::unique_ptr<HttpStream>> Open(const HttpRequest& request);
  ~HttpStream();
  HttpStream(const HttpStream&) = delete;
  HttpStream& operator=(const HttpStream&) = delete;

  long status() const;
  // The final response's headers, in the order received.
  const std::vector<std::pair<std::string, std::string>>& headers() const;

  // Reads the next bytes of the body into `buffer` (at most `size`), waiting until at least
  // one byte has arrived, and returns how many: 0 at the end of the body, and at every read
  // after it. A transport failure fails this read and every later one with its text.
  ErrorOr<size_t> Read(char* buffer, size_t size);

  // Ends the transfer and lets go of the connection; later reads fail with kBodyClosed.
  void Close();

  struct Transfer;  // the libcurl side of one exchange, private to the client

 private:
  explicit HttpStream(std::unique_ptr<Transfer> transfer);
  std::unique_ptr<Transfer> transfer_;
};

// Checks that libcurl can be used and that `pem` holds at least one certificate, as a
// request's extraRootsPem. Fails with kNoCertificates, or with kCannotLoadRoots and the
// reason the system's trusted roots cannot be had.
ErrorOr<void> CheckExtraRoots(const std::string& pem);

}  // namespace loam::net
