"""corvanet/distillation/teacher.py: Teacher, a sentence encoder run in numpy:
token states, sentence vectors and per-token vectors, in batches sorted by
length so that little of each batch is padding.
"""

from __future__ import annotations

import os
import threading
from collections.abc import Iterator, Sequence
from concurrent.futures import ThreadPoolExecutor, as_completed
from pathlib import Path
from typing import Any

import numpy as np

from corvanet import _memory
from corvanet._progress import tqdm_bar
from corvanet.distillation import bert
from corvanet.distillation import threads as blas
from corvanet.distillation.checkpoint import Checkpoint, read_checkpoint

__all__ = ["Teacher"]

DEFAULT_BATCH_TOKENS = 16384
# Texts tokenized at a time by encode: the tokenizer's encodings (a few
# hundred bytes a token) and the token lists alive at once are bounded by
# this, whatever the number of texts; sorting by length is within a window.
TEXT_WINDOW = 4096
# Padded tokens per thread of a forward at least.
PART_TOKENS = 512
# Tokens of the vocabulary pass per block a thread takes at a time: three
# rows each, so the block's matrix products are large enough for BLAS to run
# near its peak while its states stay in cache.
TOKEN_BLOCK = 256
# The shortest row of a batch is at least this part of its longest.
BATCH_SPREAD = 0.85


def _progress(total: int, show: bool, unit: str) -> Any:
    """A tqdm bar on stderr, or a stand-in when it is off or stderr is gone."""
    bar = tqdm_bar("corvanet.distill", "distill", say_extra=True, total=total, unit=unit,
                   dynamic_ncols=True) if show else None
    return _NoBar() if bar is None else bar


class _NoBar:
    def update(self, n: int = 1) -> None:
        pass

    def close(self) -> None:
        pass


def _batches(lengths: np.ndarray, batch_tokens: int) -> Iterator[np.ndarray]:
    """Positions into lengths, longest first, cut into batches whose padded
    size (rows x longest) stays within batch_tokens (one row at least) and
    whose rows are all at least BATCH_SPREAD of the batch's longest, so that
    padding stays a small part of any batch."""
    order = np.argsort(-lengths, kind="stable")
    ordered = lengths[order]
    start = 0
    n = len(order)
    while start < n:
        longest = int(ordered[start])
        stop = min(n, start + max(1, batch_tokens // max(longest, 1)))
        # The first row shorter than the spread allows ends the batch.
        short = np.flatnonzero(ordered[start:stop] < BATCH_SPREAD * longest)
        if len(short):
            stop = start + int(short[0])
        yield order[start:stop]
        start = stop


def _judge_threads(threads: int, config: Any) -> None:
    """ValueError naming the count when `threads` threads' work space (each
    holds a tile of the feed-forward layer at once) cannot fit in the memory
    this process can get."""
    import corvanet_batch

    from corvanet._memory import _size

    each = bert.FFN_TILE_ROWS * config.intermediate * 4 * 2
    need = threads * each
    if corvanet_batch.memory_allows(need):
        return
    room = corvanet_batch.obtainable_memory()
    raise ValueError(f"threads {threads:,}: each teacher thread holds {_size(each)} of work space, so {threads:,} "
                     f"need {_size(need)}, more than the {_size(room)} this process can get; at most "
                     f"{max(1, room // each):,} fit")



def _settle(futures: list[Any]) -> None:
    """After the last result, a failure or Ctrl-C: the work not started is
    dropped and the work running ends, before BLAS's thread count is put
    back."""
    for future in futures:
        future.cancel()
    for future in futures:
        if not future.cancelled():
            future.exception()


class Teacher:
    """A BERT-family sentence encoder (BERT, RoBERTa, XLM-RoBERTa, MPNet) read from its folder (Teacher.open)."""

    def __init__(self, checkpoint: Checkpoint, *, threads: int | None = None) -> None:
        if threads is None:
            threads = len(os.sched_getaffinity(0))
        if isinstance(threads, bool) or not isinstance(threads, int) or threads < 1:
            raise ValueError(f"threads must be a positive integer or None, not {threads!r}")
        _judge_threads(threads, checkpoint.config)
        self.threads: int = threads
        self._executor: ThreadPoolExecutor | None = None
        self._executor_lock = threading.Lock()
        self._checkpoint = checkpoint
        self._model = bert.prepare(checkpoint.weights, checkpoint.config)
        self._encoder = checkpoint.tokenizer
        self.path: Path = checkpoint.path
        self.name: str = checkpoint.path.name
        self.weights_sha256: str = checkpoint.weights_sha256
        self.hidden: int = checkpoint.config.hidden
        self.vocab_size: int = checkpoint.config.vocab_size
        self.family: str = checkpoint.config.family
        self.max_length: int = checkpoint.max_length
        self.pooling: str = checkpoint.pooling
        self.normalize: bool = checkpoint.normalize
        self.tokenizer: Any = self._encoder.tokenizer
        self.cls_id: int = checkpoint.cls_id
        self.sep_id: int = checkpoint.sep_id
        self.pad_id: int = checkpoint.pad_id

    @classmethod
    def open(cls, path: Any, *, threads: int | None = None) -> Teacher:
        """The encoder of a sentence-encoder folder; ValueError naming the
        file and the fault when the folder is not one the teacher runs.
        threads: the threads of one forward (default: the cores this
        process may run on)."""
        return cls(read_checkpoint(path), threads=threads)

    def __repr__(self) -> str:
        return (f"Teacher({self.name!r}, hidden={self.hidden}, layers={self._checkpoint.config.layers}, "
                f"pooling={self.pooling!r}, normalize={self.normalize}, max_length={self.max_length})")

    # ---- the forward --------------------------------------------------------

    def _batch_bytes(self, rows: int, tokens: int) -> int:
        """A bound on the memory one forward of (rows, tokens) holds at once."""
        config = self._checkpoint.config
        states = rows * tokens * config.hidden * 4
        scores = rows * config.heads * tokens * tokens * 4
        # Only as many threads as the batch has parts hold a tile (see _run).
        parts = min(self.threads, rows, max(1, rows * tokens // PART_TOKENS))
        tile = min(rows * tokens, bert.FFN_TILE_ROWS) * config.intermediate * 4 * 2 * parts
        # Each part's relative position bias and the int64 tables it is made from.
        relative = (config.heads * 4 + 5 * 8) * tokens * tokens * parts if config.relative_buckets else 0
        return 8 * states + 2 * scores + tile + relative

    def tokenize(self, texts: Sequence[str]) -> list[list[int]]:
        """Token IDs as the sentence encoder makes them: CLS, the text's
        tokens truncated to max_length, SEP."""
        texts = list(texts)
        for i, text in enumerate(texts):
            if not isinstance(text, str):
                raise TypeError(f"texts[{i}] is {type(text).__name__}, not str")
        if self._checkpoint.lowercase:
            texts = [text.lower() for text in texts]
        return self._encoder.encode_batch(texts) if texts else []

    def forward(self, input_ids: np.ndarray, attention_mask: np.ndarray) -> np.ndarray:
        """The last hidden states: (batch, tokens) int64 ids and mask -> (batch, tokens, hidden) float32."""
        ids = np.asarray(input_ids)
        mask = np.asarray(attention_mask)
        if ids.ndim != 2 or mask.shape != ids.shape:
            raise ValueError(f"input_ids and attention_mask must be two arrays of one (batch, tokens) shape, "
                             f"not {ids.shape} and {mask.shape}")
        if ids.dtype.kind not in "iu" or mask.dtype.kind not in "iubf":
            raise ValueError(f"input_ids must hold integers and attention_mask numbers or booleans, "
                             f"not {ids.dtype} and {mask.dtype}")
        rows, tokens = ids.shape
        if tokens > self._checkpoint.config.positions:
            raise ValueError(f"{tokens} tokens exceed the encoder's {self._checkpoint.config.positions} positions")
        if ids.size and (ids.min() < 0 or ids.max() >= self.vocab_size):
            raise ValueError(f"input_ids must lie in [0, {self.vocab_size}), found {ids.min()} to {ids.max()}")
        if rows == 0 or tokens == 0:
            return np.zeros((rows, tokens, self.hidden), dtype=np.float32)
        _memory.judge(self._batch_bytes(rows, tokens), f"a forward of {rows} x {tokens} tokens")
        return self._run(ids.astype(np.intp, copy=False), mask)

    def _run(self, ids: np.ndarray, mask: np.ndarray) -> np.ndarray:
        """The forward on up to self.threads threads. numpy's element-wise
        steps (GELU, softmax, LayerNorm) run on one thread each, so rather
        than BLAS threads within one forward, the batch's rows are split
        over threads that each run a forward with BLAS on one thread. A
        part gets PART_TOKENS tokens at least: below that, handing work
        between threads costs more than it saves. A BLAS whose threads
        cannot be set is left to its own threads, on one part."""
        parts = min(self.threads, len(ids), max(1, ids.size // PART_TOKENS))
        if blas.blas_threads() is None:
            return bert.encoder(ids, mask, self._model)
        if parts == 1:
            with blas.limit_blas_threads(1):
                return bert.encoder(ids, mask, self._model)
        with self._executor_lock:
            if self._executor is None:
                self._executor = ThreadPoolExecutor(self.threads, thread_name_prefix="corvanet-teacher")
        out = np.empty((*ids.shape, self.hidden), dtype=np.float32)
        cuts = np.linspace(0, len(ids), parts + 1).astype(np.int64)

        def part(i: int) -> None:
            rows = slice(cuts[i], cuts[i + 1])
            out[rows] = bert.encoder(ids[rows], mask[rows], self._model)

        with blas.limit_blas_threads(1):
            futures = [self._executor.submit(part, i) for i in range(parts)]
            try:
                for future in futures:
                    future.result()
            finally:
                _settle(futures)
        return out

    def _padded(self, id_lists: Sequence[Sequence[int]] | Sequence[np.ndarray], rows: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
        longest = max(len(id_lists[i]) for i in rows)
        ids = np.full((len(rows), longest), self.pad_id, dtype=np.int64)
        mask = np.zeros((len(rows), longest), dtype=np.int64)
        for r, i in enumerate(rows):
            row = id_lists[i]
            ids[r, : len(row)] = row
            mask[r, : len(row)] = 1
        return ids, mask

    def _pool(self, hidden: np.ndarray, mask: np.ndarray) -> np.ndarray:
        vectors = bert.cls_pool(hidden) if self.pooling == "cls" else bert.mean_pool(hidden, mask)
        return bert.l2_normalize_(vectors) if self.normalize else vectors

    def _check_ids(self, id_lists: Sequence[Sequence[int]]) -> np.ndarray:
        """The lengths of id_lists, each list checked to be integers, CLS
        and SEP at least and max_length at most (the values are checked
        against the vocabulary by forward)."""
        for i, ids in enumerate(id_lists):
            try:
                array = None if isinstance(ids, (str, bytes)) else np.asarray(ids)
            except (ValueError, TypeError):
                array = None
            if array is None or array.ndim != 1 or (array.dtype.kind not in "iu" and array.size):
                raise ValueError(f"id_lists[{i}] must be a sequence of integer token IDs")
        lengths = np.fromiter((len(ids) for ids in id_lists), dtype=np.int64, count=len(id_lists))
        if len(lengths) and lengths.min() == 0:
            raise ValueError(f"id_lists[{int(np.argmin(lengths))}] is empty; each needs CLS and SEP at least")
        if len(lengths) and lengths.max() > self.max_length:
            i = int(np.argmax(lengths))
            raise ValueError(f"id_lists[{i}] holds {int(lengths[i])} tokens, more than max_length {self.max_length}")
        return lengths

    def _check_batch_tokens(self, batch_tokens: int) -> None:
        if isinstance(batch_tokens, bool) or not isinstance(batch_tokens, int) or batch_tokens < 1:
            raise ValueError(f"batch_tokens must be a positive integer, not {batch_tokens!r}")

    def _encode_into(self, id_lists: Sequence[Sequence[int]], lengths: np.ndarray, out: np.ndarray,
                     batch_tokens: int, bar: Any) -> None:
        for rows in _batches(lengths, batch_tokens):
            ids, mask = self._padded(id_lists, rows)
            out[rows] = self._pool(self.forward(ids, mask), mask)
            bar.update(len(rows))

    def encode_ids(self, id_lists: Sequence[Sequence[int]], *, batch_tokens: int = DEFAULT_BATCH_TOKENS,
                   show_progress_bar: bool = False) -> np.ndarray:
        """Sentence vectors from token IDs that already hold CLS and SEP:
        (n lists) -> (n, hidden) float32, in input order."""
        self._check_batch_tokens(batch_tokens)
        lengths = self._check_ids(id_lists)
        _memory.judge(len(lengths) * self.hidden * 4, f"{len(lengths)} sentence vectors")
        out = np.empty((len(lengths), self.hidden), dtype=np.float32)
        bar = _progress(len(lengths), show_progress_bar, "text")
        try:
            self._encode_into(id_lists, lengths, out, batch_tokens, bar)
        finally:
            bar.close()
        return out

    def encode(self, texts: Sequence[str], *, batch_tokens: int = DEFAULT_BATCH_TOKENS,
               show_progress_bar: bool = False) -> np.ndarray:
        """Sentence vectors as the sentence encoder defines them (pooling,
        then Normalize where the folder has it): (n texts) -> (n, hidden) float32, in input order."""
        if isinstance(texts, str):
            raise TypeError("texts must be a sequence of str, not one str")
        self._check_batch_tokens(batch_tokens)
        n = len(texts)
        _memory.judge(n * self.hidden * 4, f"{n} sentence vectors")
        out = np.empty((n, self.hidden), dtype=np.float32)
        bar = _progress(n, show_progress_bar, "text")
        try:
            for start in range(0, n, TEXT_WINDOW):
                id_lists = self.tokenize(texts[start: start + TEXT_WINDOW])
                lengths = self._check_ids(id_lists)
                self._encode_into(id_lists, lengths, out[start: start + len(id_lists)], batch_tokens, bar)
        finally:
            bar.close()
        return out

    def token_vectors(self, token_ids: Sequence[int] | np.ndarray, *, batch_tokens: int = DEFAULT_BATCH_TOKENS,
                      show_progress_bar: bool = False) -> np.ndarray:
        """Each token t run as [CLS] t [SEP], the state at t's position (not
        pooled, not normalised): (n,) -> (n, hidden) float32."""
        self._check_batch_tokens(batch_tokens)
        tokens = np.asarray(token_ids)
        if tokens.ndim != 1 or (tokens.size and tokens.dtype.kind not in "iu"):
            raise ValueError(f"token_ids must be a flat sequence of integers, not {tokens.dtype} of shape {tokens.shape}")
        tokens = tokens.astype(np.int64)
        if tokens.size and (tokens.min() < 0 or tokens.max() >= self.vocab_size):
            raise ValueError(f"token_ids must lie in [0, {self.vocab_size}), found {tokens.min()} to {tokens.max()}")
        n = len(tokens)
        _memory.judge(n * self.hidden * 4, f"{n} token vectors")
        out = np.empty((n, self.hidden), dtype=np.float32)
        block = max(1, min(TOKEN_BLOCK, batch_tokens // 3))
        workers = min(self.threads, -(-n // block)) if n else 1
        _memory.judge(workers * self._batch_bytes(block, 3), f"{workers} forwards of {block} x 3 tokens")
        bar = _progress(n, show_progress_bar, "token")

        def run(start: int) -> int:
            chunk = tokens[start: start + block]
            ids = np.empty((len(chunk), 3), dtype=np.intp)
            ids[:, 0], ids[:, 1], ids[:, 2] = self.cls_id, chunk, self.sep_id
            out[start: start + len(chunk)] = bert.token_states(ids, 1, self._model)
            return len(chunk)

        try:
            self._each_block(run, range(0, n, block), workers, bar)
        finally:
            bar.close()
        return out

    def _each_block(self, run: Any, starts: range, workers: int, bar: Any) -> None:
        """run(start) for each start, on `workers` threads that take the
        next block as each finishes one, BLAS on one thread each (a BLAS
        whose threads cannot be set runs the blocks in turn, on its own
        threads)."""
        if workers <= 1 or blas.blas_threads() is None:
            with blas.limit_blas_threads(1 if blas.blas_threads() is not None else None):
                for start in starts:
                    bar.update(run(start))
            return
        with self._executor_lock:
            if self._executor is None:
                self._executor = ThreadPoolExecutor(self.threads, thread_name_prefix="corvanet-teacher")
        with blas.limit_blas_threads(1):
            futures = [self._executor.submit(run, start) for start in starts]
            try:
                # As they finish: a block that fails stops the rest at once.
                for future in as_completed(futures):
                    bar.update(future.result())
            finally:
                _settle(futures)
