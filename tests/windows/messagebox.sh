#!/bin/sh
# The system's message box of loam.exe under Wine with a virtual display: the box appears
# with its caption, and a key press answers it with the button's number. Without a display
# the answer is 0 at once. Every wait is bounded.
# Usage: sh tests/windows/messagebox.sh build-win/loam.exe
. "$(dirname "$0")/lib.inc"
. "$(dirname "$0")/../virtual-display.inc"
xvfb=""
# Wine's desktop process keeps the display it started with: a fresh one for each phase.
restart_wine() {
  timeout 30 wineserver -k 2>/dev/null
  timeout 30 wineserver -w 2>/dev/null
}
on_exit() {
  [ -n "$xvfb" ] || return
  restart_wine
  kill $xvfb 2>/dev/null
}

echo '(println (messagebox "Saved." "Editor" "okcancel"))' >"$dir/headless.lsp"
got=$(env -u DISPLAY -u WAYLAND_DISPLAY timeout 60 wine "$exe" "$dir/headless.lsp" </dev/null |
  tr -d '\r')
expect "no display: 0 at once" "$got" "0"

for tool in Xvfb xdotool; do
  if ! command -v $tool >/dev/null; then
    echo "skipped the box under a display: $tool is not installed"
    exit $fail
  fi
done
restart_wine
if ! start_virtual_display "$dir/display"; then
  echo "skipped the box under a display: the virtual display did not start"
  exit $fail
fi

# answer <caption> <style> <key>: shows a box, presses the key in it, prints the result.
answer() {
  echo "(println (messagebox \"Quit now?\" \"$1\" $2))" >"$dir/box.lsp"
  timeout 90 wine "$exe" "$dir/box.lsp" >"$dir/answer" </dev/null 2>/dev/null &
  loam=$!
  window=$(timeout 60 xdotool search --sync --name "^$1\$" 2>/dev/null | head -1)
  if [ -z "$window" ]; then
    echo "no window named $1"
    kill $loam 2>/dev/null
  else
    sleep 0.5  # the box takes the focus once it is drawn
    xdotool windowactivate --sync "$window" 2>/dev/null || xdotool windowfocus "$window"
    xdotool key --window "$window" "$3"
  fi
  wait $loam
  tr -d '\r' <"$dir/answer"
}
expect "Yes pressed" "$(answer 'Box Yes' '"yesno"' y)" "6"
expect "No pressed" "$(answer 'Box No' 52 n)" "7"
expect "OK by Return" "$(answer 'Box Ok' '(nil)' Return)" "1"
exit $fail
