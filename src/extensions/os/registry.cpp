// The registry: reg-read-string, reg-read-int, reg-write-string, reg-write-int,
// reg-delete-value, reg-keys, reg-values.
//
// Each call evaluates and checks its arguments, names the root, and does one operation
// through the platform's registry; the platform's failures reach scripts with its text.
#include <array>
#include <optional>
#include <string>
#include <vector>

#include "core/args.h"
#include "core/registry.h"
#include "platform/registry.h"

namespace loam {

namespace reg = platform::registry;

// Root names are matched exactly, case included; the short and long forms are equivalent.
static std::optional<reg::Root> rootNamed(std::string_view name) {
  // Ten entries, a long and a short name for each of five roots, scanned in order: "HKCU" and
  // "HKEY_CURRENT_USER" both give CurrentUser, while "hkcu" matches nothing.
  static constexpr std::pair<std::string_view, reg::Root> kRoots[] = {
      {"HKCR", reg::Root::ClassesRoot},   {"HKEY_CLASSES_ROOT", reg::Root::ClassesRoot},
      {"HKCU", reg::Root::CurrentUser},   {"HKEY_CURRENT_USER", reg::Root::CurrentUser},
      {"HKLM", reg::Root::LocalMachine},  {"HKEY_LOCAL_MACHINE", reg::Root::LocalMachine},
      {"HKU", reg::Root::Users},          {"HKEY_USERS", reg::Root::Users},
      {"HKCC", reg::Root::CurrentConfig}, {"HKEY_CURRENT_CONFIG", reg::Root::CurrentConfig},
  };
  for (const auto& [n, root] : kRoots)
    if (n == name) return root;
  // An unknown name comes back empty, and keyOf reports it as a type error.
  return std::nullopt;
}

// The key a call names: root, key path and, for value operations, the value name.
struct KeyArgs {
  // Root matched by rootNamed, so it is always one of the five roots.
  reg::Root root;
  // Views into the evaluated argument strings, valid only while the call that read them is
  // running.
  std::string_view path;
  // Empty for reg-keys and reg-values, which read only two strings and leave the third view empty.
  std::string_view name;
};

// Evaluates the first `strings` arguments (root, path[, name]), checking each is a string
// as soon as it is evaluated. A write evaluates and checks its data after these and before
// matching the root with keyOf.
// The texts stay on the stack, where the collector sees the strings they point into.
using Texts = std::array<std::string_view, 3>;

// The default `at` is taken where stringArgs is called, inside the builtin, and is handed to
// evalString so a type error names that call.
static Outcome<Texts> stringArgs(Args& a, size_t strings,
                                 std::source_location at = std::source_location::current()) {
  // Entries past `strings` stay empty views.
  Texts texts;
  // TRY returns at the first argument that is not a string, so the arguments after it are never
  // evaluated.
  for (size_t i = 0; i < strings; ++i) texts[i] = TRY(a.evalString(i, at));
  return texts;
}

// Matches the root name once every argument has been evaluated and checked.
static Outcome<KeyArgs> keyOf(const Texts& texts,
                              std::source_location at = std::source_location::current()) {
  // Done only after every argument has been evaluated, so with a bad root the side effects of the
  // other arguments have already happened.
  auto root = rootNamed(texts[0]);
  if (!root) return ErrFitType(at);
  return KeyArgs{*root, texts[1], texts[2]};
}

// Writes and deletes return 0 on success; a failure keeps the platform's own message.
static Result doneOrFail(const platform::ErrorOr<void>& done) {
  if (!done) return Fail(done.error());
  return Token::MakeInt(0);
}

static Result nameList(const platform::ErrorOr<std::vector<std::string>>& names) {
  if (!names) return Fail(names.error());
  // Sized to the name count; a key with no subkeys or values gives an empty list.
  ListBuilder out(names->size());
  for (const std::string& n : *names) out.push(Token::MakeString(n));
  return out.build();
}

static Result regReadString(const Native&, Args& a) {
  KeyArgs k = TRY(keyOf(TRY(stringArgs(a, 3))));
  auto text = reg::ReadString(k.root, k.path, k.name);
  // A string value is returned as stored.
  if (text) return Token::MakeString(*text);
  // An integer value reads as its decimal text; any other failure is the string read's.
  auto number = reg::ReadInteger(k.root, k.path, k.name);
  // A DWORD 7 gives "7"; a QWORD of all ones goes through int64_t and gives "-1".
  if (number) return Token::MakeString(std::to_string(static_cast<int64_t>(*number)));
  // When both reads fail, a missing value reports the string read's message, not the integer
  // read's.
  return Fail(text.error());
}

static Result regReadInt(const Native&, Args& a) {
  KeyArgs k = TRY(keyOf(TRY(stringArgs(a, 3))));
  // A missing value, or one that is not an integer, fails here with the platform's message.
  uint64_t number = TRY(reg::ReadInteger(k.root, k.path, k.name));
  // A QWORD's 64 bits read as a signed int.
  return Token::MakeInt(static_cast<int64_t>(number));
}

static Result regWriteString(const Native&, Args& a) {
  // Order: the three strings, then the text, then the root. A bad root together with a non-string
  // text reports the text first.
  auto texts = TRY(stringArgs(a, 3));
  // The fourth argument must also be a string; a number is not turned into text.
  std::string_view value = TRY(a.evalString(3));
  KeyArgs k = TRY(keyOf(texts));
  return doneOrFail(reg::WriteString(k.root, k.path, k.name, value));
}

static Result regWriteInt(const Native&, Args& a) {
  auto texts = TRY(stringArgs(a, 3));
  // A non-integer here fails before the root name is checked.
  int64_t value = TRY(a.evalInt(3));
  KeyArgs k = TRY(keyOf(texts));
  // A DWORD holds the low 32 bits: 4294967296 is stored as 0 and -1 as 4294967295.
  return doneOrFail(reg::WriteDword(k.root, k.path, k.name, static_cast<uint32_t>(value)));
}

static Result regDeleteValue(const Native&, Args& a) {
  KeyArgs k = TRY(keyOf(TRY(stringArgs(a, 3))));
  // A missing key or value fails with the platform's message, as documented for reg-delete-value.
  return doneOrFail(reg::DeleteValue(k.root, k.path, k.name));
}

static Result regKeys(const Native&, Args& a) {
  // Only the root and the key path are read.
  KeyArgs k = TRY(keyOf(TRY(stringArgs(a, 2))));
  return nameList(reg::SubkeyNames(k.root, k.path));
}

static Result regValues(const Native&, Args& a) {
  KeyArgs k = TRY(keyOf(TRY(stringArgs(a, 2))));
  // A default value that is set is listed under the name "".
  return nameList(reg::ValueNames(k.root, k.path));
}

// Each entry gives the builtin's name, function, argument count, summary and documentation; each
// Exactly count matches the number of arguments its function evaluates.
static const BuiltinDef kRegistry[] = {
    {"reg-read-string", regReadString, Exactly(3),
     "(reg-read-string root path name) -> a string value (an integer as its decimal text)",
     Doc{.args = "root: string, \"HKCU\", \"HKLM\", \"HKCR\", \"HKU\", \"HKCC\" or the long form "
                 "(\"HKEY_CURRENT_USER\"...), case-sensitive\n"
                 "path: string, key names separated by \\ (\"Software\\Demo\"); \"\" is the root "
                 "key\n"
                 "name: string, the value's name; \"\" for the key's default value",
         .returns = "The value as a string; an integer value as its decimal text. On Linux the\n"
                    "registry is loam's own store (README: Registry).",
         .errors = "The system's message: \"The system cannot find the file specified.\" for a\n"
                   "missing key or value; \"Param type wrong\" for a root that is not one of the\n"
                   "names.",
         .example = "(reg-write-string \"HKCU\" \"Software\\Demo\" \"name\" \"loam\")\n"
                    "(reg-read-string \"HKCU\" \"Software\\Demo\" \"name\")",
         .shows = "=> \"loam\""}},
    {"reg-read-int", regReadInt, Exactly(3),
     "(reg-read-int root path name) -> a DWORD or QWORD value",
     Doc{.args =
             "root: string, as for reg-read-string\npath: string, the key\nname: string, the value",
         .returns = "The integer value (a DWORD or QWORD) as an int.",
         .errors = "The system's message for a missing key or value, or a value that is not an\n"
                   "integer.",
         .example = "(reg-write-int \"HKCU\" \"Software\\Demo\" \"n\" 7)\n"
                    "(reg-read-int \"HKCU\" \"Software\\Demo\" \"n\")",
         .shows = "=> 7"}},
    {"reg-write-string", regWriteString, Exactly(4),
     "(reg-write-string root path name text) -> 0; stores REG_SZ, creating the key",
     Doc{.args = "root: string, as for reg-read-string\npath: string, the key, made when missing\n"
                 "name: string, the value\ntext: string",
         .returns = "0, once text is stored as a string value (replacing any value of that name).",
         .errors = "The system's message (\"Access is denied.\" for a machine-wide key without\n"
                   "administrative rights).",
         .example = "(reg-write-string \"HKCU\" \"Software\\Demo\" \"name\" \"loam\")",
         .shows = "=> 0"}},
    {"reg-write-int", regWriteInt, Exactly(4),
     "(reg-write-int root path name n) -> 0; stores the low 32 bits as REG_DWORD",
     Doc{.args = "root: string, as for reg-read-string\npath: string, the key, made when missing\n"
                 "name: string, the value\nn: int; its low 32 bits are stored",
         .returns = "0, once n is stored as a DWORD value (-1 reads back as 4294967295).",
         .errors = "The system's message, as for reg-write-string.",
         .example = "(reg-write-int \"HKCU\" \"Software\\Demo\" \"n\" -1)\n"
                    "(reg-read-int \"HKCU\" \"Software\\Demo\" \"n\")",
         .shows = "=> 4294967295"}},
    {"reg-delete-value", regDeleteValue, Exactly(3), "(reg-delete-value root path name) -> 0",
     Doc{.args =
             "root: string, as for reg-read-string\npath: string, the key\nname: string, the value",
         .returns = "0, once the value is deleted.",
         .errors = "The system's message for a missing key or value.",
         .example = "(reg-write-int \"HKCU\" \"Software\\Demo\" \"n\" 7)\n"
                    "(reg-delete-value \"HKCU\" \"Software\\Demo\" \"n\")\n"
                    "(catch (reg-read-int \"HKCU\" \"Software\\Demo\" \"n\"))",
         .shows = "=> \"The system cannot find the file specified.\n"
                  "    (reg-read-int \"HKCU\" \"Software\\Demo\" \"n\")\""}},
    {"reg-keys", regKeys, Exactly(2), "(reg-keys root path) -> the subkey names",
     Doc{.args = "root: string, as for reg-read-string\npath: string, the key",
         .returns = "A list of the names of the key's subkeys.",
         .errors = "The system's message for a missing key.",
         .example = "(reg-write-int \"HKCU\" \"Software\\Demo\" \"n\" 7)\n(reg-keys \"HKCU\" "
                    "\"Software\")",
         .shows = "=> (\"Demo\")"}},
    {"reg-values", regValues, Exactly(2),
     "(reg-values root path) -> the value names (\"\" for the default)",
     Doc{.args = "root: string, as for reg-read-string\npath: string, the key",
         .returns =
             "A list of the names of the key's values; the default value, when set, is \"\".",
         .errors = "The system's message for a missing key.",
         .example = "(reg-write-int \"HKCU\" \"Software\\Demo\" \"n\" 7)\n"
                    "(reg-write-string \"HKCU\" \"Software\\Demo\" \"name\" \"loam\")\n"
                    "(reg-values \"HKCU\" \"Software\\Demo\")",
         .shows = "=> (\"n\" \"name\")"}},
};

// Registers the seven builtins in kRegistry.
void registerRegistry() { RegisterBuiltins(kRegistry); }

}  // namespace loam
