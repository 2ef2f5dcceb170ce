# SPDX-License-Identifier: MIT
"""Fixtures of the module's tests: layered content packed by the qra built with the module."""

import json
import os
import random
import subprocess
from pathlib import Path

import pytest

QRA = os.environ.get("QUELLMAR_QRA", "qra")


def run_qra(*args, check=True):
    """qra's run: its status, standard output (bytes) and standard error (text)."""
    done = subprocess.run([QRA, *map(str, args)], capture_output=True)
    if check and done.returncode not in (0, 3):
        raise AssertionError(f"qra {args} failed: {done.stderr.decode()}")
    return done.returncode, done.stdout, done.stderr.decode()


def qra_json_lines(*args):
    """The JSON objects that qra writes, one a line."""
    _, out, _ = run_qra(*args)
    return [json.loads(line) for line in out.decode().splitlines() if line]


def pack(folder: Path, name: str, records, level=3):
    """Packs an archive `name` into `folder` with `qra pack --manifest`: `records` are
    (label, id, data, flags) tuples."""
    files = folder.parent / f"{folder.name}-{name}-files"
    files.mkdir(parents=True, exist_ok=True)
    lines = []
    for n, (label, file_id, data, flags) in enumerate(records):
        path = files / f"{n}.bin"
        path.write_bytes(data)
        lines.append(json.dumps({"namespace": label, "file_id": file_id, "file": str(path),
                                 "flags": flags, "type_id": n % 7, "storage_id": n % 3}))
    manifest = files / "manifest.jsonl"
    manifest.write_text("\n".join(lines) + "\n")
    folder.mkdir(parents=True, exist_ok=True)
    run_qra("pack", "--manifest", "-q", "--level", level, "-o", folder / name, manifest)
    return folder / name


LABELS = ["eor", "eor/portal", "eor/sound", "eos", "zz/deep/label"]


def random_data(rng: random.Random):
    kind = rng.randrange(4)
    size = rng.choice([0, 1, 17, 300, 5000, 70000, 300000])
    if kind == 0:
        return bytes(rng.randrange(256) for _ in range(min(size, 5000)))
    if kind == 1:
        return (b"pose %d " % rng.randrange(1000)) * (size // 8 + 1)
    return os.urandom(size)


def layered_content(folder: Path, seed: int, archives=4, keys=40):
    """A folder of archives that hold overlapping keys: shadowed copies, fallback copies (flag
    4), compressed and stored payloads."""
    rng = random.Random(seed)
    universe = [(rng.choice(LABELS), rng.randrange(1, 60)) for _ in range(keys)]
    for a in range(archives):
        chosen = {}
        for label, file_id in rng.sample(universe, rng.randrange(1, len(universe))):
            flags = rng.choice([0, 1, 1, 4, 5])
            chosen[(label, file_id)] = (label, file_id, random_data(rng), flags)
        pack(folder, f"content_{a:04d}.qra", list(chosen.values()), level=rng.choice([0, 3]))
    return folder


@pytest.fixture(params=range(4), ids=lambda s: f"seed{s}")
def layered(request, tmp_path):
    return layered_content(tmp_path / "content", request.param)


@pytest.fixture
def small(tmp_path):
    """One archive: eor/portal:0x0E000007 (compressed text), eor:0x1 (stored bytes)."""
    folder = tmp_path / "small"
    pack(folder, "core.qra", [("eor/portal", 0x0E000007, b"hello pose table\n" * 100, 1),
                              ("eor", 1, bytes(range(256)), 0)])
    return folder
