#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""report.py - turns bench/run's JSON into ratio tables, gnuplot scripts and README's Performance figures.

    report.py RESULTS_DIR DEMO_IR PLAIN_IR CPU MIN_TIME REPETITIONS PINNED
        writes RESULTS_DIR/benchmarks.md (every figure), RESULTS_DIR/headline.md
        (README's few) and RESULTS_DIR/*.gp, whose charts land in RESULTS_DIR
        too; nothing outside it is touched. The channel's runs are in
        RESULTS_DIR/chan (ROUND-*.json, futex-*.txt, allocs-*.json, logger-*.json)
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
POOL_PEERS = ["tbb_each", "moodycamel_each", "glib_each"]
POOL_JOBS = 1 << 19
# The job's text as a design stores it, strlen + 1, on average (chan_bench.h's job_text).
JOB_TEXT = sum(len(f"{i} /var/spool/jobs/incoming/job-{i}.txt") + 1 for i in range(POOL_JOBS)) / POOL_JOBS


def median(values):
    values = sorted(values)
    mid = len(values) // 2
    return values[mid] if len(values) % 2 else (values[mid - 1] + values[mid]) / 2


def load(results):
    """The buffer's runs: the fastest real time (ns) and complexity fit over every repetition, by benchmark
    name; median counters.

    The fastest, not the median: on a shared machine, other work only ever adds time, and it comes
    in spells of seconds that can cover most of one implementation's processes and none of another's,
    which moved medians by up to half between runs. The fastest repetition is the least disturbed."""
    samples, counts, fits = {}, {}, {}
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
    times = {name: min(v) for name, v in samples.items()}
    counters = {name: {"heap_bytes_per_element": median(v)} for name, v in counts.items()}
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
    "tbb_each": ("#8c564b", 4),
    "moodycamel_each": ("#e377c2", 6),
    "glib_each": ("#7f7f7f", 8),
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
    "tbb_each": "oneTBB, a job at a time",
    "moodycamel_each": "moodycamel, a job at a time",
    "glib_each": "GAsyncQueue, a job at a time",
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
         "bounded_each": 2, "tbb_each": 2, "moodycamel_each": 2, "glib_each": 2}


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


class Chan:
    """The channel's runs: by name (workload/design[/n]) and round, the time (ns; a pool's a job, a single
    push and pop, a round trip) and the counters, with the futex counts, allocations and logger runs.

    Each figure is the median over rounds, and each ratio the median over rounds of the two designs'
    figures in the same round: the designs took turns in every round, so a round that the machine
    slowed is slowed for both."""

    def __init__(self, results):
        chan = results / "chan"
        scale = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}
        self.runs = {}
        for path in sorted(chan.glob("[0-9]*-*.json")):
            rnd = int(path.name.split("-", 1)[0])
            for b in json.loads(path.read_text())["benchmarks"]:
                if b.get("run_type", "iteration") != "iteration":
                    continue
                name = re.sub(r"/(iterations:\d+|real_time|manual_time)", "", b.get("run_name", b["name"]))
                ns = b["real_time"] * scale[b["time_unit"]]
                if "cpu_ns_per_job" in b:
                    ns /= POOL_JOBS
                run = {"ns": ns}
                run.update({k: b[k] for k in ("cpu_ns_per_job", "cpu_ms") if k in b})
                self.runs.setdefault(name, {})[rnd] = run
        # One thread: the channel's figure is the slower of its C functions and blocking_queue in each round.
        c, cxx = self.runs.get("single/chan_c", {}), self.runs.get("single/chan_cxx", {})
        self.runs["single/chan"] = {r: {"ns": max(c[r]["ns"], cxx[r]["ns"])} for r in c if r in cxx}
        self.futex = {}
        for path in chan.glob("futex-*.txt"):
            for text in path.read_text().splitlines():
                fields = text.split(",")
                if "sys_enter_futex" in text and fields[0].isdigit():
                    self.futex[path.stem[len("futex-"):]] = int(fields[0]) / POOL_JOBS
        self.allocs = {}
        for path in chan.glob("allocs-*.json"):
            for b in json.loads(path.read_text())["benchmarks"]:
                if "allocs_per_job" in b:
                    self.allocs[path.stem[len("allocs-"):]] = (b["allocs_per_job"], b["alloc_bytes_per_job"])
        self.logger = {}
        for path in chan.glob("logger-*.json"):
            run = json.loads(path.read_text())
            self.logger.setdefault((run["bound"], run["writer"]), []).append(run)

    def __bool__(self):
        return any(self.runs.values())

    def rounds(self):
        return len({r for runs in self.runs.values() for r in runs})

    def value(self, name, key="ns", pick=median):
        found = [run[key] for run in self.runs.get(name, {}).values() if key in run]
        return pick(found) if found else None

    def ratio(self, mine, theirs, key="ns"):
        a, b = self.runs.get(mine, {}), self.runs.get(theirs, {})
        found = [a[r][key] / b[r][key] for r in a if r in b and key in a[r] and key in b[r] and b[r][key]]
        return median(found) if found else None

    def deque(self, workload, kind):
        """The faster of the deque's two ways in a workload ("pool/{}/4", kind "each" or "batch" or ""):
        its design name, and which way it is."""
        best = None
        for way, words in (("after", "notifying after unlocking"), ("under", "notifying under the lock")):
            design = f"deque_{way}_{kind}" if kind else f"deque_{way}"
            t = self.value(workload.format(design))
            if t is not None and (best is None or t < best[0]):
                best = (t, design, words)
        return (best[1], best[2]) if best else (None, None)


# The channel's workloads: words, the name's form, the key, and each column's design (the deque's kind
# instead of a design, which Chan.deque turns into the faster of its two ways).
CHAN_PEERS = ["chan", "tbb", "moodycamel", "glib", "deque"]
CHAN_PEER_WORDS = {"chan": "channel", "tbb": "oneTBB", "moodycamel": "moodycamel", "glib": "GAsyncQueue",
                   "deque": "deque"}
CHAN_WORKLOADS = [
    ("1 producer, 4 consumers, ns a job", "1P4C", "pool/{}/4", "ns",
     {"chan": "blocking_each", "tbb": "tbb_each", "moodycamel": "moodycamel_each", "glib": "glib_each",
      "deque": "each"}),
    ("1 producer, 8 consumers, ns a job", "1P8C", "pool/{}/8", "ns",
     {"chan": "blocking_each", "tbb": "tbb_each", "moodycamel": "moodycamel_each", "glib": "glib_each",
      "deque": "each"}),
    ("4 producers, 4 consumers, ns a job", "4P4C", "shared_pool/{}/4", "ns",
     {"chan": "blocking_each", "tbb": "tbb_each", "moodycamel": "moodycamel_each", "glib": "glib_each",
      "deque": "each"}),
    ("capacity 1,024, 1 producer, 4 consumers, ns a job", "capacity 1,024", "pool/{}/4", "ns",
     {"chan": "bounded_each", "tbb": "tbb_bounded_each"}),
    ("16 consumers of 1 producer on 2 cores, ns a job", "16 on 2 cores", "crowded_pool/{}/16", "ns",
     {"chan": "blocking_each", "tbb": "tbb_each", "moodycamel": "moodycamel_each", "glib": "glib_each",
      "deque": "each"}),
    ("batches of 1,024, 1 producer, 4 consumers, ns a job", "batches", "pool/{}/4", "ns",
     {"chan": "blocking_batch", "moodycamel": "moodycamel_batch", "deque": "batch"}),
    ("one thread, ns a push and a pop", "one thread", "single/{}", "ns",
     {"chan": "chan", "tbb": "tbb", "moodycamel": "moodycamel", "glib": "glib", "deque": ""}),
    ("a round trip between two threads, ns", "ping-pong", "pingpong/{}", "ns",
     {"chan": "chan", "tbb": "tbb", "moodycamel": "moodycamel", "glib": "glib", "deque": ""}),
    ("a consumer blocked for a second, ms of CPU", "idle", "idle/{}", "cpu_ms",
     {"chan": "chan", "tbb": "tbb", "moodycamel": "moodycamel", "glib": "glib", "deque": ""}),
    ("1 producer, 4 consumers, CPU ns a job (all threads)", "CPU a job", "pool/{}/4", "cpu_ns_per_job",
     {"chan": "blocking_each", "tbb": "tbb_each", "moodycamel": "moodycamel_each", "glib": "glib_each",
      "deque": "each"}),
]


def chan_name(chan, workload, peer):
    """The run's name for a column of a workload, or None where the design does not take part."""
    _, _, form, _, designs = workload
    design = designs.get(peer)
    if design is None:
        return None
    if peer == "deque":
        design = chan.deque(form, design)[0]
    return form.format(design) if design else None


def chan_workload(short):
    return next(w for w in CHAN_WORKLOADS if w[1] == short)


def chan_cell(v):
    return "-" if v is None else fmt(v)


def chan_tables(chan):
    """The channel beside its peers: every workload's figures, CPU time and futex calls a job, what each
    design allocates a job, and the logger."""
    out = ["**The channel beside its peers** (each design's median over the rounds; the channel is "
           "`blocking_queue`, one thread's figure the slower of it and the C functions; oneTBB's "
           "`concurrent_bounded_queue<std::string>`, moodycamel's `BlockingConcurrentQueue<std::string>` "
           "(`enqueue_bulk` and `wait_dequeue_bulk` for batches), GLib's `GAsyncQueue` of `char *`, and the "
           "`std::deque<std::string>` under a mutex, the faster of its two ways, which the last column names):\n"]
    rows = []
    for w in CHAN_WORKLOADS:
        words, _, _, key, _ = w
        row = [words]
        for peer in CHAN_PEERS:
            name = chan_name(chan, w, peer)
            v = chan.value(name, key) if name else None
            row.append(chan_cell(v) if key != "cpu_ms" or v is None else f"{v:.3f}")
        way = chan.deque(w[2], w[4]["deque"])[1] if "deque" in w[4] else None
        row.append(way or "-")
        rows.append(row)
    out.append(table(["", "channel", "oneTBB", "moodycamel", "GAsyncQueue", "deque", "the deque's faster way"],
                     rows))
    c, cxx = chan.value("single/chan_c"), chan.value("single/chan_cxx")
    if c and cxx:
        out.append(f"\nIn one thread the C functions take {fmt(c)} ns a push and a pop, `blocking_queue` "
                   f"{fmt(cxx)}.")

    out.append("\n**One producer, 4 consumers, a job at a time: the cost a job** (CPU time of every thread, "
               "user and system, the median over the rounds; futex calls counted by "
               "`perf stat -e syscalls:sys_enter_futex` around a process of its own):\n")
    rows = []
    for design, words in (("blocking_each", "channel"), ("tbb_each", "oneTBB"),
                          ("moodycamel_each", "moodycamel"), ("glib_each", "GAsyncQueue"),
                          ("deque_after_each", "deque, notifying after unlocking"),
                          ("deque_under_each", "deque, notifying under the lock")):
        cpu = chan.value(f"pool/{design}/4", "cpu_ns_per_job")
        futex = chan.futex.get(design)
        rows.append([words, chan_cell(cpu), "-" if futex is None else f"{futex:.4f}"])
    out.append(table(["", "CPU ns a job", "futex calls a job"], rows))
    if not chan.futex:
        out.append("\nFutex calls were not counted: perf could not count them on the machine of this run.")

    if chan.allocs:
        out.append("\n**What each design allocates a job** (one producer, 4 consumers; the heap's calls "
                   "through malloc and its kin, and the bytes asked for, over the run; the job's text is one of "
                   f"those calls, {JOB_TEXT:.1f} bytes on average):\n")
        notes = {
            "blocking_each": ("the channel, a job at a time", "`push` copies the text"),
            "bounded_each": ("the channel of capacity 1,024", "as above"),
            "blocking_batch": ("the channel in batches of 1,024", "`buff::queue`'s `push_back` copies the text"),
            "tbb_each": ("oneTBB", "the `std::string`'s text; TBB takes its queue's pages from its own allocator "
                                   "(libtbbmalloc), which this count does not see"),
            "tbb_bounded_each": ("oneTBB with `set_capacity(1024)`", "as above"),
            "moodycamel_each": ("moodycamel", "the `std::string`'s text; its blocks of slots are kept and reused"),
            "moodycamel_batch": ("moodycamel in bulk", "as above"),
            "moodycamel_element_batch": ("moodycamel in bulk with an element a job", "as above, and the block of "
                                                                                    "two pointers beside each job"),
            "glib_each": ("GAsyncQueue", "the `malloc`'d copy of the text, and what GLib takes for its list"),
            "deque_under_each": ("the deque", "the `std::string`'s text, and a block of the deque's for every 16 "
                                              "strings; its two ways differ only in where they notify"),
            "deque_under_batch": ("the deque in batches", "as above, and the batch's own blocks"),
        }
        for design, (words, note) in notes.items():
            if design in chan.allocs:
                calls, size = chan.allocs[design]
                out.append(f"- **{words}**: {calls:.2f} heap calls and {size:.1f} bytes a job ({note}).")

    if chan.logger:
        out.append("\n" + logger_table(chan))
    return "\n".join(out)


def runs_words(n):
    return "one run each" if n == 1 else f"the medians of {n} runs each, the peaks the most of any"


def logger_table(chan):
    def pick(bound, writer, key, how=median):
        runs = chan.logger.get((bound, writer), [])
        return how([r[key] for r in runs]) if runs else None

    mib = 1 << 20
    any_run = next(iter(chan.logger.values()))[0]
    capacity = any_run["count_capacity"]
    out = [f"**A logger** ({any_run['producers']} producer threads, {any_run['lines']:,} lines of 40 bytes to "
           f"8 KiB, {any_run['average_line']:,.0f} bytes on average, to one writer thread that writes them to a "
           "file; slowed, the writer keeps to 40 MiB a second; each run a process of its own, "
           f"{runs_words(len(chan.logger.get(('bytes', 'slow'), [])))}; bounded in bytes "
           "is `buff_chan_new_bytes(BUFF_CHAN_UNBOUNDED, 4 << 20)`, bounded in strings "
           f"`buff_chan_new({capacity:,})`, as many as 4 MiB holds at the average line):\n"]
    rows = []
    for bound, words in (("bytes", "bounded at 4 MiB"), ("count", f"bounded at {capacity:,} strings")):
        for writer in ("slow", "fast"):
            chan_bytes = pick(bound, writer, "peak_chan_bytes", max)
            counted = pick(bound, writer, "peak_counted_bytes", max)
            rss = pick(bound, writer, "max_rss_kib")
            secs = pick(bound, writer, "seconds")
            if rss is None:
                continue
            rows.append([words, "slowed" if writer == "slow" else "not slowed",
                         f"{chan_bytes / mib:.2f}" if bound == "bytes" else "-",
                         f"{counted / mib:.2f}", f"{rss / 1024:.1f}", f"{secs:.2f}"])
    out.append(table(["channel", "writer", "most `buff_chan_bytes` showed, MiB",
                      "most the program counted in it, MiB", "peak RSS, MiB", "seconds"], rows))
    out.append("\nThe program counts a line from just before its push to just after its pop, so its count is "
               "never below what the channel holds, and above it by the lines waiting to go in. "
               "`buff_chan_bytes` counts only where the channel has a byte limit. No line is longer than the limit, "
               "so none goes in alone past it.")
    return "\n".join(out)


def chan_goals(chan):
    """The channel's goals, each a ratio of the channel's figure over a peer's (the median over the rounds
    of the two in the same round), or a figure of its own; met or not."""
    rows = []

    def goal(words, value, most, shown=None):
        if value is None:
            rows.append([words, "-", f"at most {most}", "not measured"])
        else:
            rows.append([words, shown or f"{value:.2f}", f"at most {most}", "met" if value <= most else "not met"])

    def over(short, peer):
        w = chan_workload(short)
        mine, theirs = chan_name(chan, w, "chan"), chan_name(chan, w, peer)
        return chan.ratio(mine, theirs, w[3]) if mine and theirs else None

    for short, words, most, peers in (("1P4C", "1 producer, 4 consumers", 0.8, ("tbb", "moodycamel")),
                                      ("1P8C", "1 producer, 8 consumers", 0.8, ("tbb", "moodycamel")),
                                      ("4P4C", "4 producers, 4 consumers", 1.0, ("tbb", "moodycamel")),
                                      ("capacity 1,024", "capacity 1,024, 1 producer, 4 consumers", 0.8, ("tbb",)),
                                      ("16 on 2 cores", "16 consumers on 2 cores", 0.8, ("tbb", "moodycamel")),
                                      ("batches", "batches of 1,024", 1.6, ("moodycamel", "deque")),
                                      ("one thread", "one thread, a push and a pop", 1.0, ("moodycamel",)),
                                      ("ping-pong", "a round trip", 0.5, ("tbb", "moodycamel")),
                                      ("CPU a job", "CPU time a job, 1 producer, 4 consumers", 1.0,
                                       ("tbb", "moodycamel"))):
        for peer in peers:
            peer_words = {"moodycamel": "moodycamel bulk", "deque": "the batched deque"}.get(peer) \
                if short == "batches" else CHAN_PEER_WORDS[peer]
            goal(f"{words}, over {peer_words}", over(short, peer), most)
    idle = chan.value("idle/chan", "cpu_ms", max)
    goal("a consumer blocked in `pop` for a second, ms of CPU (the most of any round)", idle, 0.2, None if idle is None
         else f"{idle:.3f}")
    futex = chan.futex.get("blocking_each")
    goal("futex calls a job, 1 producer, 4 consumers", futex, 0.05, None if futex is None else f"{futex:.4f}")
    if chan.logger:
        mib = 1 << 20
        peak = max((r["peak_chan_bytes"] for r in chan.logger.get(("bytes", "slow"), [])), default=None)
        goal("logger bounded at 4 MiB, writer slowed: the most `buff_chan_bytes` showed, MiB",
             None if peak is None else peak / mib, 4)
        slow = [r["max_rss_kib"] for r in chan.logger.get(("bytes", "slow"), [])]
        fast = [r["max_rss_kib"] for r in chan.logger.get(("bytes", "fast"), [])]
        goal("logger bounded at 4 MiB: peak RSS with the writer slowed, MiB above the run not slowed",
             (median(slow) - median(fast)) / 1024 if slow and fast else None, 16)
    text = ("**The channel's goals beside its peers** (the channel's figure over the peer's, each the median "
            "over the rounds of the two in the same round; below 1 the channel is faster):\n\n" +
            table(["", "channel over peer", "goal", ""], rows))
    carried = chan.ratio("pool/moodycamel_element_batch/4", "pool/moodycamel_batch/4")
    chan_over_carried = chan.ratio("pool/blocking_batch/4", "pool/moodycamel_element_batch/4")
    if carried is not None and chan_over_carried is not None:
        text += ("\n\nWhat the channel's second allocation a job costs in batches: moodycamel's bulk calls with a "
                 "block of two pointers allocated beside each job's text, as the channel's element is (made by the "
                 f"producer, freed by a consumer), take **{carried:.2f}** of their time without it; the channel's "
                 f"batches take {chan_over_carried:.2f} of that queue's.")

    rows = []
    deque_each = {n: chan.deque(f"pool/{{}}/{n}", "each")[0] for n in (4, 8)}
    deque_batch = chan.deque("pool/{}/4", "batch")[0]
    shared = chan.deque("shared_pool/{}/4", "each")[0]
    crowded = chan.deque("crowded_pool/{}/16", "each")[0]
    for n in (4, 8):
        goal(f"a job at a time over the deque a job at a time, {n} consumers",
             chan.ratio(f"pool/blocking_each/{n}", f"pool/{deque_each[n]}/{n}"), 0.25)
    goal("a job at a time over batches of 1,024, 4 consumers",
         chan.ratio("pool/blocking_each/4", "pool/blocking_batch/4"), 2)
    goal("batches over the deque a job at a time, 4 consumers",
         chan.ratio("pool/blocking_batch/4", f"pool/{deque_each[4]}/4"), 0.10)
    goal("batches over the deque's batches, 4 consumers", chan.ratio("pool/blocking_batch/4", f"pool/{deque_batch}/4"),
         1.6)
    goal("capacity 1,024 over unbounded, a job at a time, 4 consumers",
         chan.ratio("pool/bounded_each/4", "pool/blocking_each/4"), 1.5)
    goal("4 producers and 4 consumers, over the deque", chan.ratio("shared_pool/blocking_each/4",
                                                                    f"shared_pool/{shared}/4"), 0.6)
    goal("16 consumers on 2 cores, over the deque", chan.ratio("crowded_pool/blocking_each/16",
                                                                f"crowded_pool/{crowded}/16"), 1)
    goal("CPU of a consumer blocked in pop for a second (ms)", idle, 20, None if idle is None else f"{idle:.3f}")
    c_over_cxx = chan.ratio("single/chan_c", "single/chan_cxx")
    spread = None if c_over_cxx is None else max(c_over_cxx, 1 / c_over_cxx)
    goal("one thread: `buff_chan_push` and `pop` against `blocking_queue`'s, the larger over the smaller", spread,
         1.10)
    text += ("\n\n**1.4.0's goals, against the faster deque** (a job at a time is `push` and `pop`, batches are "
             "`push_all` and `pop_all(1024)`; ratios as above):\n\n" + table(["", "measured", "goal", ""], rows))
    return text


def chan_pool_times(chan):
    """The pool chart's and table's figures, ns a job by pool/design/n, the deque's the faster way's."""
    times = {}
    for n in (1, 4, 8):
        for impl in POOL_IMPLS + POOL_PEERS:
            design = impl
            if impl in ("deque_each", "deque_batch"):
                design = chan.deque(f"pool/{{}}/{n}", impl.split("_")[1])[0]
            v = chan.value(f"pool/{design}/{n}") if design else None
            if v is not None:
                times[f"pool/{impl}/{n}"] = v
    return times


def chan_chart(results, chan):
    """The channel's time over each peer's, workload by workload, with each goal's bound."""
    data = results / "chan.dat"
    goals = {"1P4C": 0.8, "1P8C": 0.8, "4P4C": 1.0, "capacity 1,024": 0.8, "16 on 2 cores": 0.8, "batches": 1.6,
             "one thread": 1.0, "ping-pong": 0.5, "CPU a job": 1.0}
    ticks = {"capacity 1,024": "1P4C, 1,024", "16 on 2 cores": "1P16C, 2 cores"}
    peers = ["tbb", "moodycamel", "glib", "deque"]
    values = [1.0]
    with data.open("w") as f:
        f.write("# workload " + " ".join(peers) + " goal\n")
        for short, bound in goals.items():
            w = chan_workload(short)
            mine = chan_name(chan, w, "chan")
            cells = []
            for peer in peers:
                theirs = chan_name(chan, w, peer)
                r = chan.ratio(mine, theirs, w[3]) if mine and theirs else None
                cells.append(f"{r:.6g}" if r else "NaN")
                if r:
                    values.append(r)
            values.append(bound)
            f.write(f'"{ticks.get(short, short)}" ' + " ".join(cells) + f" {bound}\n")
    colours = {"tbb": ("#8c564b", 5), "moodycamel": ("#e377c2", 7), "glib": ("#7f7f7f", 9), "deque": ("#1f77b4", 11)}
    plots = [f"'{data}' using 0:{k + 2}:xtic(1) with points pt {colours[p][1]} ps 2 lc rgb '{colours[p][0]}' "
             f"title 'over {CHAN_PEER_WORDS[p]}'" for k, p in enumerate(peers)]
    plots.append(f"'{data}' using 0:{len(peers) + 2} with points pt 3 ps 3 lc rgb 'black' title 'goal: at most'")
    (results / "chan.gp").write_text(f"""set terminal pngcairo size 1300,560 font ',11' enhanced
set output '{results}/bench-chan.png'
set title "The channel's time over each peer's: below the dashed line at 1, the channel is faster"
set logscale y
{tics(values, "y", 5)}
set xrange [-0.5:{len(goals) - 0.5}]
set xlabel 'workload (1P4C: one producer, four consumers)'
set ylabel 'channel / peer (log scale)'
set key outside right top box
set grid ytics
plot 1 with lines lw 2 dt 2 lc rgb 'black' title 'equal (1.0)', {", ".join(plots)}
""")


def pool_table(pool_times):
    impls = POOL_IMPLS + POOL_PEERS
    header = ["consumers"] + [LABEL[i].replace("\\", "") for i in impls]
    rows = [[str(n)] + [fmt(pool_times[f"pool/{i}/{n}"]) if f"pool/{i}/{n}" in pool_times else "-" for i in impls]
            for n in (1, 4, 8) if any(f"pool/{i}/{n}" in pool_times for i in impls)]
    return table(header, rows)


def headline(times, counters, cpu, chan):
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
    pool_times = chan_pool_times(chan) if chan else {}
    pool = [fmt(pool_times[f"pool/{i}/4"]) if f"pool/{i}/4" in pool_times else "-" for i in POOL_IMPLS]
    if any(c != "-" for c in pool):
        shared_deque = chan.deque("shared_pool/{}/4", "each")[0]
        shared = [chan_cell(chan.value("shared_pool/blocking_each/4")),
                  chan_cell(chan.value(f"shared_pool/{shared_deque}/4"))]
        peers = [chan_cell(pool_times.get(f"pool/{i}/4")) for i in ("tbb_each", "moodycamel_each")]
        out.append(f"\nThe C++ interface: `buff::queue` first in, first out at a steady 1,000 costs "
                   f"{cell('fifo/cxx_queue/1000')} ns a message beside the `_q` pair's {cell('fifo/queue/1000')}. "
                   "A pool of 2^19 jobs from one producer to 4 consumer threads, ns a job "
                   "(`std::deque<std::string>` under a mutex and a condition variable for the deque, the faster of "
                   "notifying under the lock and after it; with 4 producers too, a job at a time, "
                   f"`blocking_queue` takes {shared[0]} and the deque {shared[1]}; one producer's jobs a job at a "
                   f"time through oneTBB's `concurrent_bounded_queue` take {peers[0]}, through moodycamel's "
                   f"`BlockingConcurrentQueue` {peers[1]}):\n")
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
    chan = Chan(results)

    out = []
    out.append(f"Measured on: {cpu or 'unknown CPU'}; the buffer's figures the fastest of {reps} repetitions of "
               f"at least {min_time} s each, in processes of their own that take turns"
               + (", pinned to one core" if pinned == "pinned" else
                  " (not pinned: the machine has two cores or fewer, or no taskset)")
               + (f"; the channel's the medians over {chan.rounds()} rounds, each design a process of its own in "
                  "every round." if chan else "."))
    out.append("Reproduce with `bench/run` (figures in ns; a ratio below 1 means the buffer, or the channel, is "
               "faster).")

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
    if chan:
        pool_times = chan_pool_times(chan)
        out.append("\n**A pool** (2^19 jobs, each a number and a path longer than a short `std::string` holds, "
                   "from one producer to n consumer threads that read them, note their numbers and free them; ns "
                   "per job, each run timed whole, threads included, the median over the rounds; the deque "
                   "designs are a `std::deque<std::string>` under a `std::mutex` with a "
                   "`std::condition_variable`, the faster of notifying under the lock and after it, batches "
                   "moved in and at most 1,024 taken out):\n")
        out.append(pool_table(pool_times))
        out.append("\n" + chan_tables(chan))
        out.append("\n" + chan_goals(chan))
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
    (results / "headline.md").write_text(headline(times, counters, cpu, chan))

    chart(results, times, "fill_drain", True, ["buffer", "buffer_r"] + PEERS)
    chart(results, times, "count", False, ["buffer", "buffer_r"] + PEERS)
    chart(results, times, "far_pair", False, ["buffer", "buffer_r", "sequential_walks", "two_walks"] + PEERS)
    chart(results, times, "fifo_fill_drain", True, ["queue", "forward_list", "deque", "buffer"], me="queue")
    if chan:
        chart(results, chan_pool_times(chan), "pool", False, POOL_IMPLS + POOL_PEERS, me="blocking_batch", div_by=1)
        chan_chart(results, chan)
    ratio_chart(results, times)


if __name__ == "__main__":
    main()
