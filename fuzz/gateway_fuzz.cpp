// Fuzz target: what the gateway parses itself from client input.
//
// The first byte picks a memory budget and a chunk size; the input then feeds, in turn,
// path decoding and cleaning, a route table lookup, query-string parsing, Range-style
// HTTP dates, and a multipart body (with the boundary "b") fed in chunks so that every
// split point gets exercised. Checks the invariants the server relies on: a cleaned path
// is rooted and stable under cleaning again, and never holds a ".." segment.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "extensions/gateway/forms.h"
#include "extensions/gateway/routes.h"
#include "extensions/gateway/server.h"
#include "extensions/gateway/static_files.h"

namespace gw = loam::gateway;

static gw::RouteTable& table() {
  static gw::RouteTable* t = [] {
    static gw::StaticHandler handlers[4] = {
        {"/0", "", false}, {"/1", "", false}, {"/2", "", false}, {"/3", "", false}};
    auto* made = new gw::RouteTable();
    (void)made->add("/", &handlers[0]);
    (void)made->add("/api/", &handlers[1]);
    (void)made->add("/api/exact", &handlers[2]);
    (void)made->add("host.test/api/", &handlers[3]);
    return made;
  }();
  return *t;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  uint8_t knobs = data[0];
  std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);

  std::string decoded;
  if (gw::UnescapePath(input.substr(0, input.find('?')), decoded)) {
    std::string clean = gw::CleanRequestPath(decoded);
    if (clean.empty() || clean.front() != '/') std::abort();
    if (gw::CleanRequestPath(clean) != clean) std::abort();
    if (clean.find("/../") != std::string::npos) std::abort();
    gw::RouteMatch m = table().match((knobs & 1) ? "host.test" : "", decoded);
    if (!m.handler && m.redirect.empty()) std::abort();  // "/" catches everything
    (void)gw::EscapePath(decoded);
  }

  gw::FieldList fields;
  (void)gw::ParseQuery(input, fields);
  int64_t t;
  (void)gw::ParseHttpDate(input, t);
  (void)gw::HeaderParam(input, "name");

  uint64_t budget = (knobs & 2) ? 8 : 1 << 20;
  size_t chunk = 1 + (knobs >> 2);
  gw::MultipartForm form("b", budget);
  for (size_t i = 0; i < input.size(); i += chunk)
    if (!form.feed(input.substr(i, chunk))) break;
  (void)form.finish();
  return 0;
}
