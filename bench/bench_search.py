"""Precision, fewer dimensions and search on a real retrieval task.

The task comes from this machine's own text: the docstrings of the Python
standard library's functions and classes (read from the source with ast,
nothing imported). Each docstring's first line is a query; the rest of it is
the document it should find. For each precision the bench prints the bytes
per vector and of the whole corpus, the encode and search rates, the
agreement of its top 10 with float32's (recall@10 against float32) and the
share of queries whose own document is in the top 10 (hit@10); then binary
search with float rescoring of the top 40, and the cost of pooling dim=64
columns of the table against its full width.

    python bench/bench_search.py [MODEL_DIR] [--docs N] [--repeat R]

Without MODEL_DIR, a static model is made in a temporary folder from the
MiniLM checkpoint of the test environment (examples/make_static_model.py).
It asserts nothing.
"""

from __future__ import annotations

import argparse
import ast
import statistics
import subprocess
import sys
import sysconfig
import tempfile
import time
from pathlib import Path

import numpy as np

import corvanet

PRECISIONS = ["float32", "float16", "int8", "uint8", "binary", "ubinary"]
ROOT = Path(__file__).resolve().parent.parent


def docstring_pairs(limit: int) -> tuple[list[str], list[str]]:
    """(summary line, body) of the stdlib's docstrings, in file order, each
    body at least 80 characters and each summary distinct."""
    stdlib = Path(sysconfig.get_paths()["stdlib"])
    queries: list[str] = []
    docs: list[str] = []
    seen: set[str] = set()
    for path in sorted(stdlib.rglob("*.py")):
        if "site-packages" in path.parts or "test" in path.parts or "tests" in path.parts:
            continue
        try:
            tree = ast.parse(path.read_text(encoding="utf-8"))
        except (SyntaxError, UnicodeDecodeError, ValueError):
            continue
        for node in ast.walk(tree):
            if not isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef, ast.ClassDef)):
                continue
            text = ast.get_docstring(node)
            if not text:
                continue
            head, _, body = text.strip().partition("\n")
            head, body = head.strip(), " ".join(body.split())
            if len(head) < 20 or len(body) < 80 or head in seen:
                continue
            seen.add(head)
            queries.append(head)
            docs.append(body)
            if len(docs) == limit:
                return queries, docs
    return queries, docs


def timed(function, repeat: int) -> tuple[float, object]:
    """The median seconds of repeat calls, and the last result."""
    times = []
    result = None
    for _ in range(repeat):
        start = time.perf_counter()
        result = function()
        times.append(time.perf_counter() - start)
    return statistics.median(times), result


def overlap(found: np.ndarray, reference: np.ndarray) -> float:
    """Mean share of each reference row's items that found holds too."""
    return float(np.mean([len(set(a) & set(b)) / len(b) for a, b in zip(found, reference)]))


def hits(found: np.ndarray) -> float:
    """Share of queries whose own document (the same index) was found."""
    return float(np.mean([i in row for i, row in enumerate(found)]))


def pooling_cost(model_dir: str, docs: list[str], repeat: int, columns: list[int | None]) -> tuple[int, list[float]]:
    """The tokens of the docs, and the fastest of repeat poolings of their IDs
    at each number of columns (tokenization left out), alternating so that
    the load of a shared machine falls on each alike."""
    model = corvanet.TextModel(model_dir)
    ids, offsets = model.tokenize(docs)
    batch = model._batch
    best = [float("inf")] * len(columns)
    for _ in range(repeat):
        for i, count in enumerate(columns):
            start = time.perf_counter()
            batch.embed_flat(ids, offsets, columns=count)
            best[i] = min(best[i], time.perf_counter() - start)
    return len(ids), best


def mapped_corpus_search(folder: Path, rows: int, width: int, queries: int) -> None:
    """A random float16 corpus of rows x width written to disk in slices, then
    searched exactly through numpy.load(mmap_mode="r"): the time, and the
    peak of the memory numpy allocated meanwhile (tracemalloc sees numpy's
    allocations; the file's mapped pages are the page cache's, not ours)."""
    import tracemalloc

    path = folder / "mapped.npy"
    rng = np.random.default_rng(0)
    mapped = np.lib.format.open_memmap(path, mode="w+", dtype=np.float16, shape=(rows, width))
    for start in range(0, rows, 1 << 18):
        stop = min(rows, start + (1 << 18))
        mapped[start:stop] = rng.standard_normal((stop - start, width), dtype=np.float32)
    mapped.flush()
    del mapped
    corpus = np.load(path, mmap_mode="r")
    query_vectors = rng.standard_normal((queries, width), dtype=np.float32)
    tracemalloc.start()
    start = time.perf_counter()
    corvanet.search(query_vectors, corpus, 10)
    seconds = time.perf_counter() - start
    _, peak = tracemalloc.get_traced_memory()
    tracemalloc.stop()
    print(f"\nexact search of {queries} queries over a memory-mapped {rows:,} x {width} float16 corpus "
          f"({path.stat().st_size / 1e9:.2f} GB on disk): {seconds:.1f} s, {rows * queries / seconds / 1e6:.0f} M "
          f"scores/s; peak memory allocated {peak / 1e6:.0f} MB")
    path.unlink()


def brute_force_mismatches(queries: np.ndarray, docs: np.ndarray, found: np.ndarray) -> int:
    """Rows of found's top k that the float64 full sort does not have there,
    not counting rows whose score ties the k-th within 1e-6."""
    q = queries.astype(np.float64)
    d = docs.astype(np.float64)
    q /= np.maximum(np.linalg.norm(q, axis=1, keepdims=True), 1e-300)
    d /= np.maximum(np.linalg.norm(d, axis=1, keepdims=True), 1e-300)
    scores = q @ d.T
    k = found.shape[1]
    mismatches = 0
    for i in range(len(q)):
        order = np.lexsort((np.arange(len(d)), -scores[i]))[:k]
        kth = scores[i, order[-1]]
        mismatches += sum(abs(scores[i, j] - kth) > 1e-6 for j in set(order) ^ set(found[i]))
    return int(mismatches)


def make_model(folder: Path) -> str:
    out = folder / "minilm-static"
    subprocess.run([sys.executable, str(ROOT / "examples" / "make_static_model.py"), str(out)], check=True,
                   stdout=subprocess.DEVNULL)
    return str(out)


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("model_dir", nargs="?", help="a static model folder (default: made from MiniLM)")
    parser.add_argument("--docs", type=int, default=20_000, help="query/document pairs at most (default 20,000)")
    parser.add_argument("--repeat", type=int, default=3, help="timed repetitions, median reported (default 3)")
    parser.add_argument("--dim", type=int, default=64, help="columns for the fewer-dimensions figures (default 64)")
    parser.add_argument("--mapped-rows", type=int, default=0, metavar="N",
                        help="also search a random memory-mapped corpus of N rows (e.g. 10000000; N x 768 bytes "
                        "of disk in the temporary folder)")
    args = parser.parse_args(argv)

    with tempfile.TemporaryDirectory() as folder:
        model_dir = args.model_dir or make_model(Path(folder))
        queries, docs = docstring_pairs(args.docs)
        model = corvanet.TextModel(model_dir)
        print(f"model {Path(model_dir).name}: {model.rows} rows x {model.width} {model.dtype}; "
              f"task: {len(queries)} stdlib docstrings, summary line -> body")
        ranges = model.int8_ranges()
        float_queries = model.encode(queries)
        float_docs = model.encode(docs)
        reference, reference_scores = corvanet.search(float_queries, float_docs, 10)
        print(f"exact search against brute force (float64 cosine, full sort): "
              f"{brute_force_mismatches(float_queries, float_docs, reference):,} mismatches in the top-10 indices "
              f"where scores are distinct (1e-6)")

        header = (f"{'precision':<22}{'bytes/vec':>10}{'corpus MB':>11}{'encode docs/s':>15}"
                  f"{'search q/s':>12}{'recall@10 vs f32':>18}{'hit@10':>8}")
        print(header)
        print("-" * len(header))
        corpus_ranges = corvanet.Quantizer.fit(float_docs)
        # int8 and uint8 by the model's own rows' ranges (the default) and by
        # the documents' own; float queries against the buckets' centres, and
        # quantised queries (the integer product of the codes).
        rows = [(p, p, ranges, False) for p in PRECISIONS[:2]]
        rows += [("int8", "int8", ranges, False), ("uint8", "uint8", ranges, False),
                 ("int8", "int8 docs' ranges", corpus_ranges, False), ("int8", "int8 codes x codes", ranges, True),
                 ("int8", "int8 docs' codes x c.", corpus_ranges, True)]
        rows += [(p, p, ranges, True) for p in PRECISIONS[4:]]
        for precision, label, quantizer, quantized_queries in rows:
            kwargs = {"precision": precision}
            if precision in ("int8", "uint8"):
                kwargs["ranges"] = quantizer
            seconds, encoded = timed(lambda: model.encode(docs, **kwargs), args.repeat)
            corpus = np.asarray(encoded)
            query_vectors = model.encode(queries, **kwargs) if quantized_queries else float_queries
            given = None if precision.startswith("float") else precision
            search_ranges = None if quantized_queries or precision.startswith("float") else quantizer
            search_seconds, (found, _) = timed(
                lambda: corvanet.search(query_vectors, corpus, 10, precision=given, ranges=search_ranges),
                args.repeat)
            print(f"{label:<22}{corpus.shape[1] * corpus.itemsize:>10}{corpus.nbytes / 1e6:>11.2f}"
                  f"{len(docs) / seconds:>15,.0f}{len(queries) / search_seconds:>12,.0f}"
                  f"{overlap(found, reference):>18.3f}{hits(found):>8.3f}")
        packed = model.encode(docs, precision="ubinary")
        for factor in (4, 10):
            search_seconds, (found, _) = timed(
                lambda: corvanet.search(float_queries, packed, 10, precision="ubinary", rescore=float_docs,
                                        candidates=10 * factor), args.repeat)
            label = f"ubinary+rescore {10 * factor}"
            print(f"{label:<22}{packed.shape[1]:>10}{packed.nbytes / 1e6:>11.2f}{'':>15}"
                  f"{len(queries) / search_seconds:>12,.0f}{overlap(found, reference):>18.3f}{hits(found):>8.3f}")

        cut = corvanet.TextModel(model_dir, dim=args.dim)
        seconds, cut_docs = timed(lambda: cut.encode(docs), args.repeat)
        found, _ = corvanet.search(cut.encode(queries), cut_docs, 10)
        print(f"{'float32 dim=' + str(args.dim):<22}{4 * args.dim:>10}{cut_docs.nbytes / 1e6:>11.2f}"
              f"{len(docs) / seconds:>15,.0f}{'':>12}{overlap(found, reference):>18.3f}{hits(found):>8.3f}")

        columns = [None, args.dim, 8]
        tokens, best = pooling_cost(model_dir, docs * 4, max(args.repeat, 7), columns)
        print(f"\npooling alone (tokenization left out), {4 * len(docs)} docs, {tokens:,} tokens, fastest of "
              f"{max(args.repeat, 7)}:")
        for count, seconds in zip(columns, best):
            shown = count or model.width
            print(f"  {shown:>4} columns: {seconds * 1e3:7.1f} ms  {seconds / tokens * 1e9:5.1f} ns/token  "
                  f"{seconds / best[0]:.2f} of full width (columns {shown / model.width:.2f})")
        if args.mapped_rows:
            mapped_corpus_search(Path(folder), args.mapped_rows, model.width, 16)
    return 0


if __name__ == "__main__":
    sys.exit(main())
