// The gateway's route table and the path rules it serves by.
//
// One table per process maps patterns to handlers. A pattern ending in "/" names a subtree,
// any other names one path; a pattern may start with a host name, and then only serves
// requests for that host, ahead of the host-less patterns. Of all matching patterns the
// longest wins. Lookups also decide the redirects every route shares: a path that is not in
// clean form goes to its clean form, and "/x" goes to "/x/" when only the subtree exists.
// Registration and lookup may happen at once from any thread.
#pragma once

#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error_or.h"

namespace loam::gateway {

// A request the table sent to a handler, and the work that answers it: the gateway's own
// (see exchange.h), named here so the table needs nothing of the network library.
struct RoutedRequest;
struct Serving;

// What serves the requests of a pattern. Handlers live as long as the process.
class RouteHandler {
 public:
  virtual ~RouteHandler() = default;
  // The work that answers `request`, to be awaited on its connection's loop; `request`
  // lives until that work is done.
  virtual Serving serve(RoutedRequest& request) = 0;
};

// Decodes %XX escapes of a URL path ("+" stays). False for a malformed escape.
bool UnescapePath(std::string_view in, std::string& out);

// The clean form of a request path: rooted, no "." or ".." segments, no repeated slashes,
// and a trailing slash kept when the path had one.
std::string CleanRequestPath(std::string_view path);

// Escapes a path for use in a URL (a Location header, a link).
std::string EscapePath(std::string_view path);

// What the table decided for one request.
struct RouteMatch {
  RouteHandler* handler = nullptr;  // set when a route serves the request
  std::string pattern;              // the pattern that matched
  std::string redirect;             // set (a path) when the answer is a 301 to it
};

class RouteTable {
 public:
  // Registers a handler; fails for an empty or already registered pattern.
  platform::ErrorOr<void> add(std::string_view pattern, RouteHandler* handler);
  // Decides who serves a request for `path` (decoded) addressed to `host` (port removed).
  RouteMatch match(std::string_view host, std::string_view path) const;

 private:
  struct Entry {
    std::string pattern;
    RouteHandler* handler;
  };
  RouteHandler* find(std::string_view path, std::string* pattern) const;
  bool exactly(std::string_view path) const { return exact_.find(path) != exact_.end(); }
  bool redirectToSlash(std::string_view host, std::string_view path) const;

  mutable std::shared_mutex lock_;
  std::map<std::string, RouteHandler*, std::less<>> exact_;
  std::vector<Entry> subtrees_;  // longest pattern first
  bool hostPatterns_ = false;
};

// The process-wide table.
RouteTable& Routes();

}  // namespace loam::gateway
