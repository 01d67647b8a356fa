// Modules and loading: Import, the library search, and import import-path scan.
//
// A module name is tried as a file, then in the library directories of the scope chain
// (local "/dir" entries and "//host/path" entries on HTTPS servers), and a name that is an
// http or https URL is fetched directly. The default library server is a deployment
// setting, empty unless the build or the environment names one: with none, a module that
// is not found locally is simply not found, and nothing is fetched from the network.
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "core/args.h"
#include "core/build_info.h"
#include "core/lisp.h"
#include "core/module_fetch.h"
#include "core/registry.h"
#include "parser/parse.h"
#include "platform/platform.h"
#include "platform/process.h"

namespace loam {

static constexpr std::string_view kModuleNotFound = "Module %s not found.";
static constexpr std::string_view kNotAbsolute = "lisp library must an absolute path.";
static constexpr std::string_view kEndOfInput = "EOF";
static constexpr std::string_view kHttpStatus = "GET %s: status %d";

// Deployment settings: the default library server (host, or host/path, no scheme) and the
// time limits of a module fetch.
static constexpr const char* kLibraryServerVariable = "LOAM_LIBRARY_SERVER";
static constexpr const char* kFetchTimeoutVariable = "LOAM_MODULE_TIMEOUT_MS";
static constexpr long kConnectTimeoutMs = 10'000;
static constexpr long kTotalTimeoutMs = 30'000;

// Library lists are read by Import and written by import-path from any thread.
static std::mutex& libsLock() {
  static auto* m = new std::mutex();
  return *m;
}

static std::string format1(std::string_view pattern, std::string_view value) {
  std::string out(pattern);
  out.replace(out.find("%s"), 2, value);
  return out;
}

static Error moduleNotFound(std::string_view module) {
  return Fail(format1(kModuleNotFound, module));
}

// The file's contents; `found` is set to the path that was read (the name, or the name with
// ".lsp").
Outcome<std::string> loadFromFile(const std::string& path, std::string* found = nullptr) {
  if (auto src = platform::ReadFile(path)) {
    if (found) *found = path;
    return std::move(src).value();
  }
  std::string withExtension = path + ".lsp";
  std::string source = TRY(platform::ReadFile(withExtension));
  if (found) *found = withExtension;
  return source;
}

// The program's HTTP client for modules on servers (core/module_fetch.h).
static std::atomic<ModuleFetcher> moduleFetcher{nullptr};

void SetModuleFetcher(ModuleFetcher fetcher) {
  moduleFetcher.store(fetcher, std::memory_order_release);
}

static long fetchTimeoutMs() {
  auto v = platform::EnvValue(kFetchTimeoutVariable);
  if (!v || v->empty()) return kTotalTimeoutMs;
  long ms = std::atol(v->c_str());
  return ms > 0 ? ms : kTotalTimeoutMs;
}

// Fetches a module source. A transport failure gives the transport's text; an HTTP error
// status fails too, so an error page is never run as code.
Outcome<std::string> loadFromHTTP(const std::string& url) {
  ModuleFetcher fetch = moduleFetcher.load(std::memory_order_acquire);
  if (!fetch) return Fail(std::string(kNoModuleFetcher) + url);
  ModuleRequest request;
  request.url = url;
  request.totalTimeoutMs = fetchTimeoutMs();
  request.connectTimeoutMs = std::min(kConnectTimeoutMs, request.totalTimeoutMs);
  ModuleResponse response = TRY(fetch(request));
  if (response.status >= 400) {
    std::string text = format1(kHttpStatus, url);
    text.replace(text.find("%d"), 2, std::to_string(response.status));
    return Fail(text);
  }
  return std::move(response.body);
}

// The first directory that gives the module: "//host/path/" over HTTPS, "/dir/" as files.
// `found` is set to the file or URL that was read.
Outcome<std::string> loadFromPath(const std::vector<std::string>& dirs, std::string_view module,
                                  std::string* found) {
  std::string file = std::string(module) + ".lsp";
  for (std::string dir : dirs) {
    if (dir.empty()) continue;
    if (dir.back() != '/') dir += '/';
    if (dir.starts_with("//")) {
      std::string url = "https:" + dir + file;
      auto body = loadFromHTTP(url);
      if (body.err) continue;
      if (body.value.size() >= 4 && body.value.starts_with("404")) continue;
      *found = url;
      return body;
    }
    if (dir.starts_with("/")) {
      auto source = loadFromFile(dir + std::string(module), found);
      if (!source.err) return source;
    }
  }
  return moduleNotFound(module);
}

// The default library entry, "//host/lib", or nothing when no server is configured.
static std::string defaultLibrary() {
  auto server = platform::EnvValue(kLibraryServerVariable);
  std::string host = server ? *server : kDefaultLibraryServer;
  if (host.empty()) return {};
  return "//" + host + "/lib";
}

// Library directories from this environment out to the root, each text once.
static std::vector<std::string> libraryDirs(Lisp* env) {
  std::vector<std::string> dirs;
  std::lock_guard<std::mutex> hold(libsLock());
  for (Lisp* e = env; e; e = e->parent()) {
    for (const Str* s : e->libs()) {
      std::string dir(s->view());
      bool seen = false;
      for (const auto& d : dirs) seen = seen || d == dir;
      if (!seen) dirs.push_back(std::move(dir));
    }
  }
  return dirs;
}

// An http or https URL: longer than four bytes, starting with "http", with "://" after the
// first byte.
static bool isURL(std::string_view name) {
  return name.size() > 4 && name.starts_with("http") && name.find("://", 1) != name.npos;
}

Result Lisp::Import(std::string_view module) {
  if (existsModule(module)) return NilToken;
  if (isURL(module)) {
    std::string url(module);
    if (!url.ends_with(".lsp") && !url.ends_with("/")) url += ".lsp";
    std::string source = TRY(loadFromHTTP(url));
    return LoadFromSrc(source, url);
  }
  std::string found;
  auto source = loadFromFile(std::string(module), &found);
  if (source.err) {
    std::vector<std::string> dirs = libraryDirs(this);
    if (dirs.empty()) {
      std::string fallback = defaultLibrary();
      if (!fallback.empty()) dirs.push_back(fallback);
    }
    source = loadFromPath(dirs, module, &found);
    if (source.err) return source.err;
  }
  return LoadFromSrc(source.value, module, found);
}

// (import) -> the import-path function; (import name) -> loads the module once.
static Result import(const Native&, Args& a) {
  if (a.empty()) return a.env()->Symbol(syms::importPath);
  std::string_view module = TRY(a.evalString(0));
  return a.env()->Import(module);
}

// Adds directories to the front of this scope's list, in the order written; returns every
// entry of the scope chain joined with ":".
static Result importPath(const Native&, Args& a) {
  Lisp* env = a.env();
  for (size_t i = a.size(); i-- > 0;) {
    std::string_view dir = TRY(a.evalString(i));
    if (!dir.starts_with("/")) return Fail(kNotAbsolute);
    std::lock_guard<std::mutex> hold(libsLock());
    env->libs().insert(env->libs().begin(), Str::Make(dir));
  }
  std::string joined;
  bool first = true;
  std::lock_guard<std::mutex> hold(libsLock());
  for (Lisp* e = env; e; e = e->parent()) {
    for (const Str* s : e->libs()) {
      if (!first) joined += ':';
      first = false;
      joined += s->view();
    }
  }
  return Token::MakeString(joined);
}

// Reads lines from standard input until they form complete expressions, then evaluates them.
static Result scan(const Native&, Args& a) {
  Section section;
  for (;;) {
    std::optional<std::string> line = TRY(platform::ReadStdinLine());
    if (!line) return Fail(kEndOfInput);
    TRY(section.feed(*line));
    if (section.complete()) return a.env()->Eval(section.text());
  }
}

static const BuiltinDef kLoader[] = {
    {"import", import, Between(0, 1), "(import name) -> loads a module once per scope chain",
     Doc{.args = "name: optional, string: a file (as given, then with \".lsp\"), a module in the "
                 "library directories (LISPLIB, import-path), or an http(s) URL",
         .returns =
             "The value of the module's last expression, after evaluating the module in the\n"
             "calling scope; nil when this scope or an outer one already loaded it. Without\n"
             "a name, the value of import-path.",
         .errors = "\"Module NAME not found\" when no file, directory or server has it; the\n"
                   "transport error of a URL; reader and evaluation errors of the module.",
         .example =
             "(define f (open \"util.lsp\" \"cw\"))\n(write f \"(define (double n) (* 2 n))\")\n"
             "(close f)\n(import \"util\")\n(list (double 21) (import \"util\"))",
         .shows = "=> (42 )"}},
    {"import-path", importPath, AnyCount, "(import-path [dir ...]) -> the library search list",
     Doc{.args = "dir: optional, strings: absolute directories (\"/dir\", or \"//host/path\" on an "
                 "HTTPS server) added to this scope's library list",
         .returns = "Every library entry of this scope and its outer ones, joined with \":\".",
         .errors = "\"lisp library must an absolute path.\" for a directory that does not start\n"
                   "with \"/\".",
         .example = "(import-path \"/opt/lisp\")",
         .shows = "=> \"/opt/lisp\""}},
    {"scan", scan, Exactly(0),
     "(scan) -> the next complete expression of standard input, evaluated",
     Doc{.args = "",
         .returns =
             "Reads lines of standard input until they hold complete expressions, evaluates\n"
             "them in the calling scope, and returns the last value.",
         .errors =
             "\"EOF\" at the end of input; \"Quote is unfold\" for unbalanced input; errors of\n"
             "the evaluation.",
         .example = "(scan)",
         .shows = "=> 3",
         .notRun = "reads standard input; here it held (+ 1 2)"}},
};

void registerLoader() { RegisterBuiltins(kLoader); }

}  // namespace loam
