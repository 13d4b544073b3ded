#!/usr/bin/env python3
# Medians of alternated rounds: round_medians.py NAME OURS... THEIRS...
# (as many of ours as of theirs, in round order). Prints one MEDIAN line.
import statistics
import sys

name, values = sys.argv[1], [float(x) for x in sys.argv[2:]]
n = len(values) // 2
ours, theirs = values[:n], values[n:]
ratios = [a / b for a, b in zip(ours, theirs)]
print("MEDIAN %s %.0f req/s, anchor %.0f req/s, ratio of rounds %.2f (%.2f to %.2f)" % (
    name, statistics.median(ours), statistics.median(theirs), statistics.median(ratios), min(ratios), max(ratios)))
