#!/usr/bin/env python3
"""Turns brevan_bench's JSON output into one markdown table: for each case, depth and
stage, nanoseconds per output pixel and the ratio to the memory floor at each thread
count measured, and the speed-up of the most threads over one. With repetitions, the
median repetition of each, or with --best the fastest (on a shared machine the fastest
is the one least disturbed by other programs).

    build-bench/bench/brevan_bench --benchmark_format=json --benchmark_repetitions=3 > bench.json
    bench/summarize.py [--best] bench.json
"""
import json
import statistics
import sys


def main(args):
    best = "--best" in args
    paths = [a for a in args if a != "--best"]
    with open(paths[0] if paths else "/dev/stdin") as f:
        runs = json.load(f)["benchmarks"]
    samples = {}  # name -> [(ns_per_px, x_floor)] or [x_one_thread]
    order = []
    for run in runs:
        if run.get("run_type") == "aggregate":
            continue
        name = run.get("run_name", run["name"]).split("/real_time")[0]
        if name not in samples:
            samples[name] = []
            order.append(name)
        if name.startswith("machine/"):
            samples[name].append((run["x_one_thread"],))
        else:
            samples[name].append((run["ns_per_px"], run["x_floor"]))

    def pick(values):
        if best:
            return max(values) if len(values[0]) == 1 else min(values)
        return sorted(values)[len(values) // 2]

    table = {}  # (case, depth, stage) -> {threads: (ns_per_px, x_floor)}
    rows = []
    threads_seen = set()
    for name in order:
        if name.startswith("machine/"):
            threads = int(name.split(":")[1])
            print(f"Machine: {threads} threads do {pick(samples[name])[0]:.1f} times the arithmetic of one.")
            continue
        case, depth, stage, threads = name.split("/")
        threads = int(threads.split(":")[1])
        key = (case, depth, stage)
        if key not in table:
            table[key] = {}
            rows.append(key)
        table[key][threads] = pick(samples[name])
        threads_seen.add(threads)
    counts = sorted(threads_seen)
    if not counts:
        return
    print()
    header = ["case", "depth", "stage"]
    for t in counts:
        header += [f"ns/px {t}t", f"x floor {t}t"]
    if len(counts) > 1:
        header += [f"speed-up {t}t/1t" for t in counts[1:]]
    print("| " + " | ".join(header) + " |")
    print("|" + "---|" * len(header))
    for key in rows:
        cells = list(key)
        measured = table[key]
        for t in counts:
            cells += [f"{measured[t][0]:.3f}", f"{measured[t][1]:.2f}"] if t in measured else ["", ""]
        for t in counts[1:]:
            cells.append(f"{measured[1][0] / measured[t][0]:.2f}" if 1 in measured and t in measured else "")
        print("| " + " | ".join(cells) + " |")


if __name__ == "__main__":
    main(sys.argv[1:])
