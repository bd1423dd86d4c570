#!/usr/bin/env python3
"""report.py - turns bench/run's JSON into ratio tables, gnuplot scripts and README's Performance figures.

    report.py RESULTS_DIR DOCS_DIR DEMO_IR PLAIN_IR CPU MIN_TIME REPETITIONS
"""
import json
import pathlib
import re
import sys

PEERS = ["forward_list", "deque", "list"]


def median(values):
    values = sorted(values)
    mid = len(values) // 2
    return values[mid] if len(values) % 2 else (values[mid - 1] + values[mid]) / 2


def load(results):
    """Median real time (ns) and counters over every repetition, by benchmark name; median complexity fits."""
    samples, counts, fits = {}, {}, {}
    scale = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}
    for path in sorted(results.glob("*.json")):
        for b in json.loads(path.read_text())["benchmarks"]:
            name = re.sub(r"/iterations:\d+", "", b.get("run_name", b["name"]))
            if b.get("aggregate_name") == "BigO":
                fits.setdefault(name, []).append((b["real_coefficient"], b["big_o"]))
            elif b.get("run_type", "iteration") == "iteration":
                samples.setdefault(name, []).append(b["real_time"] * scale[b["time_unit"]])
                if "heap_bytes_per_element" in b:
                    counts.setdefault(name, []).append(b["heap_bytes_per_element"])
    times = {name: median(v) for name, v in samples.items()}
    counters = {name: {"heap_bytes_per_element": median(v)} for name, v in counts.items()}
    big_o = {name: (median([c for c, _ in v]), v[0][1]) for name, v in fits.items()}
    return times, counters, big_o


def sizes(times, case):
    found = set()
    for name in times:
        parts = name.split("/")
        if parts[0] == case and len(parts) == 3:
            found.add(int(parts[2]))
    return sorted(found)


def fmt(ns):
    return f"{ns:.3g}" if ns < 100 else f"{ns:,.0f}"


def ratio(a, b):
    return f"{a / b:.2f}" if a is not None and b else "-"


def table(header, rows):
    lines = ["| " + " | ".join(header) + " |", "|" + "---|" * len(header)]
    lines += ["| " + " | ".join(row) + " |" for row in rows]
    return "\n".join(lines)


def per_n_table(times, case, per_item, extra_peers=()):
    """Rows by n: the buffer's time, then for each peer its time and the buffer's ratio to it."""
    peers = list(extra_peers) + PEERS
    header = ["n", "buffer ns"]
    for p in peers:
        header += [f"{p} ns", f"buffer / {p}"]
    rows = []
    for n in sizes(times, case):
        div = n if per_item else 1
        mine = times.get(f"{case}/buffer/{n}")
        row = [f"{n:,}", fmt(mine / div) if mine else "-"]
        for p in peers:
            theirs = times.get(f"{case}/{p}/{n}")
            row += [fmt(theirs / div) if theirs else "-", ratio(mine, theirs)]
        rows.append(row)
    return table(header, rows)


def gnuplot(results, docs, times, case, per_item, ylabel, impls):
    data = results / f"{case}.dat"
    ns = sizes(times, case)
    with data.open("w") as f:
        f.write("# n " + " ".join(impls) + "\n")
        for n in ns:
            div = n if per_item else 1
            vals = [times.get(f"{case}/{i}/{n}") for i in impls]
            f.write(f"{n} " + " ".join(f"{v / div:.6g}" if v else "NaN" for v in vals) + "\n")
    plots = ", ".join(
        f"'{data}' using 1:{k + 2} with linespoints lw 2 title '{name.replace('_', ' ')}'"
        for k, name in enumerate(impls))
    (results / f"{case}.gp").write_text(f"""set terminal pngcairo size 720,480 font ',10'
set output '{docs}/bench-{case}.png'
set title '{case.replace('_', ' ')}: {ylabel} against n (log-log)'
set logscale xy
set xlabel 'n (strings in the container)'
set ylabel '{ylabel}'
set key top left
set grid
plot {plots}
""")


def main():
    results, docs = pathlib.Path(sys.argv[1]), pathlib.Path(sys.argv[2])
    demo_ir, plain_ir, cpu, min_time, reps = sys.argv[3:8]
    times, counters, big_o = load(results)

    out = []
    out.append(f"Measured on: {cpu or 'unknown CPU'}; medians of {reps} repetitions of at least "
               f"{min_time} s each, in processes of their own that take turns, pinned to one core.")
    out.append("Reproduce with `bench/run` (figures in ns; a ratio below 1 means the buffer is faster).")

    out.append("\n**Top end, steady state** (one add and one remove at the top):\n")
    mine = times.get("top_pair/buffer")
    floor = times.get("floor/malloc_free")
    rows = [["buffer", fmt(mine) if mine else "-", "1.00"]]
    rows += [[p, fmt(times[f"top_pair/{p}"]), ratio(mine, times[f"top_pair/{p}"])]
             for p in PEERS if f"top_pair/{p}" in times]
    if floor:
        rows.append(["malloc(16) + free, the floor", fmt(floor), ratio(mine, floor)])
    out.append(table(["", "ns per pair", "buffer / it"], rows))

    out.append("\n**Fill then drain n strings at the top** (ns per string):\n")
    out.append(per_n_table(times, "fill_drain", per_item=True))

    out.append("\n**Count a chain of n** (ns per count; deque and list keep their size):\n")
    out.append(per_n_table(times, "count", per_item=False))

    out.append("\n**Far end at size n** (one add and one remove at the head; `two_walks` is two "
               "`buff_count` calls on the same chain, the cost the design allows):\n")
    out.append(per_n_table(times, "far_pair", per_item=False, extra_peers=["two_walks"]))
    fits = [f"{impl.split('/')[1]} {coef:.3g}·{o}" for impl, (coef, o) in sorted(big_o.items())]
    if fits:
        out.append("\nFitted complexity (ns): " + ", ".join(fits) + ".")

    out.append("\n**Heap bytes per stored string** (glibc's bytes in use over a million adds):\n")
    rows = [[i, f"{counters[f'memory/{i}']['heap_bytes_per_element']:.1f}"]
            for i in ["buffer"] + PEERS if counters.get(f"memory/{i}")]
    out.append(table(["", "bytes"], rows))

    if demo_ir and plain_ir:
        d, p = int(demo_ir), int(plain_ir)
        out.append("\n**The demo's whole run** (instructions, `valgrind --tool=callgrind`):\n")
        out.append(table(["program", "instructions", "ratio"],
                         [["msgbuffer (the demo)", f"{d:,}", f"{d / p:.3f}"],
                          ["a plain C program printing the same lines", f"{p:,}", "1.000"]]))

    text = "\n".join(out) + "\n"
    print(text)
    (docs / "benchmarks.md").write_text("# Benchmarks\n\n" + text)

    gnuplot(results, docs, times, "fill_drain", True, "ns per string", ["buffer"] + PEERS)
    gnuplot(results, docs, times, "count", False, "ns per count", ["buffer"] + PEERS)
    gnuplot(results, docs, times, "far_pair", False, "ns per add and remove", ["buffer", "two_walks"] + PEERS)

    readme = pathlib.Path("README.md")
    if readme.exists():
        begin, end = "<!-- bench:begin -->", "<!-- bench:end -->"
        body = readme.read_text()
        if begin in body and end in body:
            body = re.sub(re.escape(begin) + ".*?" + re.escape(end),
                          lambda _: begin + "\n" + text + end, body, flags=re.S)
            readme.write_text(body)
            print("README.md: Performance figures updated")


if __name__ == "__main__":
    main()
