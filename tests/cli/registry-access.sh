#!/bin/sh
# The machine-wide registry roots: readable by everyone, written only by the superuser.
. "$(dirname "$0")/lib.inc"
nl='
'
if [ "$(id -u)" != 0 ] || ! command -v setpriv >/dev/null || ! id nobody >/dev/null 2>&1; then
  echo "skipped: needs root, setpriv and the user nobody to test a writer without rights"
  finish
fi
# A place every user can reach: the machine's file made by root, a home for nobody.
chmod 755 "$SCRATCH"
mkdir "$SCRATCH/nobody" && chown nobody "$SCRATCH/nobody"
# The build folder may lie where nobody cannot reach; a copy of the program can be run.
cp "$LOAM" "$SCRATCH/loam"
export LOAM_MACHINE_REGISTRY_FILE="$SCRATCH/machine/registry.db"
cat >"$SCRATCH/root.lsp" <<'LSP'
(println (reg-write-string "HKLM" "SOFTWARE\Shared" "v" "from root"))
LSP
cat >"$SCRATCH/user.lsp" <<'LSP'
(define (t f) (println (catch (lambda (e) (car (lines e))) (f))))
(t (lambda () (reg-read-string "HKLM" "SOFTWARE\Shared" "v")))
(t (lambda () (reg-write-string "HKLM" "SOFTWARE\Shared" "v" "mine")))
(t (lambda () (reg-write-int "HKU" "S-1" "n" 1)))
(t (lambda () (reg-write-int "HKCC" "System" "n" 1)))
(t (lambda () (reg-delete-value "HKLM" "SOFTWARE\Shared" "v")))
(t (lambda () (reg-write-string "HKCU" "SOFTWARE\Mine" "v" "ok")))
(t (lambda () (reg-read-string "HKCR" "x" "")))
(t (lambda () (reg-read-string "HKLM" "SOFTWARE\Shared" "v")))
LSP
expect "root writes" "0" "$(cd "$SCRATCH" && "$LOAM" root.lsp)"
expect "modes of the machine's file" "755 644" \
  "$(stat -c %a "$SCRATCH/machine") $(stat -c %a "$SCRATCH/machine/registry.db")"
denied="Access is denied."
out=$(cd "$SCRATCH" && LOAM_REGISTRY_FILE="$SCRATCH/nobody/registry.db" \
  timeout 60 setpriv --reuid=nobody --regid=nogroup --clear-groups "$SCRATCH/loam" user.lsp 2>&1)
expect "a user without rights" \
  "from root${nl}${denied}${nl}${denied}${nl}${denied}${nl}${denied}${nl}0${nl}The system cannot find the file specified.${nl}from root" \
  "$out"
finish
