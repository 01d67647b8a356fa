// The HTTP client over libcurl.
//
// libcurl and the dozens of libraries it needs (TLS, compression, name lookup...) are opened
// on the first request, not at start-up: most scripts never fetch anything. Whole responses
// run through curl_easy_perform; streamed ones through a multi handle of their own that the
// reading thread drives, with the body callback pausing the transfer once a small buffer is
// full, so a slow reader holds back the server instead of filling memory.
#include "net/fetch.h"

#include <curl/curl.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <charconv>
#include <functional>
#include <memory>
#include <optional>

#include "net/http_headers.h"
#include "platform/dynlib.h"
#include "platform/libraries/libcrypto.h"
#include "platform/process.h"

namespace loam::net {

namespace {

constexpr long kMaxRedirects = 10;
constexpr const char* kAllowedProtocols = "http,https";
constexpr const char* kNoLibrary = "HTTP client library not available: ";
constexpr const char* kCurlNotStarted = "libcurl failed to start";
constexpr const char* kNoClient = "cannot start an HTTP client";
constexpr const char* kOutOfMemory = "out of memory";
constexpr const char* kBodyOutOfMemory = "out of memory for the response body";
constexpr const char* kNoRootsConfigured = "no trusted root certificates configured";
constexpr const char* kUserAgent = "loam";
// A streamed body is paused once this much is waiting for the reader.
constexpr size_t kStreamBuffer = 64 * 1024;
// The header block of one response may not be larger than this.
constexpr size_t kMaxHeaderBytes = 1 << 20;
constexpr const char* kHeadersTooLarge = "response headers larger than 1 MiB";
// A compressed body taken whole may decode to at most this many MiB, unless the setting
// below says otherwise: a few kilobytes of gzip can decode to gigabytes.
constexpr uint64_t kDefaultDecodedLimitMb = 256;
constexpr const char* kDecodedLimitSetting = "LOAM_HTTP_MAX_DECODED_MB";
constexpr int kPollMillis = 1000;

// The libcurl functions this client calls, found once.
struct Curl {
  decltype(&curl_global_init) globalInit;
  decltype(&curl_easy_init) easyInit;
  decltype(&curl_easy_setopt) setopt;
  decltype(&curl_easy_perform) perform;
  decltype(&curl_easy_getinfo) getinfo;
  decltype(&curl_easy_strerror) errorText;
  decltype(&curl_easy_cleanup) cleanup;
  decltype(&curl_easy_pause) pause;
  decltype(&curl_slist_append) slistAppend;
  decltype(&curl_slist_free_all) slistFreeAll;
  decltype(&curl_multi_init) multiInit;
  decltype(&curl_multi_add_handle) multiAdd;
  decltype(&curl_multi_remove_handle) multiRemove;
  decltype(&curl_multi_perform) multiPerform;
  decltype(&curl_multi_poll) multiPoll;
  decltype(&curl_multi_info_read) multiInfoRead;
  decltype(&curl_multi_cleanup) multiCleanup;
  decltype(&curl_multi_strerror) multiErrorText;
};

void findCurl(platform::SharedLibrary& lib, Curl& c) {
  lib.Find("curl_global_init", c.globalInit);
  lib.Find("curl_easy_init", c.easyInit);
  lib.Find("curl_easy_setopt", c.setopt);
  lib.Find("curl_easy_perform", c.perform);
  lib.Find("curl_easy_getinfo", c.getinfo);
  lib.Find("curl_easy_strerror", c.errorText);
  lib.Find("curl_easy_cleanup", c.cleanup);
  lib.Find("curl_easy_pause", c.pause);
  lib.Find("curl_slist_append", c.slistAppend);
  lib.Find("curl_slist_free_all", c.slistFreeAll);
  lib.Find("curl_multi_init", c.multiInit);
  lib.Find("curl_multi_add_handle", c.multiAdd);
  lib.Find("curl_multi_remove_handle", c.multiRemove);
  lib.Find("curl_multi_perform", c.multiPerform);
  lib.Find("curl_multi_poll", c.multiPoll);
  lib.Find("curl_multi_info_read", c.multiInfoRead);
  lib.Find("curl_multi_cleanup", c.multiCleanup);
  lib.Find("curl_multi_strerror", c.multiErrorText);
}

// The limit on a decoded whole body in bytes, read from the setting once: a whole number of
// MiB from 1 up; anything else leaves the default.
uint64_t decodedLimitMb() {
  static const uint64_t limit = [] {
    std::optional<std::string> text = platform::EnvValue(kDecodedLimitSetting);
    uint64_t mb = 0;
    if (!text || text->empty()) return kDefaultDecodedLimitMb;
    auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), mb);
    if (ec != std::errc() || end != text->data() + text->size() || mb == 0 || mb > (1u << 30))
      return kDefaultDecodedLimitMb;
    return mb;
  }();
  return limit;
}

ErrorOr<void> startCurl(const Curl& c) {
  if (c.globalInit(CURL_GLOBAL_DEFAULT) != CURLE_OK) return TransportError(kCurlNotStarted);
  return {};
}

// libcurl, opened and started by the first request; a failed load is tried again next time.
platform::LibraryOnFirstUse<Curl> curlLibrary("curl", 4, kNoLibrary, findCurl, startCurl);

// The TLS library functions that add trusted roots to a connection's certificate store:
// libcrypto's, from the table every user of it shares, and the one of libssl that reaches a
// connection's store. libcurl has loaded the same libraries already by the time they are
// wanted; a failed load is tried again.
using Tls = platform::LibCrypto;

struct TlsContext {
  decltype(&SSL_CTX_get_cert_store) ctxCertStore;
};

void findTlsContext(platform::SharedLibrary& ssl, TlsContext& t) {
  ssl.Find("SSL_CTX_get_cert_store", t.ctxCertStore);
}

// The loader's reason alone follows kCannotLoadRoots.
platform::LibraryOnFirstUse<TlsContext> tlsContextLibrary("ssl", 3, "", findTlsContext);

// Calls add(certificate) for every certificate of a PEM text; returns how many there were.
size_t forEachCertificate(const Tls& t, const std::string& pem,
                          const std::function<void(X509*)>& add) {
  BIO* in = t.bioNewMemBuf(pem.data(), static_cast<int>(pem.size()));
  if (!in) return 0;
  size_t count = 0;
  while (X509* cert = t.pemReadX509(in, nullptr, nullptr, nullptr)) {
    add(cert);
    t.x509Free(cert);
    ++count;
  }
  t.bioFree(in);
  t.errClearError();  // the read that found no more certificates leaves an error behind
  return count;
}

// The TLS library's text for its last error.
std::string tlsErrorText(const Tls& t, const char* fallback) {
  unsigned long code = t.errGetError();
  t.errClearError();
  if (code == 0) return fallback;
  char text[256];
  t.errErrorStringN(code, text, sizeof text);
  return text;
}

// Loads the roots libcurl trusts into a scratch store, to tell whether they can be had.
// Roots from the system's certificate store are read by libcurl as it connects.
ErrorOr<void> checkSystemRoots(const Curl& c, const Tls& t) {
  if (platform::TlsRootsFromSystemStore()) return {};
  CURL* probe = c.easyInit();
  if (!probe) return TransportError(kCannotLoadRoots + std::string(kNoClient));
  char* file = nullptr;
  char* dir = nullptr;
  c.getinfo(probe, CURLINFO_CAINFO, &file);
  c.getinfo(probe, CURLINFO_CAPATH, &dir);
  std::string error;
  X509_STORE* store = t.storeNew();
  if (!store) {
    error = tlsErrorText(t, kOutOfMemory);
  } else if (file && *file) {
    if (t.storeLoadFile(store, file) != 1)
      error = std::string(file) + ": " + tlsErrorText(t, "unreadable");
  } else if (dir && *dir) {
    if (t.storeLoadPath(store, dir) != 1)
      error = std::string(dir) + ": " + tlsErrorText(t, "unreadable");
  } else {
    error = kNoRootsConfigured;
  }
  if (store) t.storeFree(store);
  c.cleanup(probe);
  if (!error.empty()) return TransportError(kCannotLoadRoots + error);
  return {};
}

}  // namespace

ErrorOr<void> CheckExtraRoots(const std::string& pem) {
  auto cannotLoad = [](const std::string& why) { return TransportError(kCannotLoadRoots + why); };
  platform::ErrorOr<const Curl*> loaded = curlLibrary.Get();
  if (!loaded) return cannotLoad(loaded.error().Message());
  const Curl& c = **loaded;
  platform::ErrorOr<const Tls*> tls = platform::OpenLibCrypto("");
  if (!tls) return cannotLoad(tls.error().Message());
  if (auto context = tlsContextLibrary.Get(); !context)
    return cannotLoad(context.error().Message());
  const Tls& t = **tls;
  if (ErrorOr<void> roots = checkSystemRoots(c, t); !roots) return roots;
  if (forEachCertificate(t, pem, [](X509*) {}) == 0) return TransportError(kNoCertificates);
  return {};
}

// One exchange: its libcurl handles and what the callbacks collect.
struct HttpStream::Transfer {
  explicit Transfer(const Curl& api) : api(api) {}
  ~Transfer() {
    if (multi) {
      if (easy) api.multiRemove(multi, easy);
      api.multiCleanup(multi);
    }
    if (easy) api.cleanup(easy);
    if (headerLines) api.slistFreeAll(headerLines);
  }
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  // Sets the handle up for the request; fails when it cannot be.
  ErrorOr<void> configure(const HttpRequest& request);
  // The error text of a finished transfer that failed.
  std::string failure(CURLcode rc) const;
  size_t buffered() const { return buffer.size() - readPos; }
  // Runs the multi handle until `done` holds or the transfer has finished.
  void driveUntil(const std::function<bool()>& done);
  void headersEnded();

  const Curl& api;
  CURL* easy = nullptr;
  CURLM* multi = nullptr;  // streamed responses only
  curl_slist* headerLines = nullptr;
  char detail[CURL_ERROR_SIZE] = {0};
  std::string postBody;
  HttpBodySource* source = nullptr;
  std::string sourceError;  // set when the body source failed
  std::string ownError;     // set when a callback of ours stopped the transfer
  std::string extraRoots;
  bool followRedirects = true;
  // We asked for compressed bodies (the script did not choose its own Accept-Encoding), and
  // the response came compressed: libcurl hands the body over decoded.
  bool asksEncoded = false;
  bool decoding = false;
  uint64_t decodedBytes = 0;

  HeaderList headers;  // of the response being received
  size_t headerBytes = 0;
  bool headersDone = false;
  long status = 0;

  HttpBodySink* sink = nullptr;  // whole bodies go here
  std::string buffer;            // streamed bodies wait here for the reader
  size_t readPos = 0;
  bool paused = false;
  bool finished = false;
  CURLcode result = CURLE_OK;
};

namespace {

using Transfer = HttpStream::Transfer;

size_t onHeader(char* data, size_t size, size_t count, void* p) {
  auto* t = static_cast<Transfer*>(p);
  size_t length = size * count;
  std::string_view line(data, length);
  if (t->headersDone) return length;  // trailers of a chunked body
  if (line.starts_with("HTTP/")) {    // the status line of a (next) response
    t->headers.clear();
    t->headerBytes = length;
    return length;
  }
  t->headerBytes += length;
  if (t->headerBytes > kMaxHeaderBytes) {
    t->ownError = kHeadersTooLarge;
    return 0;
  }
  try {  // nothing may unwind through libcurl
    if (line == "\r\n" || line == "\n") {
      t->headersEnded();
    } else {
      AddHeaderLine(t->headers, line);
    }
  } catch (const std::exception& e) {
    t->ownError = e.what();
    return 0;
  }
  return length;
}

size_t onBody(char* data, size_t size, size_t count, void* p) {
  auto* t = static_cast<Transfer*>(p);
  size_t length = size * count;
  if (!t->headersDone) {  // a response we took for a redirect turned out to be the last
    t->api.getinfo(t->easy, CURLINFO_RESPONSE_CODE, &t->status);
    t->headersDone = true;
  }
  if (t->sink) {
    if (t->decoding) {
      t->decodedBytes += length;
      if (t->decodedBytes > decodedLimitMb() << 20) {
        t->ownError = "decoded response body larger than " + std::to_string(decodedLimitMb()) +
                      " MiB (" + kDecodedLimitSetting + ")";
        return 0;
      }
    }
    if (t->sink->Append(data, length)) return length;
    t->ownError = kBodyOutOfMemory;
    return 0;
  }
  if (t->buffered() >= kStreamBuffer) {
    t->paused = true;
    return CURL_WRITEFUNC_PAUSE;  // libcurl keeps this piece and offers it again on resume
  }
  if (t->readPos == t->buffer.size()) {
    t->buffer.clear();
    t->readPos = 0;
  } else if (t->readPos >= kStreamBuffer) {
    t->buffer.erase(0, t->readPos);
    t->readPos = 0;
  }
  t->buffer.append(data, length);
  return length;
}

size_t onSend(char* buffer, size_t size, size_t count, void* p) {
  auto* t = static_cast<Transfer*>(p);
  std::string error;
  try {
    ErrorOr<size_t> copied = t->source->ReadBody(buffer, size * count);
    if (copied) return *copied;
    error = copied.error().Message();
  } catch (const std::exception& e) {
    error = e.what();
  }
  t->sourceError = error.empty() ? kBodySourceFailed : error;
  return CURL_READFUNC_ABORT;
}

CURLcode onSslContext(CURL*, void* context, void* p) {
  auto* t = static_cast<Transfer*>(p);
  platform::ErrorOr<const Tls*> tls = platform::OpenLibCrypto("");
  platform::ErrorOr<const TlsContext*> ssl = tlsContextLibrary.Get();
  if (!tls || !ssl) return CURLE_SSL_CACERT_BADFILE;
  const Tls& api = **tls;
  X509_STORE* store = (*ssl)->ctxCertStore(static_cast<SSL_CTX*>(context));
  size_t added =
      forEachCertificate(api, t->extraRoots, [&](X509* cert) { api.storeAddCert(store, cert); });
  api.errClearError();  // a root the store already holds is refused harmlessly
  return added > 0 ? CURLE_OK : CURLE_SSL_CACERT_BADFILE;
}

bool isPost(const HttpRequest& r) { return r.method == "POST"; }

bool equalsIdentity(std::string_view encoding) {
  constexpr std::string_view kIdentity = "identity";
  return encoding.size() == kIdentity.size() &&
         std::equal(encoding.begin(), encoding.end(), kIdentity.begin(),
                    [](char a, char b) { return (a | 0x20) == b; });
}

}  // namespace

void Transfer::headersEnded() {
  long code = 0;
  api.getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
  if (code >= 100 && code < 200) return;  // an interim response: the real one follows
  if (followRedirects && code >= 300 && code < 400 && FindHeader(headers, "Location")) return;
  status = code;
  headersDone = true;
  // A body libcurl decodes is no longer what these two headers describe: the caller sees the
  // response as it is handed over.
  const std::string* encoding = FindHeader(headers, "Content-Encoding");
  if (asksEncoded && encoding && !encoding->empty() && !equalsIdentity(*encoding)) {
    decoding = true;
    std::erase_if(headers, [](const auto& header) {
      std::string name = CanonicalHeaderName(header.first);
      return name == "Content-Encoding" || name == "Content-Length";
    });
  }
}

ErrorOr<void> Transfer::configure(const HttpRequest& request) {
  easy = api.easyInit();
  if (!easy) return TransportError(kNoClient);
  CURL* c = easy;
  followRedirects = request.followRedirects;
  api.setopt(c, CURLOPT_URL, request.url.c_str());
  api.setopt(c, CURLOPT_ERRORBUFFER, detail);
  api.setopt(c, CURLOPT_NOSIGNAL, 1L);  // threads: no alarm signals for timeouts
  api.setopt(c, CURLOPT_PROTOCOLS_STR, kAllowedProtocols);
  api.setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, kAllowedProtocols);
  api.setopt(c, CURLOPT_FOLLOWLOCATION, request.followRedirects ? 1L : 0L);
  api.setopt(c, CURLOPT_MAXREDIRS, kMaxRedirects);
  api.setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  api.setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (platform::TlsRootsFromSystemStore())
    api.setopt(c, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
  api.setopt(c, CURLOPT_CONNECTTIMEOUT_MS, request.connectTimeoutMs);
  api.setopt(c, CURLOPT_TIMEOUT_MS, request.totalTimeoutMs);
  // Ask for the encodings libcurl decodes, and only those; a script that names its own
  // Accept-Encoding gets the body exactly as the server sent it.
  asksEncoded = std::none_of(request.headers.begin(), request.headers.end(), [](const auto& h) {
    return CanonicalHeaderName(h.first) == "Accept-Encoding";
  });
  if (asksEncoded) api.setopt(c, CURLOPT_ACCEPT_ENCODING, "");
  api.setopt(c, CURLOPT_USERAGENT, kUserAgent);
  api.setopt(c, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);  // a proxy's answer is not the response
  api.setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
  api.setopt(c, CURLOPT_HEADERDATA, this);
  api.setopt(c, CURLOPT_WRITEFUNCTION, onBody);
  api.setopt(c, CURLOPT_WRITEDATA, this);

  if (request.method == "HEAD") {
    api.setopt(c, CURLOPT_NOBODY, 1L);
  } else if (isPost(request)) {
    api.setopt(c, CURLOPT_POST, 1L);
  } else if (request.method != "GET") {
    api.setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  if (request.bodySource) {
    source = request.bodySource;
    if (!isPost(request)) api.setopt(c, CURLOPT_UPLOAD, 1L);
    api.setopt(c, CURLOPT_READFUNCTION, onSend);
    api.setopt(c, CURLOPT_READDATA, this);
    if (request.bodyLength >= 0) {
      api.setopt(c, isPost(request) ? CURLOPT_POSTFIELDSIZE_LARGE : CURLOPT_INFILESIZE_LARGE,
                 static_cast<curl_off_t>(request.bodyLength));
    }
  } else if (isPost(request) || !request.body.empty()) {
    postBody = request.body;
    api.setopt(c, CURLOPT_POSTFIELDS, postBody.data());
    api.setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(postBody.size()));
  }

  if (!request.extraRootsPem.empty()) {
    extraRoots = request.extraRootsPem;
    api.setopt(c, CURLOPT_SSL_CTX_FUNCTION, onSslContext);
    api.setopt(c, CURLOPT_SSL_CTX_DATA, this);
    api.setopt(c, CURLOPT_CA_CACHE_TIMEOUT, 0L);  // a cached store would be shared
    api.setopt(c, CURLOPT_SSL_SESSIONID_CACHE, 0L);
    api.setopt(c, CURLOPT_FORBID_REUSE, 1L);
    api.setopt(c, CURLOPT_FRESH_CONNECT, 1L);
    api.setopt(c, CURLOPT_PROXY, "");
  }

  bool expectSet = false;
  std::vector<std::string> lines;
  for (const auto& [name, value] : request.headers) {
    // A line break would carry further headers, or a whole further request, to the server.
    if (std::string why = CheckRequestHeader(name, value); !why.empty())
      return TransportError(std::move(why));
    if (CanonicalHeaderName(name) == "Expect") expectSet = true;
    // "Name:" alone would remove a header; "Name;" sends it with an empty value.
    lines.push_back(value.empty() ? name + ";" : name + ": " + value);
  }
  // Bodies go out at once: no waiting for a "100 Continue" the server may never send.
  if (!expectSet) lines.emplace_back("Expect:");
  for (const std::string& line : lines) {
    curl_slist* grown = api.slistAppend(headerLines, line.c_str());
    if (!grown) return TransportError(kOutOfMemory);
    headerLines = grown;
  }
  api.setopt(c, CURLOPT_HTTPHEADER, headerLines);
  return {};
}

std::string Transfer::failure(CURLcode rc) const {
  if (!sourceError.empty()) return sourceError;
  if (!ownError.empty()) return ownError;
  return detail[0] ? std::string(detail) : std::string(api.errorText(rc));
}

void Transfer::driveUntil(const std::function<bool()>& done) {
  for (;;) {
    int running = 0;
    CURLMcode mc = api.multiPerform(multi, &running);
    if (mc != CURLM_OK) {
      ownError = api.multiErrorText(mc);
      result = CURLE_RECV_ERROR;
      finished = true;
      return;
    }
    int queued = 0;
    while (CURLMsg* m = api.multiInfoRead(multi, &queued)) {
      if (m->msg == CURLMSG_DONE) {
        finished = true;
        result = m->data.result;
      }
    }
    if (finished || done()) return;
    api.multiPoll(multi, nullptr, 0, kPollMillis, nullptr);
  }
}

namespace {
class StringSink final : public HttpBodySink {
 public:
  explicit StringSink(std::string& out) : out_(out) {}
  bool Append(const char* bytes, size_t length) override {
    out_.append(bytes, length);
    return true;
  }

 private:
  std::string& out_;
};
}  // namespace

ErrorOr<HttpResponse> HttpFetch(const HttpRequest& request) {
  std::string body;
  StringSink sink(body);
  ErrorOr<HttpResponse> response = HttpFetchInto(request, sink);
  if (response) response->body = std::move(body);
  return response;
}

ErrorOr<HttpResponse> HttpFetchInto(const HttpRequest& request, HttpBodySink& body) {
  platform::ErrorOr<const Curl*> loaded = curlLibrary.Get();
  if (!loaded) return std::move(loaded).error();
  const Curl& api = **loaded;
  Transfer t(api);
  t.sink = &body;
  if (ErrorOr<void> configured = t.configure(request); !configured)
    return std::move(configured).error();
  CURLcode rc = api.perform(t.easy);
  if (rc != CURLE_OK) return TransportError(t.failure(rc));
  HttpResponse response;
  api.getinfo(t.easy, CURLINFO_RESPONSE_CODE, &response.status);
  response.headers = std::move(t.headers);
  return response;
}

HttpStream::HttpStream(std::unique_ptr<Transfer> transfer) : transfer_(std::move(transfer)) {}
HttpStream::~HttpStream() = default;

ErrorOr<std::unique_ptr<HttpStream>> HttpStream::Open(const HttpRequest& request) {
  platform::ErrorOr<const Curl*> loaded = curlLibrary.Get();
  if (!loaded) return std::move(loaded).error();
  const Curl& api = **loaded;
  auto t = std::make_unique<Transfer>(api);
  if (ErrorOr<void> configured = t->configure(request); !configured)
    return std::move(configured).error();
  t->multi = api.multiInit();
  if (!t->multi || api.multiAdd(t->multi, t->easy) != CURLM_OK) return TransportError(kNoClient);
  Transfer& tr = *t;
  tr.driveUntil([&] { return tr.headersDone; });
  // Once the headers are in, a failure later in the body is the reader's to see, after the
  // bytes that did arrive.
  if (!tr.headersDone && tr.finished && tr.result != CURLE_OK)
    return TransportError(tr.failure(tr.result));
  if (!tr.headersDone) {  // finished without a body: the last headers are the response's
    api.getinfo(tr.easy, CURLINFO_RESPONSE_CODE, &tr.status);
    tr.headersDone = true;
  }
  return std::unique_ptr<HttpStream>(new HttpStream(std::move(t)));
}

long HttpStream::status() const { return transfer_ ? transfer_->status : 0; }

const std::vector<std::pair<std::string, std::string>>& HttpStream::headers() const {
  static const HeaderList none;
  return transfer_ ? transfer_->headers : none;
}

ErrorOr<size_t> HttpStream::Read(char* buffer, size_t size) {
  Transfer* t = transfer_.get();
  if (!t) return TransportError(kBodyClosed);
  while (t->buffered() == 0 && !t->finished) {
    if (t->paused) {
      t->paused = false;
      t->api.pause(t->easy, CURLPAUSE_CONT);  // may hand over the held piece at once
      continue;
    }
    t->driveUntil([t] { return t->buffered() > 0; });
  }
  if (t->buffered() > 0) {
    size_t got = std::min(size, t->buffered());
    t->buffer.copy(buffer, got, t->readPos);
    t->readPos += got;
    return got;
  }
  if (t->result != CURLE_OK) return TransportError(t->failure(t->result));
  return size_t{0};
}

void HttpStream::Close() { transfer_.reset(); }

}  // namespace loam::net
