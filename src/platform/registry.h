// The registry through the operating-system seam: a tree of keys below five predefined
// roots, each key holding named, typed values.
//
// Key paths are key names joined by "\"; the empty path is the root itself. The empty value
// name is the key's default value. Key and value names compare without regard to case and
// keep the case they were created with. Every function opens what it needs, does one
// operation and lets go again, so no state survives between calls; each write is all or
// nothing. Failures come back through ErrorOr, carrying the system's error number (in the
// Win32 domain, the same numbers on every system) and text ("The system cannot find the
// file specified." for a missing key or value, "Access is denied." where the store may not
// be written).
//
// Windows calls the system's registry. The POSIX side keeps its own store in SQLite files:
// HKEY_CURRENT_USER in the user's data directory, the machine-wide roots in a file only the
// superuser may write, and HKEY_CLASSES_ROOT as the merged view of both SOFTWARE\Classes
// trees (the user's entries win; writes go to the user's).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error_or.h"

namespace loam::platform::registry {

enum class Root { ClassesRoot, CurrentUser, LocalMachine, Users, CurrentConfig };

// Value types, numbered as the system numbers them.
enum class ValueType : uint32_t {
  String = 1,        // REG_SZ
  ExpandString = 2,  // REG_EXPAND_SZ
  Binary = 3,        // REG_BINARY
  Dword = 4,         // REG_DWORD
  Qword = 11,        // REG_QWORD
};

// The error numbers callers tell apart, and their texts.
inline constexpr uint32_t kNotFound = 2;
inline constexpr uint32_t kAccessDenied = 5;
inline constexpr uint32_t kUnexpectedType = 1630;
inline constexpr std::string_view kNotFoundText = "The system cannot find the file specified.";
inline constexpr std::string_view kAccessDeniedText = "Access is denied.";
inline constexpr std::string_view kUnexpectedTypeText = "unexpected key value type";

// Whether a failure is the error number `code` (kNotFound...).
inline bool IsError(const SystemError& error, uint32_t code) {
  return error.domain() == ErrorDomain::Win32 && error.code() == static_cast<int>(code);
}

// Reads a REG_SZ or REG_EXPAND_SZ value as stored (references are not expanded). A value
// of another type fails with kUnexpectedType.
ErrorOr<std::string> ReadString(Root root, std::string_view path, std::string_view name);
// Reads a REG_DWORD (0 to 4294967295) or REG_QWORD (its 64 bits) value; other types fail
// with kUnexpectedType.
ErrorOr<uint64_t> ReadInteger(Root root, std::string_view path, std::string_view name);

// Store a value under `name`, replacing any value of that name whatever its type. The key
// is created when missing, together with every missing key above it.
ErrorOr<void> WriteString(Root root, std::string_view path, std::string_view name,
                          std::string_view value);
ErrorOr<void> WriteDword(Root root, std::string_view path, std::string_view name, uint32_t value);

// Deletes a value; a missing value fails with kNotFound.
ErrorOr<void> DeleteValue(Root root, std::string_view path, std::string_view name);

// The names of a key's subkeys, in the registry's enumeration order; all or nothing.
ErrorOr<std::vector<std::string>> SubkeyNames(Root root, std::string_view path);
// The names of a key's values ("" for a default value that is set); all or nothing.
ErrorOr<std::vector<std::string>> ValueNames(Root root, std::string_view path);

// Succeeds when the key exists and may be read.
ErrorOr<void> OpenKey(Root root, std::string_view path);
// Deletes a key that has no subkeys, with its values. A key with subkeys stays and the
// call fails with kAccessDenied, as the system's own call does.
ErrorOr<void> DeleteKey(Root root, std::string_view path);
// Deletes a key with every key below it and all their values, as one step.
ErrorOr<void> DeleteTree(Root root, std::string_view path);

}  // namespace loam::platform::registry
