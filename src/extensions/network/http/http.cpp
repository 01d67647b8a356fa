// The HTTP client built-ins: httpget, httppost, http-request and urlencode.
//
// Every call makes a client of its own (net::HttpFetch or net::HttpStream) and drops it at
// its end: nothing but pooled connections outlives a call. Bodies travel both ways piece by
// piece where the script asks for that, so neither an upload from a file nor a response
// read through `read` is ever held whole.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/args.h"
#include "core/gc.h"
#include "core/readable.h"
#include "core/registry.h"
#include "net/fetch.h"
#include "net/http_headers.h"
#include "platform/platform.h"

namespace loam {

namespace {

constexpr std::string_view kDefaultContentType = "text/plain; charset=utf-8";
constexpr std::string_view kBodyNotString = "request body function must return a string, not ";
// The most one `read` hands out.
constexpr size_t kReadPiece = 1024;

// A script's time limit in milliseconds: an int is whole seconds, a float is seconds
// truncated to whole milliseconds; zero or less (and NaN) means no limit, which is 0.
long timeoutMillis(const Token& v) {
  constexpr long kMax = std::numeric_limits<long>::max() / 1000;
  if (v.type == Type::Int) return v.i <= 0 ? 0 : (v.i >= kMax ? kMax * 1000 : v.i * 1000);
  double ms = std::trunc(v.f * 1000.0);
  if (!(ms > 0)) return 0;
  return ms >= static_cast<double>(kMax) * 1000 ? kMax * 1000 : static_cast<long>(ms);
}

bool isNumber(const Token& v) { return v.type == Type::Int || v.type == Type::Float; }

std::string upperCase(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// A request with the settings every call starts from: no time limit at all.
net::HttpRequest newRequest(std::string method, std::string_view url) {
  net::HttpRequest r;
  r.method = std::move(method);
  r.url = std::string(url);
  r.connectTimeoutMs = 0;
  r.totalTimeoutMs = 0;
  return r;
}

// Evaluates every argument, left to right; the first failure ends the call.
Outcome<TokenVec> evalAll(Args& a) {
  TokenVec values;
  values.reserve(a.size());
  for (size_t i = 0; i < a.size(); ++i) values.push_back(TRY(a.eval(i)));
  return values;
}

// A request body read from a readable host value, such as an open file.
class ReadableBody final : public net::HttpBodySource {
 public:
  explicit ReadableBody(Readable* from) : from_(from) {}
  net::ErrorOr<size_t> ReadBody(char* buffer, size_t size) override {
    auto got = from_->ReadSome(buffer, size);
    if (got.err) return net::TransportError(std::string(got.err.text()));
    return got.value;
  }

 private:
  Readable* from_;
};

// A request body made by a Lisp function: each call gives the next piece as a string, a
// false value ends the body. A piece larger than the room offered goes out over several
// reads. Lives on the stack of http-request, where the collector sees its tokens.
class LispReader final : public net::HttpBodySource {
 public:
  LispReader(Lisp* env, Token read) : env_(env), read_(read) {}

  net::ErrorOr<size_t> ReadBody(char* buffer, size_t size) override {
    if (offset_ == piece_.text().size()) {
      Result r = env_->NativeEval({read_});
      if (!r) {
        failure_ = r.err;
        return net::TransportError(std::string(failure_.text()));
      }
      if (!r.value.Bool()) return size_t{0};
      if (r.value.type != Type::String) {
        failure_ = Fail(std::string(kBodyNotString) + std::string(TypeName(r.value.type)));
        return net::TransportError(std::string(failure_.text()));
      }
      piece_ = r.value;
      offset_ = 0;
    }
    std::string_view rest = piece_.text().substr(offset_);
    size_t copied = std::min(size, rest.size());
    std::memcpy(buffer, rest.data(), copied);
    offset_ += copied;
    return copied;
  }
  // The error that ended the body, kept whole with its trace.
  Error failure() const { return failure_; }

 private:
  Lisp* env_;
  Token read_;
  Token piece_ = Token::MakeString("");
  size_t offset_ = 0;
  Error failure_;
};

// What the request `header` native changes: the time limit, extra trusted roots and the
// header table (names as the script wrote them, the last value of each name).
class RequestSettings final : public HostObject {
 public:
  std::mutex lock;
  long timeoutMs = 0;
  std::string extraRoots;
  net::HeaderList table;
};

// The response as the response callback sees it: status, headers, and the body stream
// until the call closes it.
class ResponseBody final : public HostObject {
 public:
  explicit ResponseBody(std::unique_ptr<net::HttpStream> s)
      : stream(std::move(s)), headers(stream->headers()) {}
  std::mutex lock;
  std::unique_ptr<net::HttpStream> stream;  // null once closed
  const net::HeaderList headers;
};

// A whole body gathered as it arrives, then copied once into the string it becomes. It
// grows with the bytes that arrive, whatever length the server announced, in malloc'ed
// memory: glibc moves a large block by remapping its pages rather than copying them, so
// growing costs no second copy, and the peak is the body and its string, about twice the
// body. Lives on the stack of its call.
class BodyString final : public net::HttpBodySink {
 public:
  BodyString() = default;
  BodyString(const BodyString&) = delete;
  BodyString& operator=(const BodyString&) = delete;
  ~BodyString() override { std::free(bytes_); }

  bool Append(const char* bytes, size_t length) override {
    if (length > capacity_ - size_ && !grow(std::max({size_ + length, capacity_ * 2, kFirst})))
      return false;
    std::memcpy(bytes_ + size_, bytes, length);
    size_ += length;
    return true;
  }
  // The string of everything appended; the gathered bytes are let go.
  Token take() {
    auto* str = static_cast<Str*>(GC_MALLOC_ATOMIC(sizeof(Str) + size_));
    if (!str) throw std::bad_alloc();
    if (size_ >= kLargeBody) platform::AdviseLargeBlock(str->data, size_);
    if (size_ > 0) std::memcpy(str->data, bytes_, size_);
    str->size = size_;
    str->data[size_] = '\0';
    std::free(bytes_);
    bytes_ = nullptr;
    size_ = capacity_ = 0;
    return Token::MakeString(str);
  }

 private:
  bool grow(size_t capacity) {
    void* bigger = std::realloc(bytes_, capacity);
    if (!bigger) return false;
    bytes_ = static_cast<char*>(bigger);
    capacity_ = capacity;
    if (capacity >= kLargeBody) platform::AdviseLargeBlock(bytes_, capacity);
    return true;
  }
  static constexpr size_t kFirst = 16 * 1024;
  // From this size on, a body asks for large pages: a 100 MB body then took about half the
  // CPU time (bench/http.sh), most of which had gone to page faults.
  static constexpr size_t kLargeBody = 4u << 20;
  char* bytes_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

// Sends a request and returns its whole body, whatever the status.
Result fetchBody(const net::HttpRequest& request) {
  BodyString body;
  TRY(net::HttpFetchInto(request, body));
  return body.take();
}

}  // namespace

static Result requestHeader(const Native& self, Args& a) {
  auto* settings = static_cast<RequestSettings*>(self.Handle);
  std::string_view name = TRY(a.evalString(0));
  Token value = TRY(a.eval(1));
  std::string upper = upperCase(name);
  std::lock_guard<std::mutex> hold(settings->lock);
  if (upper == "TIMEOUT" && isNumber(value)) {
    settings->timeoutMs = timeoutMillis(value);
    return NilToken;
  }
  if (upper == "CERT") {
    if (value.type != Type::String) throw Fault(argtext::MustBe("cert value", "string", value));
    std::string pem(value.text());
    TRY(net::CheckExtraRoots(pem));
    settings->extraRoots = std::move(pem);
    return NilToken;
  }
  if (value.type != Type::String) throw Fault(argtext::MustBe("header value", "string", value));
  if (std::string why = net::CheckRequestHeader(name, value.text()); !why.empty()) return Fail(why);
  for (auto& entry : settings->table) {
    if (entry.first == name) {
      entry.second = std::string(value.text());
      return NilToken;
    }
  }
  settings->table.emplace_back(std::string(name), std::string(value.text()));
  return NilToken;
}

static Result responseHeader(const Native& self, Args& a) {
  auto* response = static_cast<ResponseBody*>(self.Handle);
  if (a.empty()) {
    ListBuilder names;
    for (const std::string& name : net::HeaderNames(response->headers))
      names.push(Token::MakeString(name));
    return names.build();
  }
  std::string_view name = TRY(a.evalString(0));
  const std::string* value = net::FindHeader(response->headers, name);
  return Token::MakeString(value ? std::string_view(*value) : std::string_view());
}

static Result responseRead(const Native& self, Args&) {
  auto* response = static_cast<ResponseBody*>(self.Handle);
  std::lock_guard<std::mutex> hold(response->lock);
  if (!response->stream) return Fail(net::kBodyClosed);
  char piece[kReadPiece];
  size_t got = TRY(response->stream->Read(piece, sizeof piece));
  return Token::MakeString(std::string_view(piece, got));
}

static Result httpget(const Native&, Args& a) {
  TokenVec values = TRY(evalAll(a));
  if (values[0].type != Type::String) return ErrFitType();
  net::HttpRequest request = newRequest("GET", values[0].text());
  for (size_t i = 1; i < values.size(); ++i) {
    if (isNumber(values[i])) request.totalTimeoutMs = timeoutMillis(values[i]);
  }
  return fetchBody(request);
}

static Result httppost(const Native&, Args& a) {
  TokenVec values = TRY(evalAll(a));
  if (values[0].type != Type::String) return ErrFitType();
  net::HttpRequest request = newRequest("POST", values[0].text());
  std::unique_ptr<ReadableBody> stream;
  if (values[1].type == Type::String) {
    request.body = std::string(values[1].text());
  } else if (Readable* from = AsReadable(values[1])) {
    stream = std::make_unique<ReadableBody>(from);
    request.bodySource = stream.get();
  }
  std::string_view contentType = kDefaultContentType;
  for (size_t i = 2; i < values.size(); ++i) {
    if (isNumber(values[i])) request.totalTimeoutMs = timeoutMillis(values[i]);
    if (values[i].type == Type::String) contentType = values[i].text();
  }
  if (std::string why = net::CheckRequestHeader("Content-Type", contentType); !why.empty())
    return Fail(why);
  request.headers.emplace_back("Content-Type", std::string(contentType));
  return fetchBody(request);
}

// The request headers: the default content type, then the table under canonical names,
// each replacing an earlier header of the same canonical name.
static net::HeaderList requestHeaders(const net::HeaderList& table) {
  net::HeaderList headers{{"Content-Type", std::string(kDefaultContentType)}};
  for (const auto& [name, value] : table) {
    std::string canonical = net::CanonicalHeaderName(name);
    bool replaced = false;
    for (auto& header : headers) {
      if (header.first == canonical) {
        header.second = value;
        replaced = true;
      }
    }
    if (!replaced) headers.emplace_back(std::move(canonical), value);
  }
  return headers;
}

// Hands the response to the callback, then closes the body whatever the callback did.
static Result callWithResponse(Lisp* env, const Token& callback,
                               std::unique_ptr<net::HttpStream> stream) {
  auto status = static_cast<int64_t>(stream->status());
  auto* response = new ResponseBody(std::move(stream));
  Token header = MakeNativeValue(response, responseHeader, "header");
  Token read = MakeNativeValue(response, responseRead, "read", Exactly(0));
  Result r = env->NativeEval({callback, header, status, read});
  std::lock_guard<std::mutex> hold(response->lock);
  response->stream.reset();
  return r;
}

static Result httpRequest(const Native&, Args& a) {
  TokenVec values = TRY(evalAll(a));
  const Token& requestCallback = values[2];
  const Token& responseCallback = values[3];
  if (values[0].type != Type::String || values[1].type != Type::String) return ErrFitType();
  std::string method = upperCase(values[0].text());
  if (method != "GET" && method != "POST") return ErrFitType();
  for (const Token* callback : {&requestCallback, &responseCallback}) {
    if (callback->Bool() && callback->type != Type::Func) return ErrFitType();
  }

  net::HttpRequest request = newRequest(method, values[1].text());
  auto* settings = new RequestSettings();
  std::optional<LispReader> reader;
  if (requestCallback.Bool()) {
    Token header = MakeNativeValue(settings, requestHeader, "header", Exactly(2));
    Token body = TRY(a.env()->NativeEval({requestCallback, header}));
    if (method == "POST") {
      if (body.type == Type::String) {
        request.body = std::string(body.text());
      } else if (body.type == Type::Func) {
        reader.emplace(a.env(), body);
        request.bodySource = &*reader;
      } else {
        return ErrFitType();
      }
    }
  }
  {
    std::lock_guard<std::mutex> hold(settings->lock);
    request.totalTimeoutMs = settings->timeoutMs;
    request.extraRootsPem = settings->extraRoots;
    request.headers = requestHeaders(settings->table);
  }

  if (!responseCallback.Bool()) {
    Result body = fetchBody(request);
    if (!body && reader && reader->failure()) return reader->failure();
    return body;
  }
  auto stream = net::HttpStream::Open(request);
  if (!stream) {
    if (reader && reader->failure()) return reader->failure();
    return Fail(stream.error());
  }
  return callWithResponse(a.env(), responseCallback, std::move(stream).value());
}

static Result urlencode(const Native&, Args& a) {
  std::string_view text = TRY(a.evalString(0));
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3);
  for (char c : text) {
    auto b = static_cast<unsigned char>(c);
    bool plain = (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') ||
                 b == '-' || b == '_' || b == '.' || b == '~';
    if (plain) {
      out += c;
    } else if (b == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 15];
    }
  }
  return Token::MakeString(out);
}

static const BuiltinDef kHttp[] = {
    {"httpget", httpget, AtLeast(1),
     "(httpget url [timeout ...]) -> the response body, whatever the status",
     Doc{.args = "url: string, http or https\n"
                 "timeout: optional int (seconds) or float (to the millisecond) limiting the "
                 "whole exchange; 0 or less, or none, is no limit; other values are ignored",
         .returns = "The response body as a string, whatever the status. Redirects are followed,\n"
                    "proxies come from the environment, certificates are verified.",
         .errors = "The transport's message (a refused connection, a time-out, a bad\n"
                   "certificate); a missing libcurl is named.",
         .example = "(webservice \"/hi\" (lambda (request response)\n"
                    "  (response (+ \"hello \" (request \"VALUES\" \"name\")))))\n"
                    "(start-http-server \"127.0.0.1:28311\")\n(sleep 100)\n"
                    "(httpget \"http://127.0.0.1:28311/hi?name=ann\" 5)",
         .shows = "=> \"hello ann\""}},
    {"httppost", httppost, AtLeast(2),
     "(httppost url body [timeout] [content-type] ...) -> the response body; body: string or "
     "readable handle",
     Doc{.args = "url: string\nbody: string, or a file handle whose rest is sent\n"
                 "timeout: optional int or float, as for httpget\n"
                 "content-type: optional string, the body's media type",
         .returns = "The response body as a string, whatever the status.",
         .errors = "The transport's message, as for httpget.",
         .example = "(webservice \"/echo\" (lambda (request response)\n"
                    "  (response (+ (request \"HEADER\" \"Content-Type\") \" \" (request "
                    "\"POST_BODY\")))))\n"
                    "(start-http-server \"127.0.0.1:28312\")\n(sleep 100)\n"
                    "(httppost \"http://127.0.0.1:28312/echo\" \"a=1\" \"text/plain\" 5)",
         .shows = "=> \"text/plain a=1\""}},
    {"http-request", httpRequest, Exactly(4),
     "(http-request method url (lambda (header) body) (lambda (header status read) ...)) -> the "
     "response callback's result, or the body",
     Doc{.args = "method: string, \"GET\" or \"POST\" (any case)\nurl: string\n"
                 "request: a function (header) or nil: (header name value) sets a request header "
                 "(Content-Type is text/plain unless set), or the options \"timeout\" (a number of "
                 "seconds) and \"cert\" (extra root "
                 "certificates, PEM); for POST it returns the body: a string, or a function "
                 "called for piece after piece until it gives \"\" (sent chunked)\n"
                 "response: a function (header status read) or nil: (header) lists the response "
                 "headers, (header name) gives one; (read) gives the next 1 to 1024 bytes of the "
                 "body, \"\" at its end",
         .returns = "The response function's result; without one, the body as a string. The body\n"
                    "is never held whole unless the script reads it so.",
         .errors = "\"Param type wrong\" for another method, or a POST body that is not a string\n"
                   "or function; the transport's message; errors of the callbacks.",
         .example = "(webservice \"/echo\" (lambda (request response) (response (request "
                    "\"POST_BODY\"))))\n"
                    "(start-http-server \"127.0.0.1:28313\")\n(sleep 100)\n"
                    "(http-request \"POST\" \"http://127.0.0.1:28313/echo\"\n"
                    "  (lambda (header) (header \"Content-Type\" \"text/plain\") (header "
                    "\"timeout\" 5) \"ping\")\n"
                    "  (lambda (header status read) (list status (read) (read))))",
         .shows = "=> (200 \"ping\" \"\")"}},
    {"urlencode", urlencode, Exactly(1),
     "(urlencode text) -> text escaped as a query-string component",
     Doc{.args = "text: string",
         .returns = "text escaped for a query string: letters, digits and - _ . ~ stay, a space\n"
                    "becomes +, every other byte %XX.",
         .errors = "",
         .example = "(urlencode \"a b&c=d/é\")",
         .shows = "=> \"a+b%26c%3Dd%2F%C3%A9\""}},
};

void registerHttp() { RegisterBuiltins(kHttp); }

}  // namespace loam
