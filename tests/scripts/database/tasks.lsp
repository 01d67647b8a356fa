; Background tasks share one connection function; close ends it for everyone.
(define t (macro (e) (println (quote e) "=>" (catch (lambda (x) (cons (quote error) (cons x ()))) e))))

(define db (sqlite ":memory:"))
(db "create table t (task, n)")
(define done (chan 4))
(define (worker id) (begin (for i (quote (1 2 3 4 5 6 7 8 9 10)) (db "insert into t values (?, ?)" id i)) (done id)))
(for id (quote (1 2 3 4)) (go (worker id)))
(for id (quote (1 2 3 4)) (done))
(t (db "select task, count(*), sum(n) from t group by task order by task"))

(t (close db))
(t (db "select 1"))
(t (close db))
(define again (sqlite ":memory:"))
(t (close (again)))
(t (again "select 1"))
