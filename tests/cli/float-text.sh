#!/bin/sh
# Float texts (json-stringify, the printed form, format's %v) against references that
# float-text.py builds from Python's own float formatting, for a fixed-seed sample.
. "$(dirname "$0")/lib.inc"
PYTHON=python3
[ -x /usr/bin/python3 ] && PYTHON=/usr/bin/python3
"$PYTHON" "$(dirname "$0")/float-text.py" "$LOAM" "$SCRATCH" || failures=1
finish
