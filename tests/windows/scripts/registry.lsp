; reg-* through the system's registry: write, read back, list, and delete values.
(import "lib/check")
(define sep (substring "\\" 0 1))

(println "-- values come back as written; names ignore case")
(t (reg-write-string "HKCU" "Software\loam-gate\Round" "name" "välue ✓"))
(t (reg-write-int "HKCU" "Software\loam-gate\Round\Trip" "Count" -1))
(t (reg-read-string "HKCU" "Software\loam-gate\Round" "NAME"))
(t (reg-read-int "HKCU" "software\LOAM-GATE\round\trip" "count"))
(t (reg-read-string "HKCU" "Software\loam-gate\Round\Trip" "Count"))
(t (reg-write-string "HKCU" (+ "Software\loam-gate\Round" sep) "" "default"))
(t (reg-read-string "HKEY_CURRENT_USER" "Software\loam-gate\Round" ""))

(println "-- listing")
(t (reg-keys "HKCU" "Software\loam-gate\Round"))
;; Each registry lists a key's values in an order of its own: only what is listed counts.
(define (listed name) (filter (lambda (n) (eq n name)) (reg-values "HKCU" "Software\loam-gate\Round")))
(t (count (reg-values "HKCU" "Software\loam-gate\Round")))
(t (listed "name"))
(t (listed ""))

(println "-- failures carry the system's text")
(t (reg-read-string "HKCU" "Software\loam-gate\Round" "absent"))
(t (reg-read-int "HKCU" "Software\loam-gate\Round" "name"))
(t (reg-read-string "HKCU" "Software\loam-gate\Missing" "x"))

(println "-- deleting values")
(t (reg-delete-value "HKCU" "Software\loam-gate\Round" "name"))
(t (reg-delete-value "HKCU" "Software\loam-gate\Round" "name"))
(t (reg-delete-value "HKCU" "Software\loam-gate\Round" ""))
(t (reg-delete-value "HKCU" "Software\loam-gate\Round\Trip" "Count"))
(t (reg-values "HKCU" "Software\loam-gate\Round"))
