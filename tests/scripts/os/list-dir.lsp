; list-dir over a real directory: every kind of entry the system has, sorted by name, with
; its five keys. loam cannot make folders, links or modes, so the system's own commands make
; the fixture: POSIX modes, a symbolic link, a dangling one and a named pipe on Linux; a
; read-only file on Windows, whose modes are 0666, 0444 for read-only and 0777 for folders.
(import "lib/check")
(define windows (eq (os-name) "windows"))
(define tmp (environ "LOAM_TEST_TMP"))
(define dir (+ tmp "/listed"))
(define (native path) (replace path "/" (substring "\\" 0 1)))
(define (sh script) (car (shell "sh" "-c" script "sh" dir)))
(define (make name text)
  (define f (open (+ dir "/" name) "c"))
  (write f text)
  (close f))
(if windows
  (begin
    (t (car (shell "cmd" "/c" "mkdir" (native dir))))
    (t (car (shell "cmd" "/c" "mkdir" (native (+ dir "/empty")))))
    (t (car (shell "cmd" "/c" "mkdir" (native (+ dir "/sub")))))
    (make "b.txt" "12345")
    (make "a" "x")
    (make "C" "y")
    (t (car (shell "cmd" "/c" "attrib" "+r" (native (+ dir "/a"))))))
  (begin
    (t (sh "mkdir $1 $1/empty $1/sub && chmod 755 $1/sub && chmod 555 $1/empty"))
    (t (sh "printf 12345 > $1/b.txt && chmod 644 $1/b.txt && touch -d @1700000000.123456789 $1/b.txt"))
    (t (sh "printf x > $1/a && chmod 600 $1/a && printf y > $1/C && chmod 4755 $1/C"))
    (t (sh "ln -s b.txt $1/link && ln -s nowhere $1/dangling && mkfifo -m 640 $1/fifo"))))

; directory sizes depend on the file system, so only files show theirs
(define (show d) (list (d "name") (if (d "dir?") "-" (d "size")) (d "mode") (d "dir?")))
(t (map show (list-dir dir)))
(if (not windows) (t ((list-ref (list-dir dir) 2) "time")))
(t (> ((car (list-dir dir)) "time") (* 1700000000 1000000000)))
(t (list-dir (+ dir "/empty")))
(t (list-dir (+ dir "/b.txt") "ignored"))
(t (list-dir (+ dir "/nothing")))
(t (list-dir))
(t (list-dir 5))
(t (list-dir (nosuch)))
