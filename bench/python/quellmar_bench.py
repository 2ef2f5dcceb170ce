#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""The Python module's benchmarks, each set beside its yardstick and run alternately.

    quellmar_bench.py RUNS M_DIR L_DIR VERIFY_FLOOR QRA

with the package quellmar on PYTHONPATH. Prints one line per figure:
  read     every served key of M read by `for k in c: c.read(k)` (a whole process: import,
           mount, listing, reads) against `verify-floor M`
  threads  the same reads from 8 threads over disjoint keys against 1 thread, in one process;
           and by read_many of 256 keys at a time
  listing  `c.listing()` of L (a whole process) against `qra ls L > /dev/null`
  columns  bytes per key of L's columns, and of the whole table behind them
  import   `python3 -c 'import quellmar'` against `python3 -c pass`
"""

import statistics
import subprocess
import sys
import threading
import time

PYTHON = "/usr/bin/python3"


def timed(command):
    start = time.perf_counter()
    subprocess.run(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
    return time.perf_counter() - start


def alternate(name, runs, a, b):
    """Runs A and B one after the other, RUNS times; the medians and the median of the
    ratios of the runs of one pass."""
    timed(a)
    timed(b)
    ta, tb, ratios = [], [], []
    for _ in range(runs):
        x, y = timed(a), timed(b)
        ta.append(x)
        tb.append(y)
        ratios.append(x / y)
    print(f"{name}: {statistics.median(ta) * 1000:.0f} ms against "
          f"{statistics.median(tb) * 1000:.0f} ms, ratio {statistics.median(ratios):.2f}",
          flush=True)


def read_in_threads(content, keys, threads, batch=0):
    """Reads every key from `threads` threads over disjoint keys: one read() a key, or with
    `batch` read_many() of that many keys at a time."""
    parts = [keys[t::threads] for t in range(threads)]

    def work(part):
        if batch:
            for at in range(0, len(part), batch):
                content.read_many(part[at:at + batch])
        else:
            for key in part:
                content.read(key)

    workers = [threading.Thread(target=work, args=(p,)) for p in parts]
    start = time.perf_counter()
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    return time.perf_counter() - start


def main():
    runs, m_dir, l_dir, floor, qra = int(sys.argv[1]), *sys.argv[2:6]
    alternate("read (M, for k in c: c.read(k), against verify-floor M)", runs,
              [PYTHON, "-c", "import quellmar, sys\nc = quellmar.mount(sys.argv[1])\n"
               "for k in c: c.read(k)", m_dir], [floor, m_dir])

    import quellmar
    content = quellmar.mount(m_dir)
    keys = list(content)
    read_in_threads(content, keys, 1)
    one, eight, ratios = [], [], []
    for _ in range(runs):
        x, y = read_in_threads(content, keys, 8), read_in_threads(content, keys, 1)
        eight.append(x)
        one.append(y)
        ratios.append(x / y)
    print(f"threads (M, 8 threads over disjoint keys against 1): "
          f"{statistics.median(eight) * 1000:.0f} ms against "
          f"{statistics.median(one) * 1000:.0f} ms, ratio {statistics.median(ratios):.2f}",
          flush=True)
    one, eight, ratios = [], [], []
    for _ in range(runs):
        x, y = read_in_threads(content, keys, 8, 256), read_in_threads(content, keys, 1, 256)
        eight.append(x)
        one.append(y)
        ratios.append(x / y)
    print(f"threads (M, read_many of 256 keys at a time, 8 threads against 1): "
          f"{statistics.median(eight) * 1000:.0f} ms against "
          f"{statistics.median(one) * 1000:.0f} ms, ratio {statistics.median(ratios):.2f}",
          flush=True)

    alternate("listing (L, c.listing(), against qra ls L > /dev/null)", runs,
              [PYTHON, "-c", "import quellmar, sys\nquellmar.mount(sys.argv[1]).listing()",
               l_dir], [qra, "ls", "--no-progress", "-q", l_dir])

    listing = quellmar.mount(l_dir).listing()
    columns = ["file_ids", "archives", "sizes", "flags", "namespace_codes"]
    every = columns + ["index_positions", "type_ids", "offsets", "stored_sizes", "storage_ids"]
    rows = len(listing)
    shown = sum(getattr(listing, c).nbytes for c in columns) / rows
    whole = sum(getattr(listing, c).nbytes for c in every) / rows
    print(f"columns (L, {rows} keys): {shown:.1f} bytes per key for ids, archive positions, "
          f"sizes, flags and namespace codes; {whole:.1f} with every column of the table",
          flush=True)

    alternate("import (python3 -c 'import quellmar' against python3 -c pass)", runs * 10,
              [PYTHON, "-c", "import quellmar"], [PYTHON, "-c", "pass"])


if __name__ == "__main__":
    main()
