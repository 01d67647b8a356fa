// Header names in canonical form and the header lists of responses.
#include <gtest/gtest.h>

#include "net/http_headers.h"

namespace loam::net {
namespace {

// Each hyphen-separated segment gets its first byte upper-cased and the rest lower-cased, so
// "www-2fa-token" becomes "Www-2fa-Token" because the segment "2fa" starts with a digit. An empty
// leading segment keeps "-lead" as "-Lead". A name holding a space, colon, tab or non-ASCII byte
// comes back unchanged as a whole.
TEST(HttpHeaders, CanonicalNames) {
  struct Case {
    const char* name;
    const char* want;
  } cases[] = {
      {"content-type", "Content-Type"},
      {"CONTENT-TYPE", "Content-Type"},
      {"x-a-b", "X-A-B"},
      {"x--y", "X--Y"},
      {"-lead", "-Lead"},
      {"www-2fa-token", "Www-2fa-Token"},
      {"etag", "Etag"},
      {"", ""},
      // Names with bytes header names may not hold are left as they are.
      {"bad name", "bad name"},
      {"with:colon", "with:colon"},
      {"caf\xc3\xa9-x", "caf\xc3\xa9-x"},
      {"tab\tin", "tab\tin"},
  };
  for (const Case& c : cases) EXPECT_EQ(CanonicalHeaderName(c.name), c.want) << c.name;
}

// Nine lines give six entries: " \t two" continues X-Folded instead of adding one, and the lines
// with no colon or an empty name are dropped.
TEST(HttpHeaders, LinesLookupsAndNames) {
  HeaderList h;
  for (const char* line :
       {"content-type: text/plain\r\n", "X-Multi:  first \r\n", "x-multi: second\r\n",
        "X-Folded: one\r\n", " \t two \r\n", "no colon here\r\n", ": no name\r\n",
        "Bad Name: kept\r\n", "Empty:\r\n"}) {
    AddHeaderLine(h, line);
  }
  ASSERT_EQ(h.size(), 6u);
  EXPECT_EQ(h[0], (std::pair<std::string, std::string>{"content-type", "text/plain"}));
  EXPECT_EQ(*FindHeader(h, "CONTENT-type"), "text/plain");
  // Values are trimmed on both sides, so "  first " gives "first".
  EXPECT_EQ(*FindHeader(h, "x-multi"), "first");  // the first of repeated headers
  EXPECT_EQ(*FindHeader(h, "x-folded"), "one two");
  EXPECT_EQ(*FindHeader(h, "empty"), "");
  // "Bad Name" is found only as written, just as CanonicalHeaderName leaves such names alone,
  // while token names match in any case.
  EXPECT_EQ(*FindHeader(h, "Bad Name"), "kept");
  EXPECT_EQ(FindHeader(h, "bad name"), nullptr);
  EXPECT_EQ(FindHeader(h, "missing"), nullptr);
  // Names come back canonical, once each, in first-seen order, so the two x-multi lines yield one
  // "X-Multi".
  EXPECT_EQ(HeaderNames(h),
            (std::vector<std::string>{"Content-Type", "X-Multi", "X-Folded", "Bad Name", "Empty"}));
}

}  // namespace
}  // namespace loam::net
