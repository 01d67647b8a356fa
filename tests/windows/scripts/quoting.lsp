; Every argument reaches a child program unchanged, whatever blanks, quotes, backslashes
; and shell characters it holds: the child is loam itself, printing what it received.
(import "lib/check")
(define sep (substring "\\" 0 1))
(define r
  (shell (environ "LOAM_BIN") "fixtures/args.lsp" "plain" "" "two words" "say \"hi\""
         (+ "C:\dir" sep) (+ sep sep "server" sep "share") "tab	here" "ünïcödé ✓"
         "%PATH%&|<>^!" "a\\\"b"))
(t (car r))
(print (list-ref r 1))
