// The user's base directories as the XDG conventions name them, and directory creation,
// shared by the POSIX sides of the registry store and of desktop integration.
#pragma once

#include <optional>
#include <string>

#include "platform/error_or.h"

namespace loam::platform::xdg {

// $XDG_DATA_HOME when set to an absolute path, else ~/.local/share; nothing when the home
// directory is unknown.
std::optional<std::string> DataHome();
// $XDG_CONFIG_HOME when set to an absolute path, else ~/.config; nothing as above.
std::optional<std::string> ConfigHome();

// Creates a directory and every missing one above it, each new one with `mode`. Fails with
// "mkdir <path>: <reason>" or "chmod <path>: <reason>".
ErrorOr<void> MakeDirs(const std::string& path, unsigned mode);

// Replaces a file's contents in one step: writes a sibling temporary file with `mode`, then
// renames it over `path`, so readers see the old or the new contents, never a mixture.
ErrorOr<void> ReplaceFile(const std::string& path, const std::string& contents, unsigned mode);

}  // namespace loam::platform::xdg
