// The operating-system seam's result type: how its errors read, and how TRY hands them on.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <string>

#include "core/token.h"
#include "platform/error_or.h"
#include "platform/files.h"
#include "platform/platform.h"

namespace loam {
namespace {

using platform::ErrorDomain;
using platform::ErrorOr;
using platform::SystemError;

TEST(SystemError, RendersLikeTheSystem) {
  struct Case {
    SystemError error;
    const char* text;
  };
  const Case cases[] = {
      {SystemError::Posix("open", "/no/such", ENOENT), "open /no/such: No such file or directory"},
      // An empty path still counts, as the system prints it.
      {SystemError::Posix("open", "", ENOENT), "open : No such file or directory"},
      // An error without a subject: the caller names the file later.
      {SystemError::Posix("write", EPIPE), "write: Broken pipe"},
      {SystemError::Posix("write", EPIPE).About("/dev/stdout"), "write /dev/stdout: Broken pipe"},
      {SystemError::Posix("listen tcp", "127.0.0.1:80", EACCES).AtStep("bind"),
       "listen tcp 127.0.0.1:80: bind: Permission denied"},
      {SystemError::Text("", "EOF"), "EOF"},
      {SystemError::Text("read", "/d", "is a directory"), "read /d: is a directory"},
      {SystemError::Coded("dial tcp", ErrorDomain::Posix, ETIMEDOUT, "i/o timeout").About("h:1"),
       "dial tcp h:1: i/o timeout"},
      {SystemError::Coded("", ErrorDomain::Win32, 2, "The system cannot find the file specified."),
       "The system cannot find the file specified."},
  };
  for (const Case& c : cases) EXPECT_EQ(c.error.Message(), c.text);
}

TEST(SystemError, KeepsTheNumberAndItsDomain) {
  SystemError e = SystemError::Posix("open", "x", EACCES);
  EXPECT_TRUE(e.Is(EACCES));
  EXPECT_FALSE(e.Is(ENOENT));
  EXPECT_EQ(e.Reason(), "Permission denied");
  EXPECT_STREQ(e.op(), "open");
  ASSERT_TRUE(e.subject());
  EXPECT_EQ(*e.subject(), "x");
  // The same number from another domain is another error.
  SystemError win = SystemError::Coded("", ErrorDomain::Win32, EACCES, "Access is denied.");
  EXPECT_FALSE(win.Is(EACCES));
  EXPECT_EQ(win.code(), EACCES);
}

ErrorOr<int> half(int n) {
  if (n % 2) return SystemError::Text("half", std::to_string(n), "odd");
  return n / 2;
}

ErrorOr<void> even(int n) {
  if (n % 2) return SystemError::Posix("even", EINVAL);
  return {};
}

// TRY inside a built-in's shape of function: the value on success, the error's text on
// failure.
Result quarter(int n) {
  int h = TRY(half(n));
  TRY(even(h));
  return Token::MakeInt(TRY(half(h)));
}

Outcome<std::string> named(int n) {
  TRY(even(n));
  return std::to_string(n);
}

TEST(ErrorOr, TryHandsTheErrorOnAsTheInterpretersError) {
  Result r = quarter(8);
  ASSERT_TRUE(r);
  EXPECT_EQ(r.value.i, 2);
  Result odd = quarter(3);
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.err.text(), "half 3: odd");
  Result oddHalf = quarter(6);
  ASSERT_FALSE(oddHalf);
  EXPECT_EQ(oddHalf.err.text(), "even: Invalid argument");
  Outcome<std::string> s = named(4);
  ASSERT_TRUE(s);
  EXPECT_EQ(s.value, "4");
  EXPECT_EQ(named(5).err.text(), "even: Invalid argument");
}

TEST(ErrorOr, SystemCallsReportThroughIt) {
  auto missing = platform::ReadFile("/no/such/dir/file");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "open /no/such/dir/file: No such file or directory");
  EXPECT_TRUE(missing.error().Is(ENOENT));
  EXPECT_EQ(platform::StatPath("/no/such", false).error().Message(),
            "lstat /no/such: No such file or directory");
  // A write whose reader is gone fails with the system's reason instead of ending the
  // process, and the caller names the file.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ASSERT_TRUE(platform::CloseFile(fds[0]));
  auto written = platform::WriteAll(fds[1], "x");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().About("pipe").Message(), "write pipe: Broken pipe");
  EXPECT_TRUE(platform::CloseFile(fds[1]));
  EXPECT_FALSE(platform::CloseFile(fds[1]).ok()) << "a closed descriptor closes once";
}

// Taking a failed result's value is a fault in the caller: it stops the program with the
// error's text instead of reading whatever the storage holds.
TEST(ErrorOrDeathTest, TakingTheWrongSideStopsTheProgram) {
  EXPECT_DEATH({ (void)half(3).value(); }, "value of a failed result: half 3: odd");
  EXPECT_DEATH({ (void)half(4).error(); }, "error of a successful result");
  EXPECT_DEATH({ (void)even(2).error(); }, "error of a successful result");
}

}  // namespace
}  // namespace loam
