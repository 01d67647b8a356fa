// The collector's warnings are not the script's output: they reach no stream unless the
// debug setting LOAM_GC_WARNINGS asks for them.
#include <gtest/gtest.h>

#include <cstdlib>

#include "core/gc.h"

namespace loam {
namespace {

TEST(CollectorWarnings, ReachNoStream) {
  if (GC_is_disabled()) GTEST_SKIP() << "the plain heap warns of nothing";
  if (std::getenv("LOAM_GC_WARNINGS")) GTEST_SKIP() << "LOAM_GC_WARNINGS asks for them";
  char message[] = "GC Warning: Repeated allocation of very large block (appr. size %ld)\n";
  testing::internal::CaptureStderr();
  testing::internal::CaptureStdout();
  GC_get_warn_proc()(message, 1 << 20);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

}  // namespace
}  // namespace loam
