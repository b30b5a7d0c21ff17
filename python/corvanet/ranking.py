"""corvanet/ranking.py: the cosine similarity of two batches and exact top-k
search over a corpus of any size, in blocks whose memory is fixed: a corpus
memory-mapped from disk (numpy.load(..., mmap_mode="r")) is read block by
block and never held whole.

Float vectors are scored by cosine; int8 and uint8 vectors by the dot
product of their buckets (or, for float queries, by cosine against the
buckets' centres); binary and ubinary vectors by the Hamming distance
of their packed bits (numpy.bitwise_count), reported as the score
1 - 2 * distance / bits, so that higher is better everywhere.
"""

from __future__ import annotations

from typing import TYPE_CHECKING, Any

from corvanet.quantize import PRECISIONS, TABLE, Quantizer, check_precision, quantize_embeddings, quantized_width

if TYPE_CHECKING:
    import numpy as np
    import numpy.typing as npt

__all__ = ["search", "similarity"]

# Bytes of scores (or of XORed bits) per block: the memory of a search,
# whatever the size of the corpus.
BLOCK_BYTES = 32 << 20
# Candidates per wanted hit that a quantised search passes to rescoring.
RESCORE_FACTOR = 4


def _numpy() -> Any:
    import numpy

    return numpy


def _vectors(value: Any, name: str) -> Any:
    numpy = _numpy()
    array = value if isinstance(value, numpy.ndarray) else numpy.asarray(value)
    if array.dtype.kind not in "fiu" or array.dtype == numpy.bool_:
        raise TypeError(f"{name} must be an array of float, int8 or uint8 vectors, not of dtype {array.dtype}")
    if array.ndim != 2:
        raise ValueError(f"{name} must be a 2-D array of vectors (rows, width), not of shape {array.shape}")
    return array


# A float32 sum of squares below this may have lost bits to underflow (or
# come from values whose squares underflowed outright); above the float32
# range it overflowed. Such rows are scaled first.
_SMALLEST_SAFE_SQUARES = 2.0 ** -100


def _norms(rows: Any, source: Any) -> tuple[Any, Any]:
    """(rows, their norms), float32. A finite row of source whose float32
    sum of squares over- or underflows is first replaced by source's row
    scaled by a power of two (exact), its largest magnitude in [0.5, 1):
    its norm then fits float32 and its cosines are unchanged. Other rows
    are left as they are (a row with an infinity keeps its infinite norm,
    for the caller to name); rows is copied before any change."""
    numpy = _numpy()
    squares = numpy.einsum("ij,ij->i", rows, rows)
    bad = numpy.isinf(squares)
    small = numpy.flatnonzero(squares < _SMALLEST_SAFE_SQUARES)
    if small.size:  # zero rows are left; rows that only look zero in float32 are not
        bad[small] = numpy.any(numpy.asarray(source[small]) != 0, axis=1)
    if not bad.any():
        return rows, numpy.sqrt(squares)
    picked = numpy.flatnonzero(bad)
    wide = numpy.asarray(source[picked]).astype(numpy.float64)
    finite = numpy.isfinite(wide).all(axis=1)
    picked, wide = picked[finite], wide[finite]
    if picked.size:
        if numpy.may_share_memory(rows, source) or not rows.flags.writeable:
            rows = rows.copy()
        largest = numpy.max(numpy.abs(wide), axis=1, keepdims=True)
        _, exponent = numpy.frexp(largest)
        rows[picked] = numpy.ldexp(wide, -exponent).astype(numpy.float32)
        squares[picked] = numpy.einsum("ij,ij->i", rows[picked], rows[picked])
    return rows, numpy.sqrt(squares)


def _unit_rows(block: Any) -> Any:
    """float32 rows scaled to unit length; a zero row stays zero (its cosine
    with anything is 0, as for an empty text's vector). Any finite row gets
    its true direction, however large or small its values."""
    numpy = _numpy()
    with numpy.errstate(over="ignore", under="ignore", invalid="ignore"):
        rows = block.astype(numpy.float32)
        rows, norms = _norms(rows, block)
        # An infinity's row comes out NaN (inf / inf): not a number in, none out.
        numpy.divide(rows, norms[:, None], out=rows, where=norms[:, None] > 0)
    return rows


def similarity(a: Any, b: Any) -> npt.NDArray[np.float32]:
    """The cosine similarity of every row of a with every row of b, float32,
    shape (len(a), len(b)); a 1-D argument counts as one row. b is
    normalised block by block, so its memory stays that of the result. A
    zero row has similarity 0; NaN in a row gives NaN in its scores."""
    numpy = _numpy()
    left = _vectors(numpy.atleast_2d(a) if numpy.ndim(a) == 1 else a, "a")
    right = _vectors(numpy.atleast_2d(b) if numpy.ndim(b) == 1 else b, "b")
    if left.dtype.kind != "f" or right.dtype.kind != "f":
        raise TypeError("similarity takes float vectors; for quantised ones use search(..., precision=...)")
    if left.shape[1] != right.shape[1]:
        raise ValueError(f"a has width {left.shape[1]} and b {right.shape[1]}: they must match")
    out = numpy.empty((left.shape[0], right.shape[0]), numpy.float32)
    left_unit = _unit_rows(left)
    step = max(1, BLOCK_BYTES // (4 * max(1, right.shape[1])))
    for start in range(0, right.shape[0], step):
        stop = min(right.shape[0], start + step)
        numpy.matmul(left_unit, _unit_rows(right[start:stop]).T, out=out[:, start:stop])
    return out  # type: ignore[no-any-return]


def _popcount_table() -> Any:
    numpy = _numpy()
    return numpy.array([bin(i).count("1") for i in range(256)], dtype=numpy.uint8)


def _hamming(queries: Any, block: Any) -> Any:
    """(len(queries), len(block)) Hamming distances of packed bits, int32."""
    numpy = _numpy()
    x = numpy.bitwise_xor(queries.view(numpy.uint8)[:, None, :], block.view(numpy.uint8)[None, :, :])
    counts = numpy.bitwise_count(x) if hasattr(numpy, "bitwise_count") else _popcount_table()[x]
    return counts.sum(axis=2, dtype=numpy.int32)


def _scores(queries: Any, block: Any, precision: str, bits: int, quantizer: Quantizer | None = None) -> Any:
    numpy = _numpy()
    if quantizer is not None:
        # Float queries against the buckets' centres: the cosine the
        # quantised corpus keeps.
        return queries @ _unit_rows(quantizer.dequantize(block, precision)).T  # type: ignore[arg-type]
    if precision in ("binary", "ubinary"):
        return (1.0 - (2.0 / bits) * _hamming(queries, block)).astype(numpy.float32)
    if precision in ("int8", "uint8"):
        # uint8 buckets centred on 128, so that their product tracks the
        # cosine as int8's does. Each product is at most 2^14 in size, so
        # float32 sums them exactly up to 1024 dimensions (float64 beyond),
        # and the matrix product of the floats is the integers' own, fast.
        shift = 128 if precision == "uint8" else 0
        exact = numpy.float32 if queries.shape[1] <= 1024 else numpy.float64
        q = queries.astype(exact) - shift
        c = block.astype(exact) - shift
        return numpy.ascontiguousarray((c @ q.T).T, dtype=numpy.float32)
    # The products first, then each column divided by its row's norm: no
    # normalised copy of the block. (block @ queries.T) runs faster than
    # queries @ block.T for a few queries.
    with numpy.errstate(over="ignore", under="ignore"):
        rows, norms = _norms(block.astype(numpy.float32, copy=False), block)
    if not numpy.isfinite(norms).all():
        bad = int(numpy.flatnonzero(~numpy.isfinite(norms))[0])
        raise _NotFinite(bad)
    products = numpy.ascontiguousarray((rows @ queries.T).T)
    numpy.divide(products, norms, out=products, where=norms > 0)
    products[:, norms == 0] = 0
    return products


class _NotFinite(Exception):
    """A corpus row of a block whose norm is NaN or infinite."""

    def __init__(self, row: int) -> None:
        self.row = row


def _merge(best_scores: Any, best_indices: Any, scores: Any, offset: int, k: int) -> tuple[Any, Any]:
    """The k best of the running top-k and a block's scores, per query."""
    numpy = _numpy()
    take = min(k, scores.shape[1])
    if take < scores.shape[1]:
        # The take best of each row, ties at the k-th score going to the
        # lower index (argpartition alone would pick among them at random).
        kth = -numpy.partition(-scores, take - 1, axis=1)[:, take - 1:take]
        above = scores > kth
        at = scores == kth
        need = take - above.sum(axis=1, keepdims=True)
        if (at.sum(axis=1, keepdims=True) == need).all():
            keep = above | at  # no tie crosses the k-th place
        else:
            keep = above | (at & (numpy.cumsum(at, axis=1) <= need))
        part = numpy.nonzero(keep)[1].reshape(scores.shape[0], take)
    else:
        part = numpy.broadcast_to(numpy.arange(scores.shape[1]), scores.shape)
    block_scores = numpy.take_along_axis(scores, part, axis=1)
    all_scores = numpy.concatenate([best_scores, block_scores], axis=1)
    all_indices = numpy.concatenate([best_indices, part.astype(numpy.int64) + offset], axis=1)
    if all_scores.shape[1] > k:
        # Ties keep the lower index: sort by index, then stably by score.
        order = numpy.argsort(all_indices, axis=1, kind="stable")
        all_scores = numpy.take_along_axis(all_scores, order, axis=1)
        all_indices = numpy.take_along_axis(all_indices, order, axis=1)
        keep = numpy.argsort(-all_scores, axis=1, kind="stable")[:, :k]
        all_scores = numpy.take_along_axis(all_scores, keep, axis=1)
        all_indices = numpy.take_along_axis(all_indices, keep, axis=1)
    return all_scores, all_indices


def _sorted(scores: Any, indices: Any) -> tuple[Any, Any]:
    numpy = _numpy()
    order = numpy.argsort(indices, axis=1, kind="stable")
    scores = numpy.take_along_axis(scores, order, axis=1)
    indices = numpy.take_along_axis(indices, order, axis=1)
    order = numpy.argsort(-scores, axis=1, kind="stable")
    return numpy.take_along_axis(scores, order, axis=1), numpy.take_along_axis(indices, order, axis=1)


def _check_nan_free(array: Any, name: str, offset: int = 0) -> None:
    numpy = _numpy()
    if array.dtype.kind == "f":
        bad = numpy.flatnonzero(numpy.isnan(array).any(axis=1))
        if bad.size:
            raise ValueError(f"{name} row {int(bad[0]) + offset} holds NaN, which has no place in a ranking")


def _check_finite(array: Any, name: str) -> None:
    """NaN or an infinity in array refused, naming the first row that holds one."""
    numpy = _numpy()
    _check_nan_free(array, name)
    if array.dtype.kind == "f":
        bad = numpy.flatnonzero(numpy.isinf(array).any(axis=1))
        if bad.size:
            raise ValueError(f"{name} row {int(bad[0])} holds an infinity, which has no place in a ranking")


def _top_k(queries: Any, corpus: Any, k: int, precision: str, bits: int,
           quantizer: Quantizer | None = None) -> tuple[Any, Any]:
    numpy = _numpy()
    n = queries.shape[0]
    # Bytes per (query, corpus row) pair of a block: its XORed bits, or its
    # float32 score.
    per_row = max(1, corpus.shape[1]) if precision in ("binary", "ubinary") else 4
    best_scores = numpy.empty((n, 0), numpy.float32)
    best_indices = numpy.empty((n, 0), numpy.int64)
    # Queries in groups too, so that a block of scores stays within bounds.
    # A block holds at least k rows (and the running best k beside it), so
    # a large k takes fewer queries per group.
    group = max(1, min(n, BLOCK_BYTES // (per_row * max(1024, 2 * k))))
    results_scores, results_indices = [], []
    for q0 in range(0, n, group):
        q = queries[q0:q0 + group]
        # A block's rows also pass through float32 copies of their own.
        step = max(k, BLOCK_BYTES // (per_row * q.shape[0] + 4 * corpus.shape[1]))
        scores_k, indices_k = best_scores[q0:q0 + group], best_indices[q0:q0 + group]
        for start in range(0, corpus.shape[0], step):
            block = numpy.asarray(corpus[start:start + step])
            try:
                scores = _scores(q, block, precision, bits, quantizer)
            except _NotFinite as e:
                _check_nan_free(block, "corpus", start)
                raise ValueError(f"corpus row {start + e.row} holds an infinity, which has no place in a ranking") \
                    from None
            scores_k, indices_k = _merge(scores_k, indices_k, scores, start, k)
        s, i = _sorted(scores_k, indices_k)
        results_scores.append(s)
        results_indices.append(i)
    if not results_scores:
        return numpy.empty((0, k), numpy.int64), numpy.empty((0, k), numpy.float32)
    return numpy.concatenate(results_indices), numpy.concatenate(results_scores).astype(numpy.float32)


def _rescore(queries: Any, rescore: Any, indices: Any, k: int) -> tuple[Any, Any]:
    """The candidates of each query scored by cosine on the float rows, in
    groups of queries whose gathered rows stay within a block."""
    numpy = _numpy()
    width = rescore.shape[1]
    group = max(1, BLOCK_BYTES // (4 * width * indices.shape[1]))
    out_indices, out_scores = [], []
    for q0 in range(0, queries.shape[0], group):
        unit = _unit_rows(queries[q0:q0 + group])
        # Sorted, so that a memory-mapped corpus is read front to back.
        found = numpy.sort(indices[q0:q0 + group], axis=1)
        gathered = numpy.asarray(rescore[found.ravel()])
        if not numpy.isfinite(gathered).all():
            row = int(found.ravel()[numpy.flatnonzero(~numpy.isfinite(gathered).all(axis=1))[0]])
            what = "NaN" if numpy.isnan(numpy.asarray(rescore[row])).any() else "an infinity"
            raise ValueError(f"rescore row {row} holds {what}, which has no place in a ranking")
        rows = _unit_rows(gathered).reshape(found.shape + (width,))
        fine = numpy.einsum("qd,qcd->qc", unit, rows).astype(numpy.float32)
        fine, found = _sorted(fine, found)
        out_indices.append(found[:, :k])
        out_scores.append(fine[:, :k])
    return numpy.concatenate(out_indices), numpy.concatenate(out_scores)


def search(
    queries: Any,
    corpus: Any,
    k: int = 10,
    *,
    precision: str | None = None,
    ranges: Quantizer | Any = None,
    rescore: Any = None,
    candidates: int | None = None,
) -> tuple[npt.NDArray[np.int64], npt.NDArray[np.float32]]:
    """The k best rows of corpus for each query, exactly: (indices, scores),
    int64 and float32 of shape (len(queries), k), best first (equal scores:
    lower index first). A 1-D queries is one query, and gives 1-D results.

    corpus: a 2-D array (a numpy.memmap is read block by block). A float
    corpus is scored by cosine. An int8 or uint8 corpus needs precision=
    ("int8", "uint8", "binary" or "ubinary"): what it holds. Queries may be
    float vectors for any corpus: they are then quantised to its precision
    (int8 and uint8 by ranges=, a Quantizer or a (2, width) array, which
    must be the corpus's, and then score the float queries by cosine
    against the centres of the corpus's buckets). With rescore= (the
    corpus's float vectors, same
    rows), the best `candidates` rows of the quantised search (default
    4 * k) are scored again by cosine with the float queries.

    NaN in queries or corpus is refused, naming its row."""
    numpy = _numpy()
    if isinstance(k, bool) or not isinstance(k, (int, numpy.integer)):
        raise TypeError(f"k must be an int, not {type(k).__name__}")
    k = int(k)
    single = numpy.ndim(queries) == 1
    query_array = _vectors(numpy.asarray(queries)[None] if single else queries, "queries")
    corpus = _vectors(corpus, "corpus")
    if k < 1:
        raise ValueError(f"k must be at least 1, not {k}")
    if k > corpus.shape[0]:
        raise ValueError(f"k is {k}, but the corpus has {corpus.shape[0]} row{'s' * (corpus.shape[0] != 1)}")
    kind = _corpus_kind(corpus, precision)
    _check_finite(query_array, "queries")
    float_queries = query_array if query_array.dtype.kind == "f" else None
    q, bits, quantizer = _search_queries(query_array, corpus, kind, ranges)
    want_k = k
    if rescore is not None:
        rescore = _rescore_vectors(rescore, float_queries, corpus)
        if candidates is None:
            candidates = RESCORE_FACTOR * k
        if isinstance(candidates, bool) or not isinstance(candidates, int) or candidates < k:
            raise ValueError(f"candidates must be an int of at least k ({k}), not {candidates!r}")
        want_k = min(candidates, corpus.shape[0])
    indices, scores = _top_k(q, corpus, want_k, kind, bits, quantizer)
    if rescore is not None:
        indices, scores = _rescore(float_queries, rescore, indices, k)
    if single:
        return indices[0], scores[0]
    return indices, scores


def _corpus_kind(corpus: Any, precision: str | None) -> str:
    """"float", or the precision a quantised corpus holds (checked against its dtype)."""
    numpy = _numpy()
    if corpus.dtype.kind == "f":
        if precision not in (None, "float32", "float16"):
            raise ValueError(f"the corpus holds {corpus.dtype} vectors, not {precision}")
        return "float"
    if precision is None:
        raise ValueError(f"a corpus of {corpus.dtype} needs precision= "
                         f"({', '.join(p for p in PRECISIONS if not p.startswith('float'))}): what it holds")
    kind = check_precision(precision)
    want = numpy.dtype(TABLE[kind].dtype)
    if kind.startswith("float") or corpus.dtype != want:
        raise TypeError(f"a {kind} corpus is of dtype {numpy.dtype(want)}, not {corpus.dtype}")
    return kind


def _search_queries(query_array: Any, corpus: Any, kind: str, ranges: Any) -> tuple[Any, int, Quantizer | None]:
    """(the queries as the corpus's kind is scored, the bits of a packed
    row or 0, the Quantizer whose bucket centres float queries meet)."""
    float_queries = query_array if query_array.dtype.kind == "f" else None
    if kind == "float":
        if float_queries is None:
            raise TypeError(f"queries of {query_array.dtype} cannot search a float corpus")
        if query_array.shape[1] != corpus.shape[1]:
            raise ValueError(f"the corpus has width {corpus.shape[1]} and the queries {query_array.shape[1]}")
        return _unit_rows(query_array), 0, None
    quantizer = None
    if float_queries is not None:
        calibrated = TABLE[kind].calibrated
        if calibrated and ranges is None:
            raise ValueError(f"float queries for a {kind} corpus need ranges=: the corpus's Quantizer")
        if calibrated:
            quantizer = ranges if isinstance(ranges, Quantizer) else Quantizer(ranges)
            if quantizer.width != float_queries.shape[1]:
                raise ValueError(f"ranges have width {quantizer.width}, the queries {float_queries.shape[1]}")
            q = _unit_rows(float_queries)
        else:
            q = quantize_embeddings(float_queries, kind)  # type: ignore[arg-type]
    else:
        q = query_array
        if q.dtype != corpus.dtype:
            raise TypeError(f"queries of {q.dtype} cannot search a corpus of {corpus.dtype}")
    if q.shape[1] != corpus.shape[1]:
        width = query_array.shape[1]
        raise ValueError(f"the corpus has width {corpus.shape[1]} and the queries {q.shape[1]}"
                         + (f" ({width} dimensions, {quantized_width(width, kind)} bytes)"
                            if TABLE[kind].packed_bits and float_queries is not None else ""))
    return q, 8 * corpus.shape[1], quantizer


def _rescore_vectors(rescore: Any, float_queries: Any, corpus: Any) -> Any:
    """rescore=, checked to be the corpus's float vectors."""
    if float_queries is None:
        raise ValueError("rescore= needs float queries")
    rescore = _vectors(rescore, "rescore")
    if rescore.dtype.kind != "f" or rescore.shape[0] != corpus.shape[0] or rescore.shape[1] != float_queries.shape[1]:
        raise ValueError(f"rescore must be the corpus's float vectors: ({corpus.shape[0]}, "
                         f"{float_queries.shape[1]}) floats, not {rescore.shape} {rescore.dtype}")
    return rescore
