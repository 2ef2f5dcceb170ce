# SPDX-License-Identifier: MIT
"""Reading layered content through the module, against what qra says of the same content."""

import io
import re

import pytest

import quellmar
from conftest import qra_json_lines, run_qra

COPY_FIELDS = ["position", "archive", "archive_name", "archive_path", "index_position", "size",
               "stored_size", "compressed", "fallback", "type_id", "storage_id", "offset",
               "state"]


def test_every_read_equals_qra_cat(layered):
    listed = qra_json_lines("ls", "--json", layered)
    assert listed
    with quellmar.mount(layered) as content:
        for row in listed:
            _, cat, _ = run_qra("cat", layered, row["key"])
            assert content.read(row["key"]) == cat, row["key"]
            assert content.read((row["namespace"], row["id"])) == cat
            assert content.read_many([row["key"], quellmar.Key.parse(row["key"])]) == [cat, cat]
            with content.open(row["key"]) as raw:
                assert raw.read() == cat
            with io.BufferedReader(content.open(row["key"]), buffer_size=4096) as buffered:
                assert buffered.read() == cat


def test_keys_and_listing_equal_qra_ls(layered):
    listed = qra_json_lines("ls", "--json", layered)
    with quellmar.mount(layered) as content:
        assert [str(key) for key in content] == [row["key"] for row in listed]
        assert [str(key) for key in content.keys()] == [row["key"] for row in listed]
        assert len(content) == len(listed)
        listing = content.listing()
        assert len(listing) == len(listed)
        columns = {name: memoryview(getattr(listing, name)).tolist()
                   for name in ["file_ids", "archives", "index_positions", "sizes",
                                "stored_sizes", "flags", "type_ids", "storage_ids", "offsets",
                                "namespace_codes"]}
        for r, row in enumerate(listed):
            assert listing.namespaces[columns["namespace_codes"][r]] == row["namespace"]
            assert columns["file_ids"][r] == row["id"]
            assert columns["archives"][r] == row["position"] - 1
            assert columns["index_positions"][r] == row["index_position"]
            assert columns["sizes"][r] == row["size"]
            assert columns["stored_sizes"][r] == row["stored_size"]
            assert columns["flags"][r] & 5 == (1 if row["compressed"] else 0) | (
                4 if row["fallback"] else 0)
            assert columns["type_ids"][r] == row["type_id"]
            assert columns["storage_ids"][r] == row["storage_id"]
            assert columns["offsets"][r] == row["offset"]
            assert str(listing.key(r)) == row["key"]
            entry = content[row["key"]]
            assert [getattr(entry, f) for f in COPY_FIELDS[:-1]] == [row[f] for f in
                                                                    COPY_FIELDS[:-1]]
            assert row["key"] in content


def test_which_equals_qra_which(layered):
    listed = qra_json_lines("ls", "--json", "--all", layered)
    keys = sorted({row["key"] for row in listed}) + ["eor:0xFFFFFFFF"]
    with quellmar.mount(layered) as content:
        for key in keys:
            [expected] = qra_json_lines("which", "--json", layered, key)
            provenance = content.which(key)
            assert str(provenance.key) == expected["key"]
            assert provenance.served == expected["served"]
            got = [{f: getattr(c, f) for f in COPY_FIELDS + ["reason"]}
                   for c in provenance.copies]
            assert [c.index_position for c in content.copies(key)] == [
                c.index_position for c in provenance.copies]
            assert got == [{f: c[f] for f in COPY_FIELDS + ["reason"]}
                           for c in expected["copies"]]
            if expected["winner"] is None:
                assert provenance.winner is None
                assert key not in content
            else:
                assert provenance.winner.index_position == expected["winner"]["index_position"]
                assert provenance.winner.position == expected["winner"]["position"]


def test_archives_equal_qra_info(layered):
    infos = {i["archive_name"]: i for i in qra_json_lines("info", "--json", layered)}
    positions = {row["archive_name"]: row["position"]
                 for row in qra_json_lines("ls", "--all", "--json", layered)}
    with quellmar.mount(layered) as content:
        assert sorted(a.name for a in content.archives) == sorted(infos)
        for n, archive in enumerate(content.archives):
            info = infos[archive.name]
            assert archive.position == n + 1
            assert positions.get(archive.name, archive.position) == archive.position
            assert (archive.path, archive.file_size, archive.entry_count) == (
                info["archive_path"], info["file_length"], info["header"]["entry_count"])
            assert archive.namespaces and all(isinstance(n, str) for n in archive.namespaces)


def test_open_is_a_seekable_raw_file(small):
    with quellmar.mount(small) as content:
        data = content.read("eor/portal:0x0E000007")
        raw = content.open("eor/portal:0x0E000007")
        assert isinstance(raw, io.RawIOBase)
        assert raw.readable() and raw.seekable() and not raw.writable()
        assert raw.read(5) == data[:5]
        assert raw.tell() == 5
        assert raw.seek(-3, io.SEEK_END) == len(data) - 3
        assert raw.read() == data[-3:]
        assert raw.seek(100) == 100
        assert raw.read(10) == data[100:110]
        assert raw.seek(2) == 2
        assert raw.read(4) == data[2:6]
        assert raw.seek(10, io.SEEK_CUR) == 16
        assert raw.read(1) == data[16:17]
        buffer = bytearray(7)
        raw.seek(0)
        assert raw.readinto(buffer) == 7 and bytes(buffer) == data[:7]
        raw.seek(len(data) + 10)
        assert raw.read() == b""
        with pytest.raises(ValueError, match="negative seek position"):
            raw.seek(-1)
        raw.close()
        with pytest.raises(ValueError, match="closed file"):
            raw.read()
        text = io.TextIOWrapper(content.open("eor/portal:0x0E000007"), encoding="utf-8")
        assert text.readline() == "hello pose table\n"
        assert text.read() == data.decode()[17:]


def test_files_and_listings_outlive_a_closed_content(small):
    content = quellmar.mount(small)
    raw = content.open("eor:1")
    listing = content.listing()
    ids = memoryview(listing.file_ids)
    del listing
    keys = iter(content)
    content.close()
    assert content.closed
    assert raw.read() == bytes(range(256))
    assert ids.tolist() == [1, 0x0E000007]
    assert [str(k) for k in keys] == ["eor:0x00000001", "eor/portal:0x0E000007"]
    with pytest.raises(ValueError, match="is closed"):
        content.read("eor:1")


def test_columns_have_the_buffer_protocol(small):
    import array
    with quellmar.mount(small) as content:
        listing = content.listing()
        view = memoryview(listing.offsets)
        assert view.readonly and view.format == "Q" and view.itemsize == 8
        assert array.array("I", listing.sizes).tolist() == [256, 1700]
        assert listing.sizes[1] == 1700 and listing.sizes[-1] == 1700
        assert len(listing.flags) == 2 and listing.flags.nbytes == 2
        with pytest.raises(IndexError):
            listing.sizes[2]
        assert listing.namespaces == ("eor", "eor/portal")


def test_keys_parse_and_format_as_qra_does():
    key = quellmar.Key.parse("eor/portal:0x0e000007")
    assert str(key) == "eor/portal:0x0E000007"
    assert key == ("eor/portal", 0x0E000007) and key == quellmar.Key("eor/portal", 0x0E000007)
    assert quellmar.Key.parse("eor:12") == ("eor", 12)
    label, file_id = key
    assert (label, file_id) == ("eor/portal", 0x0E000007)
    assert repr(key) == "Key('eor/portal', 0x0E000007)"
    assert hash(key) == hash(("eor/portal", 0x0E000007))
    assert sorted([quellmar.Key("eos", 1), quellmar.Key("eor/portal", 2),
                   quellmar.Key("eor", 3)]) == [("eor", 3), ("eor/portal", 2), ("eos", 1)]
    import pickle
    assert pickle.loads(pickle.dumps(key)) == key


@pytest.mark.parametrize("text", ["eor/portal", "eor:0x", "eor:0x123456789", ":1", "eor:-1",
                                  "eor:12abc"])
def test_a_malformed_key_is_a_value_error(text):
    _, _, qra_error = run_qra("cat", "/nonexistent", text, check=False)
    with pytest.raises(ValueError, match=re.escape(f'invalid key "{text}": ')) as raised:
        quellmar.Key.parse(text)
    # The reason is qra's, as its usage error gives it.
    reason = str(raised.value).split(": ", 1)[1]
    assert reason in qra_error


@pytest.mark.parametrize("value, kind, message", [
    (("", 1), ValueError, "invalid namespace label"),
    (("x" * 33, 1), ValueError, "invalid namespace label"),
    (("eor", -1), ValueError, "out of range"),
    (("eor", 1 << 32), ValueError, "out of range"),
    (("eor", "1"), TypeError, "a file id is an int"),
    ((b"eor", 1), TypeError, "a namespace label is a str"),
    (12, TypeError, "a key is a Key"),
])
def test_malformed_keys_and_labels_raise(small, value, kind, message):
    with quellmar.mount(small) as content:
        for call in [content.read, content.which, content.open, content.__getitem__,
                     content.__contains__]:
            with pytest.raises(kind, match=message):
                call(value)
    if isinstance(value, tuple) and kind is ValueError:
        with pytest.raises(kind, match=message):
            quellmar.Key(*value)
