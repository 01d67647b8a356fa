// The flags of the executable, and the texts of --help and --version.
#include "runtime/command_line.h"
#include "core/build_info.h"

#include <gc/gc.h>

#include "platform/dynlib.h"
#include "runtime/entry.h"

namespace loam {

// Shared by UsageMessage and HelpText.
static constexpr std::string_view kUsage =
    "usage: loam [--strict] [script | - | -e expr | -i] [args ...] | --version | --help | "
    "--doc [name]";

CommandLine ParseCommandLine(int argc, char** argv, const std::string* strictSetting) {
  CommandLine line;
  // From the environment, "" or "0" leaves strict off and any other value turns it on. The flag
  // below can only turn it on.
  line.strict = strictSetting && !strictSetting->empty() && *strictSetting != "0";
  std::string program = argc > 0 && argv[0] ? argv[0] : "";
  line.arguments.push_back(program);
  int first = 1;
  // --strict is recognised only as the first argument. Anywhere later it is passed to the script
  // or taken as an unknown option.
  if (first < argc && std::string_view(argv[first]) == "--strict") {
    line.strict = true;
    ++first;
  }
  if (first >= argc) {
    // No script named: the program's own base name is the script; nothing is left over.
    char* self[] = {program.data()};
    // ScriptName gets a one-element argv holding just the program name.
    line.script = ScriptName(1, self);
    return line;
  }
  std::string_view flag = argv[first];
  int rest = first + 1;
  // "loam -e '(+ 1 2)' a b" gives script "(+ 1 2)" and arguments [loam, -e, a, b]. The expression
  // itself is not among the arguments.
  if (flag == "-e") {
    if (rest >= argc) {
      line.mode = RunMode::Usage;
      // In Usage mode script holds the offending flag, so UsageMessage can name it.
      line.script = "-e";
      return line;
    }
    line.mode = RunMode::Expression;
    line.script = argv[rest++];
  } else if (flag == "-i") {
    // -i leaves script empty. The console needs no script name.
    line.mode = RunMode::Console;
  } else if (flag == "-") {
    line.mode = RunMode::Stdin;
    line.script = flag;
  } else if (flag == "--version" || flag == "--help") {
    line.mode = flag == "--version" ? RunMode::Version : RunMode::Help;
    return line;
  } else if (flag == "--doc") {
    // The name after --doc, if any, goes in script. Anything further is ignored and arguments keep
    // only the program.
    line.mode = RunMode::Doc;
    if (rest < argc) line.script = argv[rest];
    return line;
  } else if (flag.starts_with("-")) {
    line.mode = RunMode::Usage;
    line.script = flag;
    return line;
  } else {
    line.script = flag;
  }
  // arguments end up as the program, then the script or form ("-", "-e", "-i"), then the rest.
  // "loam run.lsp a b" gives [loam, run.lsp, a, b].
  line.arguments.emplace_back(flag);
  for (int i = rest; i < argc; ++i) line.arguments.emplace_back(argv[i]);
  return line;
}

std::string UsageMessage(std::string_view flag) {
  // "-x" gives "loam: unknown option -x; " followed by the usage line and a line break.
  std::string text = flag == "-e" ? "loam: -e needs an expression; "
                                  : "loam: unknown option " + std::string(flag) + "; ";
  return text + std::string(kUsage) + "\n";
}

std::string HelpText() {
  std::string text(kUsage);
  text += R"(

Runs one script of the loam language.

  script        a file (the name as given, then with ".lsp"), a module in the
                library directories of LISPLIB, or an http(s) URL
  -             read the script from standard input
  -e expr       evaluate the text expr as the script
  -i            start the interactive console
  --strict      end with status 1 when an error reaches the top level or the
                script is not found (without it the status is 0 unless the
                script calls exit)
  --version     print the version and the libraries in use
  --help        print this text
  --doc [name]  print the reference of the built-in name: its arguments, result,
                errors and an example; without a name, list the built-ins

With no argument, loam runs the script named after the program, up to the first
"." of its base name. The arguments after the script, the expression or -i are
left for the script: (command-line-arguments) lists them after the script name
("-", "-e" or "-i" for the other forms).

Settings read from the environment:
  LISPLIB                 library directories, ":"-separated: "/dir" local,
                          "//host/path" on an HTTPS server
  LOAM_LIBRARY_SERVER     host asked for /lib/<name>.lsp when no library
                          directory is set
  LOAM_MODULE_TIMEOUT_MS  time limit of one module fetch (default 30000)
  LOAM_RSA_KEY_FILE       PEM file holding the default RSA key
  LOAM_STRICT             any value but "" or "0" acts like --strict
  NO_COLOR, TERM          errors and prompts are coloured only on a terminal,
                          with NO_COLOR unset or empty and TERM not "dumb"
  TMPDIR                  where the console keeps repl_history.tmp

The manual: man loam (share/man/man1/loam.1 under the installation prefix); every
built-in: man loam-builtins, or share/doc/loam/builtins.html.
)";
  return text;
}

namespace {

// One library that is opened on first use: the linker name and interface version that
// platform::SharedLibrary takes, and the function that reports its version, if it has one.
// PackedNumber is libpng's: major * 10000 + minor * 100 + release.
enum class VersionCall { None, NoArgument, IntArgument, PackedNumber };
// role labels the line in --version. name and version are what SharedLibrary opens. function and
// call say how to ask the library for its version.
struct OptionalLibrary {
  const char* role;
  const char* name;
  int version;
  const char* function;
  VersionCall call;
};

constexpr OptionalLibrary kOptionalLibraries[] = {
    {"HTTP client", "curl", 4, "curl_version", VersionCall::NoArgument},
    {"SQLite", "sqlite3", 0, "sqlite3_libversion", VersionCall::NoArgument},
    {"crypto", "crypto", 3, "OpenSSL_version", VersionCall::IntArgument},
    {"SSH", "ssh", 4, "ssh_version", VersionCall::IntArgument},
    {"QR codes", "qrencode", 4, "QRcode_APIVersionString", VersionCall::NoArgument},
    {"PNG", "png16", 16, "png_access_version_number", VersionCall::PackedNumber},
    {"line editor", "edit", 2, nullptr, VersionCall::None},
};

std::string describeLibrary(const OptionalLibrary& lib) {
  // curl with version 4 gives "libcurl.so.4". This is only the label printed, not what is opened.
  std::string file = "lib" + std::string(lib.name) + ".so." + std::to_string(lib.version);
  platform::SharedLibrary opened(lib.name, lib.version);
  // A library that cannot be opened is shown as "missing" with the reason, and no function is
  // looked up.
  if (auto status = opened.Status(); !status) return "missing (" + status.error().Message() + ")";
  const char* version = nullptr;
  std::string packed;
  switch (lib.call) {
    case VersionCall::None:
      break;
    case VersionCall::NoArgument: {
      const char* (*fn)() = nullptr;
      opened.Find(lib.function, fn);
      // If no function comes back, version stays null and the line names only the file.
      if (fn) version = fn();
      break;
    }
    case VersionCall::IntArgument: {  // OpenSSL_version(OPENSSL_VERSION), ssh_version(0)
      const char* (*fn)(int) = nullptr;
      opened.Find(lib.function, fn);
      // Both functions that take an int are called with 0.
      if (fn) version = fn(0);
      break;
    }
    case VersionCall::PackedNumber: {
      unsigned (*fn)() = nullptr;
      opened.Find(lib.function, fn);
      if (!fn) break;
      unsigned number = fn();
      // 10640 gives "1.6.40": 10640/10000 = 1, 10640/100 % 100 = 6, 10640 % 100 = 40.
      packed = std::to_string(number / 10000) + "." + std::to_string(number / 100 % 100) + "." +
               std::to_string(number % 100);
      // packed lives until the return below, so the pointer stays valid for the concatenation.
      version = packed.c_str();
      break;
    }
  }
  return version ? file + " " + version : file;
}

}  // namespace

std::string VersionText() {
  std::string text = std::string("loam ") + kLoamVersion + "\n";
  // The collector's version comes from its headers at build time, not from the running library.
  text += "  collector: bdwgc " + std::to_string(GC_VERSION_MAJOR) + "." +
          std::to_string(GC_VERSION_MINOR) + "." + std::to_string(GC_VERSION_MICRO) + "\n";
  text += "  regular expressions: RE2\n";
  text += "  C++ runtime: libstdc++ " + std::to_string(_GLIBCXX_RELEASE) + "\n";
  for (const OptionalLibrary& lib : kOptionalLibraries) {
    std::string line = describeLibrary(lib);
    while (!line.empty() && line.back() == '\n') line.pop_back();
    text += "  " + std::string(lib.role) + ": " + line + "\n";
  }
  return text;
}

}  // namespace loam
