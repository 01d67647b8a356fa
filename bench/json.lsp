; JSON benchmark. Builds a document of about 20 MB from lists and dictionaries (mixed
; objects, arrays, ints, floats, booleans, nulls, strings with escapes and non-ASCII text),
; writes it with json-stringify, reads it back with json-parse, runs a few thousand path
; queries on the query value, and writes the query value back out.
;
; Prints one line per timed step ("loam <step> <milliseconds>"), then the document text
; itself as the last line: bench/json.sh saves it and times python3 and node on the same
; text.
(define records 70000)
(define queries 3000)

(define (elapsed since) (/ (- (timestamp) since) 1000000))

(define words (list "alpha" "beta" "gamma" "delta" "café" "naïve" "漢字" "tab	here"
                    "quote\"d" "back\\slash" "line
break" "<tag>&amp;" "emoji 😀"))
(define (word k) (list-ref words (% k 13)))

(define (tags i)
  (take (% i 5) (list (word i) (word (+ i 3)) (word (+ i 5)) (word (+ i 7)))))

(define (history i)
  (take (% i 4) (list (dict ("t" (* i 31)) ("v" 0.25))
                      (dict ("t" (* i 37)) ("v" (/ (float i) 7.0)))
                      (dict ("t" (* i 41)) ("v" -1.5e-9)))))

(define (record i)
  (dict ("id" i)
        ("name" (join (list (word i) (word (* i 7)) (word (* i 11))) " "))
        ("price" (/ (float (% (* i 7919) 100000)) 100.0))
        ("ratio" (/ (float (% (* i 104729) 1000003)) 1000003.0))
        ("big" (* i 100000000007))
        ("exp" (* 1.5e-20 (float (+ i 1))))
        ("active" (if (% i 2) (quote true) (quote false)))
        ("missing" (nil))
        ("tags" (tags i))
        ("dims" (dict ("w" (% i 100)) ("h" (% (* i 3) 100)) ("unit" "cm")))
        ("history" (history i))))

; Chunks keep list building linear: cons and append copy the lists they extend.
(define items ())
(define i 0)
(for (< i records)
  (define chunk ())
  (define k 0)
  (for (< k 100)
    (update chunk (cons (record (+ i k)) chunk))
    (update k (+ k 1)))
  (update items (append items (reverse chunk)))
  (update i (+ i 100)))
(define doc (dict ("items" items) ("count" records)))

(define start (timestamp))
(define text (json-stringify doc))
(println "loam stringify-values" (elapsed start))

(update start (timestamp))
(define q (json-parse text))
(println "loam parse" (elapsed start))

(define paths ())
(define k 0)
(for (< k queries)
  (define n (% (* k 7919) records))
  (update paths (cons (format "items.[%d].name" n) paths))
  (update paths (cons (format "items.[%d].dims.w" n) paths))
  (update paths (cons (format "items.[%d].price" n) paths))
  (update k (+ k 3)))
(update start (timestamp))
(define found 0)
(for p paths
  (q p)
  (update found (+ found 1)))
(println "loam query" (elapsed start))

(update start (timestamp))
(define back (json-stringify q))
(println "loam stringify" (elapsed start))
(println "loam bytes" (length text) (length back) found)
(println text)
