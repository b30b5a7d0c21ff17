"""The runner's own rules: which blocks run, which text block is whose
output, what `...` matches, and that a failing block fails its page."""

from __future__ import annotations

import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).parent))
import run_blocks  # noqa: E402

PAGE = """\
Intro.

```python
print("a")
```

```text
a
```

Prose between: the next text block belongs to no code block.

```bash
echo b
```

Some words.

```text
not an output
```

```toml
[not] = "run"
```

<!-- run: torch -->
```python
import torch
```

  ```sh
  echo indented
  ```
  ```text
  indented
  ```

````python
print("```")
````
"""


def test_blocks_their_outputs_and_marks() -> None:
    found = [(b.language, b.code, b.line, b.expected, b.before == run_blocks.TORCH_MARK)
             for b in run_blocks.read_blocks(PAGE)]
    assert found == [
        ("python", 'print("a")\n', 3, "a\n", False),
        ("bash", "echo b\n", 13, None, False),
        ("python", "import torch\n", 28, None, True),
        ("sh", "echo indented\n", 32, "indented\n", False),
        ("python", 'print("```")\n', 39, None, False),
    ]


@pytest.mark.parametrize("expected, actual, same", [
    ("a\nb\n", "a\nb\n", True),
    ("a\nb", "a  \nb\n\n\n", True),            # trailing whitespace and blank lines
    ("a\nb\n", "a\nc\n", False),
    ("a\n", "a\nb\n", False),                  # every line must be accounted for
    ("a\n...\nd\n", "a\nb\nc\nd\n", True),     # ... alone: any number of lines
    ("a\n...\nd\n", "a\nd\n", True),           # ... alone: none at all
    ("...\n", "", True),
    ("took ... s\n", "took 1.5 s\n", True),    # ... in a line: any characters
    ("took ... s\n", "took 1.5 ms\n", False),
    ("took ... s\n", "took 1\n2 s\n", False),  # ... in a line stays within it
    ("[1.    0.7]\n", "[1.    0.7]\n", True),  # no other character is special
    ("a.*\n", "abc\n", False),
])
def test_expected_output_matching(expected: str, actual: str, same: bool) -> None:
    assert run_blocks.matches(expected, actual) is same


@pytest.mark.parametrize("code, skipped", [
    ("bash scripts/test.sh\n", True),
    ("bash scripts/demo.sh     # the main job\nbash scripts/test.sh     # every test\n", True),
    ("bash scripts/test.sh --quick\n", False),
    ("bash scripts/demo.sh\necho more\n", False),
])
def test_only_the_setup_commands_are_skipped(code: str, skipped: bool) -> None:
    assert (run_blocks.skip_reason(run_blocks.Block("sh", code, 1)) is not None) is skipped


@pytest.mark.parametrize("page, passes", [
    ("```python\nx = 2\n```\n\n```python\nprint(x * 3)\n```\n\n```text\n6\n```\n", True),
    ("```bash\necho hi > f\n```\n\n```python\nprint(open('f').read().strip())\n```\n\n```text\nhi\n```\n", True),
    ("```python\nprint(1)\n```\n\n```text\n2\n```\n", False),
    ("```bash\nfalse\necho never\n```\n", False),  # bash -e: the first failing command fails the block
    ("```python\nraise SystemExit(0)\n```\n", False),
])
def test_a_page_passes_only_when_every_block_does(tmp_path: Path, page: str, passes: bool,
                                                  monkeypatch: pytest.MonkeyPatch) -> None:
    monkeypatch.chdir(tmp_path)
    (tmp_path / "page.md").write_text(page)
    (tmp_path / "folder").mkdir()
    assert run_blocks.run_page(tmp_path / "page.md", tmp_path / "folder") is passes


DISTILLING = """\
```bash
corvanet distill org/encoder first --no-progress
```

```python
import corvanet
corvanet.distill("org/encoder", "second", dim=8)
```

```bash
corvanet embed first corpus.txt out
```
"""


@pytest.mark.parametrize("shared", [True, False], ids=["shared", "not set"])
def test_the_model_folders_pages_distil_share_one_cache_when_asked(tmp_path: Path, shared: bool,
                                                                  monkeypatch: pytest.MonkeyPatch) -> None:
    cache = tmp_path / "shared.cache"
    monkeypatch.setattr(run_blocks, "SHARED_DISTILL_CACHE", str(cache) if shared else None)
    folder = tmp_path / "page"
    folder.mkdir()
    run_blocks.share_distill_cache(run_blocks.read_blocks(DISTILLING), folder)
    if not shared:
        assert sorted(p.name for p in folder.iterdir()) == [] and not cache.exists()
        return
    assert sorted(p.name for p in folder.iterdir()) == ["first.cache", "second.cache"]
    assert all((folder / name).resolve() == cache for name in ("first.cache", "second.cache"))
    from corvanet.distillation.cache import open_cache

    assert open_cache(folder / "first.cache") == folder / "first.cache"  # a cache the program made, not refused
