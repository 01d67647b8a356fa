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
#include <string>

#include "platform/clock.h"
#include "platform/desktop.h"
#include "platform/files.h"
#include "platform/platform.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/sockets.h"
#include "platform/watch.h"
#include "platform/win32/text.h"

namespace loam::platform {
namespace {

std::string scratchKey() { return "Software\\loam-windows-test-" + std::to_string(ProcessId()); }

TEST(Registry, RoundTripThroughTheSystemRegistry) {
  using namespace registry;
  std::string key = scratchKey();
  std::string sub = key + "\\Sub\\Deeper";
  ASSERT_TRUE(WriteString(Root::CurrentUser, sub, "name", "välue ✓").ok());
  ASSERT_TRUE(WriteDword(Root::CurrentUser, sub, "Count", 4294967295u).ok());
  ASSERT_TRUE(WriteString(Root::CurrentUser, key + "\\", "", "default").ok());  // trailing "\"

  auto s = ReadString(Root::CurrentUser, sub, "NAME");  // names ignore case
  EXPECT_TRUE(s.ok());
  EXPECT_EQ(s.value, "välue ✓");
  auto n = ReadInteger(Root::CurrentUser, sub, "count");
  EXPECT_TRUE(n.ok());
  EXPECT_EQ(n.value, 4294967295u);
  EXPECT_EQ(ReadString(Root::CurrentUser, key, "").value, "default");

  EXPECT_EQ(ReadInteger(Root::CurrentUser, sub, "name").status.code, kUnexpectedType);
  EXPECT_EQ(ReadString(Root::CurrentUser, sub, "Count").status.text, kUnexpectedTypeText);
  auto missing = ReadString(Root::CurrentUser, sub, "absent");
  EXPECT_EQ(missing.status.code, kNotFound);
  EXPECT_EQ(missing.status.text, kNotFoundText);
  EXPECT_EQ(OpenKey(Root::CurrentUser, key + "\\Nope").code, kNotFound);
  EXPECT_TRUE(OpenKey(Root::CurrentUser, sub).ok());

  auto keys = SubkeyNames(Root::CurrentUser, key);
  EXPECT_TRUE(keys.ok());
  EXPECT_EQ(keys.value, std::vector<std::string>{"Sub"});
  auto values = ValueNames(Root::CurrentUser, sub);
  EXPECT_EQ(values.value.size(), 2u);

  EXPECT_EQ(DeleteValue(Root::CurrentUser, sub, "absent").code, kNotFound);
  EXPECT_TRUE(DeleteValue(Root::CurrentUser, sub, "name").ok());
  EXPECT_EQ(ReadString(Root::CurrentUser, sub, "name").status.code, kNotFound);
  // A key with subkeys stays, as the system's own call refuses it.
  EXPECT_EQ(DeleteKey(Root::CurrentUser, key + "\\Sub").code, kAccessDenied);
  EXPECT_EQ(DeleteKey(Root::CurrentUser, "").code, kAccessDenied);
  EXPECT_FALSE(WriteString(Root::CurrentUser, key + "\\\\x", "a", "b").ok());  // empty name
  EXPECT_TRUE(DeleteTree(Root::CurrentUser, key).ok());
  EXPECT_EQ(OpenKey(Root::CurrentUser, key).code, kNotFound);
}

// The child side: "--echo-args" writes each argument it received, NUL-terminated;
// "--exit N" ends with status N after writing "err" to standard error; "--sleep" waits.
int childMain() {
  int count = 0;
  wchar_t** argv = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  std::string mode = count > 1 ? win32::Narrow(argv[1]) : "";
  if (mode == "--echo-args") {
    std::string out;
    for (int i = 2; i < count; ++i) out += win32::Narrow(argv[i]) + '\0';
    WriteStdout(out);
    return 0;
  }
  if (mode == "--echo-env") {
    WriteStdout(GetEnv(win32::Narrow(argv[2]).c_str()).value_or("<unset>"));
    return 0;
  }
  if (mode == "--exit") {
    WriteStderr("err");
    return std::stoi(win32::Narrow(argv[2]));
  }
  if (mode == "--sleep") {
    ::Sleep(60000);
    return 0;
  }
  return -1;
}

std::vector<std::string> splitNul(const std::string& s) {
  std::vector<std::string> out;
  for (size_t at = 0; at < s.size();) {
    size_t end = s.find('\0', at);
    out.push_back(s.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

TEST(Processes, EachArgumentArrivesUnchanged) {
  SpawnRequest r;
  r.program = desktop::ExecutablePath();
  std::vector<std::string> args = {"plain",  "",     "two words", "say \"hi\"", "C:\\dir\\",
                                   "a\\\"b", "\\\\", "tab\there", "ünïcödé ✓",  "%PATH%&|<>^"};
  r.args = {"--echo-args"};
  r.args.insert(r.args.end(), args.begin(), args.end());
  Completed done = RunCollecting(r);
  EXPECT_EQ(done.startError, "");
  EXPECT_EQ(done.exitCode, 0);
  EXPECT_EQ(splitNul(done.out), args);
}

TEST(Processes, ExitCodeErrorStreamAndEnvironment) {
  SpawnRequest r;
  r.program = desktop::ExecutablePath();
  r.args = {"--exit", "7"};
  Completed done = RunCollecting(r);
  EXPECT_EQ(done.exitCode, 7);
  EXPECT_EQ(done.err, "err");

  r.args = {"--echo-env", "LOAM_PROBE"};
  r.environment = std::vector<std::string>{"LOAM_PROBE=given ✓", "SystemRoot=C:\\windows"};
  EXPECT_EQ(RunCollecting(r).out, "given ✓");
  r.environment.reset();
  ASSERT_EQ(SetEnv("LOAM_PROBE", "inherited"), "");
  EXPECT_EQ(EnvValue("LOAM_PROBE").value_or(""), "inherited");
  EXPECT_EQ(RunCollecting(r).out, "inherited");

  std::string error;
  SpawnRequest none;
  none.program = "no-such-program-anywhere";
  EXPECT_FALSE(Spawn(none, error).has_value());
  EXPECT_TRUE(error.starts_with("start no-such-program-anywhere: ")) << error;
}

// A batch file runs through cmd.exe and gets its arguments as cmd.exe reads them; those
// that cmd.exe would act on are refused.
TEST(Processes, BatchFilesGetTheirArgumentsOrAreRefused) {
  std::string dir = TempDir() + "\\loam bat " + std::to_string(ProcessId());
  ASSERT_TRUE(::CreateDirectoryW(win32::Widen(dir).c_str(), nullptr));
  std::string bat = dir + "\\show.bat";
  std::string error;
  OpenMode w;
  w.read = false;
  w.write = w.create = true;
  FileId f = OpenFile(bat, w, 0644, error);
  ASSERT_TRUE(f != kNoFile) << error;
  WriteAll(f, "@echo [%1] [%2] [%3]\r\n");
  CloseFile(f);
  SpawnRequest r;
  r.program = dir + "\\show";  // found through PATHEXT
  r.args = {"two words", "plain", "C:\\dir\\"};
  Completed done = RunCollecting(r);
  EXPECT_EQ(done.startError, "");
  EXPECT_EQ(done.out, "[\"two words\"] [plain] [C:\\dir\\]\r\n");
  r.args = {"a&calc"};
  done = RunCollecting(r);
  EXPECT_EQ(done.startError,
            "start " + r.program + ": argument cannot be passed to a batch file: a&calc");
  ::DeleteFileW(win32::Widen(bat).c_str());
  ::RemoveDirectoryW(win32::Widen(dir).c_str());
}

TEST(Processes, KillEndsTheChildOnce) {
  SpawnRequest r;
  r.program = desktop::ExecutablePath();
  r.args = {"--sleep"};
  r.out = ChildStream::Null;
  std::string error;
  auto s = Spawn(r, error);
  ASSERT_TRUE(s.has_value()) << error;
  EXPECT_EQ(s->child->Kill(), "");
  EXPECT_EQ(s->child->Wait(), 137);
  EXPECT_EQ(s->child->Kill(), "kill: process already finished");
}

TEST(Files, WriteReadStatListAndAppend) {
  std::string dir = TempDir() + "\\loam-files-" + std::to_string(ProcessId());
  ASSERT_TRUE(::CreateDirectoryW(win32::Widen(dir).c_str(), nullptr));
  std::string path = dir + "\\ñame.txt";
  std::string error;
  OpenMode w;
  w.read = false;
  w.write = w.create = w.truncate = true;
  FileId f = OpenFile(path, w, 0644, error);
  ASSERT_TRUE(f != kNoFile) << error;
  EXPECT_TRUE(WriteAll(f, "hello").ok());
  EXPECT_EQ(CloseFile(f), "");
  OpenMode a;
  a.read = false;
  a.write = a.append = true;
  f = OpenFile(path, a, 0644, error);
  ASSERT_TRUE(f != kNoFile) << error;
  EXPECT_TRUE(WriteAll(f, " world").ok());
  CloseFile(f);

  auto text = ReadFile(path, error);
  ASSERT_TRUE(text.has_value()) << error;
  EXPECT_EQ(*text, "hello world");
  auto info = StatPath(path, true, error);
  ASSERT_TRUE(info.has_value()) << error;
  EXPECT_EQ(info->size, 11);
  EXPECT_EQ(info->mode, 0666u);
  int64_t age = NowNanos() - info->mtimeNanos;
  EXPECT_TRUE(age > -5'000'000'000 && age < 60'000'000'000) << age;
  auto entries = ListDir(dir, error);
  ASSERT_TRUE(entries.has_value()) << error;
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_EQ((*entries)[0].name, "ñame.txt");
  EXPECT_TRUE(StatPath(dir, true, error)->isDir());

  EXPECT_FALSE(StatPath(dir + "\\absent", true, error).has_value());
  EXPECT_TRUE(error.starts_with("stat " + dir + "\\absent: ")) << error;
  EXPECT_FALSE(ReadFile(dir, error).has_value());
  EXPECT_EQ(error, "read " + dir + ": is a directory");

  ::DeleteFileW(win32::Widen(path).c_str());
  ::RemoveDirectoryW(win32::Widen(dir).c_str());
}

TEST(Watch, ReportsNewAndChangedFiles) {
  std::string dir = TempDir() + "\\loam-watch-" + std::to_string(ProcessId());
  ASSERT_TRUE(::CreateDirectoryW(win32::Widen(dir).c_str(), nullptr));
  std::string error;
  auto watcher = MakeWatcher(16, error);
  ASSERT_TRUE(watcher != nullptr) << error;
  ASSERT_EQ(watcher->Add(dir), "");
  EXPECT_TRUE(watcher->Add(dir + "\\absent").starts_with("watch " + dir + "\\absent: "));
  std::string path = dir + "\\new.txt";
  OpenMode w;
  w.read = false;
  w.write = w.create = true;
  FileId f = OpenFile(path, w, 0644, error);
  ASSERT_TRUE(f != kNoFile) << error;
  CloseFile(f);
  // The read was in flight since Add, so the change is waiting; a bound keeps a broken
  // watcher from hanging the run.
  auto next = std::async(std::launch::async, [&] {
    WatchEvent e;
    std::string why;
    Watcher::Next n = watcher->Wait(e, why);
    return std::make_pair(n, e);
  });
  if (next.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    std::printf("watcher gave no event within 10 s\n");
    std::fflush(stdout);
    ::ExitProcess(1);
  }
  auto [kind, event] = next.get();
  EXPECT_TRUE(kind == Watcher::Next::Event);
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
  std::string error;
  OpenMode w;
  w.read = false;
  w.write = w.create = true;
  FileId f = OpenFile(path, w, 0644, error);
  ASSERT_TRUE(f != kNoFile) << error;
  auto watcher = MakeWatcher(16, error);
  ASSERT_TRUE(watcher != nullptr) << error;
  ASSERT_EQ(watcher->Add(path), "");
  FileId s = OpenFile(sibling, w, 0644, error);
  ASSERT_TRUE(s != kNoFile) << error;
  CloseFile(s);
  EXPECT_TRUE(WriteAll(f, "changed").ok());
  CloseFile(f);
  auto next = std::async(std::launch::async, [&] {
    WatchEvent e;
    std::string why;
    Watcher::Next n = watcher->Wait(e, why);
    return std::make_pair(n, e);
  });
  if (next.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    std::printf("file watcher gave no event within 10 s\n");
    std::fflush(stdout);
    ::ExitProcess(1);
  }
  auto [kind, event] = next.get();
  EXPECT_TRUE(kind == Watcher::Next::Event);
  EXPECT_EQ(event.path, path);
  EXPECT_TRUE(event.ops & kWatchWrite) << event.ops;
  watcher.reset();
  ::DeleteFileW(win32::Widen(path).c_str());
  ::DeleteFileW(win32::Widen(sibling).c_str());
  ::RemoveDirectoryW(win32::Widen(dir).c_str());
}

TEST(Sockets, LoopbackRoundTripAndWaker) {
  std::string error;
  Socket listener = ListenTcp("127.0.0.1", 0, error);
  ASSERT_TRUE(listener.valid()) << error;
  SocketAddress at;
  ASSERT_TRUE(LocalAddress(listener.id(), at, error)) << error;
  Socket client = ConnectTcp("127.0.0.1", std::to_string(at.port), 5000, error);
  ASSERT_TRUE(client.valid()) << error;
  Socket server = AcceptTcp(listener, error);
  ASSERT_TRUE(server.valid()) << error;

  char buf[16];
  SocketIo now = ReceiveNow(server.id(), buf, sizeof buf);
  EXPECT_TRUE(now.ok() && now.wouldBlock);
  EXPECT_TRUE(SendAll(client.id(), "ping").ok());
  SocketIo got = ReceiveFull(server.id(), buf, 4);
  EXPECT_TRUE(got.ok()) << got.error;
  EXPECT_EQ(std::string(buf, got.count), "ping");
  EXPECT_EQ(SetReadTimeout(server.id(), 100), "");
  EXPECT_EQ(ReceiveFull(server.id(), buf, 1).error, "read tcp: i/o timeout");
  EXPECT_EQ(ShutdownWrite(client.id()), "");
  EXPECT_EQ(SetReadTimeout(server.id(), 0), "");
  EXPECT_EQ(ReceiveFull(server.id(), buf, 1).error, "EOF");

  Waker waker;
  ASSERT_TRUE(waker.ok());
  PollEntry entries[1] = {{waker.id(), true, false}};
  EXPECT_EQ(PollSockets(entries, 0), "");
  EXPECT_FALSE(entries[0].readable);
  waker.Wake();
  EXPECT_EQ(PollSockets(entries, 2000), "");
  EXPECT_TRUE(entries[0].readable);
  waker.Drain();
  EXPECT_EQ(PollSockets(entries, 0), "");
  EXPECT_FALSE(entries[0].readable);

  Socket refused = ConnectTcp("127.0.0.1", std::to_string(at.port), 2000, error);
  listener.close();
  refused = ConnectTcp("127.0.0.1", std::to_string(at.port), 2000, error);
  EXPECT_FALSE(refused.valid());
  EXPECT_TRUE(error.starts_with("dial tcp 127.0.0.1:" + std::to_string(at.port) + ": ")) << error;
}

TEST(Clock, LocalTimeAndFarDates) {
  int64_t now = NowNanos();
  EXPECT_TRUE(now > 1'600'000'000'000'000'000LL);
  LocalTime epoch = ToLocalTime(0);
  EXPECT_TRUE(epoch.year == 1969 || epoch.year == 1970);
  EXPECT_EQ(epoch.offset % 60, 0);
  // Beyond the system calendar: broken down in UTC.
  LocalTime distant = ToLocalTime(1'000'000'000'000LL);
  EXPECT_EQ(distant.year, 33658);
  EXPECT_EQ(distant.zone, "UTC");
  LocalTime early = ToLocalTime(-20'000'000'000LL);  // 1336
  EXPECT_EQ(early.year, 1336);
  EXPECT_EQ(early.weekday, (early.weekday + 7) % 7);
}

}  // namespace
}  // namespace loam::platform

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]).starts_with("--")) return loam::platform::childMain();
  loam::platform::PrepareProcess();
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
