#!/bin/sh
# Libraries opened on first use: a load that fails because the process is out of
# descriptors is tried again once descriptors are free, not remembered as a failure.
. "$(dirname "$0")/lib.inc"
# The sanitizers' own checks need descriptors (a pipe to probe memory), so with none left
# they report falsely; the sanitizer suites (which set these variables) skip this test.
if [ -n "${ASAN_OPTIONS:-}${UBSAN_OPTIONS:-}${TSAN_OPTIONS:-}" ]; then
  echo "SKIP: sanitizers cannot run without free descriptors"
  finish
fi
cat >"$SCRATCH/full.lsp" <<'LSP'
(define db (sqlite ":memory:"))
(define (fill held)
  (define f (catch (lambda (e) (nil)) (open "/dev/null")))
  (if f (fill (cons f held)) held))
(define held (fill '()))
(println "while full:")
(println (catch (md5 "abc")))
(println (catch (db "select 1")))
(println (catch (qrcode "x")))
(for-each close held)
(println "after closing:")
(println (md5 "abc"))
(println (db "select 1"))
(println (> (length (qrcode "x")) 0))
LSP
out=$(ulimit -n 64 && "$LOAM" "$SCRATCH/full.lsp" 2>&1)
expect "failed loads are retried" "while full:
crypto library not available: libcrypto.so.3: cannot open shared object file: Too many open files
    (md5 \"abc\")
sql: SQLite library not available: libsqlite3.so.0: cannot open shared object file: Too many open files
    (db \"select 1\")
QR code library not available: libqrencode.so.4: cannot open shared object file: Too many open files
    (qrcode \"x\")
after closing:
900150983cd24fb0d6963f7d28e17f72
((\"1\"))
1" "$out"
finish
