// URI schemes: uri-scheme-register, uri-scheme-unregister, uri-scheme-args,
// uri-scheme-parse, uri-scheme-launched?, uri-scheme-handler, uri-scheme-cleanup.
//
// Registration makes this program the current user's handler of links of a scheme: it
// writes the per-user class registration into the registry (HKCU\SOFTWARE\Classes\<scheme>)
// and tells the desktop, so that opening a link starts the program with the chosen
// arguments and the link. Registering and unregistering report their outcome as text, never
// as an error of the call. A process started by a link finds it among its arguments.
#include <algorithm>
#include <string>
#include <vector>

#include "core/args.h"
#include "core/call.h"
#include "core/dict.h"
#include "core/program.h"
#include "core/registry.h"
#include "platform/desktop.h"
#include "platform/registry.h"

namespace loam {

namespace reg = platform::registry;

static constexpr std::string_view kRegistered = "注册成功";
static constexpr std::string_view kRegisterFailed = "注册失败: ";
static constexpr std::string_view kUnregistered = "卸载成功";
static constexpr std::string_view kUnregisterFailed = "卸载失败: ";
static constexpr std::string_view kBadScheme = "无效的 scheme 格式: ";
static constexpr std::string_view kCreateSchemeKey = "创建协议键失败: ";
static constexpr std::string_view kSetDescription = "设置协议描述失败: ";
static constexpr std::string_view kSetFriendlyName = "设置友好应用名失败: ";
static constexpr std::string_view kSetUrlProtocol = "设置 URL Protocol 失败: ";
static constexpr std::string_view kCreateCommandKey = "创建命令键失败: ";
static constexpr std::string_view kSetCommand = "设置命令失败: ";
static constexpr std::string_view kCheckSchemeKey = "检查协议键失败: ";
static constexpr std::string_view kDeleteSchemeKey = "删除协议键失败: ";
// A text holding a zero byte cannot be handed to the system.
static constexpr std::string_view kZeroByte = "invalid argument";

// One or more ASCII letters, digits, "+", "-" or ".".
static bool validScheme(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '+' || c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

static std::string schemeKey(std::string_view scheme) {
  return "SOFTWARE\\Classes\\" + std::string(scheme);
}
static std::string commandKey(std::string_view scheme) {
  return schemeKey(scheme) + "\\shell\\open\\command";
}

// The links the process was started with: arguments after the script name that contain
// "://" and are longer than 3 bytes, each kept at its first occurrence.
static std::vector<std::string> launchLinks() {
  const auto& argv = ProgramArguments();
  std::vector<std::string> links;
  for (size_t i = 2; i < argv.size(); ++i) {
    const std::string& a = argv[i];
    if (a.size() <= 3 || a.find("://") == std::string::npos) continue;
    if (std::find(links.begin(), links.end(), a) == links.end()) links.push_back(a);
  }
  return links;
}

// What a registration writes, worked out from the script's arguments.
struct Registration {
  std::string scheme;
  std::string arguments;
  std::string friendly;  // empty: none given
  std::string program;
  std::string commandLine;
};

// The scheme key's default value: the friendly name, or "URL:<scheme> Protocol".
static std::string descriptionOf(const Registration& r) {
  return r.friendly.empty() ? "URL:" + r.scheme + " Protocol" : r.friendly;
}

// Writes the class registration, steps in order; the first failure's message comes back.
static std::string writeClasses(const Registration& r) {
  std::string key = schemeKey(r.scheme);
  auto step = [](std::string_view label, const platform::ErrorOr<void>& st) {
    return st.ok() ? std::string() : std::string(label) + st.error().Message();
  };
  // The scheme key is made by its first value's write; a failure there is the key's.
  platform::ErrorOr<void> made =
      reg::WriteString(reg::Root::CurrentUser, key, "", descriptionOf(r));
  if (!made.ok()) {
    bool keyMissing = !reg::OpenKey(reg::Root::CurrentUser, key).ok();
    return step(keyMissing ? kCreateSchemeKey : kSetDescription, made);
  }
  if (!r.friendly.empty()) {
    std::string why = step(kSetFriendlyName, reg::WriteString(reg::Root::CurrentUser, key,
                                                              "FriendlyAppName", r.friendly));
    if (!why.empty()) return why;
  }
  std::string why =
      step(kSetUrlProtocol, reg::WriteString(reg::Root::CurrentUser, key, "URL Protocol", ""));
  if (!why.empty()) return why;
  std::string command = commandKey(r.scheme);
  platform::ErrorOr<void> set =
      reg::WriteString(reg::Root::CurrentUser, command, "", r.commandLine);
  if (!set.ok()) {
    bool keyMissing = !reg::OpenKey(reg::Root::CurrentUser, command).ok();
    return step(keyMissing ? kCreateCommandKey : kSetCommand, set);
  }
  return "";
}

// Tells the desktop, naming the handler as the scheme key's description does.
static std::string tellDesktop(const Registration& r, const std::string& name) {
  platform::ErrorOr<void> told =
      platform::desktop::RegisterUriHandler({r.scheme, r.program, r.arguments, name});
  return told ? "" : told.error().Message();
}

// Registers; returns "" or the failure's message.
static std::string registerScheme(const Registration& r) {
  // Already registered with this very command: nothing to write in the registry, and the
  // desktop keeps the name registered then (a changed name is not applied).
  auto current = reg::ReadString(reg::Root::CurrentUser, commandKey(r.scheme), "");
  if (current && *current == r.commandLine) {
    auto name = reg::ReadString(reg::Root::CurrentUser, schemeKey(r.scheme), "");
    return tellDesktop(r, name ? *name : descriptionOf(r));
  }
  std::string why = writeClasses(r);
  if (why.empty()) why = tellDesktop(r, descriptionOf(r));
  // Undo what can be undone: the scheme key goes unless it already has subkeys.
  if (!why.empty()) (void)reg::DeleteKey(reg::Root::CurrentUser, schemeKey(r.scheme));
  return why;
}

static Result uriSchemeRegister(const Native&, Args& a) {
  Registration r;
  r.scheme = TRY(a.evalString(0));
  r.arguments = TRY(a.evalString(1));
  if (a.size() > 2) r.friendly = TRY(a.evalString(2));
  if (a.size() > 3) r.program = TRY(a.evalString(3));
  auto failed = [](std::string_view why) {
    return Token::MakeString(std::string(kRegisterFailed) + std::string(why));
  };
  if (!validScheme(r.scheme)) return failed(std::string(kBadScheme) + r.scheme);
  if (r.program.empty()) {
    platform::ErrorOr<std::string> self = platform::desktop::ExecutablePath();
    if (!self) return failed(self.error().Message());
    r.program = std::move(self).value();
  }
  for (const std::string* text : {&r.arguments, &r.friendly, &r.program})
    if (text->find('\0') != std::string::npos) return failed(kZeroByte);
  r.commandLine = "\"" + r.program + "\" " + r.arguments + " \"%1\"";
  std::string why = registerScheme(r);
  return why.empty() ? Token::MakeString(kRegistered) : failed(why);
}

static Result uriSchemeUnregister(const Native&, Args& a) {
  std::string scheme(TRY(a.evalString(0)));
  auto failed = [](std::string_view why) {
    return Token::MakeString(std::string(kUnregisterFailed) + std::string(why));
  };
  if (!validScheme(scheme)) return failed(std::string(kBadScheme) + scheme);
  platform::ErrorOr<void> found = reg::OpenKey(reg::Root::CurrentUser, schemeKey(scheme));
  if (found || !reg::IsError(found.error(), reg::kNotFound)) {
    if (!found) return failed(std::string(kCheckSchemeKey) + found.error().Message());
    platform::ErrorOr<void> gone = reg::DeleteTree(reg::Root::CurrentUser, schemeKey(scheme));
    if (!gone) return failed(std::string(kDeleteSchemeKey) + gone.error().Message());
  }
  // Whatever the desktop still holds for the scheme goes too, registered or not.
  platform::ErrorOr<void> gone = platform::desktop::UnregisterUriHandler(scheme);
  return gone ? Token::MakeString(kUnregistered) : failed(gone.error().Message());
}

static Result uriSchemeArgs(const Native&, Args& a) {
  std::vector<std::string> links = launchLinks();
  if (a.empty()) {
    ListBuilder out(links.size());
    for (const std::string& link : links) out.push(Token::MakeString(link));
    return out.build();
  }
  int64_t i = TRY(a.evalInt(0));
  if (i < 0 || i >= static_cast<int64_t>(links.size())) return Token::MakeString("");
  return Token::MakeString(links[static_cast<size_t>(i)]);
}

static Result uriSchemeParse(const Native&, Args& a) {
  std::string_view link = TRY(a.evalString(0));
  std::string_view scheme, path, query;
  if (size_t sep = link.find("://"); sep != std::string_view::npos) {
    scheme = link.substr(0, sep);
    std::string_view rest = link.substr(sep + 3);
    size_t q = rest.find('?');
    path = rest.substr(0, q);
    if (q != std::string_view::npos) query = rest.substr(q + 1);
  }
  Token d = MakeDict();
  const std::pair<const char*, std::string_view> parts[] = {
      {"scheme", scheme}, {"path", path}, {"query", query}};
  for (const auto& [key, value] : parts)
    TRY(DictSet(a.env(), d, Token::MakeString(key), Token::MakeString(value)));
  return d;
}

static Result uriSchemeLaunched(const Native&, Args&) {
  return Token::MakeInt(launchLinks().empty() ? 0 : 1);
}

static Result uriSchemeHandler(const Native&, Args& a) {
  Token fn = TRY(a.evalCallable(0));
  // A link whose handling fails does not stop the others, and is not reported.
  for (const std::string& link : launchLinks()) (void)CallFunction(a.env(), fn, {link});
  return NilToken;
}

static Result uriSchemeCleanup(const Native&, Args&) { return NilToken; }

static const BuiltinDef kUriScheme[] = {
    {"uri-scheme-register", uriSchemeRegister, AtLeast(2),
     "(uri-scheme-register scheme args [name [program]]) -> \"注册成功\" or \"注册失败: why\"",
     Doc{.args = "scheme: string of letters, digits, +, - and .\n"
                 "args: string, the arguments placed before the link on the command line that "
                 "opens it (the script, say)\n"
                 "name: optional string, the friendly name (\"URL:scheme Protocol\" without it)\n"
                 "program: optional string, the program to start (this one without it)",
         .returns =
             "\"注册成功\" (registered) once links of scheme start the program with args and\n"
             "the link; \"注册失败: WHY\" when it failed. On Linux this writes the user's\n"
             "registry store, a .desktop file and mimeapps.list (README: URI schemes).",
         .errors = "None: failures are the result text.",
         .example = "(uri-scheme-register \"demo\" \"/srv/app.lsp\")",
         .shows = "=> \"注册成功\""}},
    {"uri-scheme-unregister", uriSchemeUnregister, Exactly(1),
     "(uri-scheme-unregister scheme) -> \"卸载成功\" or \"卸载失败: why\"",
     Doc{.args = "scheme: string",
         .returns =
             "\"卸载成功\" (unregistered) once the registration is removed; \"卸载失败: WHY\"\n"
             "when it failed.",
         .errors = "None: failures are the result text.",
         .example =
             "(uri-scheme-register \"demo\" \"/srv/app.lsp\")\n(uri-scheme-unregister \"demo\")",
         .shows = "=> \"卸载成功\""}},
    {"uri-scheme-args", uriSchemeArgs, Between(0, 1),
     "(uri-scheme-args [i]) -> the links this process was started with, or the i-th",
     Doc{.args = "i: optional int, counted from 0",
         .returns = "The launch links: the program's arguments after the script that contain\n"
                    "\"://\", each once; with i, the i-th of them or \"\".",
         .errors = "",
         .example = "(list (uri-scheme-args) (uri-scheme-args 0))",
         .shows = "=> (() \"\")"}},
    {"uri-scheme-parse", uriSchemeParse, Exactly(1),
     "(uri-scheme-parse link) -> a dict with \"scheme\", \"path\" and \"query\"",
     Doc{.args = "link: string",
         .returns =
             "A dictionary: \"scheme\" before the first \"://\", \"path\" up to the first \"?\",\n"
             "\"query\" after it (all \"\" for a text without \"://\").",
         .errors = "",
         .example = "(define d (uri-scheme-parse \"demo://item/42?x=1\"))\n"
                    "(list (d \"scheme\") (d \"path\") (d \"query\"))",
         .shows = "=> (\"demo\" \"item/42\" \"x=1\")"}},
    {"uri-scheme-launched?", uriSchemeLaunched, AnyCount,
     "(uri-scheme-launched?) -> 1 when started with a link, else 0",
     Doc{.args = "",
         .returns = "1 when the program was started with a launch link, else 0.",
         .errors = "",
         .example = "(uri-scheme-launched?)",
         .shows = "=> 0"}},
    {"uri-scheme-handler", uriSchemeHandler, Exactly(1),
     "(uri-scheme-handler f) -> nil; calls f with each launch link",
     Doc{.args = "f: a function of one argument",
         .returns = "nil, after calling f with each launch link in turn.",
         .errors = "The first error of f.",
         .example = "(uri-scheme-handler (lambda (link) (println \"opened with\" link)))",
         .shows = "opened with demo://item/42",
         .notRun = "needs a launch link: here the program was started as loam app.lsp "
                   "demo://item/42"}},
    {"uri-scheme-cleanup", uriSchemeCleanup, AnyCount, "(uri-scheme-cleanup) -> nil",
     Doc{.args = "",
         .returns = "nil; there is nothing to clean up (kept for scripts that call it).",
         .errors = "",
         .example = "(uri-scheme-cleanup)",
         .shows = ""}},
};

void registerUriScheme() { RegisterBuiltins(kUriScheme); }

}  // namespace loam
