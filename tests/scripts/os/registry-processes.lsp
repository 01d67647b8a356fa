; Two processes and four tasks writing one store at once, and a key with 10,000 subkeys.
(import "lib/check")
(import "lib/registry")

(println "-- two processes write 1,000 values each into a store neither has made yet")
(define writer (+ "'" (environ "LOAM_BIN") "' fixtures/reg-writer.lsp"))
(define both (shell "sh" "-c" (+ writer " A & " writer " B; wait")))
(t (list (car both) (count (lines (list-ref both 1)))))
(define (sum-of values) (reduce + 0 (map (lambda (v) (reg-read-int "HKCU" "Software\Writers\wA" v)) values)))
(t (list (count (reg-values "HKCU" "Software\Writers\wA")) (count (reg-values "HKCU" "Software\Writers\wB"))))
(t (sum-of (reg-values "HKCU" "Software\Writers\wA")))
(t (reg-keys "HKCU" "Software\Writers"))

(println "-- four tasks of one process write and list at once")
(define done (chan 4))
(define (task id)
  (begin
    (times 50 (lambda (i) (begin (reg-write-int "HKCU" (format "Software\Tasks\t%d" id) (format "v%d" i) i)
                                 (reg-keys "HKCU" "Software\Tasks"))))
    (done id)))
(for id (quote (1 2 3 4)) (go (task id)))
(for id (quote (1 2 3 4)) (done))
(t (map (lambda (k) (count (reg-values "HKCU" (+ "Software\Tasks" sep k)))) (reg-keys "HKCU" "Software\Tasks")))

(println "-- enumeration of 10,000 subkeys is whole and in order")
; The keys go in through the store's own tables, newest name first, in one statement: the
; listing is under test here, and writing them one by one costs minutes under sanitizers.
(reg-write-int "HKCU" "Software\Many" "" 0)
(define db (sqlite user-db))
(db "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 9999) INSERT INTO keys (parent, name) SELECT (SELECT id FROM keys WHERE name = 'Many'), printf('k%05d', 9999 - i) FROM n")
(close db)
(define keys (reg-keys "HKCU" "Software\Many"))
(t (count keys))
(t (list (car keys) (list-ref keys 1) (list-ref keys 9999)))
(define sorted 1)
(define prev "")
(for k keys (begin (if (< k prev) (update sorted 0)) (update prev k)))
(t sorted)
