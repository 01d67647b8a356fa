; Argument errors name a real file and line. This is the one script test compared as
; printed (see location.exact); the others compare "@ file:N". A wrong count names the
; registration of the built-in's group, a wrong kind the line of the check that failed.
(println (catch (car)))
(println (catch (car 1 2)))
(println (catch (cdr "x")))
