// Message boxes on POSIX: a zenity dialog under a display, a prompt on the terminal, or
// nothing at all.
#include "platform/messagebox.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/process.h"

namespace loam::platform {

namespace {

struct Button {
  const char* label;  // "_" marks the key that presses it
  int code;
};

constexpr int kOk = 1, kCancel = 2, kAbort = 3, kRetry = 4, kIgnore = 5, kYes = 6, kNo = 7,
              kTryAgain = 10, kContinue = 11;

constexpr Button kOkSet[] = {{"_OK", kOk}};
constexpr Button kOkCancelSet[] = {{"_OK", kOk}, {"_Cancel", kCancel}};
constexpr Button kAbortRetryIgnoreSet[] = {
    {"_Abort", kAbort}, {"_Retry", kRetry}, {"_Ignore", kIgnore}};
constexpr Button kYesNoCancelSet[] = {{"_Yes", kYes}, {"_No", kNo}, {"_Cancel", kCancel}};
constexpr Button kYesNoSet[] = {{"_Yes", kYes}, {"_No", kNo}};
constexpr Button kRetryCancelSet[] = {{"_Retry", kRetry}, {"_Cancel", kCancel}};
constexpr Button kCancelTryContinueSet[] = {
    {"_Cancel", kCancel}, {"_Try Again", kTryAgain}, {"C_ontinue", kContinue}};

// The buttons of a style; empty for a style the system would refuse.
std::span<const Button> buttonsOf(uint32_t style) {
  switch (style & 0xF) {
    case 0:
      return kOkSet;
    case 1:
      return kOkCancelSet;
    case 2:
      return kAbortRetryIgnoreSet;
    case 3:
      return kYesNoCancelSet;
    case 4:
      return kYesNoSet;
    case 5:
      return kRetryCancelSet;
    case 6:
      return kCancelTryContinueSet;
    default:
      return {};
  }
}

// The answer of a box closed without a button: Cancel where there is one, OK for a box
// with nothing else, otherwise no answer.
int closedAnswer(std::span<const Button> buttons) {
  for (const Button& b : buttons)
    if (b.code == kCancel) return kCancel;
  return buttons.size() == 1 ? buttons[0].code : 0;
}

std::string plainLabel(const char* label) {
  std::string out;
  for (const char* p = label; *p; ++p)
    if (*p != '_') out += *p;
  return out;
}

// The icon named by the style's icon bits, as the desktop's icon theme names it.
const char* iconOf(uint32_t style) {
  switch (style & 0xF0) {
    case 0x10:
      return "dialog-error";
    case 0x20:
      return "dialog-question";
    case 0x30:
      return "dialog-warning";
    case 0x40:
      return "dialog-information";
    default:
      return nullptr;
  }
}

// The dialog shows its text after undoing backslash escapes; doubling each backslash
// keeps the text as given.
std::string dialogText(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\\') out += '\\';
    out += c;
  }
  return out;
}

// Runs zenity; nothing when it is not installed. Every button is an extra button, which
// prints its label when pressed, so the answer never depends on an exit status alone.
std::optional<int> zenityBox(std::string_view text, std::string_view caption, uint32_t style,
                             std::span<const Button> buttons) {
  SpawnRequest run;
  run.program = "zenity";
  run.args = {"--question", "--switch", "--no-markup", "--title=" + std::string(caption),
              "--text=" + dialogText(text)};
  if (const char* icon = iconOf(style)) run.args.push_back(std::string("--icon-name=") + icon);
  for (const Button& b : buttons) run.args.push_back(std::string("--extra-button=") + b.label);
  // A dialog program that cannot be run (or waited for) leaves the other ways to ask.
  ErrorOr<Completed> ran = RunCollecting(std::move(run));
  if (!ran) return std::nullopt;
  const Completed& done = *ran;
  std::string pressed = done.out;
  while (!pressed.empty() && (pressed.back() == '\n' || pressed.back() == '\r')) pressed.pop_back();
  for (const Button& b : buttons)
    if (pressed == b.label) return b.code;
  // A dialog that could not reach the display was never shown.
  if (done.err.find("cannot open display") != std::string::npos) return 0;
  return done.exitCode == 1 ? closedAnswer(buttons) : 0;
}

void writeTo(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

// Reads one line from the terminal; false at its end or on a failure.
bool readLine(int fd, std::string& line) {
  line.clear();
  for (;;) {
    char c;
    ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return !line.empty();
    if (c == '\n') return true;
    line += c;
  }
}

std::string lowered(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == ' ' || c == '\t' || c == '\r') continue;
    out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return out;
}

// Offers the buttons on the process's terminal until one is chosen by number or name.
// Nothing when the process has no terminal or is not in its foreground.
std::optional<int> terminalBox(std::string_view text, std::string_view caption,
                               std::span<const Button> buttons) {
  int fd = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  // A job in the background would be stopped by reading the terminal: only the foreground
  // may ask there.
  if (::tcgetpgrp(fd) != ::getpgrp()) {
    ::close(fd);
    return std::nullopt;
  }
  std::string menu;
  for (size_t i = 0; i < buttons.size(); ++i)
    menu += (i ? "  " : "") + std::to_string(i + 1) + ") " + plainLabel(buttons[i].label);
  writeTo(fd, "[" + std::string(caption) + "] " + std::string(text) + "\n" + menu + "\n");
  int answer = -1;
  std::string line;
  while (answer < 0) {
    writeTo(fd, "Choose 1-" + std::to_string(buttons.size()) + ": ");
    if (!readLine(fd, line)) {
      answer = closedAnswer(buttons);
      break;
    }
    std::string choice = lowered(line);
    for (size_t i = 0; i < buttons.size(); ++i)
      if (choice == std::to_string(i + 1) || choice == lowered(plainLabel(buttons[i].label)))
        answer = buttons[i].code;
  }
  ::close(fd);
  return answer;
}

bool hasDisplay() {
  auto set = [](const char* name) {
    auto v = EnvValue(name);
    return v && !v->empty();
  };
  return set("DISPLAY") || set("WAYLAND_DISPLAY");
}

}  // namespace

int ShowMessageBox(std::string_view text, std::string_view caption, uint32_t style) {
  std::span<const Button> buttons = buttonsOf(style);
  if (buttons.empty()) return 0;
  if (hasDisplay())
    if (auto answer = zenityBox(text, caption, style, buttons)) return *answer;
  if (auto answer = terminalBox(text, caption, buttons)) return *answer;
  return 0;
}

}  // namespace loam::platform
