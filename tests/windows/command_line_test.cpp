// Command lines for Windows children: each argument must come back unchanged from the
// splitter every C runtime uses (CommandLineToArgvW follows the same rules).
// clang-format off
#include <windows.h>
#include <shellapi.h>
// clang-format on

#include <gtest/gtest.h>

#include <cctype>
#include <set>

#include "platform/win32/command_line.h"
#include "platform/win32/text.h"

namespace loam::platform::win32 {
namespace {

struct QuoteCase {
  const char* arg;
  const char* quoted;
};

constexpr QuoteCase kQuoteCases[] = {
    {"plain", "plain"},
    {"", "\"\""},
    {"two words", "\"two words\""},
    {"tab\there", "\"tab\there\""},
    {"say \"hi\"", "\"say \\\"hi\\\"\""},
    {"C:\\dir\\file", "C:\\dir\\file"},          // backslashes not before a quote stay
    {"C:\\my dir\\", "\"C:\\my dir\\\\\""},      // trailing backslashes doubled before the quote
    {"a\\\"b", "\"a\\\\\\\"b\""},                // backslash then quote: 2n+1 backslashes
    {"\\\\server\\share", "\\\\server\\share"},  // leading backslashes untouched
    {"%PATH%&echo", "%PATH%&echo"},              // only cmd.exe cares about these
    {"ünïcödé ✓", "\"ünïcödé ✓\""},
};

TEST(CommandLine, QuotesEachArgumentForTheRuntimeSplitter) {
  for (const QuoteCase& c : kQuoteCases) EXPECT_EQ(QuoteArgument(c.arg), c.quoted) << c.arg;
}

// The real splitter gives every argument back, whatever it holds.
TEST(CommandLine, SystemSplitterRoundTrip) {
  std::vector<std::string> args;
  for (const QuoteCase& c : kQuoteCases) args.emplace_back(c.arg);
  args.emplace_back("\\");
  args.emplace_back("\"");
  args.emplace_back("\\\\\"\\\\");
  args.emplace_back("end with space ");
  std::wstring line = Widen(BuildCommandLine("C:\\Program Files\\x.exe", args));
  int count = 0;
  wchar_t** split = ::CommandLineToArgvW(line.c_str(), &count);
  ASSERT_TRUE(split != nullptr);
  ASSERT_EQ(static_cast<size_t>(count), args.size() + 1);
  EXPECT_EQ(Narrow(split[0]), "C:\\Program Files\\x.exe");
  for (size_t i = 0; i < args.size(); ++i) EXPECT_EQ(Narrow(split[i + 1]), args[i]) << args[i];
  ::LocalFree(split);
}

TEST(CommandLine, BatchFilesRefuseWhatCmdWouldInterpret) {
  EXPECT_TRUE(IsBatchFile("C:\\x\\RUN.BAT"));
  EXPECT_TRUE(IsBatchFile("tool.cmd"));
  EXPECT_FALSE(IsBatchFile("tool.exe"));
  for (const char* bad : {"a&b", "%PATH%", "x|y", "say \"hi\"", "^", "a<b", "!v!", "line\nbreak"})
    EXPECT_TRUE(UnsafeForBatch(bad)) << bad;
  for (const char* fine : {"plain", "two words", "C:\\dir\\file", "a=b,c;d"})
    EXPECT_FALSE(UnsafeForBatch(fine)) << fine;
}

TEST(CommandLine, BatchFilesRunThroughCmdWithOuterQuotesOnly) {
  EXPECT_EQ(
      BatchCommandLine("C:\\Windows\\System32\\cmd.exe", "C:\\My Dir\\x.bat",
                       {"two words", "p", ""}),
      "C:\\Windows\\System32\\cmd.exe /d /s /c \"\"C:\\My Dir\\x.bat\" \"two words\" p \"\"\"");
  // The path is quoted even without blanks, so "&" in a folder name stays a name.
  EXPECT_EQ(BatchCommandLine("cmd.exe", "C:\\A&B\\x.bat", {}),
            "cmd.exe /d /s /c \"\"C:\\A&B\\x.bat\"\"");
}

TEST(CommandLine, FindsProgramsAlongPathWithPathext) {
  // File names compare without regard to case, as on the system.
  auto lower = [](std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  };
  std::set<std::string> files = {"c:\\bin\\tool.exe", "c:\\other\\tool.bat", "d:\\x\\run.cmd",
                                 "d:\\x\\data.txt", "c:\\bin\\python3.11"};
  auto isFile = [&](const std::string& p) { return files.count(lower(p)) > 0; };
  struct Case {
    const char* program;
    const char* path;
    const char* pathext;
    const char* found;  // nullptr: not found
  } cases[] = {
      {"tool", "C:\\bin;C:\\other", ".COM;.EXE;.BAT", "C:\\bin\\tool.EXE"},
      {"tool", "C:\\other;C:\\bin", ".COM;.EXE;.BAT", "C:\\other\\tool.BAT"},
      {"tool", "C:\\bin\\;\"C:\\other\"", ".BAT", "C:\\other\\tool.BAT"},
      {"tool", "C:\\bin", "", "C:\\bin\\tool.EXE"},  // the default list
      {"tool", "", ".EXE", nullptr},                 // the current directory is not searched
      {"D:\\x\\run", "", ".EXE;.CMD", "D:\\x\\run.CMD"},
      {"D:\\x\\data.txt", "", ".EXE", "D:\\x\\data.txt"},
      {"D:\\x\\missing", "C:\\bin", ".EXE", nullptr},
      {"python3.11", "C:\\bin", ".EXE", "C:\\bin\\python3.11"},
      {"", "C:\\bin", ".EXE", nullptr},
  };
  for (const Case& c : cases) {
    auto found = FindProgram(c.program, c.path, c.pathext, isFile);
    if (c.found) {
      EXPECT_TRUE(found.has_value()) << c.program;
      if (found) {
        EXPECT_EQ(*found, c.found) << c.program;
      }
    } else {
      EXPECT_FALSE(found.has_value()) << c.program;
    }
  }
}

}  // namespace
}  // namespace loam::platform::win32
