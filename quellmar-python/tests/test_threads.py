# SPDX-License-Identifier: MIT
"""Threads: one Content shared by many, and the interpreter's lock released while it works.

The lock test needs no clock: with a switch interval of an hour, a thread that holds the lock
keeps it until it releases it of its own accord. One thread calls the module in a loop while
the main thread waits to run; the main thread only ever gets to run again, and stop the loop,
when a call releases the lock. A call that kept it would leave the script stuck (ended by the
subprocess's timeout), as the control run of a call that keeps the lock shows.
"""

import os
import subprocess
import sys
import textwrap
import threading

import pytest

import quellmar
from conftest import pack

LOOP = textwrap.dedent("""
    import sys, threading, quellmar
    content = quellmar.mount(sys.argv[1])
    key = "eor:1"
    calls = {{
        "read": lambda: content.read(key),
        "read_many": lambda: content.read_many([key, key]),
        "readinto": lambda: content.open(key).readinto(bytearray(1 << 20)),
        "which": lambda: content.which(key),
        "listing": lambda: content.listing(),
        "parse": lambda: quellmar.Key.parse("eor:1"),
    }}
    call = calls[sys.argv[2]]
    call()
    stop = False
    def loop():
        while not stop:
            call()
    sys.setswitchinterval(3600)
    worker = threading.Thread(target=loop)
    worker.start()
    stop = True
    worker.join()
    print("stopped")
""")


@pytest.fixture
def big(tmp_path):
    folder = tmp_path / "big"
    pack(folder, "core.qra", [("eor", 1, b"pose " * (1 << 20), 1)])
    return folder


def run_loop(folder, call, timeout):
    return subprocess.run([sys.executable, "-c", LOOP.format(), str(folder), call],
                          capture_output=True, text=True, timeout=timeout, env=os.environ)


@pytest.mark.parametrize("call", ["read", "read_many", "readinto", "which", "listing"])
def test_calls_release_the_interpreter_lock(big, call):
    done = run_loop(big, call, timeout=300)
    assert done.returncode == 0, done.stderr
    assert done.stdout == "stopped\n"


def test_a_call_that_keeps_the_lock_keeps_the_main_thread_waiting(big):
    with pytest.raises(subprocess.TimeoutExpired):
        run_loop(big, "parse", timeout=5)


def test_threads_share_one_content(tmp_path):
    folder = tmp_path / "c"
    records = [("eor", n, os.urandom(n * 37 % 5000) * 3, n % 2) for n in range(1, 200)]
    pack(folder, "core.qra", records)
    expected = {("eor", n): data for _, n, data, _ in records}
    failures = []
    with quellmar.mount(folder) as content:
        def work(offset):
            try:
                for n in range(300):
                    key = ("eor", (n * 7 + offset) % 199 + 1)
                    if content.read(key) != expected[key]:
                        failures.append(key)
                    with content.open(key) as raw:
                        raw.seek(3)
                        if raw.read() != expected[key][3:]:
                            failures.append(key)
            except Exception as error:  # pragma: no cover - the test reports it
                failures.append(error)
        threads = [threading.Thread(target=work, args=(t,)) for t in range(8)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
    assert failures == []
