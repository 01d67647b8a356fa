// Shared libraries opened at run time: what users of a missing library or function see.
#include <gtest/gtest.h>

#include <cstring>

#include "platform/dynlib.h"

namespace loam::platform {
namespace {

TEST(SharedLibrary, FindsFunctionsOfAnOpenedLibrary) {
  SharedLibrary libc("c", 6);
  ASSERT_TRUE(libc.Status()) << libc.Status().error().Message();
  decltype(&std::strlen) length = nullptr;
  libc.Find("strlen", length);
  ASSERT_TRUE(libc.Status()) << libc.Status().error().Message();
  ASSERT_NE(length, nullptr);
  EXPECT_EQ(length("four"), 4u);
}

TEST(SharedLibrary, ReportsWhatIsMissing) {
  SharedLibrary absent("loam-no-such-library", 1);
  ASSERT_FALSE(absent.Status());
  std::string why = absent.Status().error().Message();
  EXPECT_NE(why.find("libloam-no-such-library.so.1"), std::string::npos) << why;
  decltype(&std::strlen) fn = &std::strlen;
  absent.Find("strlen", fn);
  EXPECT_EQ(fn, nullptr);

  // A missing function spoils the table; the first failure is the one kept.
  SharedLibrary libc("c", 6);
  libc.Find("loam_no_such_function", fn);
  EXPECT_EQ(fn, nullptr);
  libc.Find("another_missing_function", fn);
  ASSERT_FALSE(libc.Status());
  why = libc.Status().error().Message();
  EXPECT_NE(why.find("loam_no_such_function"), std::string::npos) << why;
}

}  // namespace
}  // namespace loam::platform
