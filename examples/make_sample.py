#!/usr/bin/env python3
"""Writes the sample raw files in this folder.

transient.raw           a small transient analysis of an RC low-pass filter as the
                        newer simulator release writes it: header characters as
                        2-byte little-endian units, then the binary data section.
transient.expected.raw  the same file in the one-byte layout, built here from the
                        layout rules alone, so that it checks the converter rather
                        than repeats it.

Run it from anywhere: python3 examples/make_sample.py
"""
import math
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
POINTS = 301
STOP_TIME = 3e-3  # seconds
TAU = 1e3 * 1e-6  # R1 = 1 kOhm, C1 = 1 uF

HEADER = (
    "Title: * C:\\Users\\designer\\sims\\rc_lowpass.cir (C1 = 1\u00b5F)\n"
    "Date: Tue Dec 22 14:03:51 2026\n"
    "Plotname: Transient Analysis\n"
    "Flags: real\n"
    "No. Variables: 4\n"
    f"No. Points: {POINTS:12d}\n"
    "Offset:   0.0000000000000000e+000\n"
    "Command: TarvexNova 24.1.0\n"
    "Variables:\n"
    "\t0\ttime\ttime\n"
    "\t1\tV(in)\tvoltage\n"
    "\t2\tV(out)\tvoltage\n"
    "\t3\tI(R1)\tcurrent\n"
    "Binary:\n"
)


def data_section():
    """Per point: time as a double, then each variable as a float."""
    out = bytearray()
    for i in range(POINTS):
        t = STOP_TIME * i / (POINTS - 1)
        v_in = 1.0 if t > 0 else 0.0
        v_out = v_in * (1.0 - math.exp(-t / TAU))
        i_r1 = (v_in - v_out) / 1e3
        out += struct.pack("<d", t)
        out += struct.pack("<fff", v_in, v_out, i_r1)
    return bytes(out)


def one_byte_header(text):
    """Control characters and everything above 0x7F become a space; LF ends a line."""
    out = bytearray()
    for ch in text:
        code = ord(ch) & 0xFF  # only the unit's first byte counts
        if code == 0x0A:
            out.append(code)
        elif code < 0x20 or code > 0x7F:
            out.append(0x20)
        else:
            out.append(code)
    return bytes(out)


def main():
    data = data_section()
    with open(os.path.join(HERE, "transient.raw"), "wb") as f:
        f.write(HEADER.encode("utf-16-le") + data)
    with open(os.path.join(HERE, "transient.expected.raw"), "wb") as f:
        f.write(one_byte_header(HEADER) + data)


if __name__ == "__main__":
    main()
