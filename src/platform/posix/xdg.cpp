/*
 * Finds the user's XDG base directories from the environment or the home directory, creates
 * directory chains with an exact mode, and replaces files by writing a temporary sibling and
 * renaming it over the target. Every failure comes back as a SystemError naming the operation and
 * the path.
 */
#include "platform/posix/xdg.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/process.h"

namespace loam::platform::xdg {

// An unset, empty or relative variable falls back to home plus `fallback`. For example, with
// XDG_DATA_HOME set to "rel/dir" and home "/home/u", the result is "/home/u/.local/share".
static std::optional<std::string> baseDir(const char* variable, const char* fallback) {
  // Relative values are invalid by the conventions and must be ignored.
  if (auto v = EnvValue(variable); v && !v->empty() && (*v)[0] == '/') return v;
  auto home = HomeDir();
  if (!home) return std::nullopt;
  return *home + "/" + fallback;
}

std::optional<std::string> DataHome() { return baseDir("XDG_DATA_HOME", ".local/share"); }
std::optional<std::string> ConfigHome() { return baseDir("XDG_CONFIG_HOME", ".config"); }

ErrorOr<void> MakeDirs(const std::string& path, unsigned mode) {
  if (path.empty()) return {};
  struct stat st;
  // An existing directory ends the recursion. Anything else already at the path fails with
  // ENOTDIR.
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return SystemError::Posix("mkdir", path, ENOTDIR);
  }
  size_t slash = path.find_last_of('/');
  // Creates the parent first by cutting off the last name. "/a/b" recurses to "/a"; its only slash
  // is at 0, so recursion stops there.
  if (slash != std::string::npos && slash > 0) {
    if (ErrorOr<void> above = MakeDirs(path.substr(0, slash), mode); !above) return above;
  }
  // EEXIST is accepted in case the directory appeared between the stat above and this call.
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST)
    return SystemError::Posix("mkdir", path, errno);
  // The mode asked for, whatever the process's file-creation mask.
  if (::chmod(path.c_str(), mode) != 0) return SystemError::Posix("chmod", path, errno);
  return {};
}

ErrorOr<void> ReplaceFile(const std::string& path, const std::string& contents, unsigned mode) {
  // The pid in the name keeps two processes from sharing one temporary file. Keeping it next to
  // `path` lets the rename replace the file in one step.
  std::string temp = path + ".tmp-" + std::to_string(::getpid());
  // O_NOFOLLOW refuses a symbolic link at the temporary name. O_TRUNC empties a leftover file from
  // an earlier run with the same pid.
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return SystemError::Posix("open", temp, errno);
  ErrorOr<void> result;
  // The open mode is reduced by the file-creation mask and ignored for an existing file, so the
  // mode is set again here.
  if (::fchmod(fd, mode) != 0) result = SystemError::Posix("chmod", temp, errno);
  for (size_t done = 0; result.ok() && done < contents.size();) {
    ssize_t n = ::write(fd, contents.data() + done, contents.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0)
      result = SystemError::Posix("write", temp, errno);
    else
      done += static_cast<size_t>(n);
  }
  // The descriptor is closed on every path. A close failure is reported only when nothing failed
  // earlier.
  if (::close(fd) != 0 && result.ok()) result = SystemError::Posix("close", temp, errno);
  if (result.ok() && ::rename(temp.c_str(), path.c_str()) != 0)
    result = SystemError::Posix("rename", path, errno);
  // After a successful rename the temporary name no longer exists, so only failures remove it.
  if (!result.ok()) ::unlink(temp.c_str());
  return result;
}

}  // namespace loam::platform::xdg
