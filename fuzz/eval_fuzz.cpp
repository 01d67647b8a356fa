// Fuzz target: whole scripts, evaluated the way the program runs them.
//
// Only the core groups are bound, minus the built-ins that reach outside the process or
// wait on the clock (loading modules, reading standard input, sleeping, background tasks
// and channels): a fuzzed script must not touch files, the network or other processes.
// Each input runs in a fresh script environment under a time cap (a watchdog interrupts
// evaluation) and a heap cap (allocation then fails with "out of memory"), on a thread
// with a small stack: runaway recursion reaches the stack guard sooner, and the error
// trace it builds on the way out stays short. Standard output goes to /dev/null.
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <mutex>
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
constexpr size_t kEvalStack = size_t{1} << 20;

// Groups whose built-ins stay inside the process, by source folder.
constexpr std::string_view kContainedGroups[] = {"/src/core/", "/src/parser/",
                                                 "/src/extensions/math/"};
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
    if (since != 0 && now() - since > cap && runningSince.load() == since) loam::SetInterrupt(true);
  }
}

void silenceStandardStreams() {
  int null = open("/dev/null", O_RDWR);
  if (null < 0) return;
  dup2(null, STDIN_FILENO);
  dup2(null, STDOUT_FILENO);
  close(null);
}

// The evaluation thread: started once through the collector (which registers it), it
// runs each script it is handed while the fuzzer's thread waits.
struct Handover {
  std::mutex lock;
  std::condition_variable changed;
  const std::string_view* source = nullptr;  // set while a script waits or runs
  bool done = false;
};
Handover& handover = *new Handover;  // never destroyed: the evaluator outlives exit

void runScript(std::string_view source) {
  try {
    loam::Lisp* env = loam::NewLisp("fuzz");
    (void)env->LoadFromSrc(source, "fuzz");
  } catch (const std::bad_alloc&) {
    // The heap cap was reached outside a built-in call (the reader, say).
  }
}

void* evaluator(void*) {
  for (;;) {
    std::string_view source;
    {
      std::unique_lock<std::mutex> hold(handover.lock);
      handover.changed.wait(hold, [] { return handover.source && !handover.done; });
      source = *handover.source;
    }
    runScript(source);
    std::lock_guard<std::mutex> hold(handover.lock);
    handover.done = true;
    handover.changed.notify_all();
  }
}

void startEvaluator() {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kEvalStack);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  if (GC_pthread_create(&thread, &attr, evaluator, nullptr) != 0) std::abort();
  pthread_attr_destroy(&attr);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view source(reinterpret_cast<const char*>(data), size);
  loam::SetInterrupt(false);
  runningSince = now();
  {
    std::unique_lock<std::mutex> hold(handover.lock);
    handover.source = &source;
    handover.done = false;
    handover.changed.notify_all();
    handover.changed.wait(hold, [] { return handover.done; });
    handover.source = nullptr;
  }
  runningSince = 0;
  loam::SetInterrupt(false);
  return 0;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  loam::InitCollector();
  GC_set_max_heap_size(kHeapCap);
  loam::SetBuiltinFilter(contained);
  loam::RegisterAllBuiltins();
  for (std::string_view name : kUnbound)
    if (!loam::Root()->Symbol(name).err) std::abort();  // the filter must have held
  silenceStandardStreams();
  std::thread(watch).detach();
  startEvaluator();
  return 0;
}
