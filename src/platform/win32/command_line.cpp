// Command lines and program lookup for starting processes on Windows. Portable C++ only, so
// the rules can be checked anywhere.
#include "platform/win32/command_line.h"

#include <cctype>

namespace loam::platform::win32 {

namespace {

bool isSeparator(char c) { return c == '\\' || c == '/'; }

// Empty items are dropped, so "a;;b;" gives "a" and "b", and a later candidate.back() never sees
// an empty string.
std::vector<std::string_view> splitList(std::string_view list) {
  std::vector<std::string_view> out;
  while (!list.empty()) {
    size_t cut = list.find(';');
    std::string_view one = list.substr(0, cut);
    // Directories in PATH are sometimes written in quotes.
    if (one.size() >= 2 && one.front() == '"' && one.back() == '"')
      one = one.substr(1, one.size() - 2);
    if (!one.empty()) out.push_back(one);
    if (cut == std::string_view::npos) break;
    list.remove_prefix(cut + 1);
  }
  return out;
}

// Whether the last component of a path has an extension.
bool hasExtension(std::string_view program) {
  // A drive colon ends the directory part as well, and a trailing dot is no extension: "a." gives
  // false, "a.exe" gives true.
  size_t slash = program.find_last_of("\\/:");
  std::string_view base = slash == std::string_view::npos ? program : program.substr(slash + 1);
  size_t dot = base.rfind('.');
  return dot != std::string_view::npos && dot + 1 < base.size();
}

std::string lowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

std::string QuoteArgument(std::string_view arg) {
  // An empty argument still gets quoted, as "", so that it survives as an argument of its own.
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string_view::npos)
    return std::string(arg);
  std::string out = "\"";
  size_t backslashes = 0;
  for (char c : arg) {
    // Backslashes are held back until the next character decides their count. Before a quote they
    // are doubled and one more escapes it: a\"b becomes "a\\\"b".
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      out.append(backslashes * 2 + 1, '\\');
    } else {
      out.append(backslashes, '\\');
    }
    backslashes = 0;
    out += c;
  }
  // Trailing backslashes are doubled so the closing quote is not escaped: `my dir\` becomes "my
  // dir\\".
  out.append(backslashes * 2, '\\');
  out += '"';
  return out;
}

std::string BuildCommandLine(std::string_view program, const std::vector<std::string>& args) {
  // The program's own word ends at the next blank or quote with no backslash rules; file
  // names cannot hold quotes, so quoting it whole is always right.
  std::string line = program.empty() || program.find_first_of(" \t") != std::string_view::npos
                         ? "\"" + std::string(program) + "\""
                         : std::string(program);
  for (const std::string& a : args) {
    line += ' ';
    line += QuoteArgument(a);
  }
  return line;
}

bool UnsafeForBatch(std::string_view arg) {
  return arg.find_first_of("\"%!^&|<>()\r\n") != std::string_view::npos;
}

std::string BatchCommandLine(std::string_view cmd, std::string_view batch,
                             const std::vector<std::string>& args) {
  std::string inner = "\"" + std::string(batch) + "\"";
  for (const std::string& a : args) {
    inner += ' ';
    inner += QuoteArgument(a);
  }
  // The whole inner command gets one more pair of quotes, the outer pair that /s strips.
  return BuildCommandLine(cmd, {}) + " /d /s /c \"" + inner + "\"";
}

bool IsBatchFile(std::string_view program) {
  std::string lower = lowerAscii(program);
  return lower.ends_with(".bat") || lower.ends_with(".cmd");
}

std::optional<std::string> FindProgram(std::string_view program, std::string_view path,
                                       std::string_view pathext,
                                       const std::function<bool(const std::string&)>& isFile) {
  // An empty name never matches a file.
  if (program.empty()) return std::nullopt;
  std::vector<std::string_view> extensions =
      splitList(pathext.empty() ? std::string_view(".COM;.EXE;.BAT;.CMD") : pathext);
  auto tryName = [&](const std::string& name) -> std::optional<std::string> {
    // A name that has an extension is tried as it is first. It still falls through to the
    // extension list, so "tool.py" is followed by "tool.py.COM" and the other extensions.
    if (hasExtension(name) && isFile(name)) return name;
    for (std::string_view ext : extensions) {
      std::string candidate = name + std::string(ext);
      if (isFile(candidate)) return candidate;
    }
    return std::nullopt;
  };
  bool hasDirectory = program.find_first_of("\\/:") != std::string_view::npos;
  // With a directory part the name is never looked up in the directories of path.
  if (hasDirectory) return tryName(std::string(program));
  for (std::string_view dir : splitList(path)) {
    std::string candidate(dir);
    // A backslash is added only when the directory does not already end in one of the two
    // separators.
    if (!isSeparator(candidate.back())) candidate += '\\';
    candidate += program;
    if (auto found = tryName(candidate)) return found;
  }
  return std::nullopt;
}

}  // namespace loam::platform::win32
