// Operating-system calls that the HTTP gateway needs beyond plain files: zero-copy sending
// of file ranges, peeking at a peer's state, temporary files and resolving links.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/files.h"

namespace loam::platform {

// A connected socket as the networking library exposes it (a descriptor on POSIX).
using SocketId = intptr_t;

// The outcome of one non-blocking send of part of a file.
struct SendResult {
  size_t count = 0;         // bytes handed to the socket
  bool wouldBlock = false;  // the socket's buffer is full: wait until it is writable
  std::string error;        // the system's reason on failure
};

// Sends up to `count` bytes of `file` starting at `offset` to a non-blocking socket without
// copying them through user memory.
SendResult SendFileRange(SocketId socket, FileId file, int64_t offset, size_t count);

// Whether the peer of a connected socket has closed its side (or the connection failed).
// Never blocks.
bool PeerHungUp(SocketId socket);

// Waits until a connected socket has bytes to read, or its peer closed or the connection
// failed, for at most `timeoutMs`; false when the time ran out first. A signal that
// interrupts the wait does not end it.
bool WaitReadable(SocketId socket, int64_t timeoutMs);

// Reads up to n bytes at `offset` without moving the file position.
IoResult ReadAt(FileId file, char* buffer, size_t n, int64_t offset);

// Facts about an open file. On failure nothing, with `error` set to "stat <name>: <reason>".
std::optional<FileInfo> StatOpenFile(FileId file, const std::string& name, std::string& error);

// The absolute path with every symbolic link resolved. On failure nothing, with `error`
// set to "realpath <path>: <reason>".
std::optional<std::string> ResolvePath(const std::string& path, std::string& error);

// Why a file could not be opened, as a web server answers it.
enum class OpenFailure { None, NotFound, Forbidden, Other };

// Opens a file or directory for reading. On failure kNoFile, with `why` and `error` set
// ("open <path>: <reason>").
FileId OpenForReading(const std::string& path, OpenFailure& why, std::string& error);

// Creates a new empty file in the temporary directory, readable and writable by this user
// only, and sets `path` to its name. On failure kNoFile, with `error` set.
FileId CreateTempFile(const std::string& prefix, std::string& path, std::string& error);

// Removes a file; returns the system's reason on failure, "" on success.
std::string RemoveFile(const std::string& path);

}  // namespace loam::platform
