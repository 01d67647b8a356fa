// The process and its surroundings: exit, command-line-arguments, environ, user-home-dir,
// os-name, pid, list-dir.
#include <algorithm>
#include <string>

#include "core/args.h"
#include "core/dict.h"
#include "core/registry.h"
#include "platform/files.h"
#include "platform/process.h"
#include "runtime/entry.h"

namespace loam {

static constexpr std::string_view kNoHome = "user home directory not known: HOME is not set";

static Result exit(const Native&, Args& a) {
  if (a.empty()) platform::ExitProcess(0);
  Token v = TRY(a.eval(0));
  platform::ExitProcess(v.type == Type::Int ? v.i : -1);
}

static Result commandLineArguments(const Native&, Args& a) {
  TRY(a.countBetween(0, 1));
  const auto& argv = ProgramArguments();
  if (a.empty()) {
    ListBuilder out(argv.size());
    for (size_t i = 1; i < argv.size(); ++i) out.push(Token::MakeString(argv[i]));
    return out.build();
  }
  int64_t n = TRY(a.evalInt(0));
  if (n < -1) throw Fault("index out of range: " + std::to_string(n));
  if (n >= static_cast<int64_t>(argv.size()) - 1) return Token::MakeString("");
  return Token::MakeString(argv[static_cast<size_t>(n + 1)]);
}

static Result environ(const Native&, Args& a) {
  if (a.empty()) {
    ListBuilder out;
    for (const std::string& entry : platform::Environment()) out.push(Token::MakeString(entry));
    return out.build();
  }
  std::string name(TRY(a.evalString(0)));
  if (a.size() == 1) return Token::MakeString(platform::EnvValue(name).value_or(""));
  Token value = TRY(a.eval(1));
  if (value.type != Type::String) return ErrFitType();
  TRY(platform::SetEnv(name, std::string(value.text())));
  return value;
}

static Result userHomeDir(const Native&, Args& a) {
  TRY(a.count(0));
  auto home = platform::HomeDir();
  if (!home) return Fail(kNoHome);
  return Token::MakeString(*home);
}

static Result osName(const Native&, Args& a) {
  TRY(a.count(0));
  return Token::MakeString(platform::OsName());
}

static Result pid(const Native&, Args&) { return Token::MakeInt(platform::ProcessId()); }

// One directory entry as a dictionary with the keys name, size, mode, time and dir?, stored in
// that order.
static Result entryDict(Lisp* env, const platform::FileInfo& info) {
  Token d = MakeDict();
  const std::pair<const char*, Token> fields[] = {
      {"name", Token::MakeString(info.name)},
      {"size", Token::MakeInt(info.size)},
      {"mode", Token::MakeInt(info.mode)},
      {"time", Token::MakeInt(info.mtimeNanos)},
      {"dir?", Token::MakeInt(info.isDir() ? 1 : 0)},
  };
  for (const auto& [key, value] : fields) TRY(DictSet(env, d, Token::MakeString(key), value));
  return d;
}

static Result listDir(const Native&, Args& a) {
  TRY(a.countAtLeast(1));
  std::string path(TRY(a.evalString(0)));
  std::vector<platform::FileInfo> entries = TRY(platform::ListDir(path));
  std::sort(entries.begin(), entries.end(),
            [](const auto& x, const auto& y) { return x.name < y.name; });
  ListBuilder out(entries.size());
  for (const auto& info : entries) out.push(TRY(entryDict(a.env(), info)));
  return out.build();
}

static const BuiltinDef kEnvironment[] = {
    {"exit", exit, "(exit [status]) -> ends the process; 0 without argument, -1 for a non-int"},
    {"command-line-arguments", commandLineArguments,
     "(command-line-arguments [n]) -> the script's arguments, or the n-th (\"\" past the end)"},
    {"environ", environ, "(environ [name [value]]) -> all entries, a variable, or sets one"},
    {"user-home-dir", userHomeDir, "(user-home-dir) -> the user's home directory"},
    {"os-name", osName, "(os-name) -> the operating system's name"},
    {"pid", pid, "(pid) -> this process's id"},
    {"list-dir", listDir,
     "(list-dir path) -> entry dictionaries (name size mode time dir?) by name"},
};

void registerEnvironment() { RegisterBuiltins(kEnvironment); }

}  // namespace loam
