// The reference of the built-ins, made from the entries written beside their registrations
// (core/registry.h). `loam --doc` shows it on the terminal; tools/reference.cpp makes the
// manual page loam-builtins(7) and the HTML page from the same entries.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/registry.h"

namespace loam {

// The title of a group, from the file that registers it ("Lists" for src/core/list.cpp);
// the file's base name for a group without one.
std::string GroupTitle(std::string_view file);
// The group's file as a path below the source tree ("src/core/list.cpp").
std::string GroupSource(std::string_view file);

// The signature part of a usage line: "(substring s begin [end])" of
// "(substring s begin [end]) -> the bytes from begin to end"; the summary is what follows
// " -> " ("" when there is no arrow).
std::string_view UsageSignature(std::string_view usage);
std::string_view UsageSummary(std::string_view usage);

// One argument line of an entry split at its first ": " into the name and the rest.
struct ArgumentLine {
  std::string_view name;
  std::string_view text;
};
std::vector<ArgumentLine> ArgumentLines(std::string_view args);

// Lines of an entry's text, split at "\n" (a last line feed makes no empty line).
std::vector<std::string_view> LinesOf(std::string_view text);

// Prose of an entry (its result and errors) as paragraphs: a single line feed is a space
// (entries break their lines where the source wants), two or more end a paragraph; the
// paragraphs come out one to a line.
std::string Reflowed(std::string_view text);

// The text of `loam --doc NAME`: the entry as it reads on a terminal, ending with a line
// feed.
std::string ReferenceEntryText(const BuiltinDef& def);
// The text of `loam --doc`: every name, group by group, with its summary.
std::string ReferenceIndexText();
// The names that contain `part`, for a name that is not documented; sorted.
std::vector<std::string_view> ReferenceNamesContaining(std::string_view part);

// What is wrong with the reference: a name bound in the root without an entry, an entry
// with a missing field or a usage line that does not name it. Empty when it is complete.
std::vector<std::string> ReferenceProblems();

}  // namespace loam
