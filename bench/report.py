#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""report.py - turns bench/run's JSON into ratio tables, gnuplot scripts and README's Performance figures.

    report.py RESULTS_DIR DEMO_IR PLAIN_IR CPU MIN_TIME REPETITIONS PINNED
        writes RESULTS_DIR/benchmarks.md (every figure), RESULTS_DIR/headline.md
        (README's few) and RESULTS_DIR/*.gp, whose charts land in RESULTS_DIR
        too; nothing outside it is touched
    report.py --publish RESULTS_DIR
        puts those figures into docs/benchmarks.md and README.md, each between
        its bench markers
"""
import json
import math
import pathlib
import re
import sys

PEERS = ["forward_list", "deque", "list"]
POOL_IMPLS = ["blocking_batch", "deque_batch", "blocking_each", "bounded_each", "deque_each"]
POOL_JOBS = 1 << 19


def median(values):
    values = sorted(values)
    mid = len(values) // 2
    return values[mid] if len(values) % 2 else (values[mid - 1] + values[mid]) / 2


def load(results):
    """The fastest real time (ns) and complexity fit over every repetition, by benchmark name; median counters.

    The fastest, not the median: on a shared machine, other work only ever adds time, and it comes
    in spells of seconds that can cover most of one implementation's processes and none of another's,
    which moved medians by up to half between runs. The fastest repetition is the least disturbed."""
    samples, counts, fits, cpu = {}, {}, {}, {}
    scale = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}
    for path in sorted(results.glob("*.json")):
        for b in json.loads(path.read_text())["benchmarks"]:
            name = re.sub(r"/(iterations:\d+|real_time)", "", b.get("run_name", b["name"]))
            if b.get("aggregate_name") == "BigO":
                fits.setdefault(name, []).append((b["real_coefficient"], b["big_o"]))
            elif b.get("run_type", "iteration") == "iteration":
                samples.setdefault(name, []).append(b["real_time"] * scale[b["time_unit"]])
                if "heap_bytes_per_element" in b:
                    counts.setdefault(name, []).append(b["heap_bytes_per_element"])
                if "cpu_ms" in b:
                    cpu.setdefault(name, []).append(b["cpu_ms"])
    times = {name: min(v) for name, v in samples.items()}
    counters = {name: {"heap_bytes_per_element": median(v)} for name, v in counts.items()}
    for name, v in cpu.items():
        counters.setdefault(name, {})["cpu_ms"] = max(v)
    # One thread through the C functions and through blocking_queue: the
    # median of the rounds, which took turns.
    for name, v in samples.items():
        if name.startswith("single/"):
            counters.setdefault(name, {})["median_ns"] = median(v)
    big_o = {name: (min(c for c, _ in v), v[0][1]) for name, v in fits.items()}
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


def per_n_table(times, case, per_item, extra_peers=(), me="buffer", peers=None, growth=False):
    """Rows by n: my time, then for each peer its time and my ratio to it. With growth, a column of
    my total time at n over my total at the n before it."""
    peers = list(extra_peers) + (PEERS if peers is None else peers)
    header = ["n", f"{me} ns"] + ([f"{me} total / the row above"] if growth else [])
    for p in peers:
        header += [f"{p} ns", f"{me} / {p}"]
    rows = []
    previous = None
    for n in sizes(times, case):
        div = n if per_item else 1
        mine = times.get(f"{case}/{me}/{n}")
        row = [f"{n:,}", fmt(mine / div) if mine else "-"]
        if growth:
            row.append(ratio(mine, previous))
            previous = mine
        for p in peers:
            theirs = times.get(f"{case}/{p}/{n}")
            row += [fmt(theirs / div) if theirs else "-", ratio(mine, theirs)]
        rows.append(row)
    return table(header, rows)


def worst_ratio(times, case, me, peer, at=None):
    """The largest ratio of my time to the peer's over the sizes measured (or at the sizes given)."""
    found = [times[f"{case}/{me}/{n}"] / times[f"{case}/{peer}/{n}"] for n in sizes(times, case)
             if (at is None or n in at) and times.get(f"{case}/{me}/{n}") and times.get(f"{case}/{peer}/{n}")]
    return max(found, default=None)


def forms_table(times):
    """Each case's _r form beside its process-wide form: ns for each, and their ratio, by n."""
    rows = []
    pairs = [("top pair", "top_pair/buffer", "top_pair/buffer_r", 1)]
    for case, per_item in (("fill_drain", True), ("count", False), ("far_pair", False)):
        for n in sizes(times, case):
            pairs.append((f"{case} {n:,}", f"{case}/buffer/{n}", f"{case}/buffer_r/{n}", n if per_item else 1))
    for label, wide, own, div in pairs:
        a, b = times.get(wide), times.get(own)
        rows.append([label, fmt(a / div) if a else "-", fmt(b / div) if b else "-", ratio(b, a)])
    worst = max((times[o] / times[w] for _, w, o, _ in pairs if times.get(w) and times.get(o)), default=None)
    best = min((times[o] / times[w] for _, w, o, _ in pairs if times.get(w) and times.get(o)), default=None)
    text = table(["case and n", "process-wide ns", "_r ns", "_r / process-wide"], rows)
    if worst is not None:
        text += f"\n\nThe `_r` forms cost {best:.2f} to {worst:.2f} times the process-wide forms."
    return text


# One colour and marker for each implementation, the same in every chart.
# The buffer is drawn last, widest and darkest, so nothing hides it.
STYLE = {
    "forward_list": ("#1f77b4", 5),
    "deque": ("#2ca02c", 9),
    "list": ("#9467bd", 11),
    "two_walks": ("#8c8c8c", 13),
    "sequential_walks": ("#ff7f0e", 2),
    "buffer_r": ("#000000", 1),
    "queue": ("#17becf", 3),
    "buffer": ("#d62728", 7),
    "blocking_batch": ("#d62728", 7),
    "blocking_each": ("#ff7f0e", 5),
    "deque_batch": ("#2ca02c", 9),
    "deque_each": ("#1f77b4", 11),
    "bounded_each": ("#9467bd", 13),
}
LABEL = {
    "buffer": "buffer",
    "buffer_r": "buffer, \\_r form",
    "queue": "queue",
    "forward_list": "forward\\_list",
    "deque": "deque",
    "list": "list",
    "two_walks": "two independent walks",
    "sequential_walks": "two walks in sequence (the floor)",
    "blocking_batch": "blocking\\_queue, batches of 1,024",
    "blocking_each": "blocking\\_queue, a job at a time",
    "deque_batch": "deque, batches of 1,024",
    "deque_each": "deque, a job at a time",
    "bounded_each": "blocking\\_queue of 1,024, a job at a time",
}
# The charts' words are README's.
TITLE = {
    "fill_drain": "Fill then drain n strings at the top",
    "count": "Count a chain of n",
    "far_pair": "Far end at size n: one add and one remove at the head",
    "fifo_fill_drain": "First in, first out: fill then drain n strings",
    "pool": "2^{19} jobs from one producer to n consumer threads",
}
YLABEL = {"fill_drain": "ns per string", "count": "ns per count", "far_pair": "ns per add and remove",
          "fifo_fill_drain": "ns per string", "pool": "ns per job"}
XLABEL = {"pool": "n (consumer threads)"}


def plain(v):
    """A tick label as a reader says it: 8, 64, 4k, 2M, 0.1."""
    for div, suffix in ((1e9, "G"), (1e6, "M"), (1e3, "k")):
        if v >= div:
            return f"{v / div:g}{suffix}"
    return f"{v:g}"


def tics(values, axis, key_rows=0):
    """Explicit ticks over the values' range, labelled plainly: every power of ten, and 2 and 5
    between them when the range is short. With key_rows, the range reaches high enough above the
    data for a key of that many rows to sit in the top corner without covering a line."""
    lo, hi = min(values), max(values)
    decades = max(math.log10(hi / lo), 1.0)
    steps = (1, 2, 5) if decades <= 2.5 else (1,)
    ticks, base = [], 10.0 ** math.floor(math.log10(lo))
    while base <= hi * 10:
        ticks += [base * m for m in steps]
        base *= 10
    bottom = max(t for t in ticks if t <= lo)
    share = 0.075 * key_rows
    top = hi * 10 ** (decades * share / (1 - share)) if key_rows else min(t for t in ticks if t >= hi)
    ticks = [t for t in ticks if bottom <= t <= top]
    return (f"set {axis}range [{bottom:g}:{top:g}]\n"
            f"set {axis}tics (" + ", ".join(f'"{plain(v)}" {v:g}' for v in ticks) + ")")


def size_label(n):
    """A chain length as a reader says it: 8, 512, 4k, 256k, 2M (k and M of 1024)."""
    for shift, suffix in ((20, "M"), (10, "k")):
        if n >= 1 << shift and n % (1 << shift) == 0:
            return f"{n >> shift}{suffix}"
    return str(n)


def xtics(ns, every=False):
    """A tick at every n measured; a label only where it has room (4 times the last labelled n), or,
    with every, at each."""
    ticks, last = [], None
    for n in ns:
        show = every or last is None or n >= 4 * last
        ticks.append(f'"{size_label(n) if show else ""}" {n}')
        last = n if show else last
    return "set xtics (" + ", ".join(ticks) + ")"


# Wider lines first, so that where two lines meet the later one shows inside the earlier.
WIDTH = {"sequential_walks": 5, "two_walks": 2.5, "forward_list": 2, "deque": 2, "list": 2, "buffer_r": 1.5,
         "queue": 3, "buffer": 3, "blocking_batch": 3, "blocking_each": 2, "deque_batch": 2, "deque_each": 2,
         "bounded_each": 2}


def line(data, column, impl, title=None):
    colour, marker = STYLE[impl]
    return (f"'{data}' using 1:{column} with linespoints lw {WIDTH[impl]} pt {marker} ps 1.3 "
            f"lc rgb '{colour}' title '{title or LABEL[impl]}'")


def chart(results, times, case, per_item, impls, me="buffer", div_by=None):
    """A log-log chart of each implementation's time against n, mine drawn last; div_by, if given,
    divides every time instead of n."""
    data = results / f"{case}.dat"
    ns = sizes(times, case)
    impls = [i for i in impls if i != me] + [me]
    values = []
    with data.open("w") as f:
        f.write("# n " + " ".join(impls) + "\n")
        for n in ns:
            div = div_by or (n if per_item else 1)
            vals = [times.get(f"{case}/{i}/{n}") for i in impls]
            values += [v / div for v in vals if v]
            f.write(f"{n} " + " ".join(f"{v / div:.6g}" if v else "NaN" for v in vals) + "\n")
    plots = ", ".join(line(data, k + 2, name) for k, name in enumerate(impls))
    (results / f"{case}.gp").write_text(f"""set terminal pngcairo size 960,520 font ',11' enhanced
set output '{results}/bench-{case}.png'
set title '{TITLE[case]}'
set logscale xy
{xtics(ns, every=len(ns) <= 4)}
{tics(values, "y")}
set xlabel '{XLABEL.get(case, "n (strings in the container)")}'
set ylabel '{YLABEL[case]} (log scale)'
set key outside right top box
set grid
plot {plots}
""")


def ratio_chart(results, times):
    """The buffer's time over each peer's, against n, with 1.0 marked: one column an operation; the top
    row against the peers that do the same walks, on a close scale, the bottom row against deque and
    list, which keep their ends and size at hand."""
    cases = ["fill_drain", "count", "far_pair"]
    rows = [{"fill_drain": ["forward_list"], "count": ["forward_list"],
             "far_pair": ["sequential_walks", "two_walks", "forward_list"]},
            {case: ["deque", "list"] for case in cases}]
    script = ["set terminal pngcairo size 1500,1000 font ',11' enhanced",
              f"set output '{results}/bench-ratios.png'",
              'set multiplot layout 2,3 title "The buffer\'s time over each peer\'s: below the dashed line at 1, '
              'the buffer is faster"',
              "set logscale xy", "set grid", "set key top left box opaque maxcols 1 samplen 2 font ',10'",
              "set xlabel 'n (strings in the container)'",
              "set ylabel 'buffer time / peer time (log scale)'"]
    for row, peers_of in enumerate(rows):
        for case in cases:
            peers = peers_of[case]
            data = results / f"{case}-ratio-{row}.dat"
            ns = sizes(times, case)
            values = [1.0]
            with data.open("w") as f:
                f.write("# n " + " ".join(peers) + "\n")
                for n in ns:
                    mine = times.get(f"{case}/buffer/{n}")
                    cells = []
                    for p in peers:
                        theirs = times.get(f"{case}/{p}/{n}")
                        r = mine / theirs if mine and theirs else None
                        cells.append(f"{r:.6g}" if r else "NaN")
                        if r:
                            values.append(r)
                    f.write(f"{n} " + " ".join(cells) + "\n")
            title = TITLE[case].split(":")[0] + (": against the same work" if row == 0 else ": against deque and list")
            script += [f"set title '{title}'", xtics(ns), tics(values + [0.5, 2.0], "y", len(peers) + 1),
                       "plot 1 with lines lw 2 dt 2 lc rgb 'black' title 'equal (1.0)', " +
                       ", ".join(line(data, k + 2, p, f"over {LABEL[p]}") for k, p in enumerate(peers))]
    script.append("unset multiplot")
    (results / "ratios.gp").write_text("\n".join(script) + "\n")


def replace_between_markers(path, text):
    begin, end = "<!-- bench:begin -->", "<!-- bench:end -->"
    body = path.read_text()
    if begin not in body or end not in body:
        sys.exit(f"{path} has no bench markers")
    body = re.sub(re.escape(begin) + ".*?" + re.escape(end), lambda _: begin + "\n" + text + end, body, flags=re.S)
    path.write_text(body)
    print(f"{path}: figures updated")


def publish(results):
    replace_between_markers(pathlib.Path("docs/benchmarks.md"), (results / "benchmarks.md").read_text())
    replace_between_markers(pathlib.Path("README.md"), (results / "headline.md").read_text())


def cell_of(times, name):
    t = times.get(name)
    return fmt(t / POOL_JOBS) if t else "-"


def goals_text(times, counters):
    """The channel's goals, each a ratio within this run, and whether it is met."""
    def r(a, b):
        ta, tb = times.get(a), times.get(b)
        return ta / tb if ta and tb else None

    rows = []

    def goal(words, value, most, fmt_value=lambda v: f"{v:.2f}"):
        if value is None:
            rows.append([words, "-", f"at most {most}", "not measured"])
        else:
            rows.append([words, fmt_value(value), f"at most {most}", "met" if value <= most else "missed"])

    for n in (4, 8):
        goal(f"a job at a time over the deque a job at a time, {n} consumers",
             r(f"pool/blocking_each/{n}", f"pool/deque_each/{n}"), 0.25)
    goal("a job at a time over batches of 1,024, 4 consumers", r("pool/blocking_each/4", "pool/blocking_batch/4"), 2)
    goal("batches over the deque a job at a time, 4 consumers", r("pool/blocking_batch/4", "pool/deque_each/4"), 0.10)
    goal("batches over the deque's batches, 4 consumers", r("pool/blocking_batch/4", "pool/deque_batch/4"), 1.6)
    goal("capacity 1,024 over unbounded, a job at a time, 4 consumers",
         r("pool/bounded_each/4", "pool/blocking_each/4"), 1.5)
    goal("4 producers and 4 consumers, over the deque", r("shared_pool/blocking_each/4", "shared_pool/deque_each/4"),
         0.6)
    goal("16 consumers on 2 cores, over the deque", r("crowded_pool/blocking_each/16", "crowded_pool/deque_each/16"),
         1)
    idle = counters.get("idle/blocking_pop", {}).get("cpu_ms")
    goal("CPU of a consumer blocked in pop for a second (ms)", idle, 20, lambda v: f"{v:.2f}")
    c = counters.get("single/chan_c", {}).get("median_ns")
    cxx = counters.get("single/chan_cxx", {}).get("median_ns")
    spread = max(c / cxx, cxx / c) if c and cxx else None
    goal("one thread: `buff_chan_push` and `pop` against `blocking_queue`'s, the larger median over the smaller",
         spread, 1.10, lambda v: f"{v:.2f} ({fmt(c)} and {fmt(cxx)} ns)")
    return ("**The channel's goals** (each a ratio of two figures of this run; a job at a time is `push` and "
            "`pop`, batches are `push_all` and `pop_all`):\n\n" +
            table(["", "measured", "goal", ""], rows))


def headline(times, counters, cpu):
    """README's few figures: a queue and its peers first in, first out, the top pair, the memory."""
    def cell(name, div=1):
        t = times.get(name)
        return fmt(t / div) if t else "-"

    big = 1 << 20
    out = [f"First in, first out, ns a message (on {cpu or 'an unknown CPU'}; `forward_list` keeps an iterator "
           "to its last element, so it does the queue's work: one allocation and one release a message):\n"]
    out.append(table(["", "queue (`_q`)", "`forward_list`", "`deque`", "process-wide buffer"],
                     [["at a steady 1,000", cell("fifo/queue/1000"), cell("fifo/forward_list/1000"),
                       cell("fifo/deque/1000"), cell("fifo/buffer/1000")],
                      ["fill and drain 2^20", cell(f"fifo_fill_drain/queue/{big}", big),
                       cell(f"fifo_fill_drain/forward_list/{big}", big), cell(f"fifo_fill_drain/deque/{big}", big),
                       cell(f"fifo_fill_drain/buffer/{big}", big)]]))
    out.append("\nLast in, first out, ns for one add and one remove at the top:\n")
    out.append(table(["process-wide buffer", "buffer of one's own (`_r`)", "queue (`_q`)", "`forward_list`",
                      "`deque`", "`malloc` + `free` alone"],
                     [[cell("top_pair/buffer"), cell("top_pair/buffer_r"), cell("top_pair/queue"),
                       cell("top_pair/forward_list"), cell("top_pair/deque"), cell("top_pair/malloc_free")]]))
    pool = [cell(f"pool/{i}/4", POOL_JOBS) for i in POOL_IMPLS]
    if any(c != "-" for c in pool):
        shared = [cell("shared_pool/blocking_each/4", POOL_JOBS), cell("shared_pool/deque_each/4", POOL_JOBS)]
        out.append(f"\nThe C++ interface: `buff::queue` first in, first out at a steady 1,000 costs "
                   f"{cell('fifo/cxx_queue/1000')} ns a message beside the `_q` pair's {cell('fifo/queue/1000')}. "
                   "A pool of 2^19 jobs from one producer to 4 consumer threads, ns a job "
                   "(`std::deque<std::string>` under a mutex and a condition variable for the deque; with 4 "
                   f"producers too, a job at a time, `blocking_queue` takes {shared[0]} and the deque {shared[1]}):\n")
        out.append(table(["`blocking_queue`, batches of 1,024", "`deque`, batches of 1,024",
                          "`blocking_queue`, a job at a time", "`blocking_queue` of capacity 1,024, a job at a time",
                          "`deque`, a job at a time"], [pool]))
    memory = counters.get("memory/buffer")
    if memory:
        out.append(f"\nA stored string costs {memory['heap_bytes_per_element']:.0f} bytes of heap, its element "
                   "and `malloc`'s overhead.")
    return "\n".join(out) + "\n"


def main():
    if sys.argv[1] == "--publish":
        publish(pathlib.Path(sys.argv[2]))
        return
    results = pathlib.Path(sys.argv[1])
    demo_ir, plain_ir, cpu, min_time, reps, pinned = sys.argv[2:8]
    times, counters, big_o = load(results)

    out = []
    out.append(f"Measured on: {cpu or 'unknown CPU'}; the fastest of {reps} repetitions of at least "
               f"{min_time} s each, in processes of their own that take turns"
               + (", pinned to one core." if pinned == "pinned" else
                  " (not pinned: the machine has two cores or fewer, or no taskset)."))
    out.append("Reproduce with `bench/run` (figures in ns; a ratio below 1 means the buffer is faster).")

    out.append("\n**Top end, steady state** (one add and one remove at the top):\n")
    mine = times.get("top_pair/buffer")
    floor = times.get("top_pair/malloc_free")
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

    out.append("\n**Far end at size n** (one add and one remove at the head; the floor, `sequential_walks`, "
               "is two walks of the same chain, the second starting only when the first has ended, as a remove "
               "at the head after an add there must; `two_walks` is two independent `buff_count` calls):\n")
    out.append(per_n_table(times, "far_pair", per_item=False, extra_peers=["sequential_walks", "two_walks"]))
    fits = [f"{impl.split('/')[1]} {coef:.3g}·{o}" for impl, (coef, o) in sorted(big_o.items())]
    if fits:
        out.append("\nFitted complexity (ns): " + ", ".join(fits) + ".")

    out.append("\n**The `_r` forms beside the process-wide ones** (a buffer of one's own through `buff_push_r` "
               "and the rest; a ratio of 1.00 means the same cost):\n")
    out.append(forms_table(times))

    out.append("\n**First in, first out at a steady n** (one add at the tail and one remove at the front, ns "
               "per message; `forward_list` keeps an iterator to its last element, one allocation and one "
               "release a message as the queue; the process-wide buffer adds at the head with `buff_push_head`, "
               "which walks):\n")
    out.append(per_n_table(times, "fifo", per_item=False, me="queue", peers=["forward_list", "deque", "buffer"]))
    out.append("\n**First in, first out: fill then drain n** (ns per message; each n is four times the one "
               "above it, so a total that grows in step with n reads 4.00):\n")
    out.append(per_n_table(times, "fifo_fill_drain", per_item=True, me="queue",
                           peers=["forward_list", "deque", "buffer"], growth=True))
    steady = worst_ratio(times, "fifo", "queue", "forward_list", at=[1000])
    drained = worst_ratio(times, "fifo_fill_drain", "queue", "forward_list", at=[1 << 20])
    if steady is not None and drained is not None:
        out.append(f"\nThe queue costs {steady:.2f} times `forward_list` a message at a steady 1,000, and "
                   f"{drained:.2f} times for a fill and drain of 2^20.")
    cxx = worst_ratio(times, "fifo", "cxx_queue", "queue", at=[1000])
    if cxx is not None:
        out.append("\n**`buff::queue` beside the `_q` pair** (the C++ interface's `push_back` and `pop_front`, which "
                   "keep its size and check each push, ns per message):\n")
        out.append(per_n_table(times, "fifo", per_item=False, me="cxx_queue", peers=["queue"]))
        out.append(f"\n`buff::queue` costs {cxx:.2f} times the `_q` pair a message at a steady 1,000.")
    if sizes(times, "pool"):
        out.append("\n**A pool** (2^19 jobs, each a number and a path longer than a short `std::string` holds, "
                   "from one producer to n consumer threads that read and free them; ns per job, each run timed "
                   "whole, threads included; the deque designs are a `std::deque<std::string>` under a "
                   "`std::mutex` with a `std::condition_variable`, batches moved in and swapped out):\n")
        header = ["consumers"] + [LABEL[i].replace("\\", "") for i in POOL_IMPLS]
        rows = [[str(n)] + [fmt(times[f"pool/{i}/{n}"] / POOL_JOBS) if times.get(f"pool/{i}/{n}") else "-"
                            for i in POOL_IMPLS] for n in sizes(times, "pool")]
        out.append(table(header, rows))
        others = [("4 producers, 4 consumers", "shared_pool", 4), ("1 producer, 16 consumers, on 2 cores",
                                                                 "crowded_pool", 16)]
        rows = [[words, cell_of(times, f"{case}/blocking_each/{n}"), cell_of(times, f"{case}/deque_each/{n}")]
                for words, case, n in others]
        out.append("\n**Other pools, a job at a time** (ns per job, 2^19 jobs in all):\n")
        out.append(table(["", "blocking\\_queue", "deque"], rows))
        out.append("\n" + goals_text(times, counters))
    top_q, top_r = times.get("top_pair/queue"), times.get("top_pair/buffer_r")
    if top_q and top_r:
        out.append("\n**The top pair on a queue** (one `buff_push_q` and one `buff_pop_q`, beside the `_r` "
                   "pair on a buffer of one's own):\n")
        out.append(table(["", "ns per pair", "queue / it"],
                         [["queue", fmt(top_q), "1.00"], ["buffer, _r form", fmt(top_r), ratio(top_q, top_r)]]))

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
    (results / "benchmarks.md").write_text(text)
    (results / "headline.md").write_text(headline(times, counters, cpu))

    chart(results, times, "fill_drain", True, ["buffer", "buffer_r"] + PEERS)
    chart(results, times, "count", False, ["buffer", "buffer_r"] + PEERS)
    chart(results, times, "far_pair", False, ["buffer", "buffer_r", "sequential_walks", "two_walks"] + PEERS)
    chart(results, times, "fifo_fill_drain", True, ["queue", "forward_list", "deque", "buffer"], me="queue")
    if sizes(times, "pool"):
        chart(results, times, "pool", False, POOL_IMPLS, me="blocking_batch", div_by=POOL_JOBS)
    ratio_chart(results, times)


if __name__ == "__main__":
    main()
