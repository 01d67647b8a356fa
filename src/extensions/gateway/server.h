// The gateway's HTTP engine: listeners, connections, and the handlers the route table
// points to. One event loop per core parses, serves static files and forwards; web services
// run on their connection's loop thread, may block (the loop then gets another thread), and
// talk to their client through WebExchange.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "extensions/gateway/routes.h"
#include "platform/error_or.h"

namespace loam::gateway {

// Writes a log line to standard error: the local date and time, a space, the message.
void LogLine(std::string_view message);

// Starts a server on "host:port" in the background and returns at once. The listener
// opens on the I/O threads; when it cannot, the process ends with status 1 after a log
// line, and so it does when accepting fails for good.
void StartServer(const std::string& address);

// Serves files below a directory; with `cors`, answers cross-origin requests as `root`
// does. `strip` is removed from the front of the request path before the lookup.
class StaticHandler : public RouteHandler {
 public:
  StaticHandler(std::string dir, std::string strip, bool cors)
      : dir_(std::move(dir)), strip_(std::move(strip)), cors_(cors) {}
  const std::string& dir() const { return dir_; }
  const std::string& strip() const { return strip_; }
  bool cors() const { return cors_; }
  Serving serve(RoutedRequest& request) override;

 private:
  std::string dir_, strip_;
  bool cors_;
};

// Forwards a subtree to another HTTP server. Idle connections to the target are kept for
// reuse.
class ProxyHandler : public RouteHandler {
 public:
  ProxyHandler(std::string pattern, std::string scheme, std::string host, std::string port,
               std::string path)
      : pattern_(std::move(pattern)),
        scheme_(std::move(scheme)),
        host_(std::move(host)),
        port_(std::move(port)),
        path_(std::move(path)) {}
  const std::string& pattern() const { return pattern_; }
  const std::string& scheme() const { return scheme_; }
  const std::string& host() const { return host_; }
  const std::string& port() const { return port_; }
  const std::string& path() const { return path_; }
  Serving serve(RoutedRequest& request) override;

 private:
  std::string pattern_, scheme_, host_, port_, path_;
};

// One request and its response as a web service sees them, from a loop thread. Every
// call blocks until done. Not for use by two threads at once.
class WebExchange {
 public:
  virtual ~WebExchange() = default;
  virtual std::string_view method() const = 0;
  virtual std::string_view path() const = 0;  // percent-decoded, without the query
  virtual std::string_view rawQuery() const = 0;
  virtual std::string protocol() const = 0;  // "HTTP/1.1"
  virtual std::string_view host() const = 0;
  virtual std::string remoteAddress() const = 0;  // "ip:port"
  // The first value of a request header (any case), or "".
  virtual std::string header(std::string_view name) const = 0;
  // The names of all request headers, canonical.
  virtual std::vector<std::string> headerNames() const = 0;

  // Reads the next piece of the body into buf: the count, 0 at the end. A body past the size
  // cap fails the read, after answering 413 when nothing had been sent.
  virtual platform::ErrorOr<size_t> readBody(char* buf, size_t n) = 0;
  // How many bytes of the body are still to be read, when the client said how long it is.
  virtual std::optional<uint64_t> bodyLeft() const = 0;

  // The response headers set so far (canonical names); replacing set.
  virtual void setHeader(std::string_view name, std::string_view value) = 0;
  virtual std::string responseHeader(std::string_view name) const = 0;
  // Chooses the status; the first choice stands and freezes the headers.
  virtual void setStatus(int code) = 0;
  // Writes body bytes and sends them now (the status line and headers first, once).
  // Returns "" or the failure.
  virtual std::string write(std::string_view bytes) = 0;
  // Whether the client can no longer be reached (reset, or a write failed). A client that
  // only ended its sending side still reads its answer.
  virtual bool peerGone() = 0;
};

// Serves requests with a Lisp function; `handle` runs on the connection's loop thread and
// may block.
class WebHandler : public RouteHandler {
 public:
  Serving serve(RoutedRequest& request) final;
  virtual void handle(WebExchange& exchange) = 0;
};

}  // namespace loam::gateway
