// The Windows line editor: a plain reader. On a console the console's own line editing
// (cursor keys, its history list) does the editing; the history file is kept here.
#include "platform/line_editor.h"

#include <windows.h>

#include <atomic>
#include <deque>
#include <optional>
#include <utility>

#include "platform/files.h"
#include "platform/platform.h"
#include "platform/signals.h"
#include "platform/win32/console.h"
#include "platform/win32/text.h"

namespace loam::platform {

namespace {

// The history file: one line per entry, the newest last, at most kHistorySize.
class History {
 public:
  explicit History(std::string file) : file_(std::move(file)) {
    if (file_.empty()) return;
    // A history file that cannot be read is no history yet.
    ErrorOr<std::string> text = ReadFile(file_);
    if (!text) return;
    for (size_t at = 0; at < text->size();) {
      size_t end = text->find('\n', at);
      if (end == std::string::npos) end = text->size();
      std::string line = text->substr(at, end - at);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (!line.empty()) remember(std::move(line));
      at = end + 1;
    }
  }

  // Records a line and rewrites the file; a file that cannot be written is ignored.
  void add(const std::string& line) {
    if (line.empty() || line.find('\n') != std::string::npos) return;
    remember(line);
    if (file_.empty()) return;
    std::string text;
    for (const std::string& l : lines_) text += l + "\n";
    OpenMode mode;
    mode.read = false;
    mode.write = mode.create = mode.truncate = true;
    ErrorOr<FileId> f = OpenFile(file_, mode, 0600);
    if (!f) return;
    (void)WriteAll(*f, text);  // history is then simply not kept
    (void)CloseFile(*f);
  }

 private:
  void remember(std::string line) {
    lines_.push_back(std::move(line));
    while (lines_.size() > static_cast<size_t>(kHistorySize)) lines_.pop_front();
  }

  std::string file_;
  std::deque<std::string> lines_;
};

std::atomic<bool> interrupted{false};
bool onInterrupt() {
  interrupted.store(true);
  return true;
}

class PlainEditor : public LineEditor {
 public:
  explicit PlainEditor(const LineEditorSettings& s) : prompt_(s.prompt), history_(s.historyFile) {}

  // A prompt is for someone typing: none when standard input is a pipe or a file.
  ErrorOr<std::string> ReadLine() override {
    HANDLE in = ::GetStdHandle(STD_INPUT_HANDLE);
    if (win32::IsConsole(in)) {
      if (ErrorOr<void> shown = WriteStdout(prompt_); !shown) return std::move(shown).error();
    }
    ErrorOr<std::string> read = win32::IsConsole(in) ? readConsoleLine(in) : readPlainLine();
    if (!read) return read;
    std::string& line = *read;
    if (!line.empty() && line.back() == '\n') line.pop_back();
    if (!line.empty() && line.back() == '\r') line.pop_back();
    history_.add(line);
    return read;
  }

 private:
  static ErrorOr<std::string> readPlainLine() {
    ErrorOr<std::optional<std::string>> read = ReadStdinLine();
    if (!read) return std::move(read).error();
    if (!read->has_value()) return SystemError::Text("", kLineEndOfInput);
    return std::move(**read);
  }

  // One line from the console in its cooked mode. Ctrl+C ends the read at once and reaches
  // the interrupt receiver on the system's signal thread.
  static ErrorOr<std::string> readConsoleLine(HANDLE in) {
    interrupted.store(false);
    InterruptReceiver before = RedirectInterrupts(onInterrupt);
    ErrorOr<std::string> result = consoleLine(in);
    RedirectInterrupts(before);
    return result;
  }

  static ErrorOr<std::string> consoleLine(HANDLE in) {
    std::string line;
    for (;;) {
      char buf[4096];
      size_t got = 0;
      DWORD err = win32::ReadConsoleUtf8(in, buf, sizeof buf, got);
      if (got == 0 && (err == 0 || err == ERROR_OPERATION_ABORTED)) {
        // The read ends empty on Ctrl+C too; the handler's call may come a moment later.
        for (int i = 0; i < 20 && !interrupted.load(); ++i) ::Sleep(5);
        if (interrupted.load()) {
          // The echo only tidies the screen: a standard output that is gone fails the next
          // prompt.
          (void)WriteStdout("^C\n");
          return SystemError::Text("", kLineInterrupted);
        }
        if (err != 0) return win32::Failure("read", "stdin", err);
        // The end of input: a last line without its line feed still counts.
        if (line.empty()) return SystemError::Text("", kLineEndOfInput);
        return line;
      }
      if (err) return win32::Failure("read", "stdin", err);
      line.append(buf, got);
      if (!line.empty() && line.back() == '\n') return line;
    }
  }

  std::string prompt_;
  History history_;
};

}  // namespace

ErrorOr<std::unique_ptr<LineEditor>> OpenLineEditor(const LineEditorSettings& settings) {
  return std::unique_ptr<LineEditor>(std::make_unique<PlainEditor>(settings));
}

}  // namespace loam::platform
