// The one HTTP client entry point: module loading and the HTTP built-ins share it.
//
// Requests run with libcurl on the calling thread: redirects followed, certificates and
// host names verified against the system's trusted roots, only http and https (also after
// a redirect), and a connect and a total time limit so a dead server cannot hang a caller.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace loam::net {

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;  // sent as "Name: value"
  std::string body;                                          // sent when not empty
  long connectTimeoutMs = 10'000;
  long totalTimeoutMs = 30'000;  // 0: no limit on the whole exchange
  bool followRedirects = true;
};

struct HttpResponse {
  long status = 0;  // of the last response when redirects were followed
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // response headers, in the order received
};

// Performs the request. On a transport failure (name resolution, connection, TLS, time
// limit) returns false and sets `error` to the transport's own text; an HTTP error status
// is not a transport failure and comes back in `status`. libcurl is opened by the first
// call; when it cannot be, every call fails with "HTTP client library not available: "
// and the loader's reason.
bool HttpFetch(const HttpRequest& request, HttpResponse& response, std::string& error);

}  // namespace loam::net
