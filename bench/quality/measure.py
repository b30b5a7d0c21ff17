"""bench/quality/measure.py: a static model's scores on the tasks of
tasks.py, each as a share of the teacher's own score on the same task.

The teacher's vectors of the tasks are computed once and kept in
CACHE_DIR/teacher-<hash of tasks.json and the teacher's weights>.npz.
"""

from __future__ import annotations

import hashlib
import json
import os
import sys
from pathlib import Path

import numpy as np

from corvanet.distillation import metrics


def load_tasks(path: Path) -> dict:
    return json.loads(Path(path).read_text(encoding="utf-8"))


def _all_texts(tasks: dict) -> list[str]:
    texts = []
    for pairs in tasks["tasks"].values():
        texts += [q for q, _ in pairs] + [d for _, d in pairs]
    return texts + tasks["texts"]


def teacher_vectors(teacher, tasks_path: Path, cache_dir: Path, progress: bool = True) -> np.ndarray:
    raw = Path(tasks_path).read_bytes()
    key = hashlib.sha256(raw + teacher.weights_sha256.encode()).hexdigest()[:16]
    path = Path(cache_dir) / f"teacher-{key}.npy"
    if path.is_file():
        return np.load(path)
    texts = _all_texts(json.loads(raw))
    vectors = teacher.encode(texts, show_progress_bar=progress)
    Path(cache_dir).mkdir(parents=True, exist_ok=True)
    tmp = path.with_suffix(".partial.npy")
    np.save(tmp, vectors)
    os.replace(tmp, path)
    return vectors


def scores(encode, tasks: dict, teacher: np.ndarray, *, seed: int = 0) -> dict:
    """MRR per task (the student's and its share of the teacher's), and
    Spearman / recall@10 on the tasks' sample of texts."""
    texts = _all_texts(tasks)
    student = encode(texts)
    out, at = {}, 0
    for name, pairs in tasks["tasks"].items():
        n = len(pairs)
        sq, sd = student[at:at + n], student[at + n:at + 2 * n]
        tq, td = teacher[at:at + n], teacher[at + n:at + 2 * n]
        at += 2 * n
        s, t = metrics.mean_reciprocal_rank(sq, sd), metrics.mean_reciprocal_rank(tq, td)
        out[name] = {"mrr": s, "teacher_mrr": t, "ratio": s / t}
    st, tt = student[at:], teacher[at:]
    rng = np.random.default_rng(seed)
    random_pairs, near_pairs = metrics.pairs_to_compare(tt, rng=rng)
    both = np.concatenate([random_pairs, near_pairs])
    out["spearman"] = metrics.spearman(metrics.pair_cosines(st, both), metrics.pair_cosines(tt, both))
    out["spearman_random"] = metrics.spearman(metrics.pair_cosines(st, random_pairs), metrics.pair_cosines(tt, random_pairs))
    out["spearman_near"] = metrics.spearman(metrics.pair_cosines(st, near_pairs), metrics.pair_cosines(tt, near_pairs))
    out["recall_at_10"] = metrics.recall_at(st, tt, 10)
    return out


if __name__ == "__main__":
    from corvanet.distillation.teacher import Teacher

    teacher = Teacher.open(sys.argv[1])
    v = teacher_vectors(teacher, Path(sys.argv[2]), Path(sys.argv[3]))
    print(v.shape)
