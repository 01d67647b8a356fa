// Win32 side of files, directories and paths. A FileId is a HANDLE.
#include <windows.h>

#include <io.h>
#include <algorithm>
#include <cctype>

#include "platform/files.h"
#include "platform/seam_internal.h"
#include "platform/win32/console.h"
#include "platform/win32/file_info.h"
#include "platform/win32/text.h"

namespace loam::platform {

using win32::Failure;
using win32::HasNul;
using win32::Narrow;
using win32::Widen;

namespace {

// FileId and HANDLE convert into each other by a plain reinterpret_cast, so a FileId passed in
// must be one that idOf made or that the system gave as a HANDLE.
HANDLE handleOf(FileId file) { return reinterpret_cast<HANDLE>(file); }
FileId idOf(HANDLE h) { return reinterpret_cast<FileId>(h); }

// Handles opened with this let other openers read, write, rename or delete the file while it stays
// open here.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

bool isSlash(char c) { return c == '/' || c == '\\'; }

// The volume a path starts with: "C:" or "//server/share" (either slash), else "".
size_t volumeLength(std::string_view path) {
  // A drive letter counts without a following slash, so "C:foo" also has a volume of length 2;
  // IsAbsolutePath tells the two apart.
  if (path.size() >= 2 && path[1] == ':' && std::isalpha(static_cast<unsigned char>(path[0])))
    return 2;
  // A share needs exactly two leading slashes: for "//srv/share/dir" the server ends at 5 and the
  // share at 11, giving the volume "//srv/share"; "///x" gives 0, and "//srv" alone is all volume.
  if (path.size() >= 3 && isSlash(path[0]) && isSlash(path[1]) && !isSlash(path[2])) {
    size_t server = path.find_first_of("/\\", 2);
    if (server == std::string_view::npos) return path.size();
    size_t share = path.find_first_of("/\\", server + 1);
    return share == std::string_view::npos ? path.size() : share;
  }
  return 0;
}

// Reads a directory, calling visit(data) for each entry but "." and "..".
template <class Visit>
ErrorOr<void> eachEntry(const std::string& path, Visit visit) {
  // A NUL inside the path would end the wide string early at the system call and name another
  // path, so such a path is refused outright.
  if (HasNul(path)) return Failure("open", path, win32::kInvalidParameter);
  std::wstring pattern = Widen(path);
  // "dir" becomes "dir\*"; an empty path becomes "*", which lists the current directory.
  if (!pattern.empty() && pattern.back() != L'\\' && pattern.back() != L'/') pattern += L'\\';
  pattern += L'*';
  WIN32_FIND_DATAW data;
  HANDLE find = ::FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &data, FindExSearchNameMatch,
                                   nullptr, FIND_FIRST_EX_LARGE_FETCH);
  if (find == INVALID_HANDLE_VALUE) {
    DWORD err = ::GetLastError();
    // An empty directory still lists "." on real volumes; a missing one is an error.
    if (err == ERROR_FILE_NOT_FOUND) {
      DWORD attrs = ::GetFileAttributesW(Widen(path).c_str());
      if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY)) return {};
    }
    return Failure("open", path, err);
  }
  do {
    std::wstring_view name = data.cFileName;
    // A continue in a do-while still reaches the condition, so FindNextFileW advances past "." and
    // "..".
    if (name == L"." || name == L"..") continue;
    visit(data);
  } while (::FindNextFileW(find, &data));
  // The error of the failed FindNextFileW is read before FindClose, which could replace it;
  // ERROR_NO_MORE_FILES is the normal end of the listing.
  DWORD err = ::GetLastError();
  ::FindClose(find);
  if (err != ERROR_NO_MORE_FILES) return Failure("readdir", path, err);
  return {};
}

// Symbolic links and junctions count as links; any other reparse point is reported by its
// attributes as a plain file or directory.
bool isLinkTag(DWORD tag) {
  return tag == IO_REPARSE_TAG_SYMLINK || tag == IO_REPARSE_TAG_MOUNT_POINT;
}

}  // namespace

namespace win32 {

// 116444736000000000 ticks separate 1601 from 1970, so that many ticks give 0, and one tick more
// gives 100 nanoseconds.
int64_t UnixNanosOf(uint32_t low, uint32_t high) {
  auto ticks = static_cast<int64_t>((static_cast<uint64_t>(high) << 32) | low);
  return (ticks - 116444736000000000) * 100;
}

uint32_t ModeOfAttributes(uint32_t attributes, bool isLink) {
  uint32_t mode = (attributes & FILE_ATTRIBUTE_READONLY) ? 0444 : 0666;
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) mode |= kModeDir | 0111;
  if (isLink) mode |= kModeSymlink;
  return mode;
}

uint32_t InfoOfHandle(void* handle, bool linkItself, FileInfo& info) {
  // Console and pipe handles have no size or write time: those fields stay zero and only the mode
  // says what they are.
  switch (::GetFileType(handle)) {
    case FILE_TYPE_CHAR:
      info = FileInfo{};
      info.mode = kModeDevice | kModeCharDevice | 0666;
      return 0;
    case FILE_TYPE_PIPE:
      info = FileInfo{};
      info.mode = kModeNamedPipe | 0666;
      return 0;
    default:
      break;
  }
  BY_HANDLE_FILE_INFORMATION data;
  if (!::GetFileInformationByHandle(handle, &data)) return ::GetLastError();
  bool link = false;
  // The tag is looked up only for a handle opened on the link itself; one opened through a link
  // describes the target.
  if (linkItself && (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    FILE_ATTRIBUTE_TAG_INFO tag{};
    // If the tag query fails, the entry stays a non-link and is described by its attributes alone.
    if (::GetFileInformationByHandleEx(handle, FileAttributeTagInfo, &tag, sizeof tag))
      link = isLinkTag(tag.ReparseTag);
  }
  info.size =
      static_cast<int64_t>((static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow);
  info.mode = ModeOfAttributes(data.dwFileAttributes, link);
  // A link to a directory is a link first.
  if (link) info.mode &= ~kModeDir;
  info.mtimeNanos =
      UnixNanosOf(data.ftLastWriteTime.dwLowDateTime, data.ftLastWriteTime.dwHighDateTime);
  return 0;
}

}  // namespace win32

FileId StdinFile() { return idOf(::GetStdHandle(STD_INPUT_HANDLE)); }
FileId StdoutFile() { return idOf(::GetStdHandle(STD_OUTPUT_HANDLE)); }
FileId StderrFile() { return idOf(::GetStdHandle(STD_ERROR_HANDLE)); }

ErrorOr<FileId> OpenFile(const std::string& path, const OpenMode& mode, unsigned permissions) {
  if (HasNul(path)) return Failure("open", path, win32::kInvalidParameter);
  std::wstring wide = Widen(path);
  // A handle opened with neither read nor write set is opened for reading; a write-only one gets
  // no read access.
  DWORD access = mode.read || !mode.write ? GENERIC_READ : 0;
  if (mode.write && mode.append) {
    // Appending only: the system puts every write at the end, even with other writers.
    access |= FILE_APPEND_DATA | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES | SYNCHRONIZE;
  } else if (mode.write) {
    access |= GENERIC_WRITE;
  }
  // create+truncate empties or makes the file, create alone opens or makes it, truncate alone
  // empties an existing file and fails on a missing one, and neither just opens an existing one.
  DWORD disposition = OPEN_EXISTING;
  if (mode.create && mode.truncate) {
    disposition = CREATE_ALWAYS;
  } else if (mode.create) {
    disposition = OPEN_ALWAYS;
  } else if (mode.truncate) {
    disposition = TRUNCATE_EXISTING;
  }
  if (mode.append && mode.truncate) {
    // Emptying needs the right to write anywhere, which an appending handle lacks.
    HANDLE t = ::CreateFileW(wide.c_str(), GENERIC_WRITE, kShareAll, nullptr, disposition,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
    if (t == INVALID_HANDLE_VALUE) return Failure("open", path, ::GetLastError());
    ::CloseHandle(t);
    // The first open has already made or emptied the file, so the appending open only has to find
    // it.
    disposition = OPEN_EXISTING;
  }
  // The attribute counts only when the file is newly made: 0644 makes a normal file, 0444 a
  // read-only one.
  DWORD attributes = (permissions & 0200) ? FILE_ATTRIBUTE_NORMAL : FILE_ATTRIBUTE_READONLY;
  HANDLE h =
      ::CreateFileW(wide.c_str(), access, kShareAll, nullptr, disposition, attributes, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Failure("open", path, ::GetLastError());
  return idOf(h);
}

ErrorOr<size_t> ReadSome(FileId file, char* buffer, size_t n) {
  HANDLE h = handleOf(file);
  // Console input goes through the UTF-8 console reader rather than ReadFile, which would hand
  // back the console's code page.
  if (win32::IsConsole(h)) {
    size_t count = 0;
    if (DWORD err = win32::ReadConsoleUtf8(h, buffer, n, count)) return Failure("read", err);
    return count;
  }
  DWORD got = 0;
  // At most 1 GiB is asked for so the count fits a DWORD; for n of 3 GiB one call reads up to 1
  // GiB and the caller reads again.
  DWORD want = static_cast<DWORD>(n < (1u << 30) ? n : (1u << 30));
  if (!::ReadFile(h, buffer, want, &got, nullptr)) {
    DWORD err = ::GetLastError();
    // A pipe whose writer has gone, or a read past the end: the end of input.
    if (err != ERROR_BROKEN_PIPE && err != ERROR_HANDLE_EOF) return Failure("read", err);
    return size_t{0};
  }
  return size_t{got};
}

ErrorOr<void> WriteAll(FileId file, std::string_view bytes) {
  HANDLE h = handleOf(file);
  if (win32::IsConsole(h)) {
    if (DWORD err = win32::WriteConsoleUtf8(h, bytes)) return Failure("write", err);
    return {};
  }
  size_t written = 0;
  // WriteFile may take fewer bytes than asked, so the loop resumes at `written` until every byte
  // is out.
  while (written < bytes.size()) {
    size_t left = bytes.size() - written;
    DWORD chunk = static_cast<DWORD>(left < (1u << 30) ? left : (1u << 30));
    DWORD done = 0;
    if (!::WriteFile(h, bytes.data() + written, chunk, &done, nullptr))
      return Failure("write", ::GetLastError());
    written += done;
  }
  return {};
}

ErrorOr<void> CloseFile(FileId file) {
  if (!::CloseHandle(handleOf(file))) return Failure("close", ::GetLastError());
  return {};
}

ErrorOr<void> RetireStdStream(FileId file) {
  HANDLE old = handleOf(file);
  // The retired slot is given the null device, so later writes through it still find a valid
  // handle and go nowhere.
  HANDLE null = ::CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, 0, nullptr);
  if (null == INVALID_HANDLE_VALUE) return Failure("close", ::GetLastError());
  // Only the first slot holding the handle is retired; stdout and stderr normally hold
  // handles of their own.
  int fd = -1;
  // A handle in neither slot is refused: the null handle just opened is closed and the old handle
  // is left open.
  if (::GetStdHandle(STD_OUTPUT_HANDLE) == old) {
    ::SetStdHandle(STD_OUTPUT_HANDLE, null);
    fd = 1;
  } else if (::GetStdHandle(STD_ERROR_HANDLE) == old) {
    ::SetStdHandle(STD_ERROR_HANDLE, null);
    fd = 2;
  } else {
    ::CloseHandle(null);
    return Failure("close", ERROR_INVALID_HANDLE);
  }
  // The C runtime may hold the very same handle for its descriptor: point it at the null
  // device too, which closes the old handle once; otherwise close it here.
  bool runtimeHeldIt = fd >= 0 && _get_osfhandle(fd) == file;
  if (runtimeHeldIt) {
    // _dup2 onto the runtime's descriptor closes the descriptor's old handle, which is the same
    // handle, so it must not be closed again below; if the runtime descriptor cannot be made, the
    // closing falls back to this function.
    int made = _open_osfhandle(reinterpret_cast<intptr_t>(::CreateFileW(
                                   L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                   nullptr, OPEN_EXISTING, 0, nullptr)),
                               0);
    if (made >= 0) {
      _dup2(made, fd);
      _close(made);
    } else {
      runtimeHeldIt = false;
    }
  }
  // The standard input slot is checked too: a console handle shared with input must stay open.
  bool stillUsed = ::GetStdHandle(STD_OUTPUT_HANDLE) == old ||
                   ::GetStdHandle(STD_ERROR_HANDLE) == old ||
                   ::GetStdHandle(STD_INPUT_HANDLE) == old;
  if (!runtimeHeldIt && !stillUsed && !::CloseHandle(old))
    return Failure("close", ::GetLastError());
  return {};
}

ErrorOr<FileInfo> StatPath(const std::string& path, bool followLinks) {
  const char* op = followLinks ? "stat" : "lstat";
  if (HasNul(path)) return Failure(op, path, win32::kInvalidParameter);
  // Backup semantics let a directory be opened; opening the reparse point itself is what makes
  // lstat describe a link rather than its target.
  DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (followLinks ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
  // Only attribute access is asked for, so entries whose contents cannot be read can still be
  // described.
  HANDLE h = ::CreateFileW(Widen(path).c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr,
                           OPEN_EXISTING, flags, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    DWORD err = ::GetLastError();
    // Some entries (the paging file, files in use by the system) refuse any handle; their
    // directory entry still tells.
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (err == ERROR_SHARING_VIOLATION &&
        ::GetFileAttributesExW(Widen(path).c_str(), GetFileExInfoStandard, &data)) {
      FileInfo info;
      info.size = static_cast<int64_t>((static_cast<uint64_t>(data.nFileSizeHigh) << 32) |
                                       data.nFileSizeLow);
      // The directory entry gives no reparse tag here, so such an entry is never reported as a
      // link.
      info.mode = win32::ModeOfAttributes(data.dwFileAttributes, false);
      info.mtimeNanos = win32::UnixNanosOf(data.ftLastWriteTime.dwLowDateTime,
                                           data.ftLastWriteTime.dwHighDateTime);
      return info;
    }
    return Failure(op, path, err);
  }
  FileInfo info;
  uint32_t err = win32::InfoOfHandle(h, !followLinks, info);
  ::CloseHandle(h);
  if (err) return Failure(op, path, err);
  return info;
}

ErrorOr<std::vector<FileInfo>> ListDir(const std::string& path) {
  std::vector<FileInfo> out;
  // Each entry is described from the listing without opening it; for a reparse point the system
  // puts the reparse tag in dwReserved0.
  ErrorOr<void> listed = eachEntry(path, [&](const WIN32_FIND_DATAW& data) {
    FileInfo info;
    info.name = Narrow(data.cFileName);
    bool link =
        (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) && isLinkTag(data.dwReserved0);
    info.size =
        static_cast<int64_t>((static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow);
    info.mode = win32::ModeOfAttributes(data.dwFileAttributes, link);
    if (link) info.mode &= ~kModeDir;
    info.mtimeNanos =
        win32::UnixNanosOf(data.ftLastWriteTime.dwLowDateTime, data.ftLastWriteTime.dwHighDateTime);
    out.push_back(std::move(info));
  });
  // On a failed listing the entries gathered so far are dropped and only the error is returned.
  if (!listed) return std::move(listed).error();
  return out;
}

ErrorOr<std::vector<std::string>> DirNames(const std::string& path) {
  std::vector<std::string> out;
  ErrorOr<void> listed =
      eachEntry(path, [&](const WIN32_FIND_DATAW& data) { out.push_back(Narrow(data.cFileName)); });
  if (!listed) return std::move(listed).error();
  return out;
}

ErrorOr<std::string> CurrentDir() {
  // Asked with a size of 0, the system returns the length needed including the terminator.
  DWORD n = ::GetCurrentDirectoryW(0, nullptr);
  std::wstring buf(n, L'\0');
  for (;;) {
    DWORD got = ::GetCurrentDirectoryW(static_cast<DWORD>(buf.size()), buf.data());
    if (got == 0) return Failure("getwd", ::GetLastError());
    // A result shorter than the buffer is the length without the terminator; otherwise it is the
    // new size needed, as when the directory changed between calls, and the loop tries again.
    if (got < buf.size()) {
      buf.resize(got);
      return Narrow(buf);
    }
    buf.resize(got);
  }
}

// Paths: either slash separates; a volume ("C:" or "//server/share") leads; results use
// forward slashes, which every Win32 call accepts.

bool IsAbsolutePath(std::string_view path) {
  // "C:/x" and "//srv/share" are absolute; "C:x" and "/x" depend on the current drive or directory
  // and are not.
  size_t vol = volumeLength(path);
  if (vol > 2) return true;  // a share is always absolute
  return vol == 2 && path.size() > 2 && isSlash(path[2]);
}

namespace native {

size_t VolumeLength(std::string_view path) { return volumeLength(path); }
bool IsSeparator(char c) { return isSlash(c); }
// Names compare without regard to (ASCII) letter case, as the file system does.
bool SameName(std::string_view a, std::string_view b) {
  // Lengths must match before any byte is compared, so "ReadMe" and "README" match but names of
  // different byte lengths never do.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace native

}  // namespace loam::platform
