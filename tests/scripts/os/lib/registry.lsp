; Points both registry files into the scratch folder, so tests never touch the real ones.
(define tmp (environ "LOAM_TEST_TMP"))
(define user-db (+ tmp "/data/loam/registry.db"))
(define machine-db (+ tmp "/machine/registry.db"))
(environ "LOAM_REGISTRY_FILE" user-db)
(environ "LOAM_MACHINE_REGISTRY_FILE" machine-db)
; Counts from 0 to n - 1, calling f with each.
(define (times n f)
  (define i 0)
  (for (< i n) (f i) (update i (+ i 1))))
; A single backslash: a literal cannot end with one, as it would hide the closing quote.
(define sep (substring "\\" 0 1))
