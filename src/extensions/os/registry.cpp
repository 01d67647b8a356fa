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
  static constexpr std::pair<std::string_view, reg::Root> kRoots[] = {
      {"HKCR", reg::Root::ClassesRoot},   {"HKEY_CLASSES_ROOT", reg::Root::ClassesRoot},
      {"HKCU", reg::Root::CurrentUser},   {"HKEY_CURRENT_USER", reg::Root::CurrentUser},
      {"HKLM", reg::Root::LocalMachine},  {"HKEY_LOCAL_MACHINE", reg::Root::LocalMachine},
      {"HKU", reg::Root::Users},          {"HKEY_USERS", reg::Root::Users},
      {"HKCC", reg::Root::CurrentConfig}, {"HKEY_CURRENT_CONFIG", reg::Root::CurrentConfig},
  };
  for (const auto& [n, root] : kRoots)
    if (n == name) return root;
  return std::nullopt;
}

// The key a call names: root, key path and, for value operations, the value name.
struct KeyArgs {
  reg::Root root;
  std::string_view path;
  std::string_view name;
};

// Evaluates the first `strings` arguments (root, path[, name]), checking each is a string
// as soon as it is evaluated. A write evaluates and checks its data after these and before
// matching the root with keyOf.
// The texts stay on the stack, where the collector sees the strings they point into.
using Texts = std::array<std::string_view, 3>;

static Outcome<Texts> stringArgs(Args& a, size_t strings,
                                 std::source_location at = std::source_location::current()) {
  Texts texts;
  for (size_t i = 0; i < strings; ++i) texts[i] = TRY(a.evalString(i, at));
  return texts;
}

// Matches the root name once every argument has been evaluated and checked.
static Outcome<KeyArgs> keyOf(const Texts& texts,
                              std::source_location at = std::source_location::current()) {
  auto root = rootNamed(texts[0]);
  if (!root) return ErrFitType(at);
  return KeyArgs{*root, texts[1], texts[2]};
}

static Result doneOrFail(const platform::ErrorOr<void>& done) {
  if (!done) return Fail(done.error());
  return Token::MakeInt(0);
}

static Result nameList(const platform::ErrorOr<std::vector<std::string>>& names) {
  if (!names) return Fail(names.error());
  ListBuilder out(names->size());
  for (const std::string& n : *names) out.push(Token::MakeString(n));
  return out.build();
}

static Result regReadString(const Native&, Args& a) {
  TRY(a.count(3));
  KeyArgs k = TRY(keyOf(TRY(stringArgs(a, 3))));
  auto text = reg::ReadString(k.root, k.path, k.name);
  if (text) return Token::MakeString(*text);
  // An integer value reads as its decimal text; any other failure is the string read's.
  auto number = reg::ReadInteger(k.root, k.path, k.name);
  if (number) return Token::MakeString(std::to_string(static_cast<int64_t>(*number)));
  return Fail(text.error());
}

static Result regReadInt(const Native&, Args& a) {
  TRY(a.count(3));
  KeyArgs k = TRY(keyOf(TRY(stringArgs(a, 3))));
  uint64_t number = TRY(reg::ReadInteger(k.root, k.path, k.name));
  // A QWORD's 64 bits read as a signed int.
  return Token::MakeInt(static_cast<int64_t>(number));
}

static Result regWriteString(const Native&, Args& a) {
  TRY(a.count(4));
  auto texts = TRY(stringArgs(a, 3));
  std::string_view value = TRY(a.evalString(3));
  KeyArgs k = TRY(keyOf(texts));
  return doneOrFail(reg::WriteString(k.root, k.path, k.name, value));
}

static Result regWriteInt(const Native&, Args& a) {
  TRY(a.count(4));
  auto texts = TRY(stringArgs(a, 3));
  int64_t value = TRY(a.evalInt(3));
  KeyArgs k = TRY(keyOf(texts));
  // A DWORD holds the low 32 bits: 4294967296 is stored as 0 and -1 as 4294967295.
  return doneOrFail(reg::WriteDword(k.root, k.path, k.name, static_cast<uint32_t>(value)));
}

static Result regDeleteValue(const Native&, Args& a) {
  TRY(a.count(3));
  KeyArgs k = TRY(keyOf(TRY(stringArgs(a, 3))));
  return doneOrFail(reg::DeleteValue(k.root, k.path, k.name));
}

static Result regKeys(const Native&, Args& a) {
  TRY(a.count(2));
  KeyArgs k = TRY(keyOf(TRY(stringArgs(a, 2))));
  return nameList(reg::SubkeyNames(k.root, k.path));
}

static Result regValues(const Native&, Args& a) {
  TRY(a.count(2));
  KeyArgs k = TRY(keyOf(TRY(stringArgs(a, 2))));
  return nameList(reg::ValueNames(k.root, k.path));
}

static const BuiltinDef kRegistry[] = {
    {"reg-read-string", regReadString,
     "(reg-read-string root path name) -> a string value (an integer as its decimal text)"},
    {"reg-read-int", regReadInt, "(reg-read-int root path name) -> a DWORD or QWORD value"},
    {"reg-write-string", regWriteString,
     "(reg-write-string root path name text) -> 0; stores REG_SZ, creating the key"},
    {"reg-write-int", regWriteInt,
     "(reg-write-int root path name n) -> 0; stores the low 32 bits as REG_DWORD"},
    {"reg-delete-value", regDeleteValue, "(reg-delete-value root path name) -> 0"},
    {"reg-keys", regKeys, "(reg-keys root path) -> the subkey names"},
    {"reg-values", regValues, "(reg-values root path) -> the value names (\"\" for the default)"},
};

void registerRegistry() { RegisterBuiltins(kRegistry); }

}  // namespace loam
