// Win32 side of the registry: the system's own registry API.
#include "platform/registry.h"

#include <windows.h>

#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/registry_status.h"
#include "platform/win32/text.h"

namespace loam::platform::registry {

using win32::Narrow;
using win32::Widen;

namespace {

// Error code returned whenever keyPath rejects a path, so a malformed path fails before any
// registry call is made.
constexpr uint32_t kBadPath = ERROR_BAD_PATHNAME;

HKEY rootKey(Root root) {
  switch (root) {
    case Root::ClassesRoot:
      return HKEY_CLASSES_ROOT;
    case Root::CurrentUser:
      return HKEY_CURRENT_USER;
    case Root::LocalMachine:
      return HKEY_LOCAL_MACHINE;
    case Root::Users:
      return HKEY_USERS;
    case Root::CurrentConfig:
      return HKEY_CURRENT_CONFIG;
  }
  // Reached only for a Root value outside the listed enumerators, which then falls back to the
  // current user's hive.
  return HKEY_CURRENT_USER;
}

// The status of a registry call's result; the texts callers compare are the fixed ones.
Status statusOf(LSTATUS rc) {
  // LSTATUS is widened to unsigned, and zero (success) maps to a default Status.
  auto code = static_cast<uint32_t>(rc);
  if (code == 0) return {};
  if (code == kNotFound) return NotFound();
  if (code == kAccessDenied) return AccessDenied();
  // Any other code keeps its number and carries the system's own message text.
  return {code, win32::SystemText(code)};
}

// A key path as the system takes it. A trailing "\" is ignored; an empty name anywhere
// else, or a NUL byte, makes the path invalid.
std::optional<std::wstring> keyPath(std::string_view path) {
  // Only one trailing backslash is dropped: "Software\App\" becomes "Software\App", and a lone "\"
  // becomes empty, which names the root itself.
  if (path.ends_with('\\')) path.remove_suffix(1);
  if (win32::HasNul(path)) return std::nullopt;
  // A leading backslash or a doubled one would mean an empty component, e.g. "\Software" or
  // "A\\B"; an empty path is allowed.
  if (!path.empty() && (path.front() == '\\' || path.find("\\\\") != std::string_view::npos))
    return std::nullopt;
  return Widen(path);
}

Status badPath() { return {kBadPath, win32::SystemText(kBadPath)}; }

// An open key, closed when it goes.
class Key {
 public:
  Key() = default;
  // Not copyable, so each opened handle is closed by exactly one Key.
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  ~Key() {
    if (h_) ::RegCloseKey(h_);
  }
  // Lets a registry call write the opened handle straight into h_; use it while no handle is held
  // yet.
  HKEY* out() { return &h_; }
  HKEY get() const { return h_; }

 private:
  HKEY h_ = nullptr;
};

Status openKey(Root root, std::string_view path, REGSAM access, Key& key) {
  auto sub = keyPath(path);
  if (!sub) return badPath();
  // The key stays open in `key` until that Key is destroyed.
  return statusOf(::RegOpenKeyExW(rootKey(root), sub->c_str(), 0, access, key.out()));
}

// A value as stored: its type and raw bytes.
struct Raw {
  DWORD type = REG_NONE;
  std::vector<BYTE> data;
};

// Reads in two passes. With an empty buffer, nullptr is passed and the system only reports the
// size; the buffer is resized to that size and the call repeats. A 10-byte value gives size 10,
// then a second call fills it.
Outcome<Raw> readRaw(Root root, std::string_view path, std::string_view name) {
  Outcome<Raw> out;
  if (win32::HasNul(name)) return {{}, statusOf(ERROR_INVALID_PARAMETER)};
  Key key;
  out.status = openKey(root, path, KEY_QUERY_VALUE, key);
  if (!out.ok()) return out;
  std::wstring wname = Widen(name);
  for (;;) {
    DWORD size = static_cast<DWORD>(out.value.data.size());
    LSTATUS rc =
        ::RegQueryValueExW(key.get(), wname.c_str(), nullptr, &out.value.type,
                           out.value.data.empty() ? nullptr : out.value.data.data(), &size);
    // ERROR_MORE_DATA means the value grew between calls, so the buffer takes the newly reported
    // size and the loop retries. A successful read of size 0 ends the loop with empty data.
    if (rc == ERROR_MORE_DATA || (rc == ERROR_SUCCESS && out.value.data.empty() && size > 0)) {
      out.value.data.resize(size);
      continue;
    }
    out.status = statusOf(rc);
    // Shrinks the buffer to the bytes actually written, which can be fewer than reserved.
    if (rc == ERROR_SUCCESS) out.value.data.resize(size);
    return out;
  }
}

Status writeRaw(Root root, std::string_view path, std::string_view name, DWORD type,
                const BYTE* data, DWORD size) {
  if (win32::HasNul(name)) return statusOf(ERROR_INVALID_PARAMETER);
  auto sub = keyPath(path);
  if (!sub) return badPath();
  Key key;
  // Creates the key, including any missing parents, or opens it if it exists; the key persists.
  Status st =
      statusOf(::RegCreateKeyExW(rootKey(root), sub->c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                 KEY_SET_VALUE, nullptr, key.out(), nullptr));
  if (!st.ok()) return st;
  return statusOf(::RegSetValueExW(key.get(), Widen(name).c_str(), 0, type, data, size));
}

// Lists subkey or value names with the enumeration call `next` (index, buffer, length).
template <class Next>
Outcome<std::vector<std::string>> listNames(Root root, std::string_view path, bool values,
                                            Next next) {
  Outcome<std::vector<std::string>> out;
  Key key;
  out.status = openKey(root, path, KEY_READ, key);
  if (!out.ok()) return out;
  DWORD maxKey = 0, maxValue = 0;
  // Asks for the longest subkey and value name lengths so one buffer usually fits every name.
  LSTATUS rc = ::RegQueryInfoKeyW(key.get(), nullptr, nullptr, nullptr, nullptr, &maxKey, nullptr,
                                  nullptr, &maxValue, nullptr, nullptr, nullptr);
  if (rc != ERROR_SUCCESS) return {{}, statusOf(rc)};
  // Two extra characters leave room for the terminator the enumeration writes.
  std::wstring buffer(static_cast<size_t>(values ? maxValue : maxKey) + 2, L'\0');
  for (DWORD index = 0;;) {
    // `length` is reset each turn because the call overwrites it with the copied name's length.
    DWORD length = static_cast<DWORD>(buffer.size());
    rc = next(key.get(), index, buffer.data(), &length);
    // Stops at the end with the names gathered; any other failure discards them.
    if (rc == ERROR_NO_MORE_ITEMS) return out;
    if (rc == ERROR_MORE_DATA) {
      // A name longer than the key said a moment ago (another writer): make room, retry.
      buffer.resize(buffer.size() * 2 + 256);
      continue;
    }
    if (rc != ERROR_SUCCESS) return {{}, statusOf(rc)};
    out.value.push_back(Narrow(std::wstring_view(buffer.data(), length)));
    // The index advances only after a name is taken, so a retry re-reads the same entry.
    ++index;
  }
}

}  // namespace

ErrorOr<std::string> ReadString(Root root, std::string_view path, std::string_view name) {
  auto raw = readRaw(root, path, name);
  if (!raw.ok()) return ErrorOf(raw.status);
  // REG_EXPAND_SZ text is returned as stored, without expanding it.
  if (raw.value.type != REG_SZ && raw.value.type != REG_EXPAND_SZ) return ErrorOf(UnexpectedType());
  // An odd trailing byte is dropped. "ab" stored as 6 bytes gives 3 characters, and the trim
  // leaves "ab".
  std::wstring_view text(reinterpret_cast<const wchar_t*>(raw.value.data.data()),
                         raw.value.data.size() / sizeof(wchar_t));
  // Stored strings normally end with a NUL, which is not part of the text.
  while (!text.empty() && text.back() == L'\0') text.remove_suffix(1);
  return Narrow(text);
}

ErrorOr<uint64_t> ReadInteger(Root root, std::string_view path, std::string_view name) {
  auto raw = readRaw(root, path, name);
  if (!raw.ok()) return ErrorOf(raw.status);
  const auto& d = raw.value.data;
  // Only an exact size is accepted: a 4-byte DWORD is widened, an 8-byte QWORD is copied, and
  // anything else counts as the wrong type.
  if (raw.value.type == REG_DWORD && d.size() == 4) {
    uint32_t v = 0;
    std::memcpy(&v, d.data(), 4);
    return uint64_t{v};
  }
  if (raw.value.type == REG_QWORD && d.size() == 8) {
    uint64_t v = 0;
    std::memcpy(&v, d.data(), 8);
    return v;
  }
  return ErrorOf(UnexpectedType());
}

ErrorOr<void> WriteString(Root root, std::string_view path, std::string_view name,
                          std::string_view value) {
  // An embedded NUL would cut the stored string short, so it is refused.
  if (win32::HasNul(value)) return ErrorOf(statusOf(ERROR_INVALID_PARAMETER));
  std::wstring wide = Widen(value);
  // Counts the terminator: "ab" gives (2+1)*2 = 6 bytes.
  auto size = static_cast<DWORD>((wide.size() + 1) * sizeof(wchar_t));
  return ResultOf(
      writeRaw(root, path, name, REG_SZ, reinterpret_cast<const BYTE*>(wide.c_str()), size));
}

ErrorOr<void> WriteDword(Root root, std::string_view path, std::string_view name, uint32_t value) {
  // Stores the four bytes in the machine's byte order.
  return ResultOf(
      writeRaw(root, path, name, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value));
}

ErrorOr<void> DeleteValue(Root root, std::string_view path, std::string_view name) {
  if (win32::HasNul(name)) return ErrorOf(statusOf(ERROR_INVALID_PARAMETER));
  Key key;
  // Path errors come from openKey; the value's absence surfaces from the delete call.
  Status st = openKey(root, path, KEY_SET_VALUE, key);
  if (!st.ok()) return ErrorOf(st);
  return ResultOf(statusOf(::RegDeleteValueW(key.get(), Widen(name).c_str())));
}

ErrorOr<std::vector<std::string>> SubkeyNames(Root root, std::string_view path) {
  return ResultOf(listNames(root, path, false, [](HKEY k, DWORD i, wchar_t* buf, DWORD* len) {
    return ::RegEnumKeyExW(k, i, buf, len, nullptr, nullptr, nullptr, nullptr);
  }));
}

ErrorOr<std::vector<std::string>> ValueNames(Root root, std::string_view path) {
  return ResultOf(listNames(root, path, true, [](HKEY k, DWORD i, wchar_t* buf, DWORD* len) {
    return ::RegEnumValueW(k, i, buf, len, nullptr, nullptr, nullptr, nullptr);
  }));
}

// Only checks that the key exists and can be read; it is closed again on return.
ErrorOr<void> OpenKey(Root root, std::string_view path) {
  Key key;
  return ResultOf(openKey(root, path, KEY_READ, key));
}

// A root itself is never deleted.
ErrorOr<void> DeleteKey(Root root, std::string_view path) {
  if (NamesRoot(path)) return ErrorOf(statusOf(ERROR_ACCESS_DENIED));
  auto sub = keyPath(path);
  if (!sub) return ErrorOf(badPath());
  // RegDeleteKeyW fails on a key that still has subkeys; DeleteTree handles that case.
  return ResultOf(statusOf(::RegDeleteKeyW(rootKey(root), sub->c_str())));
}

ErrorOr<void> DeleteTree(Root root, std::string_view path) {
  if (NamesRoot(path)) return ErrorOf(statusOf(ERROR_ACCESS_DENIED));
  auto sub = keyPath(path);
  if (!sub) return ErrorOf(badPath());
  // Removes the key together with all its subkeys and values.
  return ResultOf(statusOf(::RegDeleteTreeW(rootKey(root), sub->c_str())));
}

}  // namespace loam::platform::registry
