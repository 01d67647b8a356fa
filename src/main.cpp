// The program entry: choose the script, run it, report a top-level error.
#include <string>
#include <string_view>

#include "core/gc.h"
#include "core/lisp.h"
#include "core/registry.h"
#include "platform/platform.h"
#include "runtime/entry.h"

int main(int argc, char** argv) {
  loam::platform::PrepareProcess();
  loam::InitCollector();
  loam::platform::AttachConsole();
  loam::RegisterAllBuiltins();
  return loam::RunProgram(argc, argv);
}
