// Win32 side of processes: CreateProcessW with pipes and a hidden window, waiting, killing,
// the environment.
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cwctype>
#include <map>
#include <new>
#include <vector>

#include "platform/process.h"
#include "platform/win32/command_line.h"
#include "platform/win32/text.h"

namespace loam::platform {

using win32::Narrow;
using win32::Widen;

namespace {

// A child not yet waited for: its process handle (holding it keeps the id from being reused,
// so Kill can never reach another process) and the job object holding it and everything it
// starts (none when the system refused one).
struct Child {
  HANDLE process = nullptr;
  HANDLE job = nullptr;
};
// Every child not yet waited for, by id.
struct Children {
  std::mutex mu;
  std::map<int64_t, Child> handles;
};
Children& children() {
  static auto* c = new Children();
  return *c;
}

Child childHandles(int64_t id) {
  Children& c = children();
  std::lock_guard<std::mutex> hold(c.mu);
  auto it = c.handles.find(id);
  return it == c.handles.end() ? Child{} : it->second;
}

// The failure of starting a program: "start <program>: <reason>".
SystemError startFailure(const std::string& program, DWORD code) {
  return win32::Failure("start", program, code);
}

void closeQuietly(HANDLE& h) {
  if (h && h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
  h = nullptr;
}

// The two ends of a pipe; the child's end is inheritable, ours is not.
struct PipeEnds {
  HANDLE read = nullptr;
  HANDLE write = nullptr;
  void closeBoth() {
    closeQuietly(read);
    closeQuietly(write);
  }
};

bool makePipe(PipeEnds& ends, bool childReads) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  if (!::CreatePipe(&ends.read, &ends.write, &sa, 0)) return false;
  HANDLE ours = childReads ? ends.write : ends.read;
  ::SetHandleInformation(ours, HANDLE_FLAG_INHERIT, 0);
  return true;
}

HANDLE inheritableCopy(HANDLE h) {
  HANDLE copy = nullptr;
  if (!h || h == INVALID_HANDLE_VALUE) return nullptr;
  if (!::DuplicateHandle(::GetCurrentProcess(), h, ::GetCurrentProcess(), &copy, 0, TRUE,
                         DUPLICATE_SAME_ACCESS))
    return nullptr;
  return copy;
}

HANDLE openNull(bool forReading) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  return ::CreateFileW(L"NUL", forReading ? GENERIC_READ : GENERIC_WRITE,
                       FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0, nullptr);
}

// The child's handle for one standard stream, inheritable; `owned` collects what we must
// close once the child has started.
HANDLE childStream(ChildStream how, DWORD slot, PipeEnds& pipe, std::vector<HANDLE>& owned) {
  HANDLE h = nullptr;
  switch (how) {
    case ChildStream::Pipe:
      return slot == STD_INPUT_HANDLE ? pipe.read : pipe.write;
    case ChildStream::Inherit:
      h = inheritableCopy(::GetStdHandle(slot));
      if (h) break;
      [[fallthrough]];  // nothing to inherit: the null device
    case ChildStream::Null:
      h = openNull(slot == STD_INPUT_HANDLE);
      if (h == INVALID_HANDLE_VALUE) h = nullptr;
      break;
  }
  if (h) owned.push_back(h);
  return h;
}

// A UTF-16 environment block, sorted by name without regard to case as the system expects.
std::wstring environmentBlock(const std::vector<std::string>& entries) {
  std::vector<std::wstring> wide;
  wide.reserve(entries.size());
  for (const std::string& e : entries) wide.push_back(Widen(e));
  auto nameOf = [](const std::wstring& e) {
    std::wstring n = e.substr(0, e.find(L'=', 1));
    for (wchar_t& c : n) c = static_cast<wchar_t>(std::towupper(c));
    return n;
  };
  std::stable_sort(wide.begin(), wide.end(), [&](const std::wstring& a, const std::wstring& b) {
    return nameOf(a) < nameOf(b);
  });
  std::wstring block;
  for (const std::wstring& e : wide) {
    block += e;
    block += L'\0';
  }
  if (wide.empty()) block += L'\0';
  block += L'\0';
  return block;
}

bool isFile(const std::string& path) {
  DWORD attrs = ::GetFileAttributesW(Widen(path).c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && !(attrs & FILE_ATTRIBUTE_DIRECTORY);
}

// cmd.exe from the system directory, never one found along PATH.
std::string systemCommandInterpreter() {
  wchar_t dir[MAX_PATH];
  UINT n = ::GetSystemDirectoryW(dir, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return "C:\\Windows\\System32\\cmd.exe";
  return Narrow(std::wstring_view(dir, n)) + "\\cmd.exe";
}

bool hasNulAnywhere(const SpawnRequest& r) {
  if (win32::HasNul(r.program)) return true;
  for (const auto& a : r.args)
    if (win32::HasNul(a)) return true;
  if (r.environment)
    for (const auto& e : *r.environment)
      if (win32::HasNul(e)) return true;
  return false;
}

// The value of PATH or PATHEXT the child will see: from its own environment when it has one.
std::string lookupVariable(const SpawnRequest& r, std::string_view name) {
  if (r.environment) {
    for (const std::string& e : *r.environment) {
      if (e.size() > name.size() && e[name.size()] == '=' &&
          std::equal(name.begin(), name.end(), e.begin(), [](char a, char b) {
            return std::toupper(static_cast<unsigned char>(a)) ==
                   std::toupper(static_cast<unsigned char>(b));
          }))
        return e.substr(name.size() + 1);
    }
  }
  return EnvValue(std::string(name)).value_or("");
}

}  // namespace

ErrorOr<int64_t> ChildProcess::Wait() {
  Child child = childHandles(id_);
  HANDLE h = child.process;
  if (!h) return win32::Failure("wait", ERROR_INVALID_HANDLE);
  DWORD waited = ::WaitForSingleObject(h, INFINITE);
  DWORD code = 0;
  // The error number is taken at once, before anything else can set another.
  DWORD err = 0;
  if (waited != WAIT_OBJECT_0) {
    err = waited == WAIT_FAILED ? ::GetLastError() : ERROR_INVALID_HANDLE;
  } else if (!::GetExitCodeProcess(h, &code)) {
    err = ::GetLastError();
  }
  std::lock_guard<std::mutex> hold(mu_);
  ended_ = true;
  {
    Children& c = children();
    std::lock_guard<std::mutex> holdChildren(c.mu);
    c.handles.erase(id_);
  }
  ::CloseHandle(h);
  if (child.job) ::CloseHandle(child.job);
  if (err) return win32::Failure("wait", err);
  return static_cast<int64_t>(code);
}

ErrorOr<void> ChildProcess::Kill() {
  std::lock_guard<std::mutex> hold(mu_);
  Child child = ended_ ? Child{} : childHandles(id_);
  HANDLE h = child.process;
  if (!h || ::WaitForSingleObject(h, 0) == WAIT_OBJECT_0)
    return SystemError::Text("kill", "process already finished");
  // 137 is what a forced end reports on other systems (128 + the kill signal). The job ends
  // the child's whole tree; the child itself is ended directly as well, in case it left its
  // job or never got one.
  if (child.job && ::TerminateJobObject(child.job, 137)) return {};
  if (!::TerminateProcess(h, 137)) return win32::Failure("kill", ::GetLastError());
  return {};
}

ErrorOr<Spawned> Spawn(const SpawnRequest& request) {
  if (hasNulAnywhere(request)) return startFailure(request.program, win32::kInvalidParameter);
  auto found = win32::FindProgram(request.program, lookupVariable(request, "PATH"),
                                  lookupVariable(request, "PATHEXT"), isFile);
  if (!found) return startFailure(request.program, ERROR_FILE_NOT_FOUND);
  // A batch file's arguments are read again by cmd.exe, whose own rules would let some of
  // them run commands: those are refused rather than passed on changed.
  bool batch = win32::IsBatchFile(*found);
  if (batch) {
    for (const std::string& a : request.args) {
      if (win32::UnsafeForBatch(a)) {
        return SystemError::Text("start", request.program,
                                 "argument cannot be passed to a batch file: " + a);
      }
    }
    if (found->find_first_of("%!") != std::string::npos) {
      return SystemError::Text("start", request.program, "a batch file's path cannot hold % or !");
    }
  }

  PipeEnds in, out, err;
  auto closeAll = [&] {
    in.closeBoth();
    out.closeBoth();
    err.closeBoth();
  };
  if ((request.in == ChildStream::Pipe && !makePipe(in, true)) ||
      (request.out == ChildStream::Pipe && !makePipe(out, false)) ||
      (request.err == ChildStream::Pipe && !makePipe(err, false))) {
    DWORD failed = ::GetLastError();
    closeAll();
    return win32::Failure("pipe", failed);
  }
  std::vector<HANDLE> owned;
  HANDLE streams[3] = {childStream(request.in, STD_INPUT_HANDLE, in, owned),
                       childStream(request.out, STD_OUTPUT_HANDLE, out, owned),
                       childStream(request.err, STD_ERROR_HANDLE, err, owned)};
  auto releaseOwned = [&] {
    for (HANDLE& h : owned) closeQuietly(h);
  };

  // Only these three handles reach the child, even while other threads start children of
  // their own with other inheritable handles.
  std::vector<HANDLE> inherit;
  for (HANDLE h : streams)
    if (h && std::find(inherit.begin(), inherit.end(), h) == inherit.end()) inherit.push_back(h);
  SIZE_T size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<char> attrStore(size);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attrStore.data());
  bool listReady =
      ::InitializeProcThreadAttributeList(attrs, 1, 0, &size) &&
      (inherit.empty() ||
       ::UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit.data(),
                                   inherit.size() * sizeof(HANDLE), nullptr, nullptr));
  if (!listReady) {
    DWORD failed = ::GetLastError();
    releaseOwned();
    closeAll();
    return startFailure(request.program, failed);
  }

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
  si.StartupInfo.wShowWindow = SW_HIDE;
  si.StartupInfo.hStdInput = streams[0];
  si.StartupInfo.hStdOutput = streams[1];
  si.StartupInfo.hStdError = streams[2];
  si.lpAttributeList = attrs;
  // Without a console of our own, a console child would open a window: it gets none. With
  // one, the child shares it, which shows nothing new either.
  // The child starts suspended, so that it is in its job before it can start anything.
  DWORD flags = CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT | CREATE_SUSPENDED;
  if (!::GetConsoleWindow()) flags |= CREATE_NO_WINDOW;

  // A batch file runs through the command interpreter, started here explicitly.
  std::string program = batch ? systemCommandInterpreter() : *found;
  std::wstring application = Widen(program);
  std::wstring commandLine = Widen(batch ? win32::BatchCommandLine(program, *found, request.args)
                                         : win32::BuildCommandLine(*found, request.args));
  std::wstring block;
  if (request.environment) block = environmentBlock(*request.environment);
  PROCESS_INFORMATION pi{};
  BOOL started = ::CreateProcessW(
      application.c_str(), commandLine.data(), nullptr, nullptr, inherit.empty() ? FALSE : TRUE,
      flags, request.environment ? block.data() : nullptr, nullptr, &si.StartupInfo, &pi);
  DWORD startErr = started ? 0 : ::GetLastError();
  ::DeleteProcThreadAttributeList(attrs);
  releaseOwned();
  if (!started) {
    closeAll();
    return startFailure(request.program, startErr);
  }
  // A system that refuses the job (an older one, with this process in a job of its own)
  // still runs the child; only its tree is then not ended with it.
  HANDLE job = ::CreateJobObjectW(nullptr, nullptr);
  if (job && !::AssignProcessToJobObject(job, pi.hProcess)) closeQuietly(job);
  ::ResumeThread(pi.hThread);
  ::CloseHandle(pi.hThread);
  {
    Children& c = children();
    std::lock_guard<std::mutex> hold(c.mu);
    c.handles[pi.dwProcessId] = Child{pi.hProcess, job};
  }
  closeQuietly(in.read);
  closeQuietly(out.write);
  closeQuietly(err.write);
  Spawned s;
  s.child = std::make_shared<ChildProcess>(pi.dwProcessId);
  s.in = reinterpret_cast<FileId>(in.write);
  s.out = reinterpret_cast<FileId>(out.read);
  s.err = reinterpret_cast<FileId>(err.read);
  if (!in.write) s.in = kNoFile;
  if (!out.read) s.out = kNoFile;
  if (!err.read) s.err = kNoFile;
  return s;
}

namespace {

// Memory from the process heap. The helper threads of RunCollecting are unknown to the
// collector, so they must not allocate through operator new, which is the collector's.
template <typename T>
struct SystemHeap {
  using value_type = T;
  SystemHeap() = default;
  template <typename U>
  SystemHeap(const SystemHeap<U>&) {}
  T* allocate(size_t n) {
    void* p = ::HeapAlloc(::GetProcessHeap(), 0, n * sizeof(T));
    if (!p) throw std::bad_alloc();
    return static_cast<T*>(p);
  }
  void deallocate(T* p, size_t) { ::HeapFree(::GetProcessHeap(), 0, p); }
  bool operator==(const SystemHeap&) const { return true; }
};

constexpr SIZE_T kHelperStack = 256 * 1024;

// One output pipe read to its end: the bytes, and the failure (0 when the pipe simply ended).
struct Drain {
  explicit Drain(HANDLE p) : pipe(p) {}
  HANDLE pipe;
  std::vector<char, SystemHeap<char>> text;
  DWORD failed = 0;
};

DWORD WINAPI drainPipe(void* arg) {
  auto* d = static_cast<Drain*>(arg);
  char buf[65536];
  for (;;) {
    DWORD got = 0;
    if (!::ReadFile(d->pipe, buf, sizeof buf, &got, nullptr)) {
      DWORD err = ::GetLastError();
      if (err != ERROR_BROKEN_PIPE && err != ERROR_HANDLE_EOF) d->failed = err;
      break;
    }
    if (got == 0) break;
    d->text.insert(d->text.end(), buf, buf + got);
  }
  ::CloseHandle(d->pipe);
  return 0;
}

DWORD WINAPI endJobAfterChild(void* arg) {
  auto* child = static_cast<Child*>(arg);
  ::WaitForSingleObject(child->process, INFINITE);
  if (child->job) ::TerminateJobObject(child->job, 137);
  return 0;
}

}  // namespace

ErrorOr<Completed> RunCollecting(SpawnRequest request) {
  request.in = ChildStream::Null;
  request.out = ChildStream::Pipe;
  request.err = ChildStream::Pipe;
  Completed done;
  ErrorOr<Spawned> spawned = Spawn(request);
  if (!spawned) return std::move(spawned).error();
  // Both pipes are read at once, so neither can fill up and stall the child: standard error
  // on a thread of its own. Once the child has ended, what it left running in its job is
  // ended too, by a third thread: a process still holding the output pipes would otherwise
  // keep this call waiting. The handles stay open until Wait below.
  Drain out{reinterpret_cast<HANDLE>(spawned->out)};
  Drain err{reinterpret_cast<HANDLE>(spawned->err)};
  Child child = childHandles(spawned->child->id());
  HANDLE helpers[2] = {::CreateThread(nullptr, kHelperStack, drainPipe, &err,
                                      STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr),
                       ::CreateThread(nullptr, kHelperStack, endJobAfterChild, &child,
                                      STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr)};
  if (!helpers[0]) drainPipe(&err);  // read one after the other then
  drainPipe(&out);
  for (HANDLE h : helpers) {
    if (!h) continue;
    ::WaitForSingleObject(h, INFINITE);
    ::CloseHandle(h);
  }
  done.out.assign(out.text.begin(), out.text.end());
  done.err.assign(err.text.begin(), err.text.end());
  DWORD outFailed = out.failed, errFailed = err.failed;
  // Waited for even after a failed read, so that no finished child is left behind.
  ErrorOr<int64_t> exitCode = spawned->child->Wait();
  if (DWORD failed = outFailed ? outFailed : errFailed) return win32::Failure("read", failed);
  if (!exitCode) return std::move(exitCode).error();
  done.exitCode = *exitCode;
  return done;
}

std::vector<std::string> Environment() {
  std::vector<std::string> out;
  wchar_t* block = ::GetEnvironmentStringsW();
  if (!block) return out;
  for (const wchar_t* e = block; *e; e += std::wcslen(e) + 1) {
    // "=C:=C:\dir" entries are the shell's per-drive directories, not variables.
    if (*e == L'=') continue;
    out.push_back(Narrow(e));
  }
  ::FreeEnvironmentStringsW(block);
  return out;
}

std::optional<std::string> EnvValue(const std::string& name) {
  if (win32::HasNul(name)) return std::nullopt;
  std::wstring wname = Widen(name);
  std::wstring value(256, L'\0');
  for (;;) {
    ::SetLastError(NO_ERROR);
    DWORD n =
        ::GetEnvironmentVariableW(wname.c_str(), value.data(), static_cast<DWORD>(value.size()));
    if (n == 0) {
      if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();
    }
    if (n < value.size()) {
      value.resize(n);
      return Narrow(value);
    }
    value.resize(n);
  }
}

ErrorOr<void> SetEnv(const std::string& name, const std::string& value) {
  if (name.empty() || win32::HasNul(name) || win32::HasNul(value) ||
      name.find('=', 1) != std::string::npos)
    return win32::Failure("setenv", name, win32::kInvalidParameter);
  std::wstring wname = Widen(name), wvalue = Widen(value);
  if (!::SetEnvironmentVariableW(wname.c_str(), wvalue.c_str()))
    return win32::Failure("setenv", name, ::GetLastError());
  // Libraries that read the C runtime's copy (proxies, locale) see the change too.
  _wputenv_s(wname.c_str(), wvalue.c_str());
  return {};
}

std::optional<std::string> HomeDir() {
  if (auto home = EnvValue("USERPROFILE"); home && !home->empty()) return home;
  auto drive = EnvValue("HOMEDRIVE"), path = EnvValue("HOMEPATH");
  if (drive && path && !path->empty()) return *drive + *path;
  return std::nullopt;
}

std::optional<std::string> AccountName() {
  wchar_t name[257];
  DWORD size = 257;
  if (!::GetUserNameW(name, &size) || size <= 1) return std::nullopt;
  return Narrow(std::wstring_view(name, size - 1));
}

std::string_view OsName() { return "windows"; }

int64_t ProcessId() { return ::GetCurrentProcessId(); }

void ExitProcess(int64_t status) {
  std::fflush(nullptr);
  // Ends every thread at once, as on other systems, without running library clean-ups that
  // could wait for threads that are gone.
  ::TerminateProcess(::GetCurrentProcess(), static_cast<UINT>(status));
  ::ExitProcess(static_cast<UINT>(status));
}

}  // namespace loam::platform
