// Operating-system calls that the HTTP gateway needs beyond plain files: zero-copy sending
// of file ranges, peeking at a peer's state, temporary files and resolving links. Failures
// come back through ErrorOr.
#pragma once

#include <cstdint>
#include <string>

#include "platform/error_or.h"
#include "platform/files.h"
#include "platform/sockets.h"

namespace loam::platform {

// Sends up to `count` bytes of `file` starting at `offset` to a non-blocking socket without
// copying them through user memory. Fails with "sendfile: <reason>".
ErrorOr<Transfer> SendFileRange(SocketId socket, FileId file, int64_t offset, size_t count);

// Whether a connected socket is quiet: nothing waits to be read and the peer has neither
// closed nor broken the connection. One look that never blocks; a failure to look counts
// as not quiet.
bool SocketQuiet(SocketId socket);

// Whether a connected socket can no longer reach its peer: the connection was reset or
// failed. A peer that has only ended its sending side (a half-close) still reads what is
// sent to it, so that does not count. Never blocks; a failure to look counts as not broken.
bool ConnectionBroken(SocketId socket);

// Waits until a connected socket has bytes to read, or its peer closed or the connection
// failed, for at most `timeoutMs`; false when the time ran out first. A signal that
// interrupts the wait does not end it; a failure to wait returns true, for the read that
// follows to report.
bool WaitReadable(SocketId socket, int64_t timeoutMs);

// Reads up to n bytes at `offset` without moving the file position; returns the count.
// Fails with "read: <reason>", for the caller to name the file.
ErrorOr<size_t> ReadAt(FileId file, char* buffer, size_t n, int64_t offset);

// Facts about an open file, its kind included (directory, FIFO, device, socket). Fails
// with "stat <name>: <reason>".
ErrorOr<FileInfo> StatOpenFile(FileId file, const std::string& name);

// The absolute path of what an open file or directory is now, every link resolved: where
// the open really led, whatever its name went through. `name` is the path it was opened
// by, for the error text. Fails with "realpath <name>: <reason>".
ErrorOr<std::string> PathOfOpenFile(FileId file, const std::string& name);

// The absolute path with every symbolic link resolved. Fails with
// "realpath <path>: <reason>".
ErrorOr<std::string> ResolvePath(const std::string& path);

// Why a file could not be opened, as a web server answers it.
enum class OpenFailure { NotFound, Forbidden, Other };
// Tells which kind an error of OpenForReading is.
OpenFailure OpenFailureOf(const SystemError& error);

// Opens a file or directory for reading, without waiting: a FIFO or a device opens at
// once (never becoming the controlling terminal), for its kind to be checked before any
// read. Fails with "open <path>: <reason>".
ErrorOr<FileId> OpenForReading(const std::string& path);

// A new temporary file and its name.
struct TempFile {
  FileId file = kNoFile;
  std::string path;
};
// Creates a new empty file in the temporary directory, readable and writable by this user
// only. Fails with "open <name>: <reason>".
ErrorOr<TempFile> CreateTempFile(const std::string& prefix);

// Removes a file. Fails with "remove <path>: <reason>".
ErrorOr<void> RemoveFile(const std::string& path);

}  // namespace loam::platform
