// The POSIX line editor over libedit, with a plain line reader for pipes.
#include "platform/line_editor.h"

#include <errno.h>
#include <fcntl.h>
#include <histedit.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <clocale>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <mutex>

#include "platform/dynlib.h"
#include "platform/platform.h"
#include "platform/process.h"
#include "platform/signals.h"

namespace loam::platform {

static constexpr char kPromptEscape = '\1';
static constexpr std::string_view kShownOnInterrupt = "^C\n";

// ---- libedit, opened when the first editor is made ------------------------------------
//
// Only the console reads edited lines, so the library is not linked. The functions used
// here; none may be called before the library's Get has succeeded.

struct Libedit {
  decltype(&history_init) historyInit;
  decltype(&::history) historyOp;
  decltype(&history_end) historyEnd;
  decltype(&el_init) init;
  decltype(&el_set) set;
  decltype(&el_get) get;
  decltype(&el_gets) gets;
  decltype(&el_reset) reset;
  decltype(&el_end) end;
};

static void findLibedit(SharedLibrary& lib, Libedit& f) {
  lib.Find("history_init", f.historyInit);
  lib.Find("history", f.historyOp);
  lib.Find("history_end", f.historyEnd);
  lib.Find("el_init", f.init);
  lib.Find("el_set", f.set);
  lib.Find("el_get", f.get);
  lib.Find("el_gets", f.gets);
  lib.Find("el_reset", f.reset);
  lib.Find("el_end", f.end);
}

static LibraryOnFirstUse<Libedit> libeditLibrary("edit", 2, "line editor library not available: ",
                                                 findLibedit);
static const Libedit& libedit() { return libeditLibrary.Loaded(); }

// ---- History: libedit's history list and file, used by both editors -------------------

class History {
 public:
  explicit History(std::string file) : file_(std::move(file)), h_(libedit().historyInit()) {
    HistEvent ev;
    libedit().historyOp(h_, &ev, H_SETSIZE, kHistorySize);
    if (!file_.empty()) libedit().historyOp(h_, &ev, H_LOAD, file_.c_str());
  }
  ~History() { libedit().historyEnd(h_); }
  History(const History&) = delete;
  History& operator=(const History&) = delete;

  ::History* raw() const { return h_; }
  // Records a line and rewrites the file; a file that cannot be written is ignored.
  void add(const std::string& line) {
    if (line.empty()) return;
    HistEvent ev;
    libedit().historyOp(h_, &ev, H_ENTER, line.c_str());
    if (!file_.empty()) libedit().historyOp(h_, &ev, H_SAVE, file_.c_str());
  }

 private:
  std::string file_;
  ::History* h_;
};

// ---- Plain lines: pipes, files and dumb terminals --------------------------------------

class PlainEditor : public LineEditor {
 public:
  explicit PlainEditor(const LineEditorSettings& s) : prompt_(s.prompt), history_(s.historyFile) {}

  // A prompt is for someone typing: none when standard input is a pipe or a file.
  ErrorOr<std::string> ReadLine() override {
    if (StdinIsTerminal()) {
      if (ErrorOr<void> shown = WriteStdout(prompt_); !shown) return std::move(shown).error();
    }
    ErrorOr<std::optional<std::string>> read = ReadStdinLine();
    if (!read) return std::move(read).error();
    if (!read->has_value()) return SystemError::Text("", kLineEndOfInput);
    std::string line = std::move(**read);
    if (!line.empty() && line.back() == '\n') line.pop_back();
    if (!line.empty() && line.back() == '\r') line.pop_back();
    history_.add(line);
    return line;
  }

 private:
  std::string prompt_;
  History history_;
};

// ---- Ctrl-C while editing --------------------------------------------------------------
//
// The terminal turns Ctrl-C into SIGINT. While a line is read, the thread that takes the
// console signals hands interrupts to the editor, which writes to a pipe that the editor's
// byte reader polls beside standard input, so the interrupt ends the line; afterwards
// interrupts go where they went before (to the console that reads, if it takes them).

static int interruptPipe[2] = {-1, -1};

static bool onInterrupt() {
  char b = 1;
  (void)!::write(interruptPipe[1], &b, 1);
  return true;
}

static bool makeInterruptPipe() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (::pipe(interruptPipe) == 0) {
      for (int fd : interruptPipe) {
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
        fcntl(fd, F_SETFD, FD_CLOEXEC);
      }
    }
  });
  return interruptPipe[0] >= 0;
}

static void drainInterrupts() {
  char buf[64];
  while (::read(interruptPipe[0], buf, sizeof buf) > 0) {
  }
}

class InterruptScope {
 public:
  InterruptScope() {
    drainInterrupts();
    before_ = RedirectInterrupts(onInterrupt);
  }
  ~InterruptScope() { RedirectInterrupts(before_); }
  InterruptScope(const InterruptScope&) = delete;
  InterruptScope& operator=(const InterruptScope&) = delete;

 private:
  InterruptReceiver before_;
};

// ---- The terminal editor ---------------------------------------------------------------

class TerminalEditor : public LineEditor {
 public:
  TerminalEditor(const LineEditorSettings& s, EditLine* el)
      : prompt_(markInvisible(s.prompt)), history_(s.historyFile), el_(el) {
    libedit().set(el_, EL_CLIENTDATA, this);
    libedit().set(el_, EL_PROMPT_ESC, &TerminalEditor::promptOf, kPromptEscape);
    libedit().set(el_, EL_EDITOR, s.viMode ? "vi" : "emacs");
    libedit().set(el_, EL_HIST, libedit().historyOp, history_.raw());
    libedit().set(el_, EL_GETCFN, &TerminalEditor::readChar);
  }
  ~TerminalEditor() override { libedit().end(el_); }

  ErrorOr<std::string> ReadLine() override {
    interrupted_ = false;
    int count = 0;
    const char* text;
    {
      InterruptScope scope;
      text = libedit().gets(el_, &count);
    }
    // The echoes below only tidy the screen: the line's own outcome is what is reported, and
    // a standard output that is gone fails the next prompt.
    if (interrupted_) {
      libedit().reset(el_);
      (void)WriteStdout(kShownOnInterrupt);
      return SystemError::Text("", kLineInterrupted);
    }
    if (!text || count <= 0) {
      if (count < 0 && readErrno_) return SystemError::Posix("read", "stdin", readErrno_);
      (void)WriteStdout("\n");  // the editor has shown "^D"; end its line
      return SystemError::Text("", kLineEndOfInput);
    }
    std::string line(text, static_cast<size_t>(count));
    if (!line.empty() && line.back() == '\n') line.pop_back();
    history_.add(line);
    return line;
  }

 private:
  static char* promptOf(EditLine* el) {
    void* self = nullptr;
    libedit().get(el, EL_CLIENTDATA, &self);
    return static_cast<TerminalEditor*>(self)->prompt_.data();
  }

  // Colour sequences in the prompt take no room on the screen: the editor is told so by
  // enclosing each in the escape marker. The editor emits such a sequence together with the
  // visible character after it, so a sequence that ends the prompt (the colour reset) is
  // moved before the prompt's last visible character.
  static std::string markInvisible(const std::string& prompt) {
    std::string text = prompt;
    static constexpr std::string_view kReset = "\x1b[0m";
    if (text.size() > kReset.size() + 1 && text.ends_with(kReset) &&
        text[text.size() - kReset.size() - 1] != 'm') {
      char last = text[text.size() - kReset.size() - 1];
      text.resize(text.size() - kReset.size() - 1);
      text += kReset;
      text += last;
    }
    return markSequences(text);
  }

  static std::string markSequences(const std::string& prompt) {
    std::string out;
    for (size_t i = 0; i < prompt.size(); ++i) {
      if (prompt[i] == '\x1b') {
        size_t end = prompt.find('m', i);
        if (end == std::string::npos) end = prompt.size() - 1;
        out += kPromptEscape;
        out.append(prompt, i, end - i + 1);
        out += kPromptEscape;
        i = end;
      } else {
        out += prompt[i];
      }
    }
    return out;
  }

  // One character from standard input, decoded from the locale's multibyte form. Waits on
  // the interrupt pipe too; signals that only interrupt the wait (the collector's) resume it.
  static int readChar(EditLine* el, wchar_t* out) {
    void* self = nullptr;
    libedit().get(el, EL_CLIENTDATA, &self);
    auto* ed = static_cast<TerminalEditor*>(self);
    std::mbstate_t state{};
    char bytes[MB_LEN_MAX];
    size_t n = 0;
    for (;;) {
      struct pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {interruptPipe[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        ed->readErrno_ = errno;
        return -1;
      }
      if (fds[1].revents & POLLIN) {
        drainInterrupts();
        ed->interrupted_ = true;
        return -1;
      }
      char c;
      ssize_t got = ::read(STDIN_FILENO, &c, 1);
      if (got < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        ed->readErrno_ = errno;
        return -1;
      }
      if (got == 0) return 0;
      bytes[n++] = c;
      wchar_t wc;
      size_t used = std::mbrtowc(&wc, bytes, n, &state);
      if (used == static_cast<size_t>(-2) && n < sizeof bytes) {
        state = {};
        continue;  // an incomplete sequence: read its next byte
      }
      *out = used == static_cast<size_t>(-1) || used == static_cast<size_t>(-2)
                 ? static_cast<wchar_t>(static_cast<unsigned char>(bytes[0]))
                 : wc;
      return 1;
    }
  }

  std::string prompt_;
  History history_;
  EditLine* el_;
  bool interrupted_ = false;
  int readErrno_ = 0;
};

// Multibyte input needs a character set; a plain C locale gets UTF-8.
static void useUtf8WhenUnset() {
  static std::once_flag once;
  std::call_once(once, [] {
    const char* set = std::setlocale(LC_CTYPE, "");
    if (!set || std::strcmp(set, "C") == 0 || std::strcmp(set, "POSIX") == 0)
      std::setlocale(LC_CTYPE, "C.UTF-8");
  });
}

static bool canEdit() {
  if (!StdinIsTerminal() || !StdoutIsTerminal()) return false;
  auto term = EnvValue("TERM");
  return !(term && *term == "dumb");
}

ErrorOr<std::unique_ptr<LineEditor>> OpenLineEditor(const LineEditorSettings& settings) {
  if (ErrorOr<const Libedit*> loaded = libeditLibrary.Get(); !loaded)
    return std::move(loaded).error();
  if (!canEdit() || !makeInterruptPipe())
    return std::unique_ptr<LineEditor>(std::make_unique<PlainEditor>(settings));
  useUtf8WhenUnset();
  EditLine* el = libedit().init("loam", stdin, stdout, stderr);
  if (!el) return SystemError::Posix("cannot start the line editor", errno);
  return std::unique_ptr<LineEditor>(std::make_unique<TerminalEditor>(settings, el));
}

}  // namespace loam::platform
