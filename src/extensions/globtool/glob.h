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

#include "platform/error_or.h"

namespace loam::fileglob {

using platform::ErrorOr;

// The fixed texts of the search's failures: every malformed pattern, an empty one, and a
// search that outlasts its time limit.
inline constexpr std::string_view kBadPattern = "syntax error in pattern";
inline constexpr const char* kPatternRequired = "pattern required";
inline constexpr const char* kTimedOut = "glob timed out";
// Begins the reason a search thread cannot be started.
inline constexpr const char* kNoThread = "glob: ";

// The patterns a pattern stands for once every {a,b} choice is made, in order. Fails with
// kBadPattern for an unclosed "{".
ErrorOr<std::vector<std::string>> ExpandBraces(std::string_view pattern);

// Whether a segment pattern (no "/", no braces) is well formed: every "[" closes and no class
// is empty.
bool ValidSegment(std::string_view pattern);

// Whether one name matches one segment pattern. A malformed pattern matches nothing.
bool MatchSegment(std::string_view pattern, std::string_view name);

// Every existing path that matches an absolute, clean pattern, in search order: directory
// entries are visited in byte order of their names, alternatives one after the other, and a
// path found twice is listed once. "**" does not descend into symbolic links. Fails for a
// malformed pattern or a directory that cannot be read.
ErrorOr<std::vector<std::string>> Search(const std::string& pattern);

enum class SortMode { MtimeDesc };

struct Options {
  SortMode sort = SortMode::MtimeDesc;
  std::chrono::milliseconds timeout{30000};
};

// Finds the files (or, when the pattern ends with a separator, the directories) below `base`
// that match `pattern`: absolute clean paths, nothing outside the base, symbolic links
// followed, newest first with ties kept in search order. Fails with kPatternRequired,
// kTimedOut when the search outlasts the timeout (it then finishes on its own and its result
// is dropped), or the search's error.
ErrorOr<std::vector<std::string>> Glob(std::string_view base, std::string_view pattern,
                                       const Options& options = {});

}  // namespace loam::fileglob
