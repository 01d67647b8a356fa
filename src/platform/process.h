// Processes through the operating-system seam: starting children, waiting for them, and the
// facts and settings of the interpreter's own process (environment, id, home, exit).
// Failures come back through ErrorOr; a fact the system does not know (an unset variable,
// no home directory) is an empty optional, not a failure.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error_or.h"
#include "platform/files.h"

namespace loam::platform {

// Where one standard stream of a child goes.
enum class ChildStream {
  Inherit,  // the interpreter's own stream
  Pipe,     // a new pipe whose other end the caller receives
  Null,     // the null device
};

// What to start. The program is looked up along PATH when it has no directory part; each
// argument arrives in the child unchanged, as one argument.
struct SpawnRequest {
  std::string program;
  std::vector<std::string> args;  // without the program name
  // NAME=VALUE entries for the child; nothing means the interpreter's own environment.
  std::optional<std::vector<std::string>> environment;
  ChildStream in = ChildStream::Inherit;
  ChildStream out = ChildStream::Inherit;
  ChildStream err = ChildStream::Inherit;
};

// A started child. Safe to use from several threads: Kill never reaches a process other than
// the child, even once the child has ended and its id could be reused.
class ChildProcess {
 public:
  explicit ChildProcess(int64_t id) : id_(id) {}
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  int64_t id() const { return id_; }
  // Waits for the child to end and returns its exit code: 0 for success, its exit status
  // otherwise (128 + the signal number when a signal ended it). Fails with
  // "wait: <reason>". Call once.
  ErrorOr<int64_t> Wait();
  // Forcibly ends the child. Fails with "kill: process already finished" or
  // "kill: <reason>".
  ErrorOr<void> Kill();

 private:
  int64_t id_;
  std::mutex mu_;
  bool ended_ = false;
};

// A started child and the caller's ends of the pipes it asked for (kNoFile otherwise).
struct Spawned {
  std::shared_ptr<ChildProcess> child;
  FileId in = kNoFile;   // write end of the child's standard input
  FileId out = kNoFile;  // read end of its standard output
  FileId err = kNoFile;  // read end of its standard error
};

// Starts a child. Fails with "start <program>: <reason>" (or "pipe: <reason>"); no pipe
// stays open then.
ErrorOr<Spawned> Spawn(const SpawnRequest& request);

// The whole run of a child whose output was collected.
struct Completed {
  int64_t exitCode = 0;  // as ChildProcess::Wait
  std::string out;
  std::string err;
};

// Starts a child with standard input on the null device, reads its standard output and
// error to their ends at the same time (so neither pipe can fill up and stall the child),
// then waits for it. Fails as Spawn does, with "read: <reason>" when reading an output
// failed (the child is still waited for), or as Wait does.
ErrorOr<Completed> RunCollecting(SpawnRequest request);

// The process environment as NAME=VALUE entries, in the system's order.
std::vector<std::string> Environment();
// One variable, or nothing when unset.
std::optional<std::string> EnvValue(const std::string& name);
// Sets a variable for this process and the children it starts later. Fails with
// "setenv <name>: <reason>".
ErrorOr<void> SetEnv(const std::string& name, const std::string& value);

// The user's home directory: HOME, else the user database; nothing when neither knows.
std::optional<std::string> HomeDir();
// The name of the account running this process; nothing when the system cannot tell.
std::optional<std::string> AccountName();
// The name of the operating system as scripts see it ("linux").
std::string_view OsName();
// The id of this process.
int64_t ProcessId();
// Ends the process at once with the given status, without waiting for other threads.
[[noreturn]] void ExitProcess(int64_t status);

}  // namespace loam::platform
