// Finding files by pattern.
//
// The pattern language works on whole paths with "/" between segments:
//   *        any run of characters within one segment (names starting with "." included)
//   ?        exactly one character within a segment
//   [abc]    one character of the class; ranges like [a-z]; [!...] or [^...] negates
//   {a,b}    any one of the alternatives, which may hold patterns and separators themselves
//   **       as a whole segment, zero or more directories; elsewhere the same as *
// Characters are UTF-8 code points. There is no escape character.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace loam::fileglob {

// The error text of every malformed pattern.
inline constexpr std::string_view kBadPattern = "syntax error in pattern";

// The patterns a pattern stands for once every {a,b} choice is made, in order. Nothing (with
// `error` set) for an unclosed "{".
std::optional<std::vector<std::string>> ExpandBraces(std::string_view pattern, std::string& error);

// Whether a segment pattern (no "/", no braces) is well formed: every "[" closes and no class
// is empty.
bool ValidSegment(std::string_view pattern);

// Whether one name matches one segment pattern. A malformed pattern matches nothing.
bool MatchSegment(std::string_view pattern, std::string_view name);

// Every existing path that matches an absolute, clean pattern, in search order: directory
// entries are visited in byte order of their names, alternatives one after the other, and a
// path found twice is listed once. "**" does not descend into symbolic links. Nothing (with
// `error` set) for a malformed pattern or a directory that cannot be read.
std::optional<std::vector<std::string>> Search(const std::string& pattern, std::string& error);

enum class SortMode { MtimeDesc };

struct Options {
  SortMode sort = SortMode::MtimeDesc;
  std::chrono::milliseconds timeout{30000};
};

// The outcome of Glob: the paths, or an error text.
struct Found {
  std::vector<std::string> paths;
  std::string error;
};

// Finds the files (or, when the pattern ends with a separator, the directories) below `base`
// that match `pattern`: absolute clean paths, nothing outside the base, symbolic links
// followed, newest first with ties kept in search order. Fails with "pattern required",
// "glob timed out" when the search outlasts the timeout (it then finishes on its own and
// its result is dropped), or the search's error.
Found Glob(std::string_view base, std::string_view pattern, const Options& options = {});

}  // namespace loam::fileglob
