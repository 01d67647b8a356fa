; One step of the JSON benchmark in a process of its own, for bench/json.sh to measure its
; CPU time and peak memory from outside:
;   loam json-step.lsp read|parse|stringify document.json
; read only reads the file; parse also parses it; stringify also writes the query value.
(define step (command-line-arguments 1))
(define text (read (open (command-line-arguments 2))))
(if (!= step "read") (define q (json-parse text)))
(if (== step "stringify") (define back (json-stringify q)))
