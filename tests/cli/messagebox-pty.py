#!/usr/bin/env python3
"""Answers message boxes on a terminal: loam runs on a fresh pseudo-terminal without a
display, each box is offered there, and the keys typed choose its button.

Usage: messagebox-pty.py LOAM SCRATCH
Prints one line per failed case and exits non-zero if any failed.
"""
import os
import pty
import re
import select
import sys
import time

LOAM, SCRATCH = sys.argv[1], sys.argv[2]
DEADLINE = 10.0

# (style as written in Lisp, the menu expected, what is typed, the answer expected)
CASES = [
    ('"ok"', "1) OK", ["1"], 1),
    ('"okcancel"', "1) OK  2) Cancel", ["cancel"], 2),
    ('"abortretryignore"', "1) Abort  2) Retry  3) Ignore", ["3"], 5),
    ('"yesnocancel"', "1) Yes  2) No  3) Cancel", [" No "], 7),
    ('"yesno"', "1) Yes  2) No", ["maybe", "4", "YES"], 6),
    ('"retrycancel"', "1) Retry  2) Cancel", ["Retry"], 4),
    ("52", "1) Yes  2) No", ["2"], 7),
    ('"YesNo"', "1) OK", ["1"], 1),
    ("(nil)", "1) OK", ["ok"], 1),
    ("6", "1) Cancel  2) Try Again  3) Continue", ["try again"], 10),
    ('"okcancel"', "1) OK  2) Cancel", ["\x04"], 2),  # the end of input closes the box
    ('"yesno"', "1) Yes  2) No", ["\x04"], 0),
]

script = os.path.join(SCRATCH, "boxes.lsp")
with open(script, "w") as f:
    for i, (style, _, _, _) in enumerate(CASES):
        f.write('(println "=>" (messagebox "Message %d" "Caption" %s))\n' % (i, style))
    f.write('(println "done")\n')

env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
pid, fd = pty.fork()
if pid == 0:
    os.execve(LOAM, [LOAM, script], env)

output = b""


def read_until(pattern):
    """Reads until the output so far matches; returns the match or None at the deadline."""
    global output
    end = time.time() + DEADLINE
    regex = re.compile(pattern.encode(), re.S)
    while True:
        m = regex.search(output)
        if m:
            return m
        left = end - time.time()
        if left <= 0:
            return None
        ready, _, _ = select.select([fd], [], [], left)
        if ready:
            try:
                chunk = os.read(fd, 4096)
            except OSError:
                return regex.search(output)
            if not chunk:
                return regex.search(output)
            output += chunk


failures = []
for i, (style, menu, keys, expected) in enumerate(CASES):
    start = len(output)
    if not read_until(r"\[Caption\] Message %d\r?\n%s\r?\n" % (i, re.escape(menu))):
        failures.append("case %d (%s): menu %r not shown; got %r" % (i, style, menu, output[start:]))
        break
    for n, key in enumerate(keys):
        # Each key answers its own prompt: an unknown answer is asked again.
        if not read_until(r"Message %d\r?\n(?:.*?Choose 1-\d: ){%d}" % (i, n + 1)):
            failures.append("case %d (%s): no prompt for %r" % (i, style, key))
        os.write(fd, key.encode() + (b"" if key == "\x04" else b"\n"))
    m = read_until(r"Message %d.*?=> (-?\d+)\r?\n" % i)
    if not m or int(m.group(1)) != expected:
        failures.append("case %d (%s, typed %r): expected %d, got %r"
                        % (i, style, keys, expected, m.group(1) if m else output[start:]))
if not read_until(r"done\r?\n"):
    failures.append("the script did not finish: %r" % output[-300:])
try:
    os.kill(pid, 9)
except OSError:
    pass
os.waitpid(pid, 0)

# A job in the background of the terminal is not asked: reading there would stop it.
bg_script = os.path.join(SCRATCH, "background.lsp")
with open(bg_script, "w") as f:
    f.write('(println "background =>" (messagebox "Quit?" "Caption" "yesno"))\n')
pid, fd = pty.fork()
if pid == 0:
    job = os.fork()
    if job == 0:
        os.setpgid(0, 0)
        os.execve(LOAM, [LOAM, bg_script], env)
    _, status = os.waitpid(job, 0)
    os._exit(os.waitstatus_to_exitcode(status))
output = b""
m = read_until(r"background => (\d+)")
if not m or m.group(1) != b"0":
    failures.append("background job: expected 0 at once, got %r" % output)
try:
    os.kill(pid, 9)
except OSError:
    pass
os.waitpid(pid, 0)

for f in failures:
    print("FAIL", f)
sys.exit(1 if failures else 0)
