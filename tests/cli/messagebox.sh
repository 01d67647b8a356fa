#!/bin/sh
# Message boxes: at once 0 without a user, buttons offered on a terminal, and a real dialog
# under a virtual display answered with a key press.
. "$(dirname "$0")/lib.inc"
. "$(dirname "$0")/../virtual-display.inc"
here=$(cd "$(dirname "$0")" && pwd)
PYTHON=python3
[ -x /usr/bin/python3 ] && PYTHON=/usr/bin/python3

cat >"$SCRATCH/headless.lsp" <<'LSP'
(println (map (lambda (style) (messagebox "Saved." "Editor" style))
              (list "ok" "okcancel" "abortretryignore" "yesnocancel" "yesno" "retrycancel" 52 6 (nil))))
LSP
# No display and no terminal (a new session has none): every box answers 0 at once.
mkdir "$SCRATCH/empty"
setsid=$(command -v setsid)
timeout=$(command -v timeout)
expect "headless" "(0 0 0 0 0 0 0 0 0)" \
  "$(env -u DISPLAY -u WAYLAND_DISPLAY timeout 10 "$setsid" -w "$LOAM" "$SCRATCH/headless.lsp" </dev/null)"
# A display but no dialog program installed: the same.
expect "display without zenity" "(0 0 0 0 0 0 0 0 0)" \
  "$(env -u WAYLAND_DISPLAY DISPLAY=:0 PATH="$SCRATCH/empty" "$timeout" 10 "$setsid" -w "$LOAM" "$SCRATCH/headless.lsp" </dev/null)"
# A display that cannot be reached: the dialog is never shown.
if command -v zenity >/dev/null; then
  echo '(println (messagebox "Saved." "Editor" "okcancel"))' >"$SCRATCH/unreachable.lsp"
  expect "unreachable display" "0" \
    "$(env -u WAYLAND_DISPLAY DISPLAY=:4242 timeout 30 "$setsid" -w "$LOAM" "$SCRATCH/unreachable.lsp" </dev/null)"
fi

timeout 120 "$PYTHON" "$here/messagebox-pty.py" "$LOAM" "$SCRATCH" || failures=$((failures + 1))

# Under Xvfb: the dialog appears with its caption, a screenshot shows it, Alt+Y presses Yes.
missing=""
for tool in Xvfb zenity xdotool xwd; do
  command -v $tool >/dev/null || missing="$missing $tool"
done
if [ -n "$missing" ]; then
  echo "skipped the dialog under Xvfb: not installed:$missing"
  finish
fi
xvfb=""
trap '[ -n "$xvfb" ] && kill $xvfb 2>/dev/null; rm -rf "$SCRATCH"' EXIT
if ! start_virtual_display "$SCRATCH/display"; then
  echo "skipped the dialog under Xvfb: the virtual display did not start"
  finish
fi
echo '(println (messagebox "Quit now?" "Box Test" "yesno"))' >"$SCRATCH/box.lsp"
timeout 60 "$LOAM" "$SCRATCH/box.lsp" >"$SCRATCH/answer" </dev/null &
loam=$!
window=$(timeout 30 xdotool search --sync --name '^Box Test$' | head -1)
if [ -z "$window" ]; then
  expect "dialog window" "a window named Box Test" "none"
else
  xwd -silent -id "$window" >"$SCRATCH/shot.xwd"
  # A drawn dialog (text, buttons) has many colours; an empty window has one.
  colours=$("$PYTHON" -c '
import sys
d = open(sys.argv[1], "rb").read()
header, ncolours = int.from_bytes(d[0:4], "big"), int.from_bytes(d[76:80], "big")
pixels = d[header + 12 * ncolours:]
print(len({pixels[i:i + 4] for i in range(0, len(pixels), 4)}) >= 8)' "$SCRATCH/shot.xwd")
  expect "screenshot shows the dialog" "True" "$colours"
  xdotool windowfocus --sync "$window"
  xdotool key alt+y
fi
wait $loam
expect "Yes pressed" "6" "$(cat "$SCRATCH/answer")"
finish
