; Registering routes and stop functions: results, argument errors and pattern errors.
; Nothing here listens, so no server is started.
(define (try expr) (catch (lambda (e) (+ "error: " e)) (eval expr)))

(println "root with no directory" (dump (root)))
(println "first root" (root "www"))
(println "second root" (try '(root "other")))
(println "root arity" (try '(root "a" "b")))
(println "root type" (try '(root 5)))

(println "fileservice" (fileservice "/static/" "assets"))
(println "no slash" (try '(fileservice "/static" "assets")))
(println "empty pattern" (try '(fileservice "" "assets")))
(println "taken" (try '(fileservice "/static/" "other")))
(println "fileservice arity" (try '(fileservice "/x/")))

(println "proxy-pass" (proxy-pass "/api/" "http://127.0.0.1:9/v1/"))
(println "proxy no slash" (try '(proxy-pass "/api" "http://127.0.0.1:9/")))
(println "proxy bad url" (try '(proxy-pass "/p/" "http://[::1")))
(println "proxy bad port" (try '(proxy-pass "/p/" "http://host:x/")))
(println "proxy type" (try '(proxy-pass "/p/" 9)))

(println "webservice" (webservice "/w" (lambda (q r) (r "x"))))
(println "webservice builtin" (try '(webservice "/w2" car)))
(println "webservice empty" (try '(webservice "" (lambda (q r) 1))))
(println "webservice taken" (try '(webservice "/w" (lambda (q r) 1))))

(define p 8080)
(println "port symbol" (try '(port p)))
(println "port string" (try '(port "8080")))
(println "port arity" (try '(port)))
(println "start arity" (try '(start-http-server)))
(println "start type" (try '(start-http-server 8080)))

(define order "")
(println "empty stop list" (handle-stop))
(handle-stop (lambda () (update order (+ order "f"))))
(handle-stop (lambda () (raise "g fails")))
(handle-stop (lambda () (update order (+ order "h"))))
(println "stop run" (handle-stop) order)
(println "stop run again" (handle-stop) order)
(println "stop type" (try '(handle-stop 5)))
(println "stop builtin" (handle-stop car))
