// UTF-8/UTF-16 conversion, system error texts and the path rules of the Windows side.
#include <gtest/gtest.h>

#include "platform/files.h"
#include "platform/win32/text.h"

namespace loam::platform {
namespace {

TEST(Text, WidenAndNarrowRoundTrip) {
  // Each string is compared whole, so the empty string and the one built with an explicit length
  // of 10, which holds a NUL byte, show that the conversion follows the length and does not stop
  // at the first NUL.
  for (const std::string& s :
       {std::string(), std::string("ascii"), std::string("ünïcödé"), std::string("日本語"),
        std::string("emoji \xF0\x9F\x98\x80 outside the BMP"), std::string("nul\0inside", 10)}) {
    EXPECT_EQ(win32::Narrow(win32::Widen(s)), s) << s;
  }
  EXPECT_EQ(win32::Widen("\xF0\x9F\x98\x80").size(), 2u);  // a surrogate pair
  // Malformed input does not fail: it becomes the replacement character.
  EXPECT_EQ(win32::Narrow(win32::Widen("a\xFF"
                                       "b")),
            "a\xEF\xBF\xBD"
            "b");
}

TEST(Text, SystemTextHasNoLineBreak) {
  // The code is passed as is; the test only needs a non-empty text without line feeds.
  std::string text = win32::SystemText(2);
  EXPECT_FALSE(text.empty());
  EXPECT_TRUE(text.find('\n') == std::string::npos) << text;
  SystemError failed = win32::Failure("open", "C:/x", 2);
  EXPECT_EQ(failed.Message(), "open C:/x: " + text);
  EXPECT_EQ(failed.domain(), ErrorDomain::Win32);
  EXPECT_EQ(failed.code(), 2);
  EXPECT_EQ(win32::Failure("getwd", 2).Message(), "getwd: " + text);
}

TEST(Paths, AbsoluteClean) {
  struct Case {
    const char* path;
    bool absolute;
    const char* clean;
  } cases[] = {
      {"C:\\a\\b", true, "C:/a/b"},
      {"c:/a//b/./c/..", true, "c:/a/b"},
      {"C:a\\b", false, "C:a/b"},  // relative to the drive's current directory
      {"C:", false, "C:."},
      {"C:\\..", true, "C:/"},
      {"\\\\server\\share\\x\\..\\y", true, "//server/share/y"},
      {"//server/share", true, "//server/share"},
      {"\\rooted", false, "/rooted"},  // no drive: not absolute on Windows
      {"a\\..\\..\\b", false, "../b"},
      {"", false, "."},
      {"./", false, "."},
  };
  // Cleaning turns backslashes into slashes, drops empty and "." parts, stops ".." at a root
  // ("C:\\.." gives "C:/"), keeps leading ".." on relative paths, and turns an empty result into
  // ".".
  for (const Case& c : cases) {
    EXPECT_EQ(IsAbsolutePath(c.path), c.absolute) << c.path;
    EXPECT_EQ(CleanPath(c.path), c.clean) << c.path;
  }
  EXPECT_EQ(JoinPath("C:\\base", "sub\\file.txt"), "C:/base/sub/file.txt");
  EXPECT_EQ(JoinPath("", "x\\y"), "x/y");
}

TEST(Paths, RelativeIgnoresCaseAndNeedsOneVolume) {
  struct Case {
    const char* base;
    const char* target;
    const char* rel;  // nullptr: none
  } cases[] = {
      {"C:/a/b", "C:/a/b/c/d", "c/d"},
      {"C:/a/b", "c:/A/B/c", "c"},
      {"C:/a/b", "C:/a/x", "../x"},
      {"C:/a", "C:/a", "."},
      {"C:/a", "D:/a", nullptr},
      {"C:/a", "rel", nullptr},
      {"//srv/share/a", "//srv/share/b", "../b"},
  };
  for (const Case& c : cases) {
    // The result has a value only when both paths are absolute on the same volume; "C:/a/b"
    // against "c:/A/B/c" gives "c", because case is ignored.
    auto rel = RelativePath(c.base, c.target);
    if (c.rel) {
      EXPECT_TRUE(rel.has_value()) << c.base << " -> " << c.target;
      // EXPECT_TRUE does not stop the test, so this guard keeps an empty result from being
      // dereferenced.
      if (rel) {
        EXPECT_EQ(*rel, c.rel) << c.base << " -> " << c.target;
      }
    } else {
      EXPECT_FALSE(rel.has_value()) << c.base << " -> " << c.target;
    }
  }
}

}  // namespace
}  // namespace loam::platform
