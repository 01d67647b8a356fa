; Argument errors name the file and line of the check that failed. This is the one
; script test compared as printed (see location.exact); the others compare "@ file:N".
(println (catch (car)))
(println (catch (car 1 2)))
