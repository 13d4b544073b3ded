#!/usr/bin/env python3
# The rounds of address_book_bench (its --benchmark_out JSON), paired by
# repetition: per book size the listing's time over the raw requests' time
# (min, median, max of the rounds) and the listing's peak memory.
import json
import statistics
import sys

data = json.load(open(sys.argv[1]))
runs = {}
for b in data["benchmarks"]:
    if b.get("run_type") != "iteration":
        continue
    name, size = b["run_name"].split("/")[:2]
    runs.setdefault((name, int(size)), {})[b.get("repetition_index", 0)] = b
print("load average at start: %s" % " ".join("%.1f" % x for x in data["context"].get("load_avg", [])))
for size, listing in sorted((s, n) for n, s in runs if n != "BM_RawRequests"):
    ours, raw = runs[(listing, size)], runs.get(("BM_RawRequests", size), {})
    rounds = sorted(set(ours) & set(raw))
    if not rounds:
        continue
    ratios = [ours[r]["real_time"] / raw[r]["real_time"] for r in rounds]
    peaks = [ours[r].get("peak_MB", 0) for r in rounds]
    print("%6d cards %-18s listing %.0f ms, raw %.0f ms, ratio %.2f (%.2f to %.2f) over %d rounds; peak %.0f MB (%.0f to %.0f)" % (
        size, listing[3:], statistics.median(ours[r]["real_time"] for r in rounds), statistics.median(raw[r]["real_time"] for r in rounds),
        statistics.median(ratios), min(ratios), max(ratios), len(rounds), statistics.median(peaks), min(peaks), max(peaks)))
