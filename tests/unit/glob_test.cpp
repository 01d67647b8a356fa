// The glob pattern language and search: each element of the language, then whole searches
// over a real directory tree.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "extensions/globtool/glob.h"
#include "platform/platform.h"

namespace loam::fileglob {
namespace {

using Paths = std::vector<std::string>;

// The paths of a search that must succeed (none when it failed).
Paths valueOf(const ErrorOr<Paths>& got) {
  EXPECT_TRUE(got) << got.error().Message();
  return got ? *got : Paths{};
}

// The text of a search that must fail ("" when it succeeded).
std::string errorOf(const ErrorOr<Paths>& got) {
  EXPECT_FALSE(got);
  return got ? std::string() : got.error().Message();
}

TEST(GlobBraces, ExpandsAlternativesInOrder) {
  struct Case {
    const char* pattern;
    std::vector<std::string> want;
  } cases[] = {
      {"plain", {"plain"}},
      {"a{b,c}d", {"abd", "acd"}},
      {"{a,b{c,d}}", {"a", "bc", "bd"}},
      {"{,x}y", {"y", "xy"}},
      {"{a,b}{1,2}", {"a1", "a2", "b1", "b2"}},
      {"a/{b,c/d}", {"a/b", "a/c/d"}},
      {"x}", {"x}"}},
      {"[{]x", {"[{]x"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(valueOf(ExpandBraces(c.pattern)), c.want) << c.pattern;
  }
}

TEST(GlobBraces, UnclosedBraceIsASyntaxError) {
  EXPECT_EQ(errorOf(ExpandBraces("a{b,c")), kBadPattern);
}

TEST(GlobSegment, MatchesEachElement) {
  struct Case {
    const char* pattern;
    const char* name;
    bool want;
  } cases[] = {
      // "*": any run within a segment, dot files included.
      {"*", "", true},
      {"*", ".hidden", true},
      {"*.txt", "a.txt", true},
      {"*.txt", "a.txt.bak", false},
      {"a*b*c", "aXbYbZc", true},
      {"a*b*c", "aXbYc!", false},
      {"a**b", "axyzb", true},
      // "?": exactly one character, a whole UTF-8 character.
      {"?", "a", true},
      {"?", "", false},
      {"a?c", "abc", true},
      {"a?c", "ac", false},
      {"?", "\xC3\xA9", true},
      {"??", "\xC3\xA9", false},
      // Classes and ranges, negated with ! or ^.
      {"[abc]", "b", true},
      {"[abc]", "d", false},
      {"[a-c]x", "cx", true},
      {"[a-c]x", "dx", false},
      {"[!a-c]", "d", true},
      {"[!a-c]", "a", false},
      {"[^a-c]", "b", false},
      {"[a-]", "-", true},
      {"[\xC3\xA9]", "\xC3\xA9", true},
      // Literal text is compared exactly.
      {"abc", "abc", true},
      {"abc", "ABC", false},
      // Malformed patterns match nothing.
      {"[", "[", false},
      {"[]", "a", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MatchSegment(c.pattern, c.name), c.want) << c.pattern << " vs " << c.name;
  }
}

TEST(GlobSegment, ValidatesClasses) {
  EXPECT_TRUE(ValidSegment("a]"));
  EXPECT_TRUE(ValidSegment("[a-z]*"));
  EXPECT_FALSE(ValidSegment("["));
  EXPECT_FALSE(ValidSegment("[a"));
  EXPECT_FALSE(ValidSegment("[]"));
  EXPECT_FALSE(ValidSegment("[!]"));
}

// A scratch tree:
//   .h.txt a.txt b.log d1/c.txt d1/d2/e.txt d1/loop -> .. (a link cycle) empty/
class GlobTree : public testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = platform::TempDir() + "/globtest.XXXXXX";
    ASSERT_TRUE(mkdtemp(tmpl.data()));
    root_ = tmpl;
    mkdir((root_ + "/d1").c_str(), 0755);
    mkdir((root_ + "/d1/d2").c_str(), 0755);
    mkdir((root_ + "/empty").c_str(), 0755);
    for (const char* f : {".h.txt", "a.txt", "b.log", "d1/c.txt", "d1/d2/e.txt"}) touch(f, 1000);
    ASSERT_EQ(symlink("..", (root_ + "/d1/loop").c_str()), 0);
  }
  void TearDown() override {
    std::string cmd = "rm -rf '" + root_ + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  // Creates (or rewrites) a file with the given modification time in seconds.
  void touch(const std::string& rel, time_t mtime) {
    std::ofstream(root_ + "/" + rel) << rel;
    struct timespec times[2] = {{mtime, 0}, {mtime, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, (root_ + "/" + rel).c_str(), times, 0), 0);
  }
  std::vector<std::string> under(std::vector<std::string> rels) {
    for (auto& r : rels) r = r.empty() ? root_ : root_ + "/" + r;
    return rels;
  }
  std::vector<std::string> search(const std::string& rel) {
    return valueOf(Search(root_ + "/" + rel));
  }
  std::string root_;
};

TEST_F(GlobTree, SearchVisitsNamesInByteOrder) {
  EXPECT_EQ(search("*.txt"), under({".h.txt", "a.txt"}));
  EXPECT_EQ(search("{b,a}.*"), under({"b.log", "a.txt"}));
  EXPECT_EQ(search("?.*"), under({"a.txt", "b.log"}));
  EXPECT_EQ(search("[ab].*"), under({"a.txt", "b.log"}));
  EXPECT_EQ(search("nothing*"), under({}));
}

TEST_F(GlobTree, DoubleStarSpansZeroOrMoreDirectoriesWithoutFollowingLinks) {
  EXPECT_EQ(search("**/*.txt"), under({".h.txt", "a.txt", "d1/c.txt", "d1/d2/e.txt"}));
  EXPECT_EQ(search("d1/**/e.txt"), under({"d1/d2/e.txt"}));
  EXPECT_EQ(search("**/d2"), under({"d1/d2"}));
  // An ordinary segment does go through a link.
  EXPECT_EQ(search("d1/loop/*.log"), under({"d1/loop/b.log"}));
}

TEST_F(GlobTree, DoubleStarAtTheEndListsTheDirectoryAndEverythingBelow) {
  EXPECT_EQ(search("d1/**"), under({"d1", "d1/c.txt", "d1/d2", "d1/d2/e.txt", "d1/loop"}));
}

TEST_F(GlobTree, OverlappingAlternativesListAPathOnce) {
  EXPECT_EQ(search("{a,?}.txt"), under({"a.txt"}));
}

TEST_F(GlobTree, BadSyntaxFails) { EXPECT_EQ(errorOf(Search(root_ + "/[")), kBadPattern); }

TEST_F(GlobTree, UnreadableDirectoriesFail) {
  if (geteuid() == 0) GTEST_SKIP() << "root reads every directory";
  chmod((root_ + "/d1").c_str(), 0);
  std::string error = errorOf(Search(root_ + "/d1/*"));
  EXPECT_NE(error.find("Permission denied"), std::string::npos) << error;
  chmod((root_ + "/d1").c_str(), 0755);
}

TEST_F(GlobTree, GlobKeepsFilesOrDirectoriesNewestFirst) {
  touch("a.txt", 3000);
  touch(".h.txt", 2000);
  EXPECT_EQ(valueOf(Glob(root_, "*.txt")), under({"a.txt", ".h.txt"}));
  // Equal times keep the search order.
  touch("a.txt", 2000);
  EXPECT_EQ(valueOf(Glob(root_, "*.txt")), under({".h.txt", "a.txt"}));
  // A trailing separator asks for directories; links are followed when telling them apart.
  EXPECT_EQ(valueOf(Glob(root_, "d1/")), under({"d1"}));
  EXPECT_EQ(valueOf(Glob(root_, "d1")), under({}));
  EXPECT_EQ(valueOf(Glob(root_ + "/d1", "lo*\\")), under({"d1/loop"}));
}

TEST_F(GlobTree, GlobDropsWhatLiesOutsideTheBase) {
  EXPECT_EQ(valueOf(Glob(root_ + "/d1", "../*.log")), under({}));
  EXPECT_EQ(valueOf(Glob(root_ + "/d1", "loop/*.log")), under({"d1/loop/b.log"}));
  touch("..odd", 1000);
  EXPECT_EQ(valueOf(Glob(root_, "..*")), under({"..odd"}));
}

TEST_F(GlobTree, GlobErrors) {
  EXPECT_EQ(errorOf(Glob(root_, "")), "pattern required");
  EXPECT_EQ(errorOf(Glob(root_, "a{")), kBadPattern);
  EXPECT_EQ(errorOf(Glob(root_, "[")), kBadPattern);
}

}  // namespace
}  // namespace loam::fileglob
