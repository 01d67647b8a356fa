#!/usr/bin/env python3
"""Checks loam's float texts against references built here from Python's own float
formatting, for a fixed-seed sample of doubles.

Three texts per double:
  - json-stringify: the shortest digits, plain from 1e-6 up to below 1e21, else "1e+21";
  - dump (the printed form): fixed point with six decimals and every whole digit;
  - format "%v": the shortest digits, plain for decimal exponents -4..5, else "1e+06".

Usage: float-text.py LOAM SCRATCH-DIR. Prints each mismatch; exits 1 if there is any.
"""
import os
import random
import struct
import subprocess
import sys

SEED = 20240533
COUNT = 1500  # per family of doubles


def shortest_digits(x):
    """The shortest digits of a positive finite double and the decimal exponent of the
    first digit, taken from repr (which reads back to the same double)."""
    text = repr(x)
    mantissa, _, exp = text.partition("e")
    exponent = int(exp) if exp else 0
    whole, _, fraction = mantissa.partition(".")
    digits = (whole + fraction).lstrip("0")
    # position of the first significant digit relative to the decimal point
    if whole.strip("0"):
        first = len(whole.lstrip("0")) - 1
    else:
        first = -(len(fraction) - len(fraction.lstrip("0")) + 1)
    digits = digits.rstrip("0") or "0"
    return digits, first + exponent


def shortest_text(x, plain_low, plain_high, exponent_width):
    """Shortest text with plain notation when plain_low <= |x| < plain_high."""
    if x == 0:
        return "0"
    sign = "-" if x < 0 else ""
    x = abs(x)
    digits, exponent = shortest_digits(x)
    if plain_low <= x < plain_high:
        if exponent < 0:
            return sign + "0." + "0" * (-exponent - 1) + digits
        whole = digits[: exponent + 1].ljust(exponent + 1, "0")
        fraction = digits[exponent + 1 :]
        return sign + whole + ("." + fraction if fraction else "")
    mantissa = digits[0] + ("." + digits[1:] if len(digits) > 1 else "")
    exp_sign = "-" if exponent < 0 else "+"
    return sign + mantissa + "e" + exp_sign + str(abs(exponent)).rjust(exponent_width, "0")


def json_text(x):
    return shortest_text(x, 1e-6, 1e21, 1)


def format_v_text(x):
    return shortest_text(x, 1e-4, 1e6, 2)


def printed_text(x):
    return "%.6f" % x


def samples():
    rng = random.Random(SEED)
    values = []
    # Any finite double, from its bits.
    while len(values) < COUNT:
        (x,) = struct.unpack("<d", struct.pack("<Q", rng.getrandbits(64)))
        if x == x and abs(x) != float("inf") and x != 0:
            values.append(x)
    # Magnitudes spread evenly over 1e-8 .. 1e23, around both layouts' bounds.
    for _ in range(COUNT):
        x = 10 ** rng.uniform(-8, 23)
        values.append(-x if rng.random() < 0.25 else x)
    # Few significant digits: where shortest and exact digits part most.
    for _ in range(COUNT):
        digits = rng.randint(1, 17)
        mantissa = rng.randint(10 ** (digits - 1), 10**digits - 1)
        values.append(float("%de%d" % (mantissa, rng.randint(-9, 23) - digits + 1)))
    # The powers of ten and their neighbours across the plain range and its edges.
    for e in range(-8, 24):
        p = 10.0**e
        values += [p, p * (1 + 2**-52), p * (1 - 2**-53)]
    return values


def main():
    loam, scratch = sys.argv[1], sys.argv[2]
    values = samples()
    script = os.path.join(scratch, "float-text.lsp")
    with open(script, "w") as f:
        f.write("(for-each (lambda (s) (define x (float s))\n")
        f.write('  (println (format "%s|%s|%v" (json-stringify x) (dump x) x)))\n')
        f.write("  '(")
        f.write(" ".join('"%s"' % repr(x) for x in values))
        f.write("))\n")
    run = subprocess.run([loam, script], capture_output=True, timeout=120)
    got = run.stdout.decode().split("\n")
    failures = 0
    for i, x in enumerate(values):
        want = "%s|%s|%s" % (json_text(x), printed_text(x), format_v_text(x))
        line = got[i] if i < len(got) else "(missing)"
        if line != want:
            failures += 1
            if failures <= 20:
                print("FAIL %r\n  want %s\n  got  %s" % (x, want, line))
    if failures:
        print("%d of %d doubles differ" % (failures, len(values)))
        print(run.stderr.decode())
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
