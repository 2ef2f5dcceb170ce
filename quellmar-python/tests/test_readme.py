# SPDX-License-Identifier: MIT
"""The README's Python transcript, run as a doctest on the sample content: a transcript that
no longer matches the module fails here, not in a reader's interpreter."""

import doctest
import os
import re
from pathlib import Path

import pytest

SAMPLE = os.environ.get("QUELLMAR_SAMPLE_CONTENT", "")
README = Path(__file__).resolve().parents[2] / "README.md"


@pytest.mark.skipif(not os.path.isdir(SAMPLE), reason="no sample content built")
def test_the_readme_transcript_runs_as_shown(tmp_path, monkeypatch):
    blocks = re.findall(r"```python\n(.*?)```", README.read_text(), re.S)
    assert blocks, "the README has no Python transcript"
    # The README's paths name the Release tree; this build's sample stands in for it.
    (tmp_path / "build/release/examples").mkdir(parents=True)
    (tmp_path / "build/release/examples/content").symlink_to(SAMPLE)
    monkeypatch.chdir(tmp_path)
    parser = doctest.DocTestParser()
    runner = doctest.DocTestRunner(optionflags=doctest.ELLIPSIS)
    for n, block in enumerate(blocks):
        test = parser.get_doctest(block, {}, f"README block {n}", str(README), 0)
        runner.run(test)
    assert runner.failures == 0 and runner.tries > 10
