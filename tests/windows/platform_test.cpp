// The Win32 side of the platform seam against the real system: the registry, starting
// children (each argument must arrive unchanged), files, directory watching, sockets and
// the clock. The test program starts itself as the child, so it has its own main.
// clang-format off
#include <windows.h>
#include <shellapi.h>
// clang-format on

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/clock.h"
#include "platform/desktop.h"
#include "platform/files.h"
#include "platform/platform.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/signals.h"
#include "platform/sockets.h"
#include "platform/watch.h"
#include "platform/win32/text.h"

namespace loam::platform {
namespace {

// The whole text of a failure, "" on success: what a script would see.
template <class T>
std::string failureOf(const ErrorOr<T>& result) {
  // Success gives "", so ASSERT_EQ(failureOf(x), "") both checks the call and prints its message
  // on failure.
  return result ? std::string() : result.error().Message();
}

// Write-only and creating; truncate and append are left at their defaults.
constexpr OpenMode kCreateForWriting{.read = false, .write = true, .create = true};

// The process id keeps concurrent runs on separate keys under the current user's hive.
std::string scratchKey() { return "Software\\loam-windows-test-" + std::to_string(ProcessId()); }

TEST(Registry, RoundTripThroughTheSystemRegistry) {
  using namespace registry;
  std::string key = scratchKey();
  std::string sub = key + "\\Sub\\Deeper";
  // Writing to a nested path creates the missing keys Sub and Deeper on the way.
  ASSERT_TRUE(WriteString(Root::CurrentUser, sub, "name", "välue ✓").ok());
  // The largest DWORD must read back unchanged through ReadInteger.
  ASSERT_TRUE(WriteDword(Root::CurrentUser, sub, "Count", 4294967295u).ok());
  // An empty value name writes the key's default value, read back below through the path without
  // the trailing backslash.
  ASSERT_TRUE(WriteString(Root::CurrentUser, key + "\\", "", "default").ok());  // trailing "\"

  auto s = ReadString(Root::CurrentUser, sub, "NAME");  // names ignore case
  ASSERT_TRUE(s.ok()) << failureOf(s);
  EXPECT_EQ(*s, "välue ✓");
  auto n = ReadInteger(Root::CurrentUser, sub, "count");
  ASSERT_TRUE(n.ok()) << failureOf(n);
  EXPECT_EQ(*n, 4294967295u);
  auto d = ReadString(Root::CurrentUser, key, "");
  ASSERT_TRUE(d.ok()) << failureOf(d);
  EXPECT_EQ(*d, "default");

  auto mistyped = ReadInteger(Root::CurrentUser, sub, "name");
  ASSERT_FALSE(mistyped.ok());
  EXPECT_TRUE(IsError(mistyped.error(), kUnexpectedType));
  // The reverse mismatch yields only the fixed text, with no operation prefix.
  EXPECT_EQ(failureOf(ReadString(Root::CurrentUser, sub, "Count")), kUnexpectedTypeText);
  auto missing = ReadString(Root::CurrentUser, sub, "absent");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(IsError(missing.error(), kNotFound));
  EXPECT_EQ(missing.error().domain(), ErrorDomain::Win32);
  // The fixed text alone, with no operation in front, as on every system.
  EXPECT_EQ(missing.error().Message(), kNotFoundText);
  auto nope = OpenKey(Root::CurrentUser, key + "\\Nope");
  ASSERT_FALSE(nope.ok());
  EXPECT_TRUE(IsError(nope.error(), kNotFound));
  EXPECT_TRUE(OpenKey(Root::CurrentUser, sub).ok());

  auto keys = SubkeyNames(Root::CurrentUser, key);
  ASSERT_TRUE(keys.ok()) << failureOf(keys);
  // Only the direct child is listed, not Deeper beneath it.
  EXPECT_EQ(*keys, std::vector<std::string>{"Sub"});
  auto values = ValueNames(Root::CurrentUser, sub);
  ASSERT_TRUE(values.ok()) << failureOf(values);
  // The two values written there: name and Count.
  EXPECT_EQ(values->size(), 2u);

  auto absent = DeleteValue(Root::CurrentUser, sub, "absent");
  ASSERT_FALSE(absent.ok());
  EXPECT_TRUE(IsError(absent.error(), kNotFound));
  EXPECT_TRUE(DeleteValue(Root::CurrentUser, sub, "name").ok());
  auto gone = ReadString(Root::CurrentUser, sub, "name");
  ASSERT_FALSE(gone.ok());
  EXPECT_TRUE(IsError(gone.error(), kNotFound));
  // A key with subkeys stays, as the system's own call refuses it.
  auto withSubkeys = DeleteKey(Root::CurrentUser, key + "\\Sub");
  ASSERT_FALSE(withSubkeys.ok());
  EXPECT_TRUE(IsError(withSubkeys.error(), kAccessDenied));
  // An empty path addresses the hive root, which is refused the same way.
  auto root = DeleteKey(Root::CurrentUser, "");
  ASSERT_FALSE(root.ok());
  EXPECT_TRUE(IsError(root.error(), kAccessDenied));
  // The doubled backslash leaves an empty key name between them.
  EXPECT_FALSE(WriteString(Root::CurrentUser, key + "\\\\x", "a", "b").ok());  // empty name
  // DeleteTree removes the key with all its subkeys and values; this is also the test's cleanup.
  EXPECT_TRUE(DeleteTree(Root::CurrentUser, key).ok());
  auto deleted = OpenKey(Root::CurrentUser, key);
  ASSERT_FALSE(deleted.ok());
  EXPECT_TRUE(IsError(deleted.error(), kNotFound));
}

// Console children: each makes a console of its own, so that what it does to the console
// reaches no other process, and reports on standard output (the parent's pipe). Each wait
// is bounded; "unsupported: ..." names a console call that the system refused.
bool ownConsole() {
  // True if AllocConsole made a new console, if a console window already exists, or if
  // AllocConsole failed with ERROR_ACCESS_DENIED, which it returns when the process is already
  // attached to a console.
  return ::AllocConsole() || ::GetConsoleWindow() || ::GetLastError() == ERROR_ACCESS_DENIED;
}

template <class T>
T boundedWait(std::future<T>& pending, const char* what) {
  // Exits the whole process on timeout, because the future from std::async blocks in its
  // destructor until the task ends, so the test could not move on otherwise.
  if (pending.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    (void)WriteStdout(std::string("no ") + what + " within 10 s");
    ::ExitProcess(4);
  }
  return pending.get();
}

// An interrupt on the console reaches the subscription.
int consoleInterruptChild() {
  // Exit codes: 0 reported a result, 1 could not write it, 2 could not subscribe, 3 a console call
  // was refused.
  if (!ownConsole()) return WriteStdout("unsupported: AllocConsole") ? 3 : 1;
  ErrorOr<SignalSubscription*> sub = SubscribeConsoleSignals();
  if (!sub) return WriteStdout("subscribe: " + sub.error().Message()) ? 2 : 1;
  SignalSubscription* subscription = *sub;
  // Wait runs on its own thread so that this thread is free to raise the event.
  auto signal = std::async(std::launch::async, [subscription] { return subscription->Wait(); });
  // Process group 0 sends Ctrl+C to every process on this console, which is only this child, since
  // it has a console of its own.
  if (!::GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0)) {
    (void)WriteStdout("unsupported: GenerateConsoleCtrlEvent: " +
                      win32::SystemText(::GetLastError()));
    ::ExitProcess(3);  // the waiting thread never ends
  }
  ConsoleSignal got = boundedWait(signal, "signal");
  return WriteStdout(got == ConsoleSignal::Interrupt ? "interrupt" : "terminated") ? 0 : 1;
}

// Keys typed into the console come back as one UTF-8 line, here read two bytes at a time:
// a character that does not fit comes with the next read, and a surrogate pair is never
// split.
int consoleReadChild() {
  if (!ownConsole()) return WriteStdout("unsupported: AllocConsole") ? 3 : 1;
  // CONIN$ opens the console's input buffer directly, whatever standard input is; write access is
  // needed for WriteConsoleInputW.
  HANDLE in = ::CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE,
                            FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  if (in == INVALID_HANDLE_VALUE) return WriteStdout("unsupported: CONIN$") ? 3 : 1;
  std::vector<INPUT_RECORD> keys;
  // Each UTF-16 unit becomes a key-down and a key-up record, so the emoji arrives as two records
  // carrying its surrogates; the \r gets VK_RETURN to end the line.
  for (wchar_t c : std::wstring(L"hé ✓😀\r")) {
    INPUT_RECORD r{};
    r.EventType = KEY_EVENT;
    r.Event.KeyEvent.wRepeatCount = 1;
    r.Event.KeyEvent.wVirtualKeyCode = c == L'\r' ? VK_RETURN : 0;
    r.Event.KeyEvent.uChar.UnicodeChar = c;
    r.Event.KeyEvent.bKeyDown = TRUE;
    keys.push_back(r);
    r.Event.KeyEvent.bKeyDown = FALSE;
    keys.push_back(r);
  }
  DWORD written = 0;
  if (!::WriteConsoleInputW(in, keys.data(), static_cast<DWORD>(keys.size()), &written))
    return WriteStdout("unsupported: WriteConsoleInputW") ? 3 : 1;
  auto line = std::async(std::launch::async, [in] {
    std::string text;
    // The console delivers the typed \r as \r\n, so the loop stops at the newline.
    while (!text.ends_with('\n')) {
      char buf[2];
      // The two-byte buffer forces é (2 bytes), ✓ (3) and 😀 (4) to be split across reads.
      ErrorOr<size_t> got = ReadSome(reinterpret_cast<FileId>(in), buf, sizeof buf);
      if (!got) return text + "[read: " + got.error().Message() + "]";
      if (*got == 0) return text + "[end]";
      text.append(buf, *got);
    }
    return text;
  });
  return WriteStdout(boundedWait(line, "line")) ? 0 : 1;
}

// The child side: "--echo-args" writes each argument it received, NUL-terminated;
// "--exit N" ends with status N after writing "err" to standard error; "--sleep" waits.
int childMain() {
  int count = 0;
  // The child splits its own command line with CommandLineToArgvW; argv[0] is the program and
  // argv[1] the mode.
  wchar_t** argv = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  std::string mode = count > 1 ? win32::Narrow(argv[1]) : "";
  if (mode == "--echo-args") {
    std::string out;
    // A NUL after each argument keeps empty arguments and arguments containing blanks apart.
    for (int i = 2; i < count; ++i) out += win32::Narrow(argv[i]) + '\0';
    return WriteStdout(out) ? 0 : 1;
  }
  if (mode == "--echo-env") {
    return WriteStdout(EnvValue(win32::Narrow(argv[2])).value_or("<unset>")) ? 0 : 1;
  }
  if (mode == "--exit") {
    if (!WriteStderr("err")) return 1;
    // The number from the command line becomes the exit status.
    return std::stoi(win32::Narrow(argv[2]));
  }
  if (mode == "--sleep") {
    ::Sleep(60000);
    return 0;
  }
  if (mode == "--console-interrupt") return consoleInterruptChild();
  if (mode == "--console-read") return consoleReadChild();
  // An unknown mode returns -1.
  return -1;
}

// Splits at each NUL: "a\0\0" gives "a" at 0..1, then "" at 2..2, then stops at 3, so every
// NUL-terminated argument, empty ones included, comes back.
std::vector<std::string> splitNul(const std::string& s) {
  std::vector<std::string> out;
  for (size_t at = 0; at < s.size();) {
    size_t end = s.find('\0', at);
    out.push_back(s.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

// This test program itself, started as the child with `args` (see childMain).
SpawnRequest selfChild(std::vector<std::string> args) {
  ErrorOr<std::string> self = desktop::ExecutablePath();
  // A failure is recorded, but the request is still returned, with an empty program, so the test
  // fails at the spawn instead of here.
  EXPECT_TRUE(self.ok()) << failureOf(self);
  SpawnRequest r;
  r.program = self ? *self : std::string();
  r.args = std::move(args);
  return r;
}

TEST(Processes, EachArgumentArrivesUnchanged) {
  std::vector<std::string> args = {"plain",  "",     "two words", "say \"hi\"", "C:\\dir\\",
                                   "a\\\"b", "\\\\", "tab\there", "ünïcödé ✓",  "%PATH%&|<>^"};
  SpawnRequest r = selfChild({"--echo-args"});
  r.args.insert(r.args.end(), args.begin(), args.end());
  ErrorOr<Completed> done = RunCollecting(r);
  ASSERT_TRUE(done.ok()) << failureOf(done);
  EXPECT_EQ(done->exitCode, 0);
  // Empty arguments, quotes, trailing backslashes, tabs, non-ASCII text and cmd.exe metacharacters
  // must all survive quoting and the child's splitting.
  EXPECT_EQ(splitNul(done->out), args);
}

// The collected output of a child that must start and be waited for.
Completed collected(const SpawnRequest& r) {
  ErrorOr<Completed> done = RunCollecting(r);
  EXPECT_TRUE(done.ok()) << failureOf(done);
  // On failure, a default Completed lets the caller's expectations fail rather than touching an
  // error.
  return done ? std::move(done).value() : Completed{};
}

TEST(Processes, ExitCodeErrorStreamAndEnvironment) {
  SpawnRequest r = selfChild({"--exit", "7"});
  Completed done = collected(r);
  EXPECT_EQ(done.exitCode, 7);
  // Standard error is collected apart from standard output.
  EXPECT_EQ(done.err, "err");

  r.args = {"--echo-env", "LOAM_PROBE"};
  // The given list is the child's environment; after reset() below, the child inherits the
  // parent's environment, including what SetEnv changed.
  r.environment = std::vector<std::string>{"LOAM_PROBE=given ✓", "SystemRoot=C:\\windows"};
  EXPECT_EQ(collected(r).out, "given ✓");
  r.environment.reset();
  ASSERT_EQ(failureOf(SetEnv("LOAM_PROBE", "inherited")), "");
  EXPECT_EQ(EnvValue("LOAM_PROBE").value_or(""), "inherited");
  EXPECT_EQ(collected(r).out, "inherited");

  SpawnRequest none;
  none.program = "no-such-program-anywhere";
  ErrorOr<Spawned> missing = Spawn(none);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().domain(), ErrorDomain::Win32);
  // A missing program keeps the Win32 code, and its message is "start <program>: " followed by the
  // system's text for that code.
  EXPECT_EQ(missing.error().code(), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(missing.error().Message(),
            "start no-such-program-anywhere: " + win32::SystemText(ERROR_FILE_NOT_FOUND));
}

// A batch file runs through cmd.exe and gets its arguments as cmd.exe reads them; those
// that cmd.exe would act on are refused.
TEST(Processes, BatchFilesGetTheirArgumentsOrAreRefused) {
  // The folder name holds a space, so the batch path needs quoting on the cmd.exe line.
  std::string dir = TempDir() + "\\loam bat " + std::to_string(ProcessId());
  ASSERT_TRUE(::CreateDirectoryW(win32::Widen(dir).c_str(), nullptr));
  std::string bat = dir + "\\show.bat";
  ErrorOr<FileId> f = OpenFile(bat, kCreateForWriting, 0644);
  ASSERT_TRUE(f.ok()) << failureOf(f);
  EXPECT_TRUE(WriteAll(*f, "@echo [%1] [%2] [%3]\r\n").ok());
  EXPECT_TRUE(CloseFile(*f).ok());
  SpawnRequest r;
  r.program = dir + "\\show";  // found through PATHEXT
  r.args = {"two words", "plain", "C:\\dir\\"};
  // cmd.exe hands %1 the quoted argument with its quotes, and the trailing backslash of %3 stays.
  EXPECT_EQ(collected(r).out, "[\"two words\"] [plain] [C:\\dir\\]\r\n");
  r.args = {"a&calc"};
  // An argument with & is refused before anything runs, with the argument named in the message.
  EXPECT_EQ(failureOf(RunCollecting(r)),
            "start " + r.program + ": argument cannot be passed to a batch file: a&calc");
  ::DeleteFileW(win32::Widen(bat).c_str());
  ::RemoveDirectoryW(win32::Widen(dir).c_str());
}

TEST(Processes, KillEndsTheChildOnce) {
  SpawnRequest r = selfChild({"--sleep"});
  // Output is discarded, so no pipe needs draining while the child sleeps.
  r.out = ChildStream::Null;
  ErrorOr<Spawned> s = Spawn(r);
  ASSERT_TRUE(s.ok()) << failureOf(s);
  EXPECT_EQ(failureOf(s->child->Kill()), "");
  ErrorOr<int64_t> code = s->child->Wait();
  ASSERT_TRUE(code.ok()) << failureOf(code);
  // A killed child reports 137; a second Kill reports that the process has already finished.
  EXPECT_EQ(*code, 137);
  EXPECT_EQ(failureOf(s->child->Kill()), "kill: process already finished");
}

// Console signals and reads, each in a child with a console of its own. Where the system
// refuses the console call that drives the test, it is skipped with the reason.
TEST(Console, InterruptReachesTheSubscription) {
  Completed done = collected(selfChild({"--console-interrupt"}));
  // The child prints "unsupported: " when the system refuses the console call, and the test is
  // then skipped with that text.
  if (done.out.starts_with("unsupported: ")) GTEST_SKIP() << done.out;
  EXPECT_EQ(done.out, "interrupt");
  EXPECT_EQ(done.exitCode, 0);
}

TEST(Console, TypedLineReadsAsUtf8) {
  Completed done = collected(selfChild({"--console-read"}));
  if (done.out.starts_with("unsupported: ")) GTEST_SKIP() << done.out;
  EXPECT_EQ(done.out, "hé ✓😀\r\n");
  EXPECT_EQ(done.exitCode, 0);
}

TEST(Files, WriteReadStatListAndAppend) {
  std::string dir = TempDir() + "\\loam-files-" + std::to_string(ProcessId());
  ASSERT_TRUE(::CreateDirectoryW(win32::Widen(dir).c_str(), nullptr));
  std::string path = dir + "\\ñame.txt";
  OpenMode w;
  w.read = false;
  // Truncate for the first write; the second open appends instead.
  w.write = w.create = w.truncate = true;
  ErrorOr<FileId> f = OpenFile(path, w, 0644);
  ASSERT_TRUE(f.ok()) << failureOf(f);
  EXPECT_TRUE(WriteAll(*f, "hello").ok());
  EXPECT_EQ(failureOf(CloseFile(*f)), "");
  OpenMode a;
  a.read = false;
  a.write = a.append = true;
  f = OpenFile(path, a, 0644);
  ASSERT_TRUE(f.ok()) << failureOf(f);
  EXPECT_TRUE(WriteAll(*f, " world").ok());
  EXPECT_TRUE(CloseFile(*f).ok());

  auto text = ReadFile(path);
  ASSERT_TRUE(text.ok()) << failureOf(text);
  EXPECT_EQ(*text, "hello world");
  auto info = StatPath(path, true);
  ASSERT_TRUE(info.ok()) << failureOf(info);
  EXPECT_EQ(info->size, 11);
  // Mode reads as 0666 although 0644 was requested.
  EXPECT_EQ(info->mode, 0666u);
  int64_t age = NowNanos() - info->mtimeNanos;
  // The write time must lie between 5 s ahead of now and 60 s before it.
  EXPECT_TRUE(age > -5'000'000'000 && age < 60'000'000'000) << age;
  auto entries = ListDir(dir);
  ASSERT_TRUE(entries.ok()) << failureOf(entries);
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_EQ((*entries)[0].name, "ñame.txt");
  auto dirInfo = StatPath(dir, true);
  ASSERT_TRUE(dirInfo.ok()) << failureOf(dirInfo);
  EXPECT_TRUE(dirInfo->isDir());

  auto absent = StatPath(dir + "\\absent", true);
  ASSERT_FALSE(absent.ok());
  EXPECT_EQ(absent.error().domain(), ErrorDomain::Win32);
  EXPECT_EQ(absent.error().code(), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(absent.error().Message(),
            "stat " + dir + "\\absent: " + win32::SystemText(ERROR_FILE_NOT_FOUND));
  // Reading a directory fails with "is a directory" after the operation and path.
  EXPECT_EQ(failureOf(ReadFile(dir)), "read " + dir + ": is a directory");

  ::DeleteFileW(win32::Widen(path).c_str());
  ::RemoveDirectoryW(win32::Widen(dir).c_str());
}

// The watcher's next event. A bound keeps a broken watcher from hanging the run.
WatchEvent nextEvent(Watcher& watcher) {
  // Wait runs on another thread, so the wait can be bounded; on timeout the process exits, as the
  // async future's destructor would block.
  auto next = std::async(std::launch::async, [&] { return watcher.Wait(); });
  if (next.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    std::printf("watcher gave no event within 10 s\n");
    std::fflush(stdout);
    ::ExitProcess(1);
  }
  ErrorOr<std::optional<WatchEvent>> got = next.get();
  EXPECT_TRUE(got.ok()) << failureOf(got);
  EXPECT_TRUE(got && got->has_value()) << "the watcher ended";
  // On failure, an empty event lets the caller's checks fail instead of dereferencing nothing.
  return got && got->has_value() ? **got : WatchEvent{};
}

TEST(Watch, ReportsNewAndChangedFiles) {
  std::string dir = TempDir() + "\\loam-watch-" + std::to_string(ProcessId());
  ASSERT_TRUE(::CreateDirectoryW(win32::Widen(dir).c_str(), nullptr));
  auto made = MakeWatcher(16);
  ASSERT_TRUE(made.ok()) << failureOf(made);
  std::unique_ptr<Watcher> watcher = std::move(made).value();
  ASSERT_EQ(failureOf(watcher->Add(dir)), "");
  // Adding a missing path fails with a message starting "watch <path>: ".
  EXPECT_TRUE(failureOf(watcher->Add(dir + "\\absent")).starts_with("watch " + dir + "\\absent: "));
  std::string path = dir + "\\new.txt";
  ErrorOr<FileId> f = OpenFile(path, kCreateForWriting, 0644);
  ASSERT_TRUE(f.ok()) << failureOf(f);
  EXPECT_TRUE(CloseFile(*f).ok());
  // The read was in flight since Add, so the change is waiting.
  WatchEvent event = nextEvent(*watcher);
  EXPECT_TRUE(event.ops & kWatchCreate) << event.ops;
  EXPECT_EQ(event.path, JoinPath(dir, "new.txt"));
  watcher.reset();
  ::DeleteFileW(win32::Widen(path).c_str());
  ::RemoveDirectoryW(win32::Widen(dir).c_str());
}

// A watched file reports its own changes under its own path, and nothing of its siblings.
TEST(Watch, SingleFileReportsOnlyItself) {
  std::string dir = TempDir() + "\\loam-watch-file-" + std::to_string(ProcessId());
  ASSERT_TRUE(::CreateDirectoryW(win32::Widen(dir).c_str(), nullptr));
  std::string path = dir + "\\watched.txt", sibling = dir + "\\other.txt";
  ErrorOr<FileId> f = OpenFile(path, kCreateForWriting, 0644);
  ASSERT_TRUE(f.ok()) << failureOf(f);
  auto made = MakeWatcher(16);
  ASSERT_TRUE(made.ok()) << failureOf(made);
  std::unique_ptr<Watcher> watcher = std::move(made).value();
  // The watch starts after the file exists; the sibling created next must not be reported, so the
  // first event is the write to path.
  ASSERT_EQ(failureOf(watcher->Add(path)), "");
  ErrorOr<FileId> s = OpenFile(sibling, kCreateForWriting, 0644);
  ASSERT_TRUE(s.ok()) << failureOf(s);
  EXPECT_TRUE(CloseFile(*s).ok());
  EXPECT_TRUE(WriteAll(*f, "changed").ok());
  EXPECT_TRUE(CloseFile(*f).ok());
  WatchEvent event = nextEvent(*watcher);
  EXPECT_EQ(event.path, path);
  EXPECT_TRUE(event.ops & kWatchWrite) << event.ops;
  watcher.reset();
  ::DeleteFileW(win32::Widen(path).c_str());
  ::DeleteFileW(win32::Widen(sibling).c_str());
  ::RemoveDirectoryW(win32::Widen(dir).c_str());
}

TEST(Sockets, LoopbackRoundTripAndWaker) {
  // Port 0 lets the system pick a free port, read back through LocalAddress.
  ErrorOr<Socket> listening = ListenTcp("127.0.0.1", 0);
  ASSERT_TRUE(listening.ok()) << failureOf(listening);
  Socket listener = std::move(listening).value();
  ErrorOr<SocketAddress> at = LocalAddress(listener.id());
  ASSERT_TRUE(at.ok()) << failureOf(at);
  std::string port = std::to_string(at->port);
  ErrorOr<Socket> client = ConnectTcp("127.0.0.1", port, 5000);
  ASSERT_TRUE(client.ok()) << failureOf(client);
  ErrorOr<Socket> server = AcceptTcp(listener);
  ASSERT_TRUE(server.ok()) << failureOf(server);

  char buf[16];
  // With nothing sent yet, ReceiveNow returns at once with wouldBlock set.
  ErrorOr<Transfer> now = ReceiveNow(server->id(), buf, sizeof buf);
  ASSERT_TRUE(now.ok()) << failureOf(now);
  EXPECT_TRUE(now->wouldBlock);
  EXPECT_TRUE(SendAll(client->id(), "ping").ok());
  // ReceiveFull waits until exactly four bytes have come.
  ErrorOr<void> got = ReceiveFull(server->id(), buf, 4);
  EXPECT_TRUE(got.ok()) << failureOf(got);
  EXPECT_EQ(std::string(buf, 4), "ping");
  EXPECT_EQ(failureOf(SetReadTimeout(server->id(), 100)), "");
  // With a 100 ms read timeout and no data, the read fails with the fixed timeout message.
  ErrorOr<void> late = ReceiveFull(server->id(), buf, 1);
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().Message(), "read tcp: i/o timeout");
  EXPECT_EQ(late.error().domain(), ErrorDomain::Win32);
  EXPECT_EQ(failureOf(ShutdownWrite(client->id())), "");
  EXPECT_EQ(failureOf(SetReadTimeout(server->id(), 0)), "");
  // After the client shuts down its writing side, the next full read fails with "EOF".
  EXPECT_EQ(failureOf(ReceiveFull(server->id(), buf, 1)), "EOF");

  Waker waker;
  ASSERT_TRUE(waker.ok());
  PollEntry entries[1] = {{waker.id(), true, false}};
  // A zero timeout polls without waiting; the waker is not readable until woken.
  EXPECT_EQ(failureOf(PollSockets(entries, 0)), "");
  EXPECT_FALSE(entries[0].readable);
  waker.Wake();
  EXPECT_EQ(failureOf(PollSockets(entries, 2000)), "");
  EXPECT_TRUE(entries[0].readable);
  // Drain clears the wakeup, so the next poll finds it unreadable again.
  waker.Drain();
  EXPECT_EQ(failureOf(PollSockets(entries, 0)), "");
  EXPECT_FALSE(entries[0].readable);

  // A connection still waiting in the backlog when the listener closes.
  ErrorOr<Socket> pending = ConnectTcp("127.0.0.1", port, 2000);
  listener.close();
  ErrorOr<Socket> refused = ConnectTcp("127.0.0.1", port, 2000);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().domain(), ErrorDomain::Win32);
  EXPECT_TRUE(refused.error().Message().starts_with("dial tcp 127.0.0.1:" + port + ": "))
      << refused.error().Message();
  // Port 70000 is above 65535 and is rejected as an invalid address.
  EXPECT_EQ(failureOf(ListenTcp("127.0.0.1", 70000)),
            "listen tcp 127.0.0.1:70000: invalid address");
}

TEST(Clock, LocalTimeAndFarDates) {
  int64_t now = NowNanos();
  EXPECT_TRUE(now > 1'600'000'000'000'000'000LL);
  LocalTime epoch = ToLocalTime(0);
  // Local time at the epoch falls on either side of the new year, depending on the zone's offset.
  EXPECT_TRUE(epoch.year == 1969 || epoch.year == 1970);
  // Zone offsets are whole minutes.
  EXPECT_EQ(epoch.offset % 60, 0);
  // Beyond the system calendar: broken down in UTC.
  LocalTime distant = ToLocalTime(1'000'000'000'000LL);
  // 1e12 seconds is about 31,688 years after 1970, giving 33658.
  EXPECT_EQ(distant.year, 33658);
  EXPECT_EQ(distant.zone, "UTC");
  LocalTime early = ToLocalTime(-20'000'000'000LL);  // 1336
  // -2e10 seconds is about 634 years before 1970, giving 1336.
  EXPECT_EQ(early.year, 1336);
  // Holds only for a weekday in 0..6, so a negative or too-large value fails.
  EXPECT_EQ(early.weekday, (early.weekday + 7) % 7);
}

}  // namespace
}  // namespace loam::platform

int main(int argc, char** argv) {
  // Children are started with a "--" mode as their first argument, so this check runs before gtest
  // sees the arguments.
  if (argc > 1 && std::string(argv[1]).starts_with("--")) return loam::platform::childMain();
  loam::platform::PrepareProcess();
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
