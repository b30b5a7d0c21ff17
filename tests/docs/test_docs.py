"""Every code block of README.md and docs/*.md runs, one page per test, and
shows the output it prints (run_blocks.py holds the rules)."""

from __future__ import annotations

import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).parent))
import run_blocks  # noqa: E402

PAGES = run_blocks.pages()


@pytest.fixture(scope="session")
def template(tmp_path_factory: pytest.TempPathFactory) -> Path:
    """The folder each page starts from, made once and copied per page."""
    sys.path.insert(0, str(run_blocks.ROOT / "tests" / "python"))
    import hub_models

    hub_models.need_minilm()  # the pages' real model: fails under CI=true, else skips, when out of reach
    folder = tmp_path_factory.mktemp("docs-fixture")
    for note in run_blocks.make_fixture(folder):
        print(f"note: {note}")
    return folder


@pytest.mark.parametrize("page", PAGES, ids=[str(p.relative_to(run_blocks.ROOT)) for p in PAGES])
def test_page_blocks_run_and_print_what_the_page_shows(page: Path, template: Path) -> None:
    done = run_blocks.run_in_child(page, template)
    assert done.returncode == 0, done.stdout + done.stderr
