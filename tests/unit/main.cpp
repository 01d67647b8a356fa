/*
 * Starts the collector and registers all builtins once, before Google Test runs any test.
 */
#include <gtest/gtest.h>

#include "core/gc.h"
#include "core/registry.h"

int main(int argc, char** argv) {
  loam::InitCollector();
  loam::RegisterAllBuiltins();
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
