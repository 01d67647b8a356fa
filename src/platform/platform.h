// The operating-system seam of the core.
//
// Every call into the operating system that the core makes goes through these functions.
// platform/posix implements them for Linux; a Win32 side implements the same declarations.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace loam::platform {

// Readies the process before anything else runs (the first call of the program entry): a
// standard descriptor (0, 1 or 2) that the parent left closed is opened on the null device,
// so that the first file a script opens can never become its standard output; a write into
// a pipe that has no reader fails with an error instead of ending the process; and the
// console signals are taken by one thread of their own (see signals.h), so that they
// interrupt no other thread.
void PrepareProcess();

// Attaches to the console of the parent process where the system has such a thing
// (a windowed Windows program); a no-op on POSIX, where streams are inherited.
void AttachConsole();

// Whether standard output is a terminal.
bool StdoutIsTerminal();
// Whether standard input is a terminal.
bool StdinIsTerminal();

// The value of an environment variable, or nothing when unset.
std::optional<std::string> GetEnv(const char* name);

// Writes all bytes to standard output / standard error with as few writes as possible.
// Returns the system's reason when a write fails ("No space left on device", "Broken
// pipe"), empty on success.
std::string WriteStdout(std::string_view bytes);
std::string WriteStderr(std::string_view bytes);

// Reads a whole file. On failure returns nothing and sets `error` to the system's text
// made as "open <path>: <reason>".
std::optional<std::string> ReadFile(const std::string& path, std::string& error);
// Reads all of standard input (after whatever ReadStdinLine has buffered).
std::optional<std::string> ReadAllStdin(std::string& error);
// Reads the next line of standard input, keeping its line feed; a last line without one
// counts too. Every caller shares one buffer, so each continues where the last stopped.
// Returns false at the end of input (error empty) or on a read failure (error set).
bool ReadStdinLine(std::string& line, std::string& error);

// The lowest address the calling thread's stack may grow to, with a safety margin
// already subtracted: evaluation stops with an error before it gets there.
char* StackLimit();

// Starts a detached thread with a large stack running entry(arg).
// Returns an error text, empty on success.
std::string StartThread(void (*entry)(void*), void* arg);

// Sleeps for the given milliseconds; resumes after signal interruptions.
void SleepMillis(long long ms);

// The system's directory for temporary files.
std::string TempDir();

// Hints that a large block of malloc'ed memory will be filled whole, so the system may back
// it with large pages (fewer page faults). Only a hint: ignored where unsupported.
void AdviseLargeBlock(void* start, size_t bytes);

// Zeroes a large block of private memory (a heap block). Whole pages inside it are handed
// back to the system, which supplies them zeroed when they are next touched, so pages
// never used cost nothing; the partial pages at its ends are cleared in place.
void ZeroLargeBlock(void* start, size_t bytes);

}  // namespace loam::platform
