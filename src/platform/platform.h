// The process, standard streams, threads and memory of the core, through the
// operating-system seam.
//
// Every call into the operating system goes through the headers of this folder, and each
// one that can fail reports it through ErrorOr (error_or.h). platform/posix implements them
// for Linux; a Win32 side implements the same declarations.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error_or.h"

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

// Writes all bytes to standard output / standard error with as few writes as possible.
// Fails with "write /dev/stdout: <reason>" ("Broken pipe", "No space left on device").
ErrorOr<void> WriteStdout(std::string_view bytes);
ErrorOr<void> WriteStderr(std::string_view bytes);

// Reads a whole file. Fails with "open <path>: <reason>", or "read <path>: <reason>".
ErrorOr<std::string> ReadFile(const std::string& path);
// Reads all of standard input (after whatever ReadStdinLine has buffered). Fails with
// "read stdin: <reason>".
ErrorOr<std::string> ReadAllStdin();
// Reads the next line of standard input, keeping its line feed; a last line without one
// counts too. Every caller shares one buffer, so each continues where the last stopped.
// Nothing at the end of input; fails with "read stdin: <reason>".
ErrorOr<std::optional<std::string>> ReadStdinLine();

// The lowest address the calling thread's stack may grow to, with a safety margin
// already subtracted: evaluation stops with an error before it gets there.
char* StackLimit();

// Starts a detached thread with a large stack running entry(arg). Fails with
// "start thread: <reason>".
ErrorOr<void> StartThread(void (*entry)(void*), void* arg);

// Sleeps for the given milliseconds; resumes after signal interruptions.
void SleepMillis(long long ms);

// Tells the processor that the calling thread is spinning on a lock another thread holds,
// so that thread gets the core's resources sooner. Nothing on processors without a hint.
inline void SpinPause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__) || defined(__arm__)
  __asm__ __volatile__("yield");
#endif
}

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
