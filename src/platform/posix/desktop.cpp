// Desktop integration on POSIX desktops: a desktop entry per scheme in the user's
// applications folder, named as the default handler of the scheme's MIME type in the
// user's mimeapps.list.
#include "platform/desktop.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#include "platform/platform.h"
#include "platform/posix/xdg.h"

namespace loam::platform::desktop {

namespace {

constexpr std::string_view kDefaultsGroup = "[Default Applications]";

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Schemes ignore case; MIME types are written in lower case.
std::string mimeTypeOf(std::string_view scheme) { return "x-scheme-handler/" + lower(scheme); }
std::string entryIdOf(std::string_view scheme) { return "loam-" + lower(scheme) + ".desktop"; }

// Splits argument text as the Windows command line is split, so a handler gets the same
// arguments on every system: blanks separate arguments outside double quotes; 2n
// backslashes before a quote stand for n and the quote toggles quoting, 2n+1 for n and a
// literal quote; other backslashes are literal.
std::vector<std::string> splitArguments(std::string_view text) {
  std::vector<std::string> args;
  std::string current;
  bool quoted = false;
  bool started = false;
  size_t backslashes = 0;
  for (char c : text) {
    if (c == '\\') {
      ++backslashes;
      started = true;
      continue;
    }
    if (c == '"') {
      current.append(backslashes / 2, '\\');
      if (backslashes % 2 == 1)
        current += '"';
      else
        quoted = !quoted;
      backslashes = 0;
      started = true;
      continue;
    }
    current.append(backslashes, '\\');
    backslashes = 0;
    if ((c == ' ' || c == '\t') && !quoted) {
      if (started) args.push_back(std::move(current));
      current.clear();
      started = false;
      continue;
    }
    current += c;
    started = true;
  }
  current.append(backslashes, '\\');
  if (started) args.push_back(std::move(current));
  return args;
}

// One argument of an Exec line. Words without reserved characters stay bare, which every
// launcher reads alike; others are quoted with the desktop-entry rules. A "%" is doubled
// either way, so no text can become a field code.
std::string execWord(std::string_view word) {
  constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";
  bool bare = !word.empty();
  for (char c : word) {
    auto u = static_cast<unsigned char>(c);
    if (kReserved.find(c) != std::string_view::npos || u < 0x20 || u == 0x7f) bare = false;
  }
  std::string out;
  if (!bare) out += '"';
  for (char c : word) {
    if (c == '%') out += '%';
    if (!bare && (c == '"' || c == '`' || c == '$' || c == '\\')) out += '\\';
    out += c;
  }
  if (!bare) out += '"';
  return out;
}

// A value as a desktop-entry string: backslashes and line breaks escaped, so a value stays
// on its line and cannot start another key.
std::string escapeValue(std::string_view value) {
  std::string out;
  for (char c : value) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string entryText(const UriHandler& h) {
  std::string exec = execWord(h.program);
  for (const std::string& arg : splitArguments(h.arguments)) exec += " " + execWord(arg);
  exec += " %u";
  return "[Desktop Entry]\nType=Application\nName=" + escapeValue(h.name) +
         "\nExec=" + escapeValue(exec) +
         "\nNoDisplay=true\nTerminal=false\nMimeType=" + mimeTypeOf(h.scheme) + ";\n";
}

ErrorOr<std::string> readIfPresent(const std::string& path) {
  if (::access(path.c_str(), F_OK) != 0) return std::string();
  return ReadFile(path);
}

// Writes a file unless it already holds exactly these contents. A new file gets `mode`; one
// that is replaced keeps its own.
ErrorOr<void> writeIfChanged(const std::string& path, const std::string& contents, unsigned mode) {
  if (struct stat st; ::stat(path.c_str(), &st) == 0) {
    // A file that cannot be read is simply written again.
    ErrorOr<std::string> now = ReadFile(path);
    if (now && *now == contents) return {};
    mode = st.st_mode & 07777;
  }
  size_t slash = path.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    if (ErrorOr<void> made = xdg::MakeDirs(path.substr(0, slash), 0700); !made) return made;
  }
  return xdg::ReplaceFile(path, contents, mode);
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

// The defaults list with `id` made (or no longer) the default for `mime`. Other lines,
// groups and handlers stay as they are.
std::string withDefault(std::string_view text, std::string_view mime, std::string_view id,
                        bool set) {
  std::vector<std::string> lines;
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    lines.emplace_back(text.substr(at, end - at));
    at = end + 1;
  }
  std::string entry = std::string(mime) + "=" + std::string(id) + ";";
  std::vector<std::string> out;
  bool inDefaults = false;
  bool done = !set;
  auto leaveGroup = [&] {
    if (inDefaults && !done) out.push_back(entry);
    if (inDefaults) done = true;
  };
  for (const std::string& line : lines) {
    std::string_view t = trim(line);
    if (t.starts_with('[')) {
      leaveGroup();
      inDefaults = t == kDefaultsGroup;
      out.push_back(line);
      continue;
    }
    size_t eq = t.find('=');
    if (!inDefaults || eq == std::string_view::npos || trim(t.substr(0, eq)) != mime) {
      out.push_back(line);
      continue;
    }
    if (set) {
      if (!done) out.push_back(entry);
      done = true;
      continue;
    }
    // Unsetting: drop our entry from the list, keep any other handler named there.
    std::string kept;
    std::string_view rest = t.substr(eq + 1);
    while (!rest.empty()) {
      size_t semi = rest.find(';');
      std::string_view one = trim(rest.substr(0, semi));
      if (!one.empty() && one != id) kept += std::string(one) + ";";
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
    }
    if (!kept.empty()) out.push_back(std::string(mime) + "=" + kept);
  }
  leaveGroup();
  if (!done) {
    if (!out.empty() && !out.back().empty()) out.emplace_back();
    out.emplace_back(kDefaultsGroup);
    out.push_back(entry);
  }
  std::string result;
  for (const std::string& line : out) result += line + "\n";
  return result;
}

struct Places {
  std::string entry;     // the desktop entry's file
  std::string defaults;  // the user's mimeapps.list
};

ErrorOr<Places> placesOf(std::string_view scheme) {
  auto data = xdg::DataHome();
  auto config = xdg::ConfigHome();
  if (!data || !config) return SystemError::Text("user directories unknown", "HOME is not set");
  return Places{*data + "/applications/" + entryIdOf(scheme), *config + "/mimeapps.list"};
}

ErrorOr<void> updateDefaults(const std::string& path, std::string_view scheme, bool set) {
  ErrorOr<std::string> text = readIfPresent(path);
  if (!text) return std::move(text).error();
  std::string next = withDefault(*text, mimeTypeOf(scheme), entryIdOf(scheme), set);
  if (!set && next == *text) return {};
  if (!set && text->empty()) return {};
  return writeIfChanged(path, next, 0644);
}

}  // namespace

ErrorOr<std::string> ExecutablePath() {
  std::vector<char> buf(4096);
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  if (n < 0) return SystemError::Posix("readlink", "/proc/self/exe", errno);
  if (n == 0 || static_cast<size_t>(n) >= buf.size())
    return SystemError::Posix("readlink", "/proc/self/exe", ENAMETOOLONG);
  return std::string(buf.data(), static_cast<size_t>(n));
}

ErrorOr<void> RegisterUriHandler(const UriHandler& handler) {
  ErrorOr<Places> at = placesOf(handler.scheme);
  if (!at) return std::move(at).error();
  if (ErrorOr<void> written = writeIfChanged(at->entry, entryText(handler), 0644); !written)
    return written;
  return updateDefaults(at->defaults, handler.scheme, true);
}

ErrorOr<void> UnregisterUriHandler(std::string_view scheme) {
  ErrorOr<Places> at = placesOf(scheme);
  if (!at) return std::move(at).error();
  if (ErrorOr<void> updated = updateDefaults(at->defaults, scheme, false); !updated) return updated;
  if (::unlink(at->entry.c_str()) != 0 && errno != ENOENT)
    return SystemError::Posix("remove", at->entry, errno);
  return {};
}

}  // namespace loam::platform::desktop
