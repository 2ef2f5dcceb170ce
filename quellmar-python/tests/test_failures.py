# SPDX-License-Identifier: MIT
"""Every kind of failure as the exception that a script catches, and hostile archives."""

import errno
import os
import random
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

import quellmar
from conftest import layered_content, pack

SAMPLE = os.environ.get("QUELLMAR_SAMPLE_CONTENT", "")


def test_the_exceptions_form_one_hierarchy():
    assert issubclass(quellmar.DamagedContent, quellmar.Error)
    assert issubclass(quellmar.KeyNotServed, quellmar.Error)
    assert issubclass(quellmar.KeyNotServed, KeyError)
    assert issubclass(quellmar.Error, Exception) and not issubclass(quellmar.Error, OSError)


def test_a_key_no_archive_serves_is_key_not_served(small):
    with quellmar.mount(small) as content:
        for call in [content.read, content.open, content.__getitem__,
                     lambda key: content.read_many(["eor:1", key])]:
            with pytest.raises(quellmar.KeyNotServed) as raised:
                call("eor:0x2")
            assert raised.value.args == (f"no archive mounted from {small} serves eor:0x00000002",)
        with pytest.raises(KeyError):
            content["eos:7"]
        assert "eor:2" not in content
        assert not content.which("eor:2").served


def test_a_path_that_cannot_be_reached_is_an_os_error(tmp_path):
    missing = tmp_path / "missing"
    with pytest.raises(FileNotFoundError) as raised:
        quellmar.mount(missing)
    assert raised.value.errno == errno.ENOENT
    assert raised.value.filename == str(missing)
    assert raised.value.strerror.startswith(f"failed to open QRA path {missing}")


@pytest.mark.skipif(os.geteuid() == 0, reason="root reads files whatever their mode")
def test_an_unreadable_archive_is_a_permission_error(small):
    archive = small / "core.qra"
    archive.chmod(0)
    try:
        with pytest.raises(PermissionError) as raised:
            quellmar.mount(archive)
        assert raised.value.errno == errno.EACCES
        assert raised.value.filename == str(archive)
    finally:
        archive.chmod(0o644)


def test_an_archive_that_is_not_one_is_damaged_content(tmp_path):
    bogus = tmp_path / "bogus.qra"
    bogus.write_bytes(b"this is not an archive at all, not even close" * 4)
    with pytest.raises(quellmar.DamagedContent, match=f"failed to open QRA path {bogus}"):
        quellmar.mount(bogus)


def test_a_folder_without_archives_is_an_error(tmp_path):
    with pytest.raises(quellmar.Error, match="No QRA archive found under") as raised:
        quellmar.mount(tmp_path)
    assert type(raised.value) is quellmar.Error


def test_a_payload_that_does_not_decode_is_damaged_content(tmp_path):
    folder = tmp_path / "c"
    archive = pack(folder, "core.qra", [("eor", 1, b"pose " * 4000, 1)])
    with quellmar.mount(folder) as content:
        offset, stored = content["eor:1"].offset, content["eor:1"].stored_size
    data = bytearray(archive.read_bytes())
    for at in range(offset + 4, offset + stored - 4):
        data[at] ^= 0x5A
    archive.write_bytes(bytes(data))
    with quellmar.mount(folder) as content:
        message = f"failed to read eor:0x00000001 from {archive}: "
        with pytest.raises(quellmar.DamagedContent, match=message):
            content.read("eor:1")
        with pytest.raises(quellmar.DamagedContent, match=message):
            content.open("eor:1").read()
        with pytest.raises(quellmar.DamagedContent, match=message):
            content.read_many(["eor:1"])


def test_a_folder_whose_one_archive_is_cut_short_is_damaged_content(tmp_path):
    folder = tmp_path / "c"
    archive = pack(folder, "core.qra", [("eor", 1, os.urandom(5000), 0)], level=0)
    with quellmar.mount(folder) as content:
        offset = content["eor:1"].offset
    # Cut the payload short: the index stays, the data ends too soon.
    data = archive.read_bytes()
    index = data[offset + 5000:]
    archive.write_bytes(data[:offset + 100] + index)
    with pytest.raises(quellmar.DamagedContent, match=f"failed to open QRA directory {folder}"):
        quellmar.mount(folder)


def test_closed_content_is_a_value_error(small):
    content = quellmar.mount(small)
    content.close()
    content.close()
    for call in [lambda: content.read("eor:1"), lambda: list(content), content.listing,
                 lambda: content.which("eor:1"), lambda: "eor:1" in content]:
        with pytest.raises(ValueError, match=f"the content mounted from {small} is closed"):
            call()


def test_want_of_memory_is_a_memory_error(tmp_path):
    folder = tmp_path / "c"
    pack(folder, "big.qra", [("eor", 1, b"\0" * (256 << 20), 1)])
    script = textwrap.dedent(f"""
        import resource, quellmar
        content = quellmar.mount({str(folder)!r})
        limit = 200 << 20
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
        try:
            content.read("eor:1")
        except MemoryError as error:
            print("MemoryError", error)
    """)
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                          env=os.environ)
    assert done.returncode == 0, done.stderr
    assert done.stdout.startswith("MemoryError "), done.stdout


ALLOWED = (quellmar.Error, OSError, MemoryError)


def attempt(call, *args, **kwargs):
    """The call's answer, or None when it raised one of the module's failures."""
    try:
        return call(*args, **kwargs)
    except ALLOWED:
        return None


def every_call(content, scratch):
    """Runs every call of the module on `content`: the exceptions it may raise are the
    module's own, and nothing else escapes."""
    attempt(lambda: list(content.verify(jobs=2)))
    attempt(lambda: list(content.conflicts(compare=True)))
    attempt(lambda: list(quellmar.diff(content, content, content=True)))
    attempt(content.soul_emote_catalog)
    attempt(quellmar.repack, content, scratch / "repacked.qra", check=True)
    attempt(quellmar.extract, content, scratch / "tree", force=True)
    table = attempt(content.read, "eor/portal:0x0E000007")
    if table is not None:
        decoded = attempt(quellmar.ChatPoseTable.decode, table)
        if decoded is not None:
            decoded.check()
            attempt(lambda: quellmar.ChatPoseTable.parse(decoded.dump()))
            attempt(decoded.catalog)
    keys = list(content)
    assert len(keys) == len(content)
    listing = content.listing()
    for name in ["file_ids", "archives", "sizes", "flags", "namespace_codes", "offsets"]:
        memoryview(getattr(listing, name)).tolist()
    for key in keys + [quellmar.Key("eor", 1), quellmar.Key("eor/portal", 0x0E000007)]:
        for call in [content.read, lambda k: content.open(k).read(), content.__getitem__,
                     content.which, content.__contains__, lambda k: content.read_many([k])]:
            try:
                call(key)
            except (quellmar.Error, OSError, MemoryError):
                pass


def test_mutated_archives_never_crash(tmp_path):
    rng = random.Random(37)
    source = layered_content(tmp_path / "source", 9, archives=2, keys=12)
    if os.path.isdir(SAMPLE):
        for archive in os.listdir(SAMPLE):
            (source / archive).write_bytes((Path(SAMPLE) / archive).read_bytes())
    originals = {p.name: p.read_bytes() for p in sorted(source.iterdir())}
    for round_ in range(150):
        folder = tmp_path / f"m{round_}"
        folder.mkdir()
        for name, data in originals.items():
            mutated = bytearray(data)
            for _ in range(rng.choice([1, 2, 8, 40])):
                at = rng.randrange(len(mutated))
                if rng.random() < 0.5 and len(mutated) > 200:
                    # Near the header and the index, where the damage counts most.
                    at = rng.choice([rng.randrange(64), len(mutated) - 1 - rng.randrange(200)])
                mutated[at] = rng.randrange(256)
            if rng.random() < 0.2:
                mutated = mutated[:rng.randrange(len(mutated))]
            (folder / name).write_bytes(bytes(mutated))
        try:
            content = quellmar.mount(folder)
        except (quellmar.Error, OSError, MemoryError):
            continue
        with content:
            try:
                every_call(content, tmp_path / f"out{round_}")
            except ALLOWED:
                pass


def test_a_path_under_a_file_is_not_a_directory_error(small):
    under = small / "core.qra" / "inner"
    with pytest.raises(NotADirectoryError) as raised:
        quellmar.mount(under)
    assert (raised.value.errno, raised.value.filename) == (errno.ENOTDIR, str(under))


def test_a_target_that_cannot_be_written_is_an_os_error(tmp_path):
    target = tmp_path / "missing" / "out.qra"
    writer = quellmar.ArchiveWriter(target)
    writer.add("eor:1", b"data")
    with pytest.raises(FileNotFoundError) as raised:
        writer.finish()
    assert raised.value.errno == errno.ENOENT
    assert raised.value.filename == str(target)
    assert raised.value.strerror.startswith(f"failed to write {target}: ")
    assert not (tmp_path / "missing").exists()
