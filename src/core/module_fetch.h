// How the module loader reaches HTTP and HTTPS servers.
//
// The core links no HTTP client: the program installs one at start-up (runtime/), so that an
// embedding without a network stack still has a whole interpreter. Without one, a module
// that must come from a server fails with kNoModuleFetcher.
#pragma once

#include <string>
#include <string_view>

#include "platform/error_or.h"

namespace loam {

struct ModuleRequest {
  std::string url;
  long connectTimeoutMs;
  long totalTimeoutMs;  // the whole exchange
};

struct ModuleResponse {
  long status = 0;
  std::string body;
};

// Performs a GET. A transport failure fails with the transport's text; an HTTP error status
// is a response like any other.
using ModuleFetcher = platform::ErrorOr<ModuleResponse> (*)(const ModuleRequest& request);

// Installs the fetcher every later module load uses; null removes it.
void SetModuleFetcher(ModuleFetcher fetcher);

inline constexpr std::string_view kNoModuleFetcher = "no HTTP client to fetch modules with: ";

}  // namespace loam
