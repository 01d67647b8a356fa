; The context line of a failed call stops after 56 bytes.
((lambda (a b c d e) (car a)) "aaaaaaaaaaaaaaaaaaaa" "bbbbbbbbbbbbbbbbbbbb" "cccccccccccccccccccc" 1)
