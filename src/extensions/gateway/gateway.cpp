// The gateway's built-ins: servers, the route table's static and proxied routes, and the
// stop list. Web services are in webservice.cpp.
#include <mutex>
#include <string>

#include "core/args.h"
#include "core/call.h"
#include "core/registry.h"
#include "extensions/gateway/routes.h"
#include "extensions/gateway/server.h"

namespace loam {

// Shared by fileservice and proxy-pass. A pattern without a trailing slash is kept by the route
// table as one exact path, so the paths below it would never reach the handler.
static constexpr std::string_view kPatternSlash = "pattern must end with '/'";

namespace {

// The stop list: functions a script runs when it chooses, the last added first. The vector
// is a static root the collector scans, and its storage is collected memory.
struct StopList {
  // Held only to insert or to swap the list out, never while stop functions run, so a stop
  // function may itself call handle-stop.
  std::mutex lock;
  TokenVec items;
};
// A function-local static, so there is one list per process, made on first use.
StopList& stopList() {
  static StopList list;
  return list;
}

// A proxy target as the route keeps it.
struct TargetUrl {
  std::string scheme, host, port, path;
  std::string text() const {
    return scheme + "://" + host + (port.empty() ? "" : ":" + port) + path;
  }
};

// Parses an absolute URL; the error names the problem as "parse \"url\": reason".
std::string parseTarget(std::string_view url, TargetUrl& out) {
  auto fail = [&](std::string_view why) {
    return "parse \"" + std::string(url) + "\": " + std::string(why);
  };
  // Position 0 means the URL starts with "://" and has an empty scheme. npos means there is no
  // "://" at all.
  size_t colon = url.find("://");
  if (colon == 0) return fail("missing protocol scheme");
  if (colon == std::string_view::npos) return fail("invalid URL: no scheme and host");
  out.scheme = std::string(url.substr(0, colon));
  // Lowercases the ASCII scheme, so "HTTPS" still gets the 443 default in proxyPass and "HTTP"
  // passes the "http" check in forward.
  for (char& c : out.scheme) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  std::string_view rest = url.substr(colon + 3);
  // The authority ends at the first '/', '?' or '#'. The path is then cut at its query or
  // fragment: "h:8/a?b#c" gives authority "h:8" and path "/a". Any query in the target is dropped.
  size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  std::string_view path = end == std::string_view::npos ? "" : rest.substr(end);
  path = path.substr(0, path.find_first_of("?#"));
  // Anything up to the last '@' is user information and is dropped: "u:p@h:8" becomes "h:8".
  size_t at = authority.rfind('@');
  if (at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view port;
  // A bracketed host: "[::1]:8080" gives host "::1" and port "8080". Anything after ']' other than
  // ':' is refused.
  if (!authority.empty() && authority.front() == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return fail("missing ']' in host");
    out.host = std::string(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty() && after.front() != ':')
      return fail("invalid port \"" + std::string(after) + "\" after host");
    port = after.empty() ? "" : after.substr(1);
  } else {
    // An unbracketed host splits at the last ':'. "h:8080" gives "h" and "8080", and "h" alone
    // keeps the whole authority with an empty port.
    size_t c = authority.rfind(':');
    out.host = std::string(authority.substr(0, c));
    port = c == std::string_view::npos ? "" : authority.substr(c + 1);
  }
  // Only digits pass. An empty port (from "h" or "h:") passes too, and proxyPass then fills in the
  // default.
  for (char ch : port)
    if (ch < '0' || ch > '9') return fail("invalid port \":" + std::string(port) + "\" after host");
  out.port = std::string(port);
  out.path = std::string(path);
  // The empty string stands for success, and proxyPass tests err.empty().
  return "";
}

// Registers a route; a taken or empty pattern is the registering call's error.
Error addRoute(std::string_view pattern, gateway::RouteHandler* handler) {
  // On success the table keeps the pointer and nothing here deletes it. On failure the table did
  // not take it, so it is deleted before the error goes back to the script.
  platform::ErrorOr<void> added = gateway::Routes().add(pattern, handler);
  if (added) return {};
  delete handler;
  return Fail(added.error().Message());
}

}  // namespace

static Result startHttpServer(const Native&, Args& a) {
  std::string_view address = TRY(a.evalString(0));
  gateway::LogLine("rlimit not support");
  // StartServer only posts the listen to a loop, so this returns nil before the listener exists. A
  // listen failure ends the process there.
  gateway::StartServer(std::string(address));
  return NilToken;
}

static Result port(const Native&, Args& a) {
  // The argument is checked unevaluated, so only an integer literal passes. It becomes
  // (start-http-server ":8080"), and listen resolves the empty host as 0.0.0.0.
  if (a.raw(0).type != Type::Int) return ErrFitType();
  Token start = TRY(a.env()->Symbol("start-http-server"));
  return CallFunction(a.env(), start, {":" + std::to_string(a.raw(0).i)});
}

static Result root(const Native&, Args& a) {
  // Without a directory nothing is mounted.
  if (a.empty()) return Token::MakeString("");
  std::string_view dir = TRY(a.evalString(0));
  gateway::LogLine("root " + std::string(dir));
  // "/" ends with '/', so it is a subtree route. Subtrees are tried longest first, so it only
  // serves paths that no longer pattern matches. An empty strip and CORS on are passed.
  TRY(addRoute("/", new gateway::StaticHandler(std::string(dir), "", true)));
  return NilToken;
}

static Result fileservice(const Native&, Args& a) {
  std::string_view pattern = TRY(a.evalString(0));
  // The pattern is checked before the directory argument is evaluated.
  if (pattern.empty() || pattern.back() != '/') return Fail(kPatternSlash);
  std::string_view dir = TRY(a.evalString(1));
  gateway::LogLine("fileservice " + std::string(pattern) + " " + std::string(dir));
  // A host pattern strips only its path part: that is what request paths begin with.
  std::string_view strip = pattern.substr(std::min(pattern.find('/'), pattern.size()));
  // For "/static/" the strip is "/static/": a request for "/static/app.js" looks up "app.js",
  // which staticAnswer roots as "/app.js". A host pattern "h/static/" strips the same "/static/".
  TRY(addRoute(pattern, new gateway::StaticHandler(std::string(dir), std::string(strip), false)));
  return NilToken;
}

static Result proxyPass(const Native&, Args& a) {
  std::string_view pattern = TRY(a.evalString(0));
  if (pattern.empty() || pattern.back() != '/') return Fail(kPatternSlash);
  std::string_view url = TRY(a.evalString(1));
  TargetUrl target;
  std::string err = parseTarget(url, target);
  // A bad target fails the call before anything is registered or logged.
  if (!err.empty()) return Fail(err);
  gateway::LogLine("proxy-pass " + std::string(pattern) + " " + target.text());
  // The port is defaulted here, 443 for https and 80 otherwise. forward accepts only "http", so
  // other schemes register but are answered 502 when requested.
  std::string port = target.port.empty() ? (target.scheme == "https" ? "443" : "80") : target.port;
  // The pattern goes with the handler so that forward can replace its path part with the target's
  // path.
  TRY(addRoute(pattern, new gateway::ProxyHandler(std::string(pattern), target.scheme, target.host,
                                                  port, target.path)));
  return NilToken;
}

static Result handleStop(const Native&, Args& a) {
  StopList& list = stopList();
  if (!a.empty()) {
    // evalCallable refuses a non-function before the lock is taken.
    Token fn = TRY(a.evalCallable(0));
    std::lock_guard hold(list.lock);
    // Inserting at the front keeps the list newest first, which is the order the run below calls
    // them in.
    list.items.insert(list.items.begin(), fn);
    return NilToken;
  }
  TokenVec run;
  {
    std::lock_guard hold(list.lock);
    // Swapping empties the list in one step under the lock. Functions added while these run go to
    // the fresh list and wait for a later call.
    run.swap(list.items);
  }
  // Results are discarded, so one failing stop function does not keep the rest from running.
  for (const Token& fn : run) (void)CallFunction(a.env(), fn, {});
  return NilToken;
}

static const BuiltinDef kGateway[] = {
    {"start-http-server", startHttpServer, AtLeast(1),
     "(start-http-server \"host:port\") -> nil at once; serves the route table in the background",
     Doc{.args = "address: string, \"host:port\" or \":port\" for every interface",
         .returns = "nil, at once: a server on that address serves the route table (webservice,\n"
                    "root, fileservice, proxy-pass) in the background, HTTP/1.1 without TLS, with\n"
                    "log lines on standard error. Servers do not keep the script alive: its main\n"
                    "flow must wait (a channel, sleep).",
         .errors = "When it cannot listen (the address is in use), the server task writes the log\n"
                   "line \"无法创建监听器: WHY\" and ends the whole process with status 1.",
         .example = "(root \".\")\n(start-http-server \"127.0.0.1:28315\")\n(sleep 100)\n"
                    "(httpget \"http://127.0.0.1:28315/example.lsp\" 5)\n\"serving\"",
         .shows = "=> \"serving\""}},
    {"port", port, Exactly(1),
     "(port 8080) -> (start-http-server \":8080\"); the port is an integer literal",
     Doc{.args = "number: an integer literal, not evaluated",
         .returns = "What (start-http-server \":NUMBER\") returns: nil, with a server on every\n"
                    "interface.",
         .errors = "\"Param type wrong\" when the argument is not an integer literal.",
         .example = "(port 8080)",
         .shows = "",
         .notRun = "listens on every interface of the machine"}},
    {"root", root, Between(0, 1),
     "(root dir) -> nil; serves dir at \"/\" with cross-origin headers",
     Doc{.args = "dir: optional string, a directory",
         .returns = "nil, once dir serves the pattern \"/\" as static files with cross-origin\n"
                    "headers (files never resolve outside dir); \"\" without a dir, which mounts\n"
                    "nothing.",
         .errors = "",
         .example = "(define f (open \"index.html\" \"c\"))\n(write f \"<h1>hi</h1>\")\n(close f)\n"
                    "(root \".\")\n(start-http-server \"127.0.0.1:28316\")\n(sleep 100)\n"
                    "(httpget \"http://127.0.0.1:28316/index.html\" 5)",
         .shows = "=> \"<h1>hi</h1>\""}},
    {"fileservice", fileservice, Exactly(2),
     "(fileservice \"/pattern/\" dir) -> nil; serves dir below pattern",
     Doc{.args = "pattern: string ending in \"/\"\ndir: string, a directory",
         .returns = "nil, once dir serves the subtree: \"/pattern/a.js\" is the file dir/a.js.",
         .errors = "",
         .example = "(define f (open \"app.js\" \"c\"))\n(write f \"run()\")\n(close f)\n"
                    "(fileservice \"/static/\" \".\")\n(start-http-server \"127.0.0.1:28317\")\n"
                    "(sleep 100)\n(httpget \"http://127.0.0.1:28317/static/app.js\" 5)",
         .shows = "=> \"run()\""}},
    {"proxy-pass", proxyPass, Exactly(2),
     "(proxy-pass \"/pattern/\" \"http://host:port/path\") -> nil; forwards the subtree",
     Doc{.args = "pattern: string ending in \"/\"\n"
                 "target: string, an http URL; the rest of the request path is appended to its "
                 "path",
         .returns = "nil, once requests below pattern are forwarded to target and the answers\n"
                    "relayed (\"/api/items\" to \"http://host:port/path/items\").",
         .errors = "A target that is not a URL fails; a target that does not answer gives the\n"
                   "client 502.",
         .example =
             "(webservice \"/v1/\" (lambda (request response) (response (request \"PATH\"))))\n"
             "(proxy-pass \"/api/\" \"http://127.0.0.1:28318/v1/\")\n"
             "(start-http-server \"127.0.0.1:28318\")\n(sleep 100)\n"
             "(httpget \"http://127.0.0.1:28318/api/items\" 5)",
         .shows = "=> \"/v1/items\""}},
    {"handle-stop", handleStop, AnyCount,
     "(handle-stop [fn]) -> nil; adds fn, or runs and empties the list",
     Doc{.args = "fn: optional function (or built-in) of no arguments",
         .returns =
             "nil. With fn, adds it to the stop list; without, empties the list and calls its\n"
             "functions, the one added last first, for a script that shuts its services\n"
             "down.",
         .errors = "\"Param type wrong\" for a value that is not a function. Errors of the stop\n"
                   "functions are ignored: the others still run.",
         .example = "(handle-stop (lambda () (println \"closing the database\")))\n(handle-stop)",
         .shows = "closing the database"}},
};

// Registers every entry of kGateway.
void registerGateway() { RegisterBuiltins(kGateway); }

}  // namespace loam
