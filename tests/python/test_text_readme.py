"""The README's snippets from texts (and from a tokenizer) to vectors run as
written, on whichever tokenizers major is installed: each is cut out of the
README, pointed at a small model directory and executed."""

from __future__ import annotations

import contextlib
import io
import re
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).parent))
from tiny_tokenizer import write_model_dir  # noqa: E402

README = Path(__file__).resolve().parents[2] / "README.md"


def python_blocks() -> list[str]:
    return re.findall(r"^```python\n(.*?)^```", README.read_text(encoding="utf-8"), re.S | re.M)


def block_starting(prefix: str, containing: str = "") -> str:
    found = [b for b in python_blocks() if b.startswith(prefix) and containing in b]
    assert found, f"no README snippet starts with {prefix!r}"
    return found[0]


# (snippets joined in order, what the run must define afterwards)
CASES = {
    "first screen": ([("import corvanet\n", "TextModel")], "vectors"),
    "token IDs from a tokenizer": ([("import corvanet_py\n", ""), ("from tokenizers import Tokenizer\n", "")],
                                   "vector"),
    "bulk from texts": ([("import numpy as np\n", "tokenize(texts)")], "vectors"),
}


@pytest.mark.parametrize("case", sorted(CASES))
def test_readme_snippet_runs(tmp_path: Path, case: str) -> None:
    # As many rows as a BERT vocabulary: the snippets use real IDs such as 7592.
    model_dir = write_model_dir(tmp_path / "model", rows=30522)
    parts, defines = CASES[case]
    code = "\n".join(block_starting(prefix, containing) for prefix, containing in parts)
    code = code.replace("path/to/model_dir", str(model_dir))
    scope: dict = {"texts": ["hello world", "a second text", ""]}
    with contextlib.redirect_stdout(io.StringIO()):
        exec(compile(code, f"README.md ({case})", "exec"), scope)
    assert len(scope[defines]) > 0
