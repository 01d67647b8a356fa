// Web services: a Lisp function serving the requests of a pattern.
//
// Each request runs on its connection's loop thread (the handler may block as long as it
// likes: the loop then goes on on another thread). The
// form fields and uploads are collected first; then the handler is called with a request
// accessor and a response writer, two natives that share the per-request state below.
// That state outlives the request when a script keeps the natives: once the handler has
// returned, the exchange is detached and they read "" and fail to write.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>

#include "core/args.h"
#include "core/call.h"
#include "core/dict.h"
#include "core/gc.h"
#include "core/registry.h"
#include "extensions/gateway/forms.h"
#include "extensions/gateway/server.h"
#include "net/http_headers.h"
#include "platform/platform.h"
#include "platform/serving.h"

namespace loam {

namespace {

// A multipart form's fields are kept in memory up to this budget (and a little more).
constexpr uint64_t kMultipartMemory = 134217728;
// Of that, uploaded file contents take at most this much; the rest of an upload waits in
// temporary files, from which each file is read straight into the string the script gets.
// So an upload is held once, plus this much.
constexpr uint64_t kUploadMemory = 1 << 20;
// A URL-encoded body longer than this is not parsed as a form.
constexpr size_t kMaxUrlEncodedBody = 10 << 20;
constexpr std::string_view kEndOfStream = "EOF";

class RequestState : public HostObject {
 public:
  std::mutex lock;                     // guards ex: other tasks may hold the natives
  gateway::WebExchange* ex = nullptr;  // nullptr once the handler has returned
  Token values, files;
  std::atomic<bool> closed{false};  // the client's connection has gone
};

// A string of exactly `n` bytes, made in place: `fill` writes them and returns "" or an
// error. Large bodies and uploads go straight into the string the script gets.
template <class Fill>
Result stringOfSize(uint64_t n, Fill fill) {
  if (n > SIZE_MAX - sizeof(Str)) return Fail("http: body too large for memory");
  auto* s = static_cast<Str*>(gcAtomic(sizeof(Str) + static_cast<size_t>(n)));
  s->size = n;
  s->data[n] = '\0';
  std::string error = fill(s->data);
  if (!error.empty()) return Fail(error);
  return Token::MakeString(s);
}

// Reads the rest of the body; false (with `error`) on a failure or past `limit` bytes.
bool readAll(gateway::WebExchange& ex, std::string& out, size_t limit, std::string& error) {
  std::string buf(64 * 1024, '\0');
  for (;;) {
    platform::ErrorOr<size_t> n = ex.readBody(buf.data(), buf.size());
    if (!n) {
      error = n.error().Message();
      return false;
    }
    if (*n == 0) return true;
    out.append(buf.data(), *n);
    if (out.size() > limit) {
      error = "http: POST too large";
      return false;
    }
  }
}

std::string lowerCase(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  return out;
}

Result bodyRead(const Native& self, Args&) {
  auto* st = static_cast<RequestState*>(self.Handle);
  std::lock_guard hold(st->lock);
  if (!st->ex) return Token::MakeString("");
  char buf[1024];
  platform::ErrorOr<size_t> n = st->ex->readBody(buf, sizeof buf);
  if (!n) return Fail(n.error().Message());
  return Token::MakeString(std::string_view(buf, *n));
}

// The lookups that need the live exchange.
Result exchangeKey(RequestState* st, std::string_view key, std::span<const Token> v) {
  std::lock_guard hold(st->lock);
  gateway::WebExchange* ex = st->ex;
  auto str = [](std::string_view s) { return Token::MakeString(s); };
  if (!ex) return str("");
  if (key == "PATH") return str(ex->path());
  if (key == "REQUEST_METHOD") return str(ex->method());
  if (key == "PROTOCOL") return str(ex->protocol());
  if (key == "HTTP_HOST") return str(ex->host());
  if (key == "REMOTE_ADDR") return str(ex->remoteAddress());
  if (key == "HTTP_USER_AGENT") return str(ex->header("User-Agent"));
  if (key == "REFERER" || key == "HTTP_REFERER") return str(ex->header("Referer"));
  if (key == "HEADER") {
    if (v.size() == 1) {
      ListBuilder names;
      for (const std::string& n : ex->headerNames()) names.push(str(n));
      return names.build();
    }
    if (v.size() == 2 && v[1].type == Type::String) return str(ex->header(v[1].text()));
    return str("");
  }
  if (key == "POST_BODY") {
    if (v.size() != 1) return str("");
    std::string body, error;
    if (std::optional<uint64_t> left = ex->bodyLeft()) {
      // A body of known length is read into its string directly.
      return stringOfSize(*left, [&](char* into) {
        uint64_t have = 0;
        while (have < *left) {
          size_t want = static_cast<size_t>(std::min<uint64_t>(*left - have, 1 << 20));
          platform::ErrorOr<size_t> n = ex->readBody(into + have, want);
          if (!n) return n.error().Message();
          if (*n == 0) return std::string("unexpected EOF");
          have += *n;
        }
        return std::string();
      });
    }
    if (!readAll(*ex, body, SIZE_MAX, error)) return Fail(error);
    return str(body);
  }
  return str("");
}

Result requestCall(const Native& self, Args& a) {
  TokenVec v;
  for (size_t i = 0; i < a.size(); ++i) v.push_back(TRY(a.eval(i)));
  if (v[0].type != Type::String) return ErrFitType();
  auto* st = static_cast<RequestState*>(self.Handle);
  std::string_view key = v[0].text();
  if (key == "VALUES" || key == "FILES") {
    const Token& dict = key == "VALUES" ? st->values : st->files;
    if (v.size() == 1) return DictKeys(a.env(), dict);
    if (v.size() == 2) return DictGet(a.env(), dict, v[1]);
    return Token::MakeString("");
  }
  if (key == "READER") return MakeNativeValue(st, bodyRead, "read");
  if (key == "TLS_SERVERNAME") return Token::MakeString("");
  return exchangeKey(st, key, v);
}

// A header name must be an HTTP token: a name with a space, a colon or a line end would
// change the meaning of the lines around it.
bool isTokenChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// A header value may hold anything but CR, LF and NUL, which would end the line early.
bool validHeaderValue(std::string_view value) {
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// Text for an error message, quoted, with control bytes written as escapes.
std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7f) {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\x%02x", c);
      out += esc;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// Why a header cannot be sent as given; "" when it can.
std::string headerFault(std::string_view name, std::string_view value) {
  if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) {
        return isTokenChar(static_cast<unsigned char>(c));
      }))
    return "invalid header name " + quoted(name);
  if (!validHeaderValue(value))
    return "invalid header value for " + quoted(net::CanonicalHeaderName(name));
  return "";
}

Result responseCall(const Native& self, Args& a) {
  auto* st = static_cast<RequestState*>(self.Handle);
  auto gone = [&] {
    std::lock_guard hold(st->lock);
    if (!st->closed && (!st->ex || st->ex->peerGone())) st->closed = true;
    return st->closed.load();
  };
  if (gone()) return Fail(kEndOfStream);
  TokenVec v;
  for (size_t i = 0; i < a.size(); ++i) v.push_back(TRY(a.eval(i)));
  if (v.size() == 1) {
    std::string bytes = v[0].type == Type::String ? std::string(v[0].text()) : v[0].String();
    std::lock_guard hold(st->lock);
    if (!st->ex) return Fail(kEndOfStream);
    std::string err = st->ex->write(bytes);
    if (!err.empty()) return Fail(err);
    return Token::MakeInt(static_cast<int64_t>(bytes.size()));
  }
  if (v[0].type != Type::String) return ErrFitType();
  std::string_view key = v[0].text();
  if (key == "HEADER") {
    if (v.size() != 3) return ErrParaNum();
    if (v[1].type != Type::String || v[2].type != Type::String) return ErrFitType();
    std::string fault = headerFault(v[1].text(), v[2].text());
    if (!fault.empty()) return Fail(fault);
    std::lock_guard hold(st->lock);
    if (st->ex) st->ex->setHeader(v[1].text(), v[2].text());
    return v[2];
  }
  if (key == "STATUS") {
    if (v.size() != 2 || v[1].type != Type::Int) return ErrFitType();
    if (v[1].i < 100 || v[1].i > 999)
      throw Fault("invalid WriteHeader code " + std::to_string(v[1].i));
    std::lock_guard hold(st->lock);
    if (st->ex) st->ex->setStatus(static_cast<int>(v[1].i));
    return v[1];
  }
  return NilToken;
}

// The answer for a failure before or inside the handler.
void errorAnswer(gateway::WebExchange& ex, int status, std::string_view text) {
  ex.setHeader("Content-Type", "text/plain; charset=utf-8");
  ex.setHeader("X-Content-Type-Options", "nosniff");
  ex.setStatus(status);
  (void)ex.write(std::string(text) + "\n");
}

Result storeFields(Lisp* env, const Token& dict, const gateway::FieldList& fields) {
  for (const auto& [name, values] : fields.entries())
    TRY(DictSet(env, dict, Token::MakeString(name),
                Token::MakeString(gateway::FieldList::joined(values))));
  return NilToken;
}

// An upload kept in a temporary file, read into its string.
Result readSpilled(const std::string& path, uint64_t size) {
  platform::ErrorOr<platform::FileId> file = platform::OpenForReading(path);
  if (!file) return Fail(file.error().Message());
  Result out = stringOfSize(size, [&](char* into) {
    uint64_t have = 0;
    while (have < size) {
      size_t want = static_cast<size_t>(std::min<uint64_t>(size - have, 1 << 20));
      platform::ErrorOr<size_t> got =
          platform::ReadAt(*file, into + have, want, static_cast<int64_t>(have));
      if (!got) return got.error().About(path).Message();
      if (*got == 0) return "read " + path + ": unexpected EOF";
      have += *got;
    }
    return std::string();
  });
  (void)platform::CloseFile(*file);
  return out;
}

// Reads a multipart body into `files` and `values`. Returns an error only for failures
// that must answer 502; a malformed form is just not used.
Result collectMultipart(Lisp* env, gateway::WebExchange& ex, RequestState* st,
                        std::string_view contentType, gateway::FieldList& fields, bool& ok) {
  gateway::MultipartForm form(gateway::HeaderParam(contentType, "boundary"), kMultipartMemory,
                              kUploadMemory);
  std::string buf(64 * 1024, '\0'), error;
  for (;;) {
    platform::ErrorOr<size_t> n = ex.readBody(buf.data(), buf.size());
    if (!n) error = n.error().Message();
    if (!n || *n == 0) break;
    if (!form.feed(std::string_view(buf.data(), *n))) break;
  }
  ok = error.empty() && form.finish().ok();
  if (!ok) return NilToken;
  for (const auto& [name, uploads] : form.files()) {
    ListBuilder list(uploads.size());
    for (const gateway::UploadedFile& f : uploads) {
      Token contents =
          f.tempPath.empty() ? Token::MakeString(f.contents) : TRY(readSpilled(f.tempPath, f.size));
      Token pair[2] = {Token::MakeString(f.fileName), contents};
      list.push(Token::MakeList(pair));
    }
    TRY(DictSet(env, st->files, Token::MakeString(name), list.build()));
  }
  TRY(storeFields(env, st->values, form.values()));
  fields = form.values();
  return NilToken;
}

// Fills `values` and `files` from the query string and the body.
Result collectForm(Lisp* env, gateway::WebExchange& ex, RequestState* st) {
  std::string contentType = ex.header("Content-Type");
  std::string lower = lowerCase(contentType);
  std::string_view method = ex.method();
  gateway::FieldList multipart;
  bool multipartOk = false;
  if (method == "POST" && lower.find("multipart/form-data") != std::string::npos)
    TRY(collectMultipart(env, ex, st, contentType, multipart, multipartOk));

  gateway::FieldList fields;
  if (!gateway::ParseQuery(ex.rawQuery(), fields)) return NilToken;
  std::string media = lower.substr(0, lower.find(';'));
  while (!media.empty() && media.back() == ' ') media.pop_back();
  if ((method == "POST" || method == "PUT" || method == "PATCH") &&
      media == "application/x-www-form-urlencoded") {
    std::string body, error;
    if (!readAll(ex, body, kMaxUrlEncodedBody, error)) return NilToken;
    gateway::FieldList bodyFields;
    if (!gateway::ParseQuery(body, bodyFields)) return NilToken;
    bodyFields.merge(fields);  // the body's values come first
    fields = std::move(bodyFields);
  }
  if (multipartOk) fields.merge(multipart);
  return storeFields(env, st->values, fields);
}

class LispWebHandler : public gateway::WebHandler, public gc {
 public:
  LispWebHandler(Lisp* env, Token fn, std::string_view pattern)
      : env_(env), fn_(fn), pattern_(pattern) {}

  void handle(gateway::WebExchange& ex) override {
    auto* st = new RequestState();
    st->ex = &ex;
    // The exchange ends with this call, whatever way it ends.
    struct Detach {
      RequestState* st;
      ~Detach() {
        std::lock_guard hold(st->lock);
        st->ex = nullptr;
      }
    } detach{st};
    st->values = MakeDict();
    st->files = MakeDict();
    Result form = collectForm(env_, ex, st);
    if (!form) {
      logFailure(form.err.text());
      errorAnswer(ex, 502, form.err.text());
      return;
    }
    Token request = MakeNativeValue(st, requestCall, {}, AtLeast(1));
    Token response = MakeNativeValue(st, responseCall, {}, AtLeast(1));
    Result r = CallFunction(env_, fn_, {request, response});
    if (!r) {
      logFailure(r.err.text());
      std::lock_guard hold(st->lock);
      if (ex.responseHeader("Content-Type").empty()) errorAnswer(ex, 500, r.err.text());
    }
  }

 private:
  // One log line per failed request: the route and the first line of the error (the rest
  // is its trace).
  void logFailure(std::string_view error) const {
    gateway::LogLine("webservice " + pattern_ + ": " +
                     std::string(error.substr(0, error.find('\n'))));
  }

  Lisp* env_;
  Token fn_;
  std::string pattern_;
};

}  // namespace

static Result webservice(const Native&, Args& a) {
  std::string_view pattern = TRY(a.evalString(0));
  Token fn = TRY(a.eval(1));
  if (fn.type != Type::Func) return ErrFitType();
  gateway::LogLine("webservice " + std::string(pattern));
  // Kept in uncollectable memory: the route table is invisible to the collector.
  auto* handler = new (NoGC) LispWebHandler(a.env(), fn, pattern);
  platform::ErrorOr<void> added = gateway::Routes().add(pattern, handler);
  if (!added) {
    delete handler;
    return Fail(added.error().Message());
  }
  return NilToken;
}

static const BuiltinDef kWebservice[] = {
    {"webservice", webservice, Exactly(2),
     "(webservice pattern (lambda (request response) ...)) -> nil; serves pattern with fn",
     Doc{.args =
             "pattern: string: a path (\"/hi\"), or a subtree ending in \"/\"; the longest "
             "matching pattern serves a request\n"
             "handler: a lambda (request response), called on a server thread per request: "
             "(request KEY) gives \"PATH\", \"REQUEST_METHOD\", \"REMOTE_ADDR\", \"POST_BODY\"..., "
             "(request \"VALUES\" name) a form field, (request \"HEADER\" name) a header, "
             "(request \"FILES\" name) uploads; (response text) writes and flushes, "
             "(response \"STATUS\" code) and (response \"HEADER\" name value) set the status "
             "and headers",
         .returns = "nil, once the route is in the table; servers started before or after serve\n"
                    "it. A handler that fails answers 500 with the error's text, unless it had\n"
                    "set a Content-Type.",
         .errors = "\"Param type wrong\" for a handler that is not a lambda.",
         .example = "(webservice \"/api/\" (lambda (request response)\n"
                    "  (response \"HEADER\" \"Content-Type\" \"text/plain\")\n"
                    "  (response (+ (request \"REQUEST_METHOD\") \" \" (request \"PATH\")))))\n"
                    "(start-http-server \"127.0.0.1:28314\")\n(sleep 100)\n"
                    "(httpget \"http://127.0.0.1:28314/api/items?id=3\" 5)",
         .shows = "=> \"GET /api/items\""}},
};

void registerWebservice() { RegisterBuiltins(kWebservice); }

}  // namespace loam
