; The shared (t expr) of the script tests.
(import "../lib/check")
