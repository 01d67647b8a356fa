// The reference of the built-ins as text for the terminal, and its completeness check.
#include "runtime/reference.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "core/lisp.h"

namespace loam {

namespace {

// Titles of the groups by the base name of their file, in the words of the guide.
constexpr std::pair<std::string_view, std::string_view> kGroupTitles[] = {
    {"forms", "Core forms"},
    {"lambda", "Functions and macros"},
    {"compare", "Comparison"},
    {"compute", "Arithmetic"},
    {"logic", "Logic"},
    {"list", "Lists"},
    {"dict", "Dictionaries"},
    {"flow", "Control flow and errors"},
    {"definition", "Definitions and scopes"},
    {"loader", "Modules and standard input"},
    {"concurrency", "Tasks and channels"},
    {"handle", "Handles"},
    {"random", "Random numbers"},
    {"number", "Number conversion"},
    {"time", "Time"},
    {"introspection", "Introspection"},
    {"string", "Strings"},
    {"console", "Console"},
    {"math", "Mathematics"},
    {"json", "JSON"},
    {"database", "Databases"},
    {"qrcode", "QR codes"},
    {"crypt", "Encoding and cryptography"},
    {"stealth", "Stealth tokens"},
    {"ssh", "SSH"},
    {"io", "Files"},
    {"process", "Processes"},
    {"environment", "Process environment"},
    {"events", "Signals and file-system events"},
    {"globtool", "File globbing"},
    {"registry", "Registry"},
    {"http", "HTTP client"},
    {"uri_scheme", "URI schemes"},
    {"messagebox", "Message box"},
    {"ai", "Chat-completion answers"},
    {"firebaseauth", "Firebase tokens"},
    {"websocket", "WebSocket client"},
    {"gateway", "HTTP gateway"},
    {"webservice", "Web services"},
    {"builtins", "Values"},
};

// Drops everything up to the last slash of either kind, then everything from the first dot:
// "src/core/list.cpp" gives "list", and "a.b.cpp" gives "a".
std::string_view baseName(std::string_view file) {
  size_t slash = file.find_last_of("/\\");
  if (slash != std::string_view::npos) file.remove_prefix(slash + 1);
  return file.substr(0, file.find('.'));
}

// Appends `text` wrapped at `width` columns: each of its lines starts `indent` columns in,
// and the lines that wrapping adds start `hang` columns in.
void appendWrapped(std::string& out, std::string_view text, size_t indent, size_t hang,
                   size_t width) {
  for (std::string_view line : LinesOf(text)) {
    out.append(indent, ' ');
    size_t column = indent;
    bool start = true;
    // Words are the runs between single spaces: "a  b" yields "a", "" and "b", so a doubled space
    // survives, while a single space at the end of a line empties it and is dropped.
    while (!line.empty()) {
      size_t space = line.find(' ');
      std::string_view word = line.substr(0, space);
      // A break comes only before a word that is not first on its output line, so an over-long
      // word is written whole: after a break with hang 6, a 90-byte word runs to column 96.
      if (!start && column + 1 + word.size() > width) {
        out += '\n';
        out.append(hang, ' ');
        column = hang;
        start = true;
      }
      if (!start) {
        out += ' ';
        ++column;
      }
      out += word;
      column += word.size();
      start = false;
      if (space == std::string_view::npos) break;
      line.remove_prefix(space + 1);
    }
    out += '\n';
  }
}

constexpr size_t kWidth = 80;

// Prose of an entry, reflowed and wrapped, with an empty line between paragraphs.
void appendParagraphs(std::string& out, std::string_view text) {
  // Reflowed makes each paragraph one line, so every element of `lines` is a paragraph, with a
  // blank line put between them.
  std::string flowing = Reflowed(text);
  std::vector<std::string_view> lines = LinesOf(flowing);
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    appendWrapped(out, lines[i], 4, 4, kWidth);
  }
}

}  // namespace

// The loop stops on an empty remainder: "a\nb\n" gives "a" and "b", "a\n\nb" keeps its empty
// middle line, and an empty text gives no lines.
std::vector<std::string_view> LinesOf(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    size_t end = text.find('\n');
    lines.push_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// Traced: "a\nb\n\n\nc" gives "a b\nc": the single break becomes a space, and the run of three is
// skipped over as one line feed. A lone line feed at the very end becomes a trailing space.
std::string Reflowed(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\n') {
      out += text[i];
    } else if (i + 1 < text.size() && text[i + 1] == '\n') {
      out += "\n";
      while (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      out += ' ';
    }
  }
  return out;
}

std::string GroupTitle(std::string_view file) {
  std::string_view base = baseName(file);
  for (const auto& [name, title] : kGroupTitles) {
    if (name == base) return std::string(title);
  }
  return std::string(base);
}

// Keeps the path from the last "/src/" on ("/build/tree/src/core/list.cpp" gives
// "src/core/list.cpp"); a path starting with "src/" is kept whole; any other is reduced to its
// base name.
std::string GroupSource(std::string_view file) {
  size_t src = file.rfind("/src/");
  if (src != std::string_view::npos) return std::string(file.substr(src + 1));
  return std::string(file.starts_with("src/") ? file : baseName(file));
}

std::string_view UsageSignature(std::string_view usage) {
  return usage.substr(0, usage.find(" -> "));
}

std::string_view UsageSummary(std::string_view usage) {
  size_t arrow = usage.find(" -> ");
  return arrow == std::string_view::npos ? std::string_view() : usage.substr(arrow + 4);
}

// Splits at the first ": " only, so "n: a: b" gives name "n" and text "a: b"; a line without it
// gets an empty name.
std::vector<ArgumentLine> ArgumentLines(std::string_view args) {
  std::vector<ArgumentLine> out;
  for (std::string_view line : LinesOf(args)) {
    size_t colon = line.find(": ");
    if (colon == std::string_view::npos) {
      out.push_back({std::string_view(), line});
    } else {
      out.push_back({line.substr(0, colon), line.substr(colon + 2)});
    }
  }
  return out;
}

std::string ReferenceEntryText(const BuiltinDef& def) {
  const Doc& doc = def.doc;
  std::string out = std::string(def.name);
  std::string group;
  // Matched by the entry's address, not its name; the loop never stops early, so an entry in
  // several groups takes the last group's title.
  for (const BuiltinGroup& g : BuiltinGroups()) {
    if (std::find(g.entries.begin(), g.entries.end(), &def) != g.entries.end()) {
      group = GroupTitle(g.file) + " (" + GroupSource(g.file) + ")";
    }
  }
  if (!group.empty()) {
    // Right-aligns the group to end at column 80: name "car" with a 40-byte group gets 37 spaces;
    // when both together reach 80, one space separates them.
    size_t gap = out.size() + group.size() < kWidth ? kWidth - out.size() - group.size() : 1;
    out.append(gap, ' ');
    out += group;
  }
  out += "\n\n";
  appendWrapped(out, def.usage, 4, 6, kWidth);
  if (doc.args && *doc.args) {
    out += "\nArguments\n";
    std::vector<ArgumentLine> args = ArgumentLines(doc.args);
    size_t nameWidth = 0;
    for (const ArgumentLine& a : args) nameWidth = std::max(nameWidth, a.name.size());
    for (const ArgumentLine& a : args) {
      std::string line = std::string(a.name);
      // Pads every name to the widest plus two spaces: with names "s" and "begin", "s" gets six
      // spaces and "begin" two; a nameless line gets nameWidth + 2.
      line.append(nameWidth - a.name.size() + 2, ' ');
      line += a.text;
      // Wrapped lines line up under the text, not the name.
      appendWrapped(out, line, 4, 4 + nameWidth + 2, kWidth);
    }
  }
  if (doc.returns && *doc.returns) {
    out += "\nReturns\n";
    appendParagraphs(out, doc.returns);
  }
  out += "\nErrors\n";
  // The Errors section is always written; a null or empty field reads "None of its own."
  appendParagraphs(out, doc.errors && *doc.errors ? doc.errors : "None of its own.");
  if (doc.example && *doc.example) {
    out += doc.notRun ? "\nExample (" + std::string(doc.notRun) + ")\n" : "\nExample\n";
    for (std::string_view line : LinesOf(doc.example)) out += "    " + std::string(line) + "\n";
    // The shown result follows the example with no heading; null is skipped, and an empty text
    // adds nothing since LinesOf gives no lines.
    if (doc.shows) {
      for (std::string_view line : LinesOf(doc.shows)) out += "    " + std::string(line) + "\n";
    }
  }
  return out;
}

std::string ReferenceIndexText() {
  std::string out =
      "The built-ins of loam by group. `loam --doc NAME` shows one of them: its arguments,\n"
      "result, errors and an example. Every built-in may also fail with \"Param number\n"
      "wrong\" (a wrong argument count) or \"Param type wrong\" (an argument of the wrong\n"
      "kind). The manual page loam-builtins(7) holds the whole reference.\n";
  for (const BuiltinGroup& g : BuiltinGroups()) {
    out += "\n" + GroupTitle(g.file) + "\n";
    for (const BuiltinDef* def : g.entries) appendWrapped(out, def->usage, 2, 6, kWidth);
  }
  return out;
}

std::vector<std::string_view> ReferenceNamesContaining(std::string_view part) {
  std::vector<std::string_view> names;
  for (const BuiltinGroup& g : BuiltinGroups()) {
    for (const BuiltinDef* def : g.entries) {
      if (std::string_view(def->name).find(part) != std::string_view::npos) {
        names.emplace_back(def->name);
      }
    }
  }
  // Byte order; a name registered in more than one group appears once per group.
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<std::string> ReferenceProblems() {
  std::vector<std::string> problems;
  // Every symbol bound in the root must be found by FindBuiltin under its own name.
  for (const Sym* name : Root()->names()) {
    if (!FindBuiltin(name->view())) {
      problems.push_back(std::string(name->view()) + ": bound in the root but has no entry");
    }
  }
  for (const BuiltinGroup& g : BuiltinGroups()) {
    for (const BuiltinDef* def : g.entries) {
      const Doc& doc = def->doc;
      std::string name = def->name;
      std::string_view signature = UsageSignature(def->usage ? def->usage : "");
      // An entry without a function is a value whose signature must be exactly its name; a
      // function's must open with "(name " or be "(name)", so for car "(car list)" passes and
      // "(cars x)" fails.
      bool value = def->fn == nullptr;
      if (!(value ? signature == name
                  : signature.starts_with("(" + name + " ") || signature == "(" + name + ")")) {
        problems.push_back(name + ": its usage line does not start with its call (" +
                           GroupSource(g.file) + ")");
      }
      std::string missing;
      // Collects the lacking fields into one comma-separated list, such as "no result, example".
      auto lacks = [&missing](bool absent, const char* field) {
        if (absent) missing += missing.empty() ? field : std::string(", ") + field;
      };
      // Arguments may be empty only when the least count is zero, never null; result and example
      // must be non-empty; errors and shows need only be non-null.
      lacks(!doc.args || (!*doc.args && def->count.min > 0), "arguments");
      lacks(!doc.returns || !*doc.returns, "result");
      lacks(!doc.errors, "errors");
      lacks(!doc.example || !*doc.example, "example");
      lacks(!doc.shows, "what the example shows");
      if (!missing.empty()) {
        problems.push_back(name + ": no " + missing + " (" + GroupSource(g.file) + ")");
      }
    }
  }
  return problems;
}

}  // namespace loam
