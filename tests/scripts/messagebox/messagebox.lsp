; messagebox's argument checks, which come before any box is shown (the boxes themselves are
; tested in tests/cli/messagebox.sh, away from any terminal the tests run on).
(define t (macro (e) (println (quote e) "=>" (catch (lambda (x) (cons (quote error) (cons x ()))) e))))
(t (messagebox "x" "y"))
(t (messagebox "x" "y" "ok" "z"))
(t (messagebox 1 "y" (println "the style is evaluated first")))
(t (messagebox "x" (quote y) "ok"))
(t (messagebox "x" "y" (nosuch)))
(t (messagebox (+ "a" (rune 0)) "y" "ok"))
(t (messagebox "x" (+ "caption" (rune 0)) "ok"))
(println "-- a style the system refuses shows nothing")
(t (messagebox "x" "y" 7))
(t (messagebox "x" "y" 15))
