#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Summarises what scripts/bench.sh measured, as Markdown tables.

    bench_report.py DATA_DIR SCENARIO...

Reads DATA_DIR/results: hyperfine JSON (medians over every run of every round, the cold
and latency rounds included), GNU time's peak memory lines, strace logs of one posecat run
per scenario, and the micro-benchmarks' JSON. The rounds alternate their commands, one pass
(one JSON file) running each command once; a ratio is the median of the ratios of the two
commands' runs in the same pass, so that it never sets one stretch of the machine's time
against another. Where the floor was not run (no performance kit), the tables hold posecat's
figures alone.
"""

from __future__ import annotations

import glob
import json
import math
import os
import re
import statistics
import struct
import sys

MIB = 1024 * 1024


def run_times(results: str, pattern: str) -> dict[str, list[float]]:
    times: dict[str, list[float]] = {}
    for path in sorted(glob.glob(os.path.join(results, pattern))):
        with open(path) as f:
            for result in json.load(f)["results"]:
                times.setdefault(result["command"], []).extend(result["times"])
    return times


def paired(results: str, pattern: str, a: str, b: str) -> tuple[float, float, float] | None:
    """Medians of commands a and b over the files that hold both, and the median of the ratios
    a / b of their runs in the same file (run i of a against run i of b: in a pass of the
    alternating rounds, the two runs taken one after the other). None when no file holds both."""
    mine: list[float] = []
    theirs: list[float] = []
    ratios: list[float] = []
    for path in sorted(glob.glob(os.path.join(results, pattern))):
        with open(path) as f:
            times = {result["command"]: result["times"] for result in json.load(f)["results"]}
        if a in times and b in times:
            mine += times[a]
            theirs += times[b]
            ratios += [x / y for x, y in zip(times[a], times[b]) if y > 0]
    if not ratios:
        return None
    return statistics.median(mine), statistics.median(theirs), statistics.median(ratios)


def ratio(results: str, pattern: str, a: str, b: str) -> str:
    pair = paired(results, pattern, a, b)
    return f"{pair[2]:.2f}" if pair else ""


def ms(seconds: float) -> str:
    return f"{seconds * 1e3:.1f}"


def floor_ran(results: str) -> bool:
    return "floor (empty run)" in run_times(results, "startup-*.json")


def timing_table(results: str, scenarios: list[str], prefix: str = "") -> list[str]:
    """posecat against the floors; prefix picks the files of other rounds of the same commands
    (those under a lowered limit on open files)."""
    scenarios = [s for s in scenarios if run_times(results, f"{prefix}{s}-*.json")]
    if not scenarios:
        return []
    with_floor = f"{scenarios[0]} floor 50" in run_times(results, f"{prefix}{scenarios[0]}-*.json")
    if with_floor:
        lines = [
            "| scenario | limit | posecat (ms) | floor (ms) | floor-2pass (ms) "
            "| posecat / floor-2pass | posecat / floor |",
            "|---|---|---|---|---|---|---|",
        ]
    else:
        lines = ["| scenario | limit | posecat (ms) |", "|---|---|---|"]
    tools = ("posecat", "floor", "floor-2pass") if with_floor else ("posecat",)
    for s in scenarios:
        pattern = f"{prefix}{s}-*.json"
        times = run_times(results, pattern)
        if f"{s} posecat 50" not in times:  # posecat's rounds were not run
            continue
        for limit in ("50", "max"):
            med = {tool: statistics.median(times[f"{s} {tool} {limit}"]) for tool in tools}
            if not with_floor:
                lines.append(f"| {s} | {limit} | {ms(med['posecat'])} |")
                continue
            mine = f"{s} posecat {limit}"
            lines.append(
                f"| {s} | {limit} | {ms(med['posecat'])} | {ms(med['floor'])} "
                f"| {ms(med['floor-2pass'])} "
                f"| {ratio(results, pattern, mine, f'{s} floor-2pass {limit}')} "
                f"| {ratio(results, pattern, mine, f'{s} floor {limit}')} |")
    runs = len(next(iter(run_times(results, f"{prefix}{scenarios[0]}-*.json").values()), []))
    lines.append("")
    lines.append(f"Medians of {runs} runs per command (warm page cache), the commands "
                 "alternating run by run; ratios are medians of the ratios of runs taken one "
                 "after the other. Limit max is 18446744073709551615 with standard output on "
                 "/dev/null.")
    return lines


def startup_table(results: str) -> list[str]:
    times = run_times(results, "startup-*.json")
    if "posecat --version" not in times:  # posecat's rounds were not run
        return []
    posecat, floor = times["posecat --version"], times.get("floor (empty run)")
    if floor is None:
        lines = ["| start-up | posecat --version (ms) |", "|---|---|"]
        for name, pick in (("median", statistics.median), ("minimum", min)):
            lines.append(f"| {name} of {len(posecat)} runs | {pick(posecat) * 1e3:.2f} |")
        return lines
    lines = ["| start-up | posecat --version (ms) | floor, empty run (ms) | ratio |",
             "|---|---|---|---|"]
    paired_ratio = ratio(results, "startup-*.json", "posecat --version", "floor (empty run)")
    for name, pick in (("median", statistics.median), ("minimum", min)):
        # The medians' ratio is the median of the runs' ratios, taken one after the other.
        cell = paired_ratio if name == "median" else f"{pick(posecat) / pick(floor):.2f}"
        lines.append(f"| {name} of {len(posecat)} runs | {pick(posecat) * 1e3:.2f} "
                     f"| {pick(floor) * 1e3:.2f} | {cell} |")
    return lines


def table_size(data: str, scenario: str) -> int | None:
    try:
        with open(os.path.join(data, scenario, "MANIFEST.txt")) as f:
            found = re.search(r"table raw (\d+) bytes", f.read())
    except OSError:
        return None
    return int(found.group(1)) if found else None


def memory_table(data: str, results: str, scenarios: list[str]) -> list[str]:
    rows: dict[tuple[str, str, str], tuple[int, int]] = {}
    path = os.path.join(results, "memory.txt")
    if not scenarios or not os.path.exists(path):
        return []
    with open(path) as f:
        for line in f:
            parts = line.split()
            if len(parts) == 5 and parts[4].isdigit():
                s, tool, limit, rss, faults = parts
                limit = "max" if limit != "50" else limit
                rows[(s, tool, limit)] = (int(rss), int(faults))
    with_floor = any(tool == "floor" for _, tool, _ in rows)
    if with_floor:
        lines = [
            "| scenario | limit | posecat peak RSS (MiB) | floor (MiB) | floor-2pass (MiB) "
            "| budget 2 × table + 8 MiB | posecat minor faults | floor minor faults |",
            "|---|---|---|---|---|---|---|---|",
        ]
    else:
        lines = [
            "| scenario | limit | posecat peak RSS (MiB) | budget 2 × table + 8 MiB "
            "| posecat minor faults |",
            "|---|---|---|---|---|",
        ]
    for s in scenarios:
        size = table_size(data, s)
        budget = f"{(2 * size + 8 * MIB) / MIB:.1f}" if size else "?"
        for limit in ("50", "max"):
            p, f, fs = (rows.get((s, tool, limit), (0, 0)) for tool in
                        ("posecat", "floor", "floor-2pass"))
            if with_floor:
                lines.append(f"| {s} | {limit} | {p[0] / 1024:.1f} | {f[0] / 1024:.1f} "
                             f"| {fs[0] / 1024:.1f} | {budget} | {p[1]} | {f[1]} |")
            else:
                lines.append(f"| {s} | {limit} | {p[0] / 1024:.1f} | {budget} | {p[1]} |")
    return lines


CALL = re.compile(r"^(?:\[pid\s+\d+\]\s+|\d+\s+)?(\w+)\((.*)\)\s+=\s+(-?\d+)")
PREAD = re.compile(r"^(\d+), .*, (\d+), (\d+)$")


def portal_span(path: str) -> int:
    """Entries of the eor/portal span of an archive (0 when it has none)."""
    with open(path, "rb") as f:
        _, _, _, index_offset, metadata_size = struct.unpack("<4sIIQI", f.read(24))
        f.seek(index_offset - metadata_size)
        block = f.read(metadata_size)
    (count,) = struct.unpack_from("<I", block)
    for i in range(count):
        label, _, entries = struct.unpack_from("<32sII", block, 4 + 40 * i)
        if label.rstrip(b"\0") == b"eor/portal":
            return entries
    return 0


def syscall_table(data: str, results: str, scenarios: list[str]) -> list[str]:
    if not scenarios:
        return []
    lines = [
        "| scenario | archives opened | per archive: open / file status / reads "
        "| lookups | index reads (60 B) | most reads in one lookup | its bound ⌊log2 n⌋ + 1 "
        "| lookups over their bound | payload reads |",
        "|---|---|---|---|---|---|---|---|---|",
    ]
    for s in scenarios:
        path = os.path.join(results, f"{s}-strace.txt")
        if not os.path.exists(path):
            continue
        fd_path: dict[int, str] = {}
        per_archive: dict[str, list[int]] = {}  # path -> [opens, status queries, small reads]
        lookups: list[tuple[str, int]] = []     # (archive, reads)
        payload_reads = 0
        last_index_fd = None
        first_probe = -1
        with open(path, errors="replace") as f:
            for line in f:
                call = CALL.match(line.strip())
                if not call:
                    continue
                name, args, result = call.group(1), call.group(2), int(call.group(3))
                if name == "openat" and ".qra\"" in args and result >= 0:
                    archive = args.split('"')[1]
                    fd_path[result] = archive
                    per_archive.setdefault(archive, [0, 0, 0])[0] += 1
                    last_index_fd = None
                    continue
                if name in ("fstat", "newfstatat"):
                    fd = args.split(",", 1)[0]
                    if fd.isdigit() and int(fd) in fd_path and (name == "fstat" or '""' in args):
                        per_archive[fd_path[int(fd)]][1] += 1
                    continue
                if name != "pread64":
                    continue
                pread = PREAD.match(args)
                if not pread:
                    continue
                fd, size, offset = (int(pread.group(i)) for i in (1, 2, 3))
                archive = fd_path.get(fd)
                if archive is None:
                    continue
                if size == 60:
                    # A bisection never reads its first probe twice: a repeat starts anew.
                    if last_index_fd == fd and offset != first_probe:
                        lookups[-1] = (archive, lookups[-1][1] + 1)
                    else:
                        lookups.append((archive, 1))
                        first_probe = offset
                    last_index_fd = fd
                    continue
                last_index_fd = None
                if per_archive[archive][2] < 2:
                    per_archive[archive][2] += 1
                else:
                    payload_reads += 1
        if not per_archive:
            continue
        shapes = sorted({tuple(v) for v in per_archive.values()})
        shape = ", ".join(f"{o} / {st} / {r}" for o, st, r in shapes)
        bounds = {a: math.floor(math.log2(n)) + 1 for a in {a for a, _ in lookups}
                  if (n := portal_span(a)) > 0}
        worst = max((r for _, r in lookups), default=0)
        worst_bound = max(bounds.values(), default=0)
        over = sum(1 for a, r in lookups if r > bounds.get(a, 0))
        lines.append(f"| {s} | {len(per_archive)} | {shape} | {len(lookups)} "
                     f"| {sum(r for _, r in lookups)} | {worst} | {worst_bound} | {over} "
                     f"| {payload_reads} |")
    lines.append("")
    lines.append("From `strace -f -e trace=openat,open,pread64,read,fstat,newfstatat,statx` of "
                 "`posecat --limit 50 DIR`. A lookup is a run of 60-byte reads on one archive; "
                 "n is the entry count of that archive's eor/portal span.")
    return lines


def micro_table(results: str) -> list[str]:
    path = os.path.join(results, "micro.json")
    if not os.path.exists(path):
        return []
    with open(path) as f:
        benchmarks = json.load(f)["benchmarks"]
    skip = {"name", "run_name", "run_type", "repetitions", "repetition_index", "threads",
            "iterations", "real_time", "cpu_time", "time_unit", "family_index",
            "per_family_instance_index", "aggregate_name", "aggregate_unit", "label",
            "error_occurred", "error_message"}
    lines = ["| micro-benchmark | wall | CPU | counters |", "|---|---|---|---|"]
    for b in benchmarks:
        unit = b.get("time_unit", "ns")
        counters = ", ".join(f"{k} {v:.4g}" for k, v in b.items()
                             if k not in skip and isinstance(v, (int, float)))
        lines.append(f"| {b['name']} | {b['real_time']:.4g} {unit} | {b['cpu_time']:.4g} {unit} "
                     f"| {counters} |")
    return lines


QRA_TARGETS = {
    "qra ls --all": ("verify-floor --list", 2.0),
    "qra ls": ("verify-floor --list", 2.0),
    "qra info": ("verify-floor --list", 2.0),
    "qra which": ("posecat 50", 1.0),
    "qra verify --jobs 1": ("verify-floor", 1.15),
    "qra verify": ("verify-floor", 0.6),
    "qra verify --fast": ("verify-floor --list", 1.5),
    "qra conflicts": ("verify-floor --list", 2.5),
    "qra diff": ("verify-floor --list", 2.5),
    "qra report": ("qra conflicts", 1.5),
    "qra report OLD NEW": ("qra diff OLD NEW", 1.5),
}


def qra_table(results: str, scenarios: list[str], prefix: str = "") -> list[str]:
    """qra's verbs against their yardsticks: medians of the runs of every qra round that ran
    both, and the median of the ratios of runs one after the other. prefix picks the files of
    other rounds of the same commands (those under a lowered limit on open files)."""
    pattern = f"{prefix}qra-*.json"
    if not run_times(results, pattern):
        return []
    peaks: dict[str, float] = {}
    path = os.path.join(results, "qra-memory.txt")
    if os.path.exists(path):
        with open(path) as f:
            for line in f:
                scenario, command, kib = line.strip().split("|")
                peaks[f"{scenario} {command}"] = int(kib) / 1024
    lines = [
        "| scenario | command | median (ms) | yardstick | yardstick (ms) | ratio | target "
        "| peak RSS (MiB) |",
        "|---|---|---|---|---|---|---|---|",
    ]
    for s in scenarios:
        for name, (base, target) in QRA_TARGETS.items():
            pair = paired(results, pattern, f"{s} {name}", f"{s} {base}")
            if not pair:
                continue
            m, t, r = pair
            # Peak memory is measured once, under the machine's limit.
            peak = None if prefix else peaks.get(f"{s} {name}")
            lines.append(f"| {s} | `{name}` | {ms(m)} | `{base}` | {ms(t)} | {r:.2f} "
                         f"| ≤ {target} | {f'{peak:.1f}' if peak else ''} |")
    return lines


# Targets of the rounds that start cold, as the most that posecat may take of each floor's time.
SLOW_TARGETS = {
    "cold": {"floor": 0.5, "floor-2pass": 0.5},
    "latency": {"floor": 0.2},
}


def slow_table(results: str, kind: str, scenarios: list[str]) -> list[str]:
    """posecat against the floors in the cold or latency round: medians of every run, and the
    medians of the ratios of runs one after the other."""
    times = run_times(results, f"{kind}-*.json")
    if not times:
        return []
    targets = SLOW_TARGETS[kind]
    floors = [tool for tool in ("floor", "floor-2pass")
              if any(command.split()[1:2] == [tool] for command in times)]

    def target(tool: str) -> str:
        return f"≤ {targets[tool]}" if tool in targets else ""

    header = ["scenario", "limit", "posecat (ms)"] + [f"{tool} (ms)" for tool in floors]
    for tool in floors:
        header += [f"posecat / {tool}", "target"]
    lines = ["| " + " | ".join(header) + " |", "|---" * len(header) + "|"]
    runs = 0
    for s in scenarios:
        for limit in ("50", "max"):
            mine = times.get(f"{s} posecat {limit}")
            if not mine:
                continue
            runs = len(mine)
            m = statistics.median(mine)
            cells = [s, limit, ms(m)]
            ratios = []
            for tool in floors:
                theirs = times.get(f"{s} {tool} {limit}")
                if theirs:
                    t = statistics.median(theirs)
                    cells.append(ms(t))
                    ratios += [ratio(results, f"{kind}-*.json", f"{s} posecat {limit}",
                                     f"{s} {tool} {limit}"), target(tool)]
                else:
                    cells.append("")
                    ratios += ["", target(tool)]
            lines.append("| " + " | ".join(cells + ratios) + " |")
    lines.append("")
    if kind == "cold":
        lines.append(f"Medians of {runs} runs per command, the commands alternating; each run "
                     "after `sync; echo 3 > /proc/sys/vm/drop_caches`.")
    else:
        try:
            with open(os.path.join(results, "latency-us.txt")) as f:
                latency = f"{int(f.read())} µs"
        except (OSError, ValueError):
            latency = "a fixed wait"
        lines.append(f"Medians of {runs} runs per command, the commands alternating; through "
                     f"latency_fs with {latency} before each lookup, attribute query, open, "
                     "read and listing, each run on a fresh mount (the underlying disk's page "
                     "cache warm).")
    return lines


def main() -> None:
    data, scenarios = sys.argv[1], sys.argv[2:]
    results = os.path.join(data, "results")
    try:
        with open(os.path.join(results, "nofile.txt")) as f:
            nofile = f"{int(f.read()):,}"
    except (OSError, ValueError):
        nofile = "a lowered number of"
    sections = [
        ("Whole process, posecat against the floor" if floor_ran(results) else
         "Whole process, posecat alone (no floor: the performance kit was absent)",
         timing_table(results, scenarios)),
        ("Start-up", startup_table(results)),
        ("Peak memory", memory_table(data, results, scenarios)),
        ("System calls", syscall_table(data, results, scenarios)),
        ("Micro-benchmarks", micro_table(results)),
        (f"Under a hard limit of {nofile} open files: posecat under it, the floors not",
         timing_table(results, scenarios, "nofile-")),
        ("qra against its yardsticks", qra_table(results, scenarios)),
        (f"qra under a hard limit of {nofile} open files, verify-floor too",
         qra_table(results, scenarios, "nofile-")),
        ("Cold page cache", slow_table(results, "cold", scenarios)),
        ("Slow storage (latency_fs)", slow_table(results, "latency", scenarios)),
    ]
    for title, lines in sections:
        # A table whose header is all it has is left out.
        if sum(1 for line in lines if line.startswith("| ")) > 1:
            print(f"### {title}\n")
            print("\n".join(lines))
            print()


if __name__ == "__main__":
    main()
