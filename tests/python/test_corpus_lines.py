"""The corpus as documents: every line exactly one document, in order, as an
independent per-line reading gives it, however the file is cut into
partitions and chunks."""

from __future__ import annotations

import hashlib
from pathlib import Path

import pytest
from corpus_helpers import AWKWARD_LINES, awkward_corpus, lines_by_the_rules
from hypothesis import given, settings
from hypothesis import strategies as st

from corvanet.corpus import lines
from corvanet.errors import CorpusChanged


def read_all(path: Path, size: int, chunk_lines: int = lines.CHUNK_LINES, chunk_bytes: int = lines.CHUNK_BYTES):
    """Every document through plan_partitions and read_chunks, checking the plan as it goes."""
    parts = lines.plan_partitions(path, size)
    got: list[str] = []
    for i, part in enumerate(parts):
        assert (part.index, part.first_line) == (i, len(got))
        assert part.start == (parts[i - 1].end if i else 0)
        assert 1 <= part.lines <= size and (part.lines == size or i == len(parts) - 1)
        before = len(got)
        for chunk in lines.read_chunks(path, part, chunk_lines=chunk_lines, chunk_bytes=chunk_bytes):
            assert 1 <= len(chunk) <= chunk_lines
            got += chunk
        assert len(got) - before == part.lines
    assert (parts[-1].end if parts else 0) == path.stat().st_size
    return got


CASES = [
    (b"", 2),
    (b"one\n", 1),
    (b"one\ntwo\nthree\nfour\n", 2),  # an exact multiple
    (b"one\ntwo\nthree\nfour\nfive", 2),  # no line end at the close
    (b"\n\n\nx\n", 3),  # empty documents count
    (b"\n", 1),  # one empty document
    (b"caf\xc3\xa9\r\nna\xefve\r\n", 1),  # CRLF, and a byte that is not UTF-8
    (b"a\nbb\nccc\ndddd\neeeee\nf\ng\nh\n", 3),
    (b"\xef\xbb\xbf\n\xef\xbb\xbfx\n", 1),  # a BOM alone on the first line; a later one stays
    (b"\xef\xbb", 1),  # half a BOM is not one
]


@pytest.mark.parametrize(("data", "size"), CASES)
@pytest.mark.parametrize("block", [3, 1 << 24])  # line ends found across scan blocks, or in one
def test_partitions_and_chunks_give_each_line_once_in_order(
    tmp_path: Path, monkeypatch: pytest.MonkeyPatch, data: bytes, size: int, block: int
) -> None:
    monkeypatch.setattr(lines, "SCAN_BLOCK", block)
    corpus = tmp_path / "corpus.txt"
    corpus.write_bytes(data)
    assert read_all(corpus, size, chunk_lines=2, chunk_bytes=4) == lines_by_the_rules(data)
    assert lines.scan_corpus(corpus).documents == len(lines_by_the_rules(data))


@pytest.mark.parametrize("data", [data for data, _ in CASES] + [awkward_corpus()])
@pytest.mark.parametrize(("chunk_lines", "chunk_bytes"), [(2, 1), (3, 4), (lines.CHUNK_LINES, lines.CHUNK_BYTES)])
def test_the_streamed_reader_gives_the_same_documents(
    tmp_path: Path, data: bytes, chunk_lines: int, chunk_bytes: int
) -> None:
    corpus = tmp_path / "corpus.txt"
    corpus.write_bytes(data)
    digest = hashlib.sha256()
    chunks = list(lines.read_documents(corpus, chunk_lines=chunk_lines, chunk_bytes=chunk_bytes, digest=digest))
    assert all(1 <= len(c) <= chunk_lines for c in chunks)
    want = lines_by_the_rules(data)
    assert [d for c in chunks for d in c] == want
    assert digest.hexdigest() == hashlib.sha256(data).hexdigest()
    # Blank documents are left out only when asked, and nothing else is.
    kept = [d for c in lines.read_documents(corpus, skip_blank=True, chunk_lines=chunk_lines, chunk_bytes=chunk_bytes)
            for d in c]
    assert kept == [d for d in want if d.strip()]


def test_the_awkward_corpus_reads_as_its_lines(tmp_path: Path) -> None:
    corpus = tmp_path / "awkward.txt"
    corpus.write_bytes(awkward_corpus())
    want = lines_by_the_rules(awkward_corpus())
    assert len(want) == len(AWKWARD_LINES)
    # What each awkward line becomes, stated once.
    assert want[0] == "a byte order mark opens the file"
    assert want[2] == "   \t  " and want[1] == want[12] == ""
    assert want[3] == "windows line end" and want[5] == "two carriage returns\r"
    assert want[4] == "a lone\rcarriage return inside"
    assert "\u2028" in want[6] and "\u0085" in want[7] and "\x0c" in want[8] and "\x00" in want[9]
    assert want[10] == "invalid utf-8 \ufffd\ufffd and a cut sequence \ufffd"
    assert want[11].startswith("\ufeff")
    assert len(want[13]) == 1 << 20 and want[14] == "the last line has no line end"
    for size in (1, 4, 1000):
        assert read_all(corpus, size) == want
        assert read_all(corpus, size, chunk_lines=3, chunk_bytes=100) == want


# Whole and cut UTF-8 sequences, and bytes that start none: each must be
# replaced as in its line alone, though a chunk is decoded in one piece.
PIECES = [b"\n", b"\r", b"\r\n", b"a", b" ", b"\xff", b"\xc3\xa9", b"\xe2\x80\xa8", b"\xef\xbb\xbf",
          b"\xe2\x82", b"\xf0\x9f\x98", b"\xed\xa0\x80", b"\xe0\x80", b"\x80", b"\xc3"]


@pytest.mark.not_emulated  # bytes and strings only: no processor path
@settings(max_examples=200, deadline=None)
@given(
    data=st.lists(st.sampled_from(PIECES), max_size=40).map(b"".join),
    size=st.integers(1, 5),
    chunk_lines=st.integers(1, 4),
    chunk_bytes=st.integers(1, 12),
)
def test_any_bytes_read_as_the_rules_say(tmp_path_factory, data: bytes, size: int, chunk_lines: int, chunk_bytes: int) -> None:
    corpus = tmp_path_factory.mktemp("any") / "corpus.txt"
    corpus.write_bytes(data)
    assert read_all(corpus, size, chunk_lines, chunk_bytes) == lines_by_the_rules(data)


def test_a_corpus_changed_under_a_run_is_an_error_not_wrong_lines(tmp_path: Path) -> None:
    corpus = tmp_path / "corpus.txt"
    corpus.write_bytes(b"one\ntwo\nthree\nfour\n")
    first, second = lines.plan_partitions(corpus, 2)
    corpus.write_bytes(b"one\ntwo\n")
    with pytest.raises(RuntimeError, match=r"changed while it was embedded: it ends before line 2 of partition 1"):
        list(lines.read_chunks(corpus, second))
    corpus.write_bytes(b"one\nlonger two\nthree\nfour\n")
    with pytest.raises(RuntimeError, match=r"partition 0 no longer ends at byte 8"):
        list(lines.read_chunks(corpus, first))


@pytest.mark.parametrize("block", [5, 1 << 24])
def test_the_plan_hashes_each_partition_in_its_one_pass(
    tmp_path: Path, monkeypatch: pytest.MonkeyPatch, block: int
) -> None:
    monkeypatch.setattr(lines, "SCAN_BLOCK", block)
    monkeypatch.setattr(lines, "FIND_BLOCK", 3)  # line ends found across search blocks too
    corpus = tmp_path / "corpus.txt"
    data = awkward_corpus()
    corpus.write_bytes(data)
    facts = lines.scan_corpus(corpus)
    plan = lines.Plan(4)
    given = list(lines.planned(corpus, plan, expect=facts))
    assert given == plan.partitions and plan.facts == facts
    assert plan.digests == [hashlib.sha256(data[p.start : p.end]).hexdigest() for p in plan.partitions]
    # The same size, other bytes: the pass gives its partitions, then refuses.
    corpus.write_bytes(data.replace(b"order", b"ORDER"))
    stale = lines.Plan(4)
    with pytest.raises(CorpusChanged, match="changed while the run was planned"):
        for _ in lines.planned(corpus, stale, expect=facts):
            pass
    assert len(stale.partitions) == len(plan.partitions)


def test_scan_gives_size_hash_and_documents(tmp_path: Path) -> None:
    import hashlib

    corpus = tmp_path / "corpus.txt"
    corpus.write_bytes(awkward_corpus())
    facts = lines.scan_corpus(corpus)
    assert facts.size == len(awkward_corpus())
    assert facts.sha256 == hashlib.sha256(awkward_corpus()).hexdigest()
    assert facts.documents == len(AWKWARD_LINES)
