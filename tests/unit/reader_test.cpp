#include <gtest/gtest.h>

#include "core/gc.h"
#include "parser/parse.h"

namespace loam {
namespace {

TEST(Reader, Placeholder) { EXPECT_EQ(ParseInt("12").count, 2u); }

}  // namespace
}  // namespace loam
