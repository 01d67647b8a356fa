// The process and its surroundings: exit, command-line-arguments, environ, user-home-dir,
// os-name, pid, list-dir.
#include <algorithm>
#include <string>

#include "core/args.h"
#include "core/dict.h"
#include "core/program.h"
#include "core/registry.h"
#include "platform/files.h"
#include "platform/process.h"

namespace loam {

// Returned as a failure by user-home-dir when platform::HomeDir gives nothing.
static constexpr std::string_view kNoHome = "user home directory not known: HOME is not set";

// Only the first argument is evaluated; any others are ignored. With no argument the status is 0.
static Result exit(const Native&, Args& a) {
  if (a.empty()) platform::ExitProcess(0);
  Token v = TRY(a.eval(0));
  // Any value that is not an int exits with -1 rather than failing. ExitProcess ends the process,
  // so there is no result to return.
  platform::ExitProcess(v.type == Type::Int ? v.i : -1);
}

static Result commandLineArguments(const Native&, Args& a) {
  const auto& argv = ProgramArguments();
  if (a.empty()) {
    ListBuilder out(argv.size());
    // Index 0 is left out: the list starts at argv[1], which the doc string describes as the
    // script's name or "-", "-e" or "-i".
    for (size_t i = 1; i < argv.size(); ++i) out.push(Token::MakeString(argv[i]));
    return out.build();
  }
  // n maps to argv[n + 1]. For example, with argv {a0, "s.lsp", "x"}, n = 1 gives "x", n = 0 gives
  // "s.lsp", n = -1 gives a0, and n = 2 gives "".
  int64_t n = TRY(a.evalInt(0));
  // Below -1 throws a Fault. Past the end is not an error; it gives "".
  if (n < -1) throw Fault("index out of range: " + std::to_string(n));
  if (n >= static_cast<int64_t>(argv.size()) - 1) return Token::MakeString("");
  return Token::MakeString(argv[static_cast<size_t>(n + 1)]);
}

static Result environVariables(const Native&, Args& a) {
  if (a.empty()) {
    ListBuilder out;
    for (const std::string& entry : platform::Environment()) out.push(Token::MakeString(entry));
    return out.build();
  }
  std::string name(TRY(a.evalString(0)));
  // An unset variable and a variable set to "" both give "", so the two cases look the same here.
  if (a.size() == 1) return Token::MakeString(platform::EnvValue(name).value_or(""));
  Token value = TRY(a.eval(1));
  // A non-string value is a type error, and the variable stays as it was.
  if (value.type != Type::String) return ErrFitType();
  TRY(platform::SetEnv(name, std::string(value.text())));
  // Returns the value token it was given, not a fresh string.
  return value;
}

static Result userHomeDir(const Native&, Args&) {
  auto home = platform::HomeDir();
  if (!home) return Fail(kNoHome);
  return Token::MakeString(*home);
}

static Result osName(const Native&, Args&) { return Token::MakeString(platform::OsName()); }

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

// Only the first argument is evaluated, since the registration allows extra arguments and ignores
// them.
static Result listDir(const Native&, Args& a) {
  std::string path(TRY(a.evalString(0)));
  std::vector<platform::FileInfo> entries = TRY(platform::ListDir(path));
  // The order of ListDir's results is not relied on. The sort compares names byte by byte with
  // std::string's <, so "B" comes before "a".
  std::sort(entries.begin(), entries.end(),
            [](const auto& x, const auto& y) { return x.name < y.name; });
  ListBuilder out(entries.size());
  // The first entry that fails to build ends the call with its error, and no partial list is
  // returned.
  for (const auto& info : entries) out.push(TRY(entryDict(a.env(), info)));
  return out.build();
}

// pid is registered with AnyCount and never evaluates its arguments. exit and environ also accept
// any count but use at most their first one or two.
static const BuiltinDef kEnvironment[] = {
    {"exit", exit, AnyCount,
     "(exit [status]) -> ends the process; 0 without argument, -1 for a non-int",
     Doc{.args = "status: optional int, the exit status; further arguments are ignored",
         .returns = "Never returns: the process ends at once with status (0 without one, -1 for a\n"
                    "value that is not an int), without waiting for tasks or children.",
         .errors = "",
         .example = "(exit 3)",
         .shows = "",
         .notRun = "ends the process: the status is 3"}},
    {"command-line-arguments", commandLineArguments, Between(0, 1),
     "(command-line-arguments [n]) -> the script's arguments, or the n-th (\"\" past the end)",
     Doc{.args = "n: optional int",
         .returns = "Without n, a list of strings: the script's name (\"-\", \"-e\" or \"-i\" for\n"
                    "the other forms), then its arguments. With n, the n-th of them counting the\n"
                    "first argument after the script as 1; \"\" past the end.",
         .errors = "",
         .example = "(list (count (command-line-arguments)) (command-line-arguments 5))",
         .shows = "=> (1 \"\")"}},
    {"environ", environVariables, AnyCount,
     "(environ [name [value]]) -> all entries, a variable, or sets one",
     Doc{.args = "name: optional string, a variable's name\n"
                 "value: optional string, a new value for it",
         .returns =
             "Without arguments, a list of \"NAME=VALUE\" strings; with a name, its value (\"\"\n"
             "when unset); with a value too, sets it for this process and its future\n"
             "children and returns the value.",
         .errors = "The system's message when a variable cannot be set.",
         .example = "(environ \"GREETING\" \"hello\")\n(list (environ \"GREETING\") (environ "
                    "\"NOT_SET_ANYWHERE\"))",
         .shows = "=> (\"hello\" \"\")"}},
    {"user-home-dir", userHomeDir, Exactly(0), "(user-home-dir) -> the user's home directory",
     Doc{.args = "",
         .returns = "The home directory of the user running the process (HOME, else the user\n"
                    "database).",
         .errors = "A failure when the system knows no home directory.",
         .example = "(type (user-home-dir))",
         .shows = "=> \"string\""}},
    {"os-name", osName, Exactly(0), "(os-name) -> the operating system's name",
     Doc{.args = "",
         .returns = "\"linux\" on Linux, \"windows\" on Windows.",
         .errors = "",
         .example = "(os-name)",
         .shows = "=> \"linux\""}},
    {"pid", pid, AnyCount, "(pid) -> this process's id",
     Doc{.args = "",
         .returns = "The process id, an int (arguments are ignored and not evaluated).",
         .errors = "",
         .example = "(> (pid) 0)",
         .shows = "=> 1"}},
    {"list-dir", listDir, AtLeast(1),
     "(list-dir path) -> entry dictionaries (name size mode time dir?) by name",
     Doc{.args = "path: string, a directory",
         .returns = "One dictionary per entry, sorted by name, with the keys \"name\", \"size\"\n"
                    "(bytes), \"mode\" (permission bits, plus 2^31 for a directory and 2^27 for a\n"
                    "symbolic link), \"time\" (modification, nanoseconds since 1970) and \"dir?\"\n"
                    "(1 or 0).",
         .errors = "The system's message for a path that cannot be read.",
         .example =
             "(define f (open \"a.txt\" \"c\"))\n(write f \"abc\")\n(close f)\n"
             "(define e (car (list-dir \".\")))\n(list (e \"name\") (e \"size\") (e \"dir?\"))",
         .shows = "=> (\"a.txt\" 3 0)"}},
};

void registerEnvironment() { RegisterBuiltins(kEnvironment); }

}  // namespace loam
