# SPDX-License-Identifier: MIT
"""Writing archives and trees through the module: the same bytes as qra's verbs."""

import json
import os
import random

import pytest

import quellmar
from conftest import LABELS, layered_content, pack, random_data, run_qra


def records(seed, count=30):
    rng = random.Random(seed)
    chosen = {}
    for _ in range(count):
        key = (rng.choice(LABELS), rng.randrange(0, 1 << 32))
        chosen[key] = (*key, random_data(rng), rng.choice([0, 1, 4, 5, 1 | 0x40, 0x80]))
    return list(chosen.values())


@pytest.mark.parametrize("seed", range(3))
@pytest.mark.parametrize("level", [0, 3, 9])
def test_archive_writer_writes_what_qra_pack_writes(tmp_path, seed, level):
    entries = records(seed)
    packed = pack(tmp_path / "qra", "a.qra", entries, level=level)
    target = tmp_path / "writer.qra"
    with quellmar.ArchiveWriter(target, level=level, jobs=3) as writer:
        for n, (label, file_id, data, flags) in reversed(list(enumerate(entries))):
            writer.add((label, file_id), data, flags=flags, type_id=n % 7, storage_id=n % 3)
    assert target.read_bytes() == packed.read_bytes()


def test_archive_writer_reads_back(tmp_path):
    target = tmp_path / "w.qra"
    with quellmar.ArchiveWriter(target) as writer:
        writer.add("eor:1", b"a" * 1000)
        writer.add(("eor", 2), memoryview(b"stored"), compressed=False, fallback=True)
        source = tmp_path / "file.bin"
        source.write_bytes(b"from a file")
        writer.add_file("eos:3", source)
        writer.declare_namespace("eor/empty")
        assert writer.namespace_count == 3
    with quellmar.mount(target) as content:
        assert content.read("eor:1") == b"a" * 1000 and content["eor:1"].compressed
        assert content["eor:2"].fallback and not content["eor:2"].compressed
        assert content.read("eos:3") == b"from a file"
        assert content.archives[0].namespaces == ("eor", "eor/empty", "eos")


def test_an_exception_leaves_nothing_behind(tmp_path):
    target = tmp_path / "w.qra"
    with pytest.raises(RuntimeError):
        with quellmar.ArchiveWriter(target) as writer:
            writer.add("eor:1", b"data")
            raise RuntimeError("stop")
    assert list(tmp_path.iterdir()) == []
    target.write_bytes(b"kept")
    with pytest.raises(ValueError, match="eor:0x00000001"):
        with quellmar.ArchiveWriter(target) as writer:
            writer.add("eor:1", b"data")
            writer.add("eor:1", b"again")
    assert target.read_bytes() == b"kept"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["w.qra"]
    with pytest.raises(ValueError, match="is finished"):
        writer.add("eor:2", b"late")


def test_extract_and_pack_equal_the_verbs(tmp_path):
    content = layered_content(tmp_path / "content", 5)
    run_qra("extract", "-q", content, tmp_path / "by-qra")
    with quellmar.mount(content) as mounted:
        files, size = quellmar.extract(mounted, tmp_path / "by-module", jobs=2)
        assert files == len(mounted)
    for path in sorted((tmp_path / "by-qra").rglob("*")):
        twin = tmp_path / "by-module" / path.relative_to(tmp_path / "by-qra")
        assert twin.exists(), twin
        if path.is_file():
            assert twin.read_bytes() == path.read_bytes(), path
    run_qra("pack", "-q", tmp_path / "by-qra", "-o", tmp_path / "qra.qra")
    totals = quellmar.pack(tmp_path / "by-module", tmp_path / "module.qra", jobs=2)
    assert (tmp_path / "module.qra").read_bytes() == (tmp_path / "qra.qra").read_bytes()
    assert totals.archive_bytes == os.path.getsize(tmp_path / "module.qra")


def test_repack_and_patch_equal_the_verbs(tmp_path):
    old = layered_content(tmp_path / "old", 6)
    new = layered_content(tmp_path / "new", 7)
    run_qra("repack", "-q", old, "-o", tmp_path / "qra-repack.qra")
    quellmar.repack(old, tmp_path / "module-repack.qra", check=True)
    assert (tmp_path / "module-repack.qra").read_bytes() == (
        tmp_path / "qra-repack.qra").read_bytes()
    status, out, err = run_qra("diff", "--json", "-q", old, new, "--patch",
                               tmp_path / "old" / "a_patch.qra")
    qra_patch = (tmp_path / "old" / "a_patch.qra").read_bytes()
    (tmp_path / "old" / "a_patch.qra").unlink()
    result = quellmar.patch(old, new, tmp_path / "old" / "a_patch.qra")
    assert (tmp_path / "old" / "a_patch.qra").read_bytes() == qra_patch
    reported = [json.loads(line) for line in out.decode().splitlines()]
    removed = [r["key"] for r in reported if r.get("type") == "removed"]
    assert [str(k) for k in result.removed] == removed
    assert result.complete == (status == 0)
