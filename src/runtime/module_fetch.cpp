/*
 * Adapts the module loader's request to the net HTTP client: the URL and both timeouts go into
 * net::HttpFetch, and only the status and body come back, or else the fetch's error unchanged.
 */
#include "runtime/module_fetch.h"

#include "core/module_fetch.h"
#include "net/fetch.h"

namespace loam {

namespace {

platform::ErrorOr<ModuleResponse> fetchModule(const ModuleRequest& request) {
  net::HttpRequest get;
  get.url = request.url;
  get.connectTimeoutMs = request.connectTimeoutMs;
  get.totalTimeoutMs = request.totalTimeoutMs;
  platform::ErrorOr<net::HttpResponse> fetched = net::HttpFetch(get);
  if (!fetched) return std::move(fetched).error();
  ModuleResponse response;
  response.status = fetched->status;
  response.body = std::move(fetched->body);
  return response;
}

}  // namespace

void InstallModuleFetcher() { SetModuleFetcher(fetchModule); }

}  // namespace loam
