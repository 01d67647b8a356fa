// Shared libraries opened at run time: what users of a missing library or function see.
#include <gtest/gtest.h>

#include <cstring>

#include "platform/dynlib.h"

namespace loam::platform {
namespace {

TEST(SharedLibrary, FindsFunctionsOfAnOpenedLibrary) {
  SharedLibrary libc("c", 6);
  ASSERT_TRUE(libc.ok()) << libc.error();
  decltype(&std::strlen) length = nullptr;
  libc.Find("strlen", length);
  ASSERT_TRUE(libc.ok()) << libc.error();
  ASSERT_NE(length, nullptr);
  EXPECT_EQ(length("four"), 4u);
}

TEST(SharedLibrary, ReportsWhatIsMissing) {
  SharedLibrary absent("loam-no-such-library", 1);
  EXPECT_FALSE(absent.ok());
  EXPECT_NE(absent.error().find("libloam-no-such-library.so.1"), std::string::npos)
      << absent.error();
  decltype(&std::strlen) fn = &std::strlen;
  absent.Find("strlen", fn);
  EXPECT_EQ(fn, nullptr);

  // A missing function spoils the table; the first failure is the one kept.
  SharedLibrary libc("c", 6);
  libc.Find("loam_no_such_function", fn);
  EXPECT_EQ(fn, nullptr);
  libc.Find("another_missing_function", fn);
  EXPECT_FALSE(libc.ok());
  EXPECT_NE(libc.error().find("loam_no_such_function"), std::string::npos) << libc.error();
}

}  // namespace
}  // namespace loam::platform
