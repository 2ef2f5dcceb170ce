# SPDX-License-Identifier: MIT
"""The chat pose table and the soul emote catalog, against qra table and posecat."""

import json
import os
import subprocess

import pytest

import quellmar
from conftest import pack, qra_json_lines, run_qra

SAMPLE = os.environ.get("QUELLMAR_SAMPLE_CONTENT", "")
POSECAT = os.environ.get("QUELLMAR_POSECAT", "posecat")
TABLE_KEY = "eor/portal:0x0E000007"

needs_sample = pytest.mark.skipif(not os.path.isdir(SAMPLE), reason="no sample content built")


@needs_sample
def test_the_table_round_trips_through_its_text(tmp_path):
    with quellmar.mount(SAMPLE) as content:
        stored = content.read(TABLE_KEY)
    table = quellmar.ChatPoseTable.decode(stored)
    assert table.id == 0x0E000007
    _, dumped, _ = run_qra("table", "dump", SAMPLE)
    assert table.dump() == dumped.decode()
    again = quellmar.ChatPoseTable.parse(table.dump())
    assert again.encode() == table.encode() == stored
    (tmp_path / "table.tsv").write_text(table.dump())
    run_qra("table", "build", "-o", tmp_path / "built", tmp_path / "table.tsv")
    assert (tmp_path / "built").read_bytes() == again.encode()
    assert table.tokens["wave"] == "Wave"
    assert table.poses["Wave"] == ("You wave.", "{name} waves.")


@needs_sample
def test_check_equals_qra_table_check():
    expected = [row for row in qra_json_lines("table", "check", "--json", SAMPLE)
                if row["type"] == "finding"]
    with quellmar.mount(SAMPLE) as content:
        found = quellmar.ChatPoseTable.decode(content.read(TABLE_KEY)).check()
    assert [(f.kind, f.map, f.entry, f.offset, f.key, f.text) for f in found] == [
        (r["kind"], r["map"], r.get("entry"), r["offset"], r["key"], r["text"])
        for r in expected]


@needs_sample
def test_the_catalog_resolves_as_posecat_does():
    with quellmar.mount(SAMPLE) as content:
        catalog = content.soul_emote_catalog()
    assert [t for t, _ in catalog.tokens] == sorted(t for t, _ in catalog.tokens)
    for token, _ in catalog.tokens[:20]:
        out = subprocess.run([POSECAT, SAMPLE, "--token", token], capture_output=True,
                             text=True).stdout
        resolved = catalog.resolve(token)
        lines = [f"token: {resolved.token}", f"pose: {resolved.pose}"]
        if resolved.my_emote is not None:
            lines += [f"my_emote: {resolved.my_emote}", f"other_emote: {resolved.other_emote}"]
        assert out.splitlines()[:len(lines)] == lines, token
    assert catalog.resolve("no such token") is None
    missing = catalog.resolve("moonwalk")
    assert missing.pose == "Moonwalk" and missing.my_emote is None


def test_text_that_cannot_be_read_is_a_value_error():
    with pytest.raises(ValueError, match="line 1: "):
        quellmar.ChatPoseTable.parse("a\tb\tc\n")


def test_bytes_that_are_not_a_table_are_damaged_content():
    with pytest.raises(quellmar.DamagedContent, match="failed to decode the chat pose table"):
        quellmar.ChatPoseTable.decode(b"\x07\x00")


def test_content_without_a_table_has_no_catalog(small):
    pack(small, "core.qra", [("eor", 1, b"x", 0)])
    with quellmar.mount(small) as content, pytest.raises(quellmar.Error,
                                                          match="chat pose table"):
        content.soul_emote_catalog()
