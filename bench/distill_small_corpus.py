"""bench/distill_small_corpus.py: from how many distinct lines a corpus helps
`corvanet distill` of all-MiniLM-L6-v2, against no corpus at all.

    python bench/distill_small_corpus.py [--work build/bench-small-corpus] [--threads 3]

Each model is evaluated on the same texts (1,000 paragraphs of Python's
help topics, which no corpus here holds) against the teacher: Spearman of
pair cosines and recall@10. Corpora are the first N distinct lines of the
machine's man-page and package-documentation paragraphs
(bench/real_corpus.py), plus the degenerate ones: one line, and 500 copies
of one line. The teacher's token vectors are cached in WORK, so only the
first model pays for them. The threshold below which distill warns
(corvanet.distillation.run.MIN_HELPFUL_LINES) is read from this table.
"""

from __future__ import annotations

import argparse
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "bench"))
sys.path.insert(0, str(ROOT / "examples"))

SIZES = (1, 10, 30, 100, 300, 1000, 3000)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--work", type=Path, default=ROOT / "build" / "bench-small-corpus")
    parser.add_argument("--threads", type=int, default=3)
    parser.add_argument("--sizes", type=int, nargs="*", default=list(SIZES))
    args = parser.parse_args()

    import real_corpus
    from make_static_model import checkpoint_folder

    from corvanet.distillation import evaluation, run
    from corvanet.distillation.params import DistillParams
    from corvanet.distillation.teacher import Teacher

    work = args.work.absolute()
    work.mkdir(parents=True, exist_ok=True)
    teacher = Teacher.open(checkpoint_folder(), threads=args.threads)
    texts = run.builtin_texts(0)
    t0 = time.perf_counter()
    teacher_vectors = teacher.encode(texts)
    print(f"teacher {teacher.name}; {len(texts)} evaluation texts ({time.perf_counter() - t0:.0f} s)", flush=True)

    pool: list[str] = []
    for line in real_corpus.documents("paragraphs", 4 * max(args.sizes)):
        line = " ".join(line.split())
        if line not in pool:
            pool.append(line)
    corpora: list[tuple[str, list[str] | None]] = [("no corpus", None), ("1 line, 500 times", [pool[0]] * 500)]
    corpora += [(f"{n:,} distinct lines", pool[:n]) for n in args.sizes]
    print(f"{'corpus':<22} {'spearman':>8} {'recall@10':>9} {'fit':>4} {'seconds':>7}")
    for name, lines in corpora:
        out = work / name.replace(" ", "-").replace(",", "")
        corpus = None
        if lines is not None:
            corpus = work / (out.name + ".txt")
            corpus.write_text("\n".join(lines) + "\n", encoding="utf-8")
        t0 = time.perf_counter()
        params = DistillParams(teacher.path, corpus=corpus, threads=args.threads, run_evaluation=False,
                               progress=False)
        summary = run.run_distillation(params, out, _teacher=teacher, _warn_user=False)
        found = evaluation.evaluate_vectors(summary.out_dir, teacher, texts, teacher_vectors, speed=False)
        fitted = "yes" if summary.config["recipe"]["fit"] else "no"
        print(f"{name:<22} {found.spearman:>8.3f} {found.recall_at_10:>9.3f} {fitted:>4} "
              f"{time.perf_counter() - t0:>7.0f}", flush=True)
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
