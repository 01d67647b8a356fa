// Message boxes on Windows: the system's box, from user32, which is loaded the first time a
// box is shown so that scripts without one never pay for the window system.
#include "platform/messagebox.h"

#include <windows.h>

#include <mutex>

#include "platform/win32/text.h"

namespace loam::platform {

namespace {

struct User32 {
  decltype(&::MessageBoxW) messageBox = nullptr;
  decltype(&::GetForegroundWindow) foregroundWindow = nullptr;
};

// The functions, or nulls when user32 cannot be loaded; tried again on the next call then.
User32 user32() {
  static std::mutex mu;
  static User32 found;
  std::lock_guard<std::mutex> hold(mu);
  if (found.messageBox) return found;
  HMODULE lib = ::LoadLibraryExW(L"user32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (!lib) return {};
  User32 f;
  f.messageBox = reinterpret_cast<decltype(&::MessageBoxW)>(
      reinterpret_cast<void*>(::GetProcAddress(lib, "MessageBoxW")));
  f.foregroundWindow = reinterpret_cast<decltype(&::GetForegroundWindow)>(
      reinterpret_cast<void*>(::GetProcAddress(lib, "GetForegroundWindow")));
  if (!f.messageBox) return {};
  found = f;  // user32 stays loaded for the rest of the run
  return found;
}

}  // namespace

int ShowMessageBox(std::string_view text, std::string_view caption, uint32_t style) {
  User32 api = user32();
  if (!api.messageBox) return 0;
  HWND owner = api.foregroundWindow ? api.foregroundWindow() : nullptr;
  std::wstring wtext = win32::Widen(text), wcaption = win32::Widen(caption);
  int pressed = api.messageBox(owner, wtext.c_str(), wcaption.c_str(), style);
  // Failure is 0; a system without a display has been seen to answer -1.
  return pressed > 0 ? pressed : 0;
}

}  // namespace loam::platform
