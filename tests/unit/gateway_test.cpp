// The gateway's own parsers: request-path cleaning, the route table's rules, query strings,
// multipart bodies fed in pieces (with spilling to temporary files), and HTTP dates.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "extensions/gateway/forms.h"
#include "extensions/gateway/routes.h"
#include "extensions/gateway/server.h"
#include "extensions/gateway/static_files.h"
#include "platform/files.h"
#include "platform/platform.h"

namespace loam::gateway {
namespace {

// A failure's text, "" for success.
std::string failureOf(const platform::ErrorOr<void>& r) { return r ? "" : r.error().Message(); }

// The result always starts with '/', repeated slashes collapse, and '..' never climbs above the
// root. A trailing slash survives unless the last segment is '.' or '..'. Example: "/a/../../b"
// drops a, ignores the extra '..' and gives "/b".
TEST(Gateway, CleanRequestPath) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "/"},         {"/", "/"},           {"a/b", "/a/b"},
      {"/a//b", "/a/b"}, {"/a/./b/", "/a/b/"}, {"/a/../../b", "/b"},
      {"/..", "/"},      {"/a/b/..", "/a"},    {"/a/b/../", "/a/"},
      {"/./", "/"},      {"/.../x", "/.../x"}, {"/a/b", "/a/b"},
      {"/a/", "/a/"},    {"//", "/"},          {"/a//", "/a/"},
      {"/a/.", "/a"},    {"/a/..", "/"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CleanRequestPath(in), want) << in;
}

TEST(Gateway, RouteRules) {
  // These handlers only serve as distinct pointers for the match results to be compared against.
  StaticHandler root("/r", "", false), api("/a", "", false), exact("/e", "", false),
      hosted("/h", "", false), docs("/d", "", false);
  RouteTable t;
  EXPECT_TRUE(t.add("/", &root).ok());
  EXPECT_TRUE(t.add("/api/", &api).ok());
  EXPECT_TRUE(t.add("/api/exact", &exact).ok());
  EXPECT_TRUE(t.add("example.test/api/", &hosted).ok());
  EXPECT_TRUE(t.add("/docs/", &docs).ok());
  // A pattern registered twice is rejected even with another handler, and an empty pattern is
  // invalid.
  EXPECT_EQ(t.add("/api/", &root).error().Message(), "http: multiple registrations for /api/");
  EXPECT_EQ(t.add("", &root).error().Message(), "http: invalid pattern");

  struct Case {
    const char* host;
    const char* path;
    RouteHandler* handler;
    const char* redirect;
  };
  // The longest matching pattern wins. "/api/exact" matches only itself, so "/api/exact/more"
  // falls to "/api/". A host pattern applies only to that host, and other hosts fall back. A path
  // that is not clean, or "/api" when "/api/" exists, yields a redirect and no handler.
  const Case cases[] = {
      {"", "/api/x/y", &api, ""},
      {"", "/api/exact", &exact, ""},
      {"", "/api/exact/more", &api, ""},
      {"", "/elsewhere", &root, ""},
      {"example.test", "/api/x", &hosted, ""},
      {"example.test", "/docs/x", &docs, ""},
      {"other.test", "/api/x", &api, ""},
      {"", "/api", nullptr, "/api/"},
      {"", "/docs/../api//x", nullptr, "/api/x"},
      {"", "/api/./", nullptr, "/api/"},
  };
  for (const Case& c : cases) {
    RouteMatch m = t.match(c.host, c.path);
    EXPECT_EQ(m.handler, c.handler) << c.host << c.path;
    EXPECT_EQ(m.redirect, c.redirect) << c.host << c.path;
  }
  RouteTable empty;
  // A table with no patterns matches nothing.
  EXPECT_EQ(empty.match("", "/x").handler, nullptr);
}

// Flattens each name and its joined values as "name=values;". With the values 1 and 2 this gives
// "a=12;".
std::string fieldsText(const FieldList& f) {
  std::string out;
  for (const auto& [name, values] : f.entries())
    out += name + "=" + FieldList::joined(values) + ";";
  return out;
}

TEST(Gateway, QueryStrings) {
  struct Case {
    const char* query;
    const char* fields;
    const char* error;
  };
  // An error does not stop the parse: pairs beside the bad one are kept. '+' decodes to a space,
  // an empty pair between "&&" is skipped, and a name without '=' gets an empty value.
  const Case cases[] = {
      {"a=1&a=2&b=x", "a=12;b=x;", ""},
      {"a+b=c%20d&&e", "a b=c d;e=;", ""},
      {"a=%zz&b=1", "b=1;", "invalid URL escape \"%zz\""},
      {"a=1;b=2&c=3", "c=3;", "invalid semicolon separator in query"},
      {"x=%4", "", "invalid URL escape \"%4\""},
  };
  for (const Case& c : cases) {
    FieldList f;
    EXPECT_EQ(failureOf(ParseQuery(c.query, f)), c.error) << c.query;
    EXPECT_EQ(fieldsText(f), c.fields) << c.query;
  }
}

// Boundary XyZ. The preamble and epilogue are ignored. "\r\n--not the end" is file content because
// no boundary follows the dashes. A directory in the file name is cut to its last element.
const char kBody[] =
    "preamble\r\n--XyZ\r\n"
    "Content-Disposition: form-data; name=\"a\"\r\n\r\n"
    "one\r\n--XyZ\r\n"
    "Content-Disposition: form-data; name=\"f\"; filename=\"dir/x.bin\"\r\n"
    "Content-Type: application/octet-stream\r\n\r\n"
    "0123456789\r\n--not the end\r\n--XyZ\r\n"
    "Content-Disposition: form-data; name=\"a\"\r\n\r\n"
    "two\r\n--XyZ\r\n"
    "Content-Disposition: form-data; name=\"f\"; filename=\"y\"\r\n\r\n"
    "\r\n--XyZ--\r\nepilogue";

std::string fileContents(const UploadedFile& f) {
  // An empty tempPath means the file stayed in memory; otherwise its bytes are read back from
  // disk.
  if (f.tempPath.empty()) return f.contents;
  auto text = platform::ReadFile(f.tempPath);
  return text ? *text : "unreadable: " + text.error().Message();
}

// Every split of the body into two pieces, with room in memory and without (no room in
// the budget, or none for files).
TEST(Gateway, MultipartInPieces) {
  std::string body = kBody;
  const std::pair<uint64_t, uint64_t> memory[] = {
      {uint64_t{1} << 20, UINT64_MAX}, {4, UINT64_MAX}, {uint64_t{1} << 20, 4}};
  for (auto [budget, fileMemory] : memory) {
    // Cuts run from 0 to the full size inclusive, so both an empty first piece and an empty second
    // piece are fed.
    for (size_t cut = 0; cut <= body.size(); ++cut) {
      std::string spilled;
      {
        MultipartForm form("XyZ", budget, fileMemory);
        ASSERT_EQ(failureOf(form.feed(body.substr(0, cut))), "");
        ASSERT_EQ(failureOf(form.feed(body.substr(cut))), "");
        ASSERT_EQ(failureOf(form.finish()), "");
        EXPECT_EQ(fieldsText(form.values()), "a=onetwo;");
        ASSERT_EQ(form.files().size(), 1u);
        const auto& files = form.files()[0].second;
        ASSERT_EQ(files.size(), 2u);
        EXPECT_EQ(files[0].fileName, "x.bin");
        EXPECT_EQ(fileContents(files[0]), "0123456789\r\n--not the end");
        EXPECT_EQ(files[1].fileName, "y");
        EXPECT_EQ(fileContents(files[1]), "");
        EXPECT_EQ(files[0].tempPath.empty(), budget > 100 && fileMemory > 100);
        spilled = files[0].tempPath;
      }
      if (!spilled.empty()) {
        EXPECT_FALSE(platform::StatPath(spilled, false)) << "temporary file left behind";
      }
    }
  }
}

TEST(Gateway, MultipartErrors) {
  const std::pair<const char*, const char*> cases[] = {
      {"--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nno end",
       "multipart: NextPart: unexpected EOF"},
      {"--XyZ\r\nno colon here\r\n\r\nx\r\n--XyZ--",
       "multipart: malformed MIME header line: no colon here"},
      {"--XyZjunk\r\n", "multipart: bad delimiter line"},
      {"", "multipart: NextPart: unexpected EOF"},
  };
  for (const auto& [body, error] : cases) {
    MultipartForm form("XyZ", 1024);
    std::string fed = failureOf(form.feed(body));
    // A failure may come from feed or only at finish. The first one reported is compared.
    EXPECT_EQ(fed.empty() ? failureOf(form.finish()) : fed, error) << body;
  }
  MultipartForm noBoundary("", 1024);
  // An empty boundary is reported when finish is called.
  EXPECT_EQ(failureOf(noBoundary.finish()), "multipart: boundary is empty");
}

TEST(Gateway, HeaderParams) {
  // Quoted values may hold semicolons and backslash escapes, parameter names match in any case,
  // and a missing parameter gives "".
  EXPECT_EQ(HeaderParam("multipart/form-data; boundary=abc", "boundary"), "abc");
  EXPECT_EQ(HeaderParam("form-data; name=\"a;b\"; filename=\"q\\\"t\"", "filename"), "q\"t");
  EXPECT_EQ(HeaderParam("form-data; name=\"a;b\"; filename=x", "NAME"), "a;b");
  EXPECT_EQ(HeaderParam("form-data", "name"), "");
}

TEST(Gateway, HttpDates) {
  int64_t t = 0;
  // The RFC 1123, RFC 850 and asctime forms all parse to the same second, while HttpDate always
  // writes the RFC 1123 form.
  for (const char* text : {"Mon, 02 Jan 2006 15:04:05 GMT", "Monday, 02-Jan-06 15:04:05 GMT",
                           "Mon Jan  2 15:04:05 2006"}) {
    ASSERT_TRUE(ParseHttpDate(text, t)) << text;
    EXPECT_EQ(t, 1136214245) << text;
  }
  EXPECT_EQ(HttpDate(1136214245), "Mon, 02 Jan 2006 15:04:05 GMT");
  EXPECT_EQ(HttpDate(0), "Thu, 01 Jan 1970 00:00:00 GMT");
  // A day out of range, an unknown month or a short time makes parsing fail.
  for (const char* bad :
       {"", "yesterday", "Mon, 32 Jan 2006 15:04:05 GMT", "Mon, 02 Foo 2006 1:2 GMT"})
    EXPECT_FALSE(ParseHttpDate(bad, t)) << bad;
}

}  // namespace
}  // namespace loam::gateway
