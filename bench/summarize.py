#!/usr/bin/env python3
"""Turns brevan_bench's JSON output into one markdown table: for each case, depth and
stage, nanoseconds per output pixel and the ratio to the memory floor at each thread
count measured, and the speed-up of the most threads over one.

    build-bench/bench/brevan_bench --benchmark_format=json > bench.json
    bench/summarize.py bench.json
"""
import json
import sys


def main(path):
    with open(path) as f:
        runs = json.load(f)["benchmarks"]
    table = {}  # (case, depth, stage) -> {threads: (ns_per_px, x_floor)}
    order = []
    threads_seen = set()
    for run in runs:
        if run.get("run_type") == "aggregate":
            continue
        name = run["name"].split("/real_time")[0]
        case, depth, stage, threads = name.split("/")
        threads = int(threads.split(":")[1])
        key = (case, depth, stage)
        if key not in table:
            table[key] = {}
            order.append(key)
        table[key][threads] = (run["ns_per_px"], run["x_floor"])
        threads_seen.add(threads)
    counts = sorted(threads_seen)
    header = ["case", "depth", "stage"]
    for t in counts:
        header += [f"ns/px {t}t", f"x floor {t}t"]
    header.append(f"speed-up {counts[-1]}t/1t" if len(counts) > 1 else "")
    print("| " + " | ".join(header) + " |")
    print("|" + "---|" * len(header))
    for key in order:
        cells = list(key)
        measured = table[key]
        for t in counts:
            if t in measured:
                cells += [f"{measured[t][0]:.3f}", f"{measured[t][1]:.2f}"]
            else:
                cells += ["", ""]
        if len(counts) > 1 and 1 in measured and counts[-1] in measured:
            cells.append(f"{measured[1][0] / measured[counts[-1]][0]:.1f}")
        else:
            cells.append("")
        print("| " + " | ".join(cells) + " |")


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else "/dev/stdin")
