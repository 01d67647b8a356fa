// Paths by text processing on POSIX: one root, "/" alone separates, letter case counts.
// (The Windows rules have their own table in tests/windows.)
#include <gtest/gtest.h>

#include "platform/files.h"

namespace loam::platform {
namespace {

// ".." cannot climb above the root ("/../x" gives "/x"), but it survives at the front of a
// relative path ("a/../../b" gives "../b"). A backslash is an ordinary byte, so "a\\b" is one
// element that ".." removes. The empty path cleans to ".".
TEST(Paths, CleanAndJoin) {
  struct Case {
    const char* path;
    const char* clean;
  } cases[] = {
      {"", "."},       {"./", "."},           {"/", "/"},       {"a//b/./c/..", "a/b"},
      {"/../x", "/x"}, {"a/../../b", "../b"}, {"a\\b/..", "."}, {"/a/b/", "/a/b"},
      {"..", ".."},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.path), c.clean) << c.path;
  // JoinPath cleans the joined result and skips an empty part. Two empty parts give "" rather than
  // ".".
  EXPECT_EQ(JoinPath("/base", "sub/../file"), "/base/file");
  EXPECT_EQ(JoinPath("", "x//y"), "x/y");
  EXPECT_EQ(JoinPath("x", ""), "x");
  EXPECT_EQ(JoinPath("", ""), "");
}

// Letter case counts, so "/A/B" shares only the root with "/a/b" and needs two "..". An absolute
// base with a relative target has no answer, and neither does a ".." base.
TEST(Paths, RelativeCountsCase) {
  struct Case {
    const char* base;
    const char* target;
    const char* rel;  // nullptr: none
  } cases[] = {
      {"/a/b", "/a/b/c/d", "c/d"}, {"/a/b", "/a/x", "../x"},
      {"/a", "/a", "."},           {"/a/b", "/A/B/c", "../../A/B/c"},
      {"/a", "rel", nullptr},      {"/", "/x", "x"},
      {".", "a/b", "a/b"},         {"..", "a", nullptr},
  };
  for (const auto& c : cases) {
    auto rel = RelativePath(c.base, c.target);
    // A null expectation marks a pair for which no relative path exists.
    if (!c.rel) {
      EXPECT_FALSE(rel.has_value()) << c.base << " -> " << c.target;
    } else {
      ASSERT_TRUE(rel.has_value()) << c.base << " -> " << c.target;
      EXPECT_EQ(*rel, c.rel) << c.base << " -> " << c.target;
    }
  }
}

}  // namespace
}  // namespace loam::platform
