// The HTTP client over libcurl.
//
// libcurl and the dozens of libraries it needs (TLS, compression, name lookup...) are opened
// on the first request, not at start-up: most scripts never fetch anything.
#include "net/fetch.h"

#include <curl/curl.h>

#include <memory>

#include "platform/dynlib.h"

namespace loam::net {

static constexpr long kMaxRedirects = 10;
static constexpr const char* kAllowedProtocols = "http,https";
static constexpr const char* kNoLibrary = "HTTP client library not available: ";

// The libcurl functions this client calls, found once. `error` says why the library cannot
// be used; while it is set the function pointers must not be called.
struct Curl {
  decltype(&curl_global_init) globalInit;
  decltype(&curl_easy_init) easyInit;
  decltype(&curl_easy_setopt) setopt;
  decltype(&curl_easy_perform) perform;
  decltype(&curl_easy_getinfo) getinfo;
  decltype(&curl_easy_strerror) errorText;
  decltype(&curl_easy_cleanup) cleanup;
  decltype(&curl_slist_append) slistAppend;
  decltype(&curl_slist_free_all) slistFreeAll;
  std::string error;
};

// Opens libcurl and starts it on first use; every thread after that shares the result.
static const Curl& curl() {
  static const Curl api = [] {
    Curl c{};
    platform::SharedLibrary lib("curl", 4);
    lib.Find("curl_global_init", c.globalInit);
    lib.Find("curl_easy_init", c.easyInit);
    lib.Find("curl_easy_setopt", c.setopt);
    lib.Find("curl_easy_perform", c.perform);
    lib.Find("curl_easy_getinfo", c.getinfo);
    lib.Find("curl_easy_strerror", c.errorText);
    lib.Find("curl_easy_cleanup", c.cleanup);
    lib.Find("curl_slist_append", c.slistAppend);
    lib.Find("curl_slist_free_all", c.slistFreeAll);
    if (!lib.ok()) {
      c.error = kNoLibrary + lib.error();
    } else if (c.globalInit(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
      c.error = std::string(kNoLibrary) + "libcurl failed to start";
    }
    return c;
  }();
  return api;
}

static size_t appendBody(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

// Keeps the header lines of the last response: a status line starts a new response.
static size_t appendHeader(char* data, size_t size, size_t count, void* out) {
  auto& headers = *static_cast<std::vector<std::pair<std::string, std::string>>*>(out);
  std::string_view line(data, size * count);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  size_t colon = line.find(':');
  if (line.starts_with("HTTP/")) {
    headers.clear();
  } else if (colon != std::string_view::npos) {
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
      value.remove_prefix(1);
    headers.emplace_back(line.substr(0, colon), value);
  }
  return size * count;
}

struct CurlDeleter {
  void operator()(CURL* c) const { curl().cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl().slistFreeAll(l); }
};

bool HttpFetch(const HttpRequest& request, HttpResponse& response, std::string& error) {
  const Curl& api = curl();
  if (!api.error.empty()) {
    error = api.error;
    return false;
  }
  std::unique_ptr<CURL, CurlDeleter> handle(api.easyInit());
  if (!handle) {
    error = "cannot start an HTTP client";
    return false;
  }
  CURL* c = handle.get();
  char detail[CURL_ERROR_SIZE] = {0};
  api.setopt(c, CURLOPT_URL, request.url.c_str());
  api.setopt(c, CURLOPT_ERRORBUFFER, detail);
  api.setopt(c, CURLOPT_NOSIGNAL, 1L);  // threads: no alarm signals for timeouts
  api.setopt(c, CURLOPT_PROTOCOLS_STR, kAllowedProtocols);
  api.setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, kAllowedProtocols);
  api.setopt(c, CURLOPT_FOLLOWLOCATION, request.followRedirects ? 1L : 0L);
  api.setopt(c, CURLOPT_MAXREDIRS, kMaxRedirects);
  api.setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  api.setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  api.setopt(c, CURLOPT_CONNECTTIMEOUT_MS, request.connectTimeoutMs);
  api.setopt(c, CURLOPT_TIMEOUT_MS, request.totalTimeoutMs);
  api.setopt(c, CURLOPT_ACCEPT_ENCODING, "");  // any encoding libcurl can decode
  if (request.method == "HEAD") {
    api.setopt(c, CURLOPT_NOBODY, 1L);
  } else if (request.method != "GET") {
    api.setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  if (!request.body.empty()) {
    api.setopt(c, CURLOPT_POSTFIELDS, request.body.data());
    api.setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  }
  std::unique_ptr<curl_slist, SlistDeleter> headers;
  for (const auto& [name, value] : request.headers) {
    std::string line = name + ": " + value;
    curl_slist* grown = api.slistAppend(headers.get(), line.c_str());
    if (!grown) {
      error = "out of memory";
      return false;
    }
    (void)headers.release();
    headers.reset(grown);
  }
  if (headers) api.setopt(c, CURLOPT_HTTPHEADER, headers.get());
  response.body.clear();
  api.setopt(c, CURLOPT_WRITEFUNCTION, appendBody);
  api.setopt(c, CURLOPT_WRITEDATA, &response.body);
  response.headers.clear();
  api.setopt(c, CURLOPT_HEADERFUNCTION, appendHeader);
  api.setopt(c, CURLOPT_HEADERDATA, &response.headers);

  CURLcode rc = api.perform(c);
  if (rc != CURLE_OK) {
    error = detail[0] ? detail : api.errorText(rc);
    return false;
  }
  api.getinfo(c, CURLINFO_RESPONSE_CODE, &response.status);
  return true;
}

}  // namespace loam::net
