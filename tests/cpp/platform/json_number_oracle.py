"""Checks JSON number text written by the C++ side against Python's repr digits.

Usage: json_number_oracle.py VALUES.bin TEXTS.txt

VALUES.bin holds little-endian float64 values; TEXTS.txt holds one line per value,
the C++ json_number text. Python's repr gives the shortest digit string that reads
back to the same double (the nearest one among equals); this script lays those digits
out in the JSON number layout and compares. Exit code 0 when every line matches.
"""
import math
import struct
import sys
from array import array


def layout(x: float) -> str:
    if x != x or x == math.inf or x == -math.inf:
        return "null"
    r = repr(x)
    # repr is positional exactly for 1e-4 <= |x| < 1e16 (and zero), always with a
    # fraction digit: the same text as the JSON layout there.
    if "e" not in r:
        return r
    # Otherwise repr gives one digit, optional further digits, and the exponent of
    # the first digit with at least two exponent digits ("1.5e-07", "1e+16").
    mant, _, exp = r.partition("e")
    e = int(exp)
    if e == -5:
        sign = "-" if mant[0] == "-" else ""
        return sign + "0.0000" + mant.lstrip("-").replace(".", "")
    return mant + "e" + ("-" if e < 0 else "+") + str(abs(e))


def main() -> int:
    values = array("d")
    with open(sys.argv[1], "rb") as f:
        values.frombytes(f.read())
    if sys.byteorder != "little":
        values.byteswap()
    with open(sys.argv[2], encoding="ascii") as f:
        texts = f.read().split("\n")
    if texts and texts[-1] == "":
        texts.pop()
    if len(texts) != len(values):
        print(f"count mismatch: {len(values)} values, {len(texts)} texts")
        return 1
    wants = list(map(layout, values))
    # Every text must also read back to its value (zeros are told apart by the text).
    reads_back = [t == "null" or float(t) == x for t, x in zip(texts, values)]
    bad = 0
    if wants != texts or not all(reads_back):
        for x, got, want, back in zip(values, texts, wants, reads_back):
            if got != want or not back:
                bad += 1
                if bad <= 20:
                    print(f"bits {struct.pack('>d', x).hex()}: got {got!r}, want {want!r}")
    print(f"{len(values)} values checked, {bad} mismatches")
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
