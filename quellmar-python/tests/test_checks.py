# SPDX-License-Identifier: MIT
"""verify, conflicts and diff through the module, against qra's JSON of the same content."""

import pytest

import quellmar
from conftest import layered_content, pack, qra_json_lines

COPY_FIELDS = ["position", "archive", "archive_name", "archive_path", "index_position", "size",
               "stored_size", "compressed", "fallback", "type_id", "storage_id", "offset",
               "state"]
SIDE_FIELDS = ["archive", "archive_name", "archive_path", "position", "index_position", "size",
               "stored_size", "compressed", "fallback"]


@pytest.mark.parametrize("compare", [False, True])
def test_conflicts_equal_qra_conflicts(layered, compare):
    args = ["conflicts", "--json"] + (["--content"] if compare else []) + [layered]
    expected = [row for row in qra_json_lines(*args) if row["type"] == "conflict"]
    with quellmar.mount(layered) as content:
        got = list(content.conflicts(compare=compare))
    assert [str(c.key) for c in got] == [row["key"] for row in expected]
    for conflict, row in zip(got, expected):
        for copy, want in zip(conflict.copies, row["copies"], strict=True):
            assert {f: getattr(copy, f) for f in COPY_FIELDS} == {f: want[f] for f in COPY_FIELDS}
            assert copy.content == want.get("content")
            assert copy.differing_fields == want.get("differing_fields", [])


@pytest.mark.parametrize("compare", [False, True])
def test_diff_equals_qra_diff(tmp_path, compare):
    old = layered_content(tmp_path / "old", 11)
    new = layered_content(tmp_path / "new", 12)
    args = ["diff", "--json"] + (["--content"] if compare else []) + [old, new]
    expected = [row for row in qra_json_lines(*args) if row["type"] == "difference"]
    got = list(quellmar.diff(old, new, content=compare))
    assert [(d.change, str(d.key)) for d in got] == [(r["change"], r["key"]) for r in expected]
    for difference, row in zip(got, expected):
        for side, want in [(difference.old, row["old"]), (difference.new, row["new"])]:
            if want is None:
                assert side is None
            else:
                assert {f: getattr(side, f) for f in SIDE_FIELDS} == {f: want[f]
                                                                      for f in SIDE_FIELDS}
        for field in ["size_changed", "flags_changed", "data_changed", "archive_changed",
                      "read_error"]:
            assert getattr(difference, field) == row[field], field


def test_verify_equals_qra_verify(tmp_path):
    folder = tmp_path / "c"
    archive = pack(folder, "core.qra", [("eor", n, b"pose %d " % n * 300, 1) for n in range(9)])
    pack(folder, "more.qra", [("eos", 1, b"fine", 0)])
    with quellmar.mount(folder) as content:
        offset = content["eor:4"].offset
    data = bytearray(archive.read_bytes())
    data[offset + 6] ^= 0xFF
    data[offset + 7] ^= 0xFF
    archive.write_bytes(bytes(data))
    expected = [row for row in qra_json_lines("verify", "--json", folder)
                if row["type"] == "finding"]
    assert expected
    for jobs in [1, 3]:
        got = list(quellmar.verify(folder, jobs=jobs))
        assert [(f.archive, f.severity, f.text, f.index_position) for f in got] == [
            (r["archive"], r["severity"], r["text"], r.get("index_position"))
            for r in expected]
        assert str(got[0].key) == "eor:0x00000004"
    with quellmar.mount(folder) as content:
        assert [f.text for f in content.verify(jobs=2)] == [r["text"] for r in expected]
        assert list(content.verify(payloads=False)) == []
