// Random numbers: random, from one generator per process.
#include <mutex>
#include <random>
#include <string>

#include "core/args.h"
#include "core/registry.h"
#include "platform/clock.h"

namespace loam {

static constexpr std::string_view kRandomRange = "random: n must be positive, got ";

namespace {
// The one generator of the process, seeded from the clock at start-up.
struct Generator {
  std::mutex lock;
  // Seeded once from the clock's nanoseconds, so each run draws a different sequence.
  std::mt19937_64 engine{static_cast<uint64_t>(platform::NowNanos())};
};
Generator& generator() {
  // Allocated and never deleted, so no destructor runs for it at exit.
  static auto* g = new Generator();
  return *g;
}
}  // namespace

static Result random(const Native&, Args& a) {
  Generator& g = generator();
  if (a.empty()) {
    std::lock_guard hold(g.lock);
    // The top 53 bits scaled by 2^-53 give an evenly spaced float in [0, 1); the largest, (2^53 -
    // 1) * 2^-53, stays below 1.
    return Token::MakeFloat(static_cast<double>(g.engine() >> 11) * 0x1.0p-53);
  }
  // Only the first argument is evaluated; any others are left alone.
  int64_t n = TRY(a.evalInt(0));
  // n of 0 or less would leave the range 0 to n - 1 empty.
  if (n <= 0) return Fail(std::string(kRandomRange) + std::to_string(n));
  std::uniform_int_distribution<int64_t> below(0, n - 1);
  // The distribution is local to this call, so only the draw from the shared engine needs the
  // lock.
  std::lock_guard hold(g.lock);
  return Token::MakeInt(below(g.engine));
}

static const BuiltinDef kRandom[] = {
    {"random", random, AnyCount, "(random [n]) -> a float in [0, 1), or an int in [0, n)",
     Doc{.args = "n: optional int, 1 or more; further arguments are ignored",
         .returns =
             "Without n, a float from 0 up to but not including 1; with n, an int from 0 to\n"
             "n - 1. The generator is seeded from the clock, so each run differs.",
         .errors = "\"random: n must be positive, got N\" for n of 0 or less.",
         .example = "(list (random 1) (< (random) 1) (< (random 6) 6))",
         .shows = "=> (0 1 1)"}},
};

void registerRandom() {
  (void)generator();  // seeded at start-up, before any script runs
  RegisterBuiltins(kRandom);
}

}  // namespace loam
