#!/usr/bin/env loam
; The smallest loam program.
(println "Hello from loam" version)
