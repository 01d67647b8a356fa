#!/bin/sh
# Registering a URI scheme makes this desktop open its links with the registered script:
# the default handler as xdg-mime reports it, links opened with gio and xdg-open, and
# nothing left once the scheme is unregistered. Everything lives in the scratch folder.
. "$(dirname "$0")/lib.inc"
if ! command -v xdg-mime >/dev/null; then
  echo "skipped: xdg-mime (xdg-utils) is not installed"
  finish
fi
mkdir -p "$SCRATCH/home" "$SCRATCH/share" "$SCRATCH/etc"
# A desktop of our own: no system defaults, no session, nothing from the caller's desktop.
run() {
  env -i PATH="$PATH" HOME="$SCRATCH/home" XDG_DATA_HOME="$SCRATCH/data" \
    XDG_CONFIG_HOME="$SCRATCH/config" XDG_DATA_DIRS="$SCRATCH/share" \
    XDG_CONFIG_DIRS="$SCRATCH/etc" LOAM_REGISTRY_FILE="$SCRATCH/registry.db" \
    LOAM_T_OUT="$SCRATCH/out" LOAM_T_ARGS="${LOAM_T_ARGS:-}" "$@"
}
cat >"$SCRATCH/got.lsp" <<'LSP'
; Records how it was started: its arguments and whether a link started it.
(define out (environ "LOAM_T_OUT"))
(define f (open (+ out ".part") "cwt"))
(write f (join (command-line-arguments) "|") (format "|%d" (uri-scheme-launched?)))
(close f)
(shell "mv" (+ out ".part") out)
LSP
cat >"$SCRATCH/register.lsp" <<'LSP'
(println (uri-scheme-register (list-ref (command-line-arguments) 1) (environ "LOAM_T_ARGS")))
LSP
cat >"$SCRATCH/unregister.lsp" <<'LSP'
(println (uri-scheme-unregister (list-ref (command-line-arguments) 1)))
LSP

# Waits up to 10 seconds for the launched script's record, then prints and removes it.
record() {
  i=0
  while [ ! -f "$SCRATCH/out" ] && [ $i -lt 100 ]; do
    sleep 0.1
    i=$((i + 1))
  done
  cat "$SCRATCH/out" 2>/dev/null
  rm -f "$SCRATCH/out"
}

expect "register" "注册成功" \
  "$(LOAM_T_ARGS="$SCRATCH/got.lsp \"two words\" 100%" run "$LOAM" "$SCRATCH/register.lsp" loamtest)"
expect "xdg-mime default" "loam-loamtest.desktop" \
  "$(run xdg-mime query default x-scheme-handler/loamtest)"
if command -v gio >/dev/null; then
  run timeout 20 gio open "loamtest://open/item?id=7&x=a b" >/dev/null 2>&1
  expect "opened by gio" "$SCRATCH/got.lsp|two words|100%|loamtest://open/item?id=7&x=a b|1" \
    "$(record)"
else
  echo "gio (libglib2.0-bin) is not installed: opening with gio not tested"
fi
# xdg-open without a known desktop reads the Exec line itself, splitting it at blanks, and
# asks for handlers only when it believes a display is there; running the script needs none.
expect "register plain" "注册成功" \
  "$(LOAM_T_ARGS="$SCRATCH/got.lsp plain" run "$LOAM" "$SCRATCH/register.lsp" loamplain)"
run DISPLAY=:0 timeout 20 xdg-open "loamplain://x/y?z=1" >/dev/null 2>&1
expect "opened by xdg-open" "$SCRATCH/got.lsp|plain|loamplain://x/y?z=1|1" "$(record)"

expect "unregister" "卸载成功" "$(run "$LOAM" "$SCRATCH/unregister.lsp" loamtest)"
expect "xdg-mime after unregistering" "" \
  "$(run xdg-mime query default x-scheme-handler/loamtest)"
expect "the other scheme stays" "loam-loamplain.desktop" \
  "$(run xdg-mime query default x-scheme-handler/loamplain)"
finish
