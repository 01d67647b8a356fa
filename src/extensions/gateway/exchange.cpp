// One request through the route table: the table decides between a redirect, a refusal
// and a route's handler, and the handler serves it. Static files are served here;
// forwarding and web services by their own parts.
#include "extensions/gateway/exchange.h"

#include <string>
#include <string_view>

#include "extensions/gateway/server.h"

namespace loam::gateway {

namespace {

std::string_view hostWithoutPort(std::string_view host) {
  if (!host.empty() && host.front() == '[') {
    size_t close = host.find(']');
    return close == std::string_view::npos ? host : host.substr(0, close + 1);
  }
  size_t colon = host.rfind(':');
  return colon == std::string_view::npos ? host : host.substr(0, colon);
}

FileAnswer redirectAnswer(const std::string& path, std::string_view query, bool get) {
  std::string location = EscapePath(path);
  if (!query.empty()) location += "?" + std::string(query);
  FileAnswer a;
  a.status = 301;
  a.set("Location", location);
  if (get) {
    a.set("Content-Type", "text/html; charset=utf-8");
    a.body.push_back(
        {"<a href=\"" + HtmlEscape(location) + "\">Moved Permanently</a>.\n\n", 0, -1});
  }
  return a;
}

FileAnswer staticAnswer(const StaticHandler& h, const Parser::value_type& req,
                        const std::string& path, std::string_view query) {
  std::string origin(req[http::field::origin]);
  std::string_view method = req.method_string();
  auto withCors = [&](FileAnswer a) {
    if (h.cors() && !origin.empty()) {
      a.set("Access-Control-Allow-Origin", origin);
      a.set("Access-Control-Allow-Methods", "POST, GET, OPTIONS, PUT, DELETE");
      a.set("Access-Control-Allow-Headers",
            "Accept, Content-Type, Content-Length, Accept-Encoding, X-CSRF-Token, Authorization");
    }
    return a;
  };
  if (h.cors() && method == "OPTIONS") return withCors(FileAnswer());
  std::string lookup = path;
  if (!h.strip().empty()) {
    if (path.compare(0, h.strip().size(), h.strip()) != 0)
      return ErrorAnswer(404, "404 page not found");
    lookup = path.substr(h.strip().size());
    if (lookup.empty() || lookup.front() != '/') lookup.insert(0, "/");
  }
  FileRequest fr;
  fr.method = method;
  fr.urlPath = path;
  fr.rawQuery = query;
  fr.lookup = lookup;
  fr.ifModifiedSince = req[http::field::if_modified_since];
  fr.ifUnmodifiedSince = req[http::field::if_unmodified_since];
  fr.ifNoneMatch = req[http::field::if_none_match];
  fr.ifMatch = req[http::field::if_match];
  fr.range = req[http::field::range];
  fr.ifRange = req[http::field::if_range];
  return withCors(ServeFile(h.dir(), fr));
}

// Answers with `a` once the rest of the request body is skipped; the connection is kept
// when `keep` and the skipping allow.
// NOTE: GCC 12 miscompiles a coroutine that assigns to one of its parameters (the frame's
// cancellation state read garbage here): coroutines keep their parameters as given.
net::awaitable<bool> answer(Conn& c, Parser& parser, FileAnswer& a, bool keep) {
  bool drained = co_await drainBody(c, parser);
  co_return co_await sendAnswer(c, a, parser.get().version(), keep && drained);
}

net::awaitable<bool> serveStatic(const StaticHandler& h, RoutedRequest& r) {
  FileAnswer a = staticAnswer(h, r.parser.get(), r.path, r.query);
  co_return co_await answer(r.c, r.parser, a, r.parser.get().keep_alive());
}

}  // namespace

net::awaitable<bool> serveRequest(Conn& c, Parser& parser) {
  auto& req = parser.get();
  std::string_view target = req.target();
  std::string host(req[http::field::host]);
  for (std::string_view scheme : {"http://", "https://"}) {
    if (target.substr(0, scheme.size()) == scheme) {
      target.remove_prefix(scheme.size());
      size_t slash = target.find('/');
      host = std::string(target.substr(0, slash));
      target = slash == std::string_view::npos ? "/" : target.substr(slash);
    }
  }
  size_t q = target.find('?');
  std::string_view rawPath = target.substr(0, q);
  std::string query(q == std::string_view::npos ? "" : target.substr(q + 1));
  std::string path;
  FileAnswer a;
  if (rawPath.empty() || rawPath.front() != '/' || !UnescapePath(rawPath, path)) {
    a = ErrorAnswer(400, "400 Bad Request");
    co_return co_await answer(c, parser, a, false);
  }
  RouteMatch m = Routes().match(hostWithoutPort(host), path);
  if (!m.redirect.empty()) {
    a = redirectAnswer(m.redirect, query, req.method() == http::verb::get);
  } else if (!m.handler) {
    a = ErrorAnswer(404, "404 page not found");
  } else {
    RoutedRequest r{c, parser, std::move(path), std::move(query), std::move(host)};
    Serving serving = m.handler->serve(r);
    co_return co_await std::move(serving.work);
  }
  co_return co_await answer(c, parser, a, req.keep_alive());
}

Serving StaticHandler::serve(RoutedRequest& r) { return {serveStatic(*this, r)}; }

}  // namespace loam::gateway
