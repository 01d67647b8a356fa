// The Windows line editor: a plain reader. On a console the console's own line editing
// (cursor keys, its history list) does the editing; the history file is kept here.
#include "platform/line_editor.h"

#include <windows.h>

#include <atomic>
#include <deque>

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
    std::string ignored;
    auto text = ReadFile(file_, ignored);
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
    std::string error;
    OpenMode mode;
    mode.read = false;
    mode.write = mode.create = mode.truncate = true;
    FileId f = OpenFile(file_, mode, 0600, error);
    if (f == kNoFile) return;
    WriteAll(f, text);
    CloseFile(f);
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
void onInterrupt() { interrupted.store(true); }

class PlainEditor : public LineEditor {
 public:
  explicit PlainEditor(const LineEditorSettings& s) : prompt_(s.prompt), history_(s.historyFile) {}

  bool ReadLine(std::string& line, std::string& error) override {
    WriteStdout(prompt_);
    HANDLE in = ::GetStdHandle(STD_INPUT_HANDLE);
    bool ok = win32::IsConsole(in) ? readConsoleLine(in, line, error) : readPlainLine(line, error);
    if (!ok) return false;
    if (!line.empty() && line.back() == '\n') line.pop_back();
    if (!line.empty() && line.back() == '\r') line.pop_back();
    history_.add(line);
    return true;
  }

 private:
  static bool readPlainLine(std::string& line, std::string& error) {
    std::string err;
    if (!ReadStdinLine(line, err)) {
      error = err.empty() ? kLineEndOfInput : err;
      return false;
    }
    return true;
  }

  // One line from the console in its cooked mode. Ctrl+C ends the read at once and reaches
  // the interrupt receiver on the system's signal thread.
  static bool readConsoleLine(HANDLE in, std::string& line, std::string& error) {
    interrupted.store(false);
    RedirectInterrupts(onInterrupt);
    line.clear();
    bool ok = true;
    for (;;) {
      char buf[4096];
      size_t got = 0;
      DWORD err = win32::ReadConsoleUtf8(in, buf, sizeof buf, got);
      if (got == 0 && (err == 0 || err == ERROR_OPERATION_ABORTED)) {
        // The read ends empty on Ctrl+C too; the handler's call may come a moment later.
        for (int i = 0; i < 20 && !interrupted.load(); ++i) ::Sleep(5);
        if (interrupted.load()) {
          WriteStdout("^C\n");
          error = kLineInterrupted;
        } else if (err == 0) {
          error = line.empty() ? kLineEndOfInput : "";
          if (!line.empty()) break;
        } else {
          error = win32::SystemText(err);
        }
        ok = false;
        break;
      }
      if (err) {
        error = win32::SystemText(err);
        ok = false;
        break;
      }
      line.append(buf, got);
      if (!line.empty() && line.back() == '\n') break;
    }
    RedirectInterrupts(nullptr);
    return ok;
  }

  std::string prompt_;
  History history_;
};

}  // namespace

std::unique_ptr<LineEditor> OpenLineEditor(const LineEditorSettings& settings, std::string&) {
  return std::make_unique<PlainEditor>(settings);
}

}  // namespace loam::platform
