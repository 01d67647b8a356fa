// Fuzz target: whole scripts, evaluated the way the program runs them.
//
// Only the core groups are bound, minus the built-ins that reach outside the process or
// wait on the clock (loading modules, reading standard input, sleeping, background tasks
// and channels): a fuzzed script must not touch files, the network or other processes.
// Each input runs in a fresh script environment under a time cap (a watchdog interrupts
// evaluation) and a heap cap (allocation then fails with "out of memory"). Standard
// output goes to /dev/null.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <new>
#include <string_view>
#include <thread>

#include "core/gc.h"
#include "core/lisp.h"
#include "core/registry.h"
#include "core/stack.h"

namespace {

constexpr auto kTimeCap = std::chrono::milliseconds(250);
constexpr size_t kHeapCap = size_t{512} << 20;

// Groups whose built-ins stay inside the process, by source folder.
constexpr std::string_view kContainedGroups[] = {"/src/core/", "/src/parser/"};
// Built-ins of those groups that still reach outside or block.
constexpr std::string_view kUnbound[] = {"import", "scan", "sleep", "go", "chan"};

bool contained(std::string_view name, std::string_view groupFile) {
  for (std::string_view denied : kUnbound)
    if (name == denied) return false;
  for (std::string_view folder : kContainedGroups)
    if (groupFile.find(folder) != std::string_view::npos) return true;
  return false;
}

using Clock = std::chrono::steady_clock;
std::atomic<int64_t> runningSince{0};  // steady clock ticks; 0 while idle

int64_t now() { return Clock::now().time_since_epoch().count(); }

// Interrupts an input that has run longer than the cap. A plain thread: it never touches
// collected memory, so the collector need not know it.
void watch() {
  const int64_t cap = std::chrono::duration_cast<Clock::duration>(kTimeCap).count();
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    int64_t since = runningSince.load();
    if (since != 0 && now() - since > cap && runningSince.load() == since)
      loam::SetInterrupt(true);
  }
}

void silenceStandardStreams() {
  int null = open("/dev/null", O_RDWR);
  if (null < 0) return;
  dup2(null, STDIN_FILENO);
  dup2(null, STDOUT_FILENO);
  close(null);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  loam::InitCollector();
  GC_set_max_heap_size(kHeapCap);
  loam::SetBuiltinFilter(contained);
  loam::RegisterAllBuiltins();
  silenceStandardStreams();
  std::thread(watch).detach();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view source(reinterpret_cast<const char*>(data), size);
  loam::SetInterrupt(false);
  runningSince = now();
  try {
    loam::Lisp* env = loam::NewLisp("fuzz");
    (void)env->LoadFromSrc(source, "fuzz");
  } catch (const std::bad_alloc&) {
    // The heap cap was reached outside a built-in call (the reader, say).
  }
  runningSince = 0;
  loam::SetInterrupt(false);
  return 0;
}
