#!/usr/bin/env python3
"""Drives loam's interactive console through a pseudo-terminal.

Usage: console-pty.py LOAM REPL_SCRIPT SCRATCH

Each case starts loam on a fresh terminal, types keys, and waits (with a deadline) for
expected text on the screen. Prints one line per failed case and exits non-zero if any.
"""
import os
import pty
import re
import select
import signal
import sys
import time

LOAM, REPL, SCRATCH = sys.argv[1], sys.argv[2], sys.argv[3]
DEADLINE = 10.0
failures = []


class Session:
    def __init__(self, script, env_extra=None, cwd=None):
        env = {k: v for k, v in os.environ.items() if k not in ("NO_COLOR", "LISPLIB")}
        env.update({"TERM": "xterm", "TMPDIR": SCRATCH, "HOME": SCRATCH})
        env.update(env_extra or {})
        self.pid, self.fd = pty.fork()
        if self.pid == 0:
            if cwd:
                os.chdir(cwd)
            os.execve(LOAM, [LOAM, script], env)
        self.output = b""

    def read_until(self, pattern, timeout=DEADLINE):
        """Reads until the screen output so far matches the regex; returns whether it did."""
        end = time.time() + timeout
        regex = re.compile(pattern.encode() if isinstance(pattern, str) else pattern, re.S)
        while not regex.search(self.screen()):
            left = end - time.time()
            if left <= 0:
                return False
            ready, _, _ = select.select([self.fd], [], [], left)
            if ready:
                try:
                    chunk = os.read(self.fd, 4096)
                except OSError:
                    return bool(regex.search(self.screen()))
                if not chunk:
                    return bool(regex.search(self.screen()))
                self.output += chunk
        return True

    def interrupt(self, pattern, tries=5):
        """Presses Ctrl-C until the screen matches. A Ctrl-C that lands while the collector
        has the console's thread stopped is dropped, and a user presses it again."""
        for _ in range(tries):
            self.send("\x03")
            if self.read_until(pattern, timeout=3):
                return True
        return False

    def screen(self):
        """The output without colour and cursor sequences."""
        return re.sub(rb"\x1b\[[0-9;]*[A-Za-z]", b"", self.output)

    def send(self, keys):
        # The editor switches the terminal to raw mode around its prompt; keys typed in the
        # instant before may reach the cooked terminal instead, as with a real typist.
        time.sleep(0.2)
        os.write(self.fd, keys.encode() if isinstance(keys, str) else keys)

    def wait_exit(self, timeout=DEADLINE):
        """Drains output until the process ends; returns its exit status or None."""
        end = time.time() + timeout
        while time.time() < end:
            pid, status = os.waitpid(self.pid, os.WNOHANG)
            if pid:
                self.read_until(r"\Z(?!x)", 0.2)  # collect what is left
                return os.waitstatus_to_exitcode(status)
            ready, _, _ = select.select([self.fd], [], [], 0.1)
            if ready:
                try:
                    self.output += os.read(self.fd, 4096)
                except OSError:
                    pass
        self.kill()
        return None

    def kill(self):
        try:
            os.kill(self.pid, signal.SIGKILL)
            os.waitpid(self.pid, 0)
        except (ProcessLookupError, ChildProcessError):
            pass


def check(name, ok, session):
    if not ok:
        failures.append(name)
        print(f"FAIL {name}\n--- screen\n{session.output.decode(errors='replace')}\n---")


def plain(session):
    """The screen text without colour sequences and carriage returns."""
    text = re.sub(rb"\x1b\[[0-9;]*[A-Za-z]", b"", session.output)
    return text.replace(b"\r", b"").decode(errors="replace")


# The example console: evaluate, accumulate, keep definitions, report errors, stop on Ctrl-D.
s = Session(REPL)
ok = s.read_until(r">> ")
s.send("(+ 1 2)\r")
ok = ok and s.read_until(r"\n3\r?\n")
s.send("(define x 5)\r")
ok = ok and s.read_until(r"\n5\r?\n")
s.send("(* x 2)\r")
ok = ok and s.read_until(r"\n10\r?\n")
s.send("(list 1\r")
s.send("2)\r")
ok = ok and s.read_until(r"\(1 2\)\r?\n")
s.send("(car '())\r")
ok = ok and s.read_until(r"ERROR: Car empty list")
s.send("\x04")
# Read the echo while the process still runs: Linux may discard a pseudo-terminal's unread
# output once the program has exited.
saw_eof = s.read_until(r"\^D")
status = s.wait_exit()
check("console evaluates and ends on Ctrl-D", ok and status == 0, s)
check("prompt is cyan on a terminal", b"\x1b[36m>>\x1b[0m " in s.output, s)
check("Ctrl-D is shown", saw_eof or "^D" in plain(s), s)

history = os.path.join(SCRATCH, "repl_history.tmp")
text = open(history, errors="replace").read() if os.path.exists(history) else ""
check("history file keeps the lines", "(define\\040x\\0405)" in text or "(define x 5)" in text,
      s)

# Normal editing by default: backspace and the left arrow edit the line, Up recalls the
# previous one.
s = Session(REPL)
ok = s.read_until(r">> ")
s.send("(+ 40 3\x7f2)\r")
ok = ok and s.read_until(r"\n42\r?\n")
s.send("(* 2 )\x1b[D5\r")
ok = ok and s.read_until(r"\n10\r?\n")
s.send("\x1b[A\x1b[A\r")
ok = ok and s.read_until(r"\n42\r?\n.*\n10\r?\n.*\n42\r?\n")
s.send("\x04")
check("normal editing and history recall", ok and s.wait_exit() == 0, s)

# vi mode is one config call away: Esc enters command mode, k goes back one entry.
s = Session(REPL)
ok = s.read_until(r">> ")
s.send('(config "vim-mode" "on")\r')
ok = ok and s.read_until(r"Vim mode on\.\r?\n")
s.send("(+ 40 2)\r")
ok = ok and s.read_until(r"\n42\r?\n")
s.send("\x1bk\r")
ok = ok and s.read_until(r"\n42\r?\n.*\n42\r?\n")
s.send("\x04")
check("vi-mode history recall", ok and s.wait_exit() == 0, s)

# Ctrl-C during an evaluation interrupts it, through the script's own catch, and the
# console goes on with its definitions; a background task is not touched.
s = Session(REPL)
ok = s.read_until(r">> ")
s.send("(define x 41)\r")
ok = ok and s.read_until(r"\n41\r?\n")
s.send("(define n 0)\r")
s.send("(go (for 1 (update n (+ n 1)) (sleep 5)))\r")
s.send("(sleep 30000)\r")
ok = ok and s.read_until(r"\(sleep 30000\)\r?\n")
ok = ok and s.interrupt(r"ERROR: Evaluation interrupted\r?\n    \(sleep 30000\)\r?\n")
s.send("(define (spin) (for 1 (catch (sleep 10))))\r")
s.send("(spin)\r")
ok = ok and s.read_until(r"\(spin\)\r?\n")
ok = ok and s.interrupt(r"ERROR: Evaluation interrupted\r?\n    \(sleep 10\)\r?\n")
s.send("((chan))\r")
ok = ok and s.read_until(r"\(\(chan\)\)\r?\n")
ok = ok and s.interrupt(r"ERROR: Evaluation interrupted\r?\n    \(\(chan\)\)")
s.send("(list (+ x 1) (> n 10))\r")
ok = ok and s.read_until(r"\n\(42 1\)\r?\n")
s.send("\x04")
check("Ctrl-C interrupts an evaluation", ok and s.wait_exit() == 0, s)

# Ctrl-C drops a half-typed expression and the console goes on.
s = Session(REPL)
ok = s.read_until(r">> ")
s.send("(+ 1\r")
ok = ok and s.read_until(r">> .*>> ")
ok = ok and s.interrupt(r"\^C")
s.send("(+ 2 2)\r")
ok = ok and s.read_until(r"\n4\r?\n")
s.send("\x04")
check("Ctrl-C drops the pending input", ok and s.wait_exit() == 0, s)

# NO_COLOR turns the prompt colour off.
s = Session(REPL, {"NO_COLOR": "1"})
ok = s.read_until(r">> ")
s.send("\x04")
check("NO_COLOR prompt", ok and s.wait_exit() == 0 and b"\x1b[36m" not in s.output, s)

# read-line's errors as a script sees them, and a history file in a missing directory.
probe = os.path.join(SCRATCH, "probe.lsp")
with open(probe, "w") as f:
    f.write("""(define (f config read-line)
  (begin
    (config "history-file" "/nonexistent-dir/h.tmp")
    (println "got" (read-line))
    (println (catch (read-line)))
    (println (catch (read-line)))
    "done"))
(println (repl f))
""")
s = Session(probe)
ok = s.read_until(r">> ")
s.send("typed\r")
ok = ok and s.read_until(r"got typed")
ok = ok and s.interrupt(r"Interrupt\r?\n    \(read-line\)")
s.send("\x04")
ok = ok and s.read_until(r"EOF\r?\n    \(read-line\)")
ok = ok and s.read_until(r"done")
status = s.wait_exit()
check("read-line errors and unsaved history", ok and status == 0, s)

# The prompt (shown on a terminal only) is config's value, evaluated in the scope where repl
# was called; each config starts from the defaults.
probe = os.path.join(SCRATCH, "prompt.lsp")
with open(probe, "w") as f:
    f.write("""(define where "outer")
(define (f config read-line)
  (begin
    (define where "inner")
    (config "prompt" (+ where "> "))
    (println "got" (read-line))
    (config "history-file" "/nonexistent-dir/h.tmp")
    (println "got" (read-line))))
(repl f)
""")
s = Session(probe, {"NO_COLOR": "1"})
ok = s.read_until(r"outer> ")
s.send("one\r")
ok = ok and s.read_until(r"got one\r?\n>> ")
s.send("two\r")
ok = ok and s.read_until(r"got two")
check("prompt from config, in the caller's scope", ok and s.wait_exit() == 0, s)

sys.exit(1 if failures else 0)
