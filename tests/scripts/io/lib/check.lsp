; The shared (t expr) of the script tests, with the scratch directory's path shown as TMP
; in strings and errors.
(import "../lib/check")
(update scrub (lambda (v) (if (eq (type v) "string") (replace v (environ "LOAM_TEST_TMP") "TMP") v)))
