// The program entry: choose the script, run it, report a top-level error.
#include <string>
#include <string_view>
#include <vector>

#include "core/gc.h"
#include "core/lisp.h"
#include "core/registry.h"
#include "platform/arguments.h"
#include "platform/platform.h"
#include "runtime/entry.h"

int main(int argc, char** argv) {
  loam::platform::PrepareProcess();
  loam::InitCollector();
  loam::platform::AttachConsole();
  loam::RegisterAllBuiltins();
  // Arguments as UTF-8 on every system; RunProgram keeps the argv shape it was written for.
  std::vector<std::string> args = loam::platform::ProgramArguments(argc, argv);
  std::vector<char*> pointers;
  pointers.reserve(args.size() + 1);
  for (std::string& arg : args) pointers.push_back(arg.data());
  pointers.push_back(nullptr);
  return loam::RunProgram(static_cast<int>(args.size()), pointers.data());
}
