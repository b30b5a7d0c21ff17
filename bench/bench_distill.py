"""bench/bench_distill.py: how good the static models one can make of
all-MiniLM-L6-v2 are, as shares of the teacher's own scores, and what
making them costs.

    python bench/bench_distill.py [--work build/bench-distill] [--fresh] [--threads 4]

Models: the transformer's input layer (examples/make_static_model.py, the
quick route), `corvanet distill` without a corpus, and `corvanet distill
--corpus` with 50,000 generic lines of this machine (man pages and package
documentation, bench/quality/tasks.py). Tasks (bench/quality/tasks.py): a
docstring's summary -> its body, a package's synopsis -> its description, a
man page's NAME line -> its description; each model's mean reciprocal rank
as a share of the teacher's. Spearman and recall@10 compare the two models'
cosines on a sample of the tasks' texts (random pairs and each text with
its 10 teacher neighbours). Distillation runs in a child process with
--threads teacher threads, which gives its wall time and peak memory; the
teacher vectors are cached in WORK/<model>.cache, so the times are those of
a cold cache only with --fresh (or on the first run).
"""

from __future__ import annotations

import argparse
import json
import os
import resource
import shutil
import subprocess
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "bench" / "quality"))
sys.path.insert(0, str(ROOT / "examples"))

import measure  # noqa: E402
import tasks as task_builder  # noqa: E402


def _child_peak_kib() -> int:
    return resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss


def distill_in_child(teacher: Path, out: Path, threads: int, *extra: str) -> dict:
    env = {**os.environ, "OPENBLAS_NUM_THREADS": str(threads), "OMP_NUM_THREADS": str(threads),
           "MKL_NUM_THREADS": str(threads), "RAYON_NUM_THREADS": str(threads)}
    # Peak memory of this one child: a fresh process group of one keeps
    # RUSAGE_CHILDREN to it when it is the largest child so far.
    command = [sys.executable, "-c",
               "import resource, sys; from corvanet.cli import main; rc = main(sys.argv[1:]); "
               "print('peak_kib', resource.getrusage(resource.RUSAGE_SELF).ru_maxrss, file=sys.stderr); sys.exit(rc)",
               "distill", str(teacher), str(out), "--no-progress", "--threads", str(threads), *extra]
    start = time.perf_counter()
    done = subprocess.run(command, env=env, capture_output=True, text=True)
    wall = time.perf_counter() - start
    if done.returncode != 0:
        raise SystemExit(f"distill failed:\n{done.stderr}")
    peak = next(int(line.split()[1]) for line in done.stderr.splitlines() if line.startswith("peak_kib"))
    config = json.loads((out / "config.json").read_text())
    return {"wall": wall, "peak_gib": peak / 2**20, "config": config, "line": done.stdout.strip()}


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--work", type=Path, default=ROOT / "build" / "bench-distill")
    parser.add_argument("--fresh", action="store_true", help="drop the cached teacher vectors first")
    parser.add_argument("--threads", type=int, default=4)
    parser.add_argument("--seed", type=int, default=0)
    args = parser.parse_args()

    import corvanet
    from corvanet.distill.teacher import Teacher
    from make_static_model import checkpoint_folder, make_static_model

    work = args.work.absolute()
    work.mkdir(parents=True, exist_ok=True)
    if not (work / "tasks.json").is_file() or not (work / "corpus.txt").is_file():
        print("building the tasks and the corpus:", task_builder.build(work, seed=args.seed), flush=True)
    teacher_dir = checkpoint_folder()
    teacher = Teacher.open(teacher_dir)
    tasks = measure.load_tasks(work / "tasks.json")
    teacher_vectors = measure.teacher_vectors(teacher, work / "tasks.json", work)

    models: dict[str, dict] = {}
    input_dir = work / "input-layer"
    if not (input_dir / "model.safetensors").is_file():
        make_static_model(teacher_dir, input_dir)
    models["input layer"] = {"dir": input_dir}
    for name, out, extra in (("distilled, no corpus", work / "distilled", ()),
                             ("distilled, 50k-line corpus", work / "distilled-corpus", ("--corpus", str(work / "corpus.txt")))):
        cache_dir = Path(str(out) + ".cache")
        if args.fresh:
            shutil.rmtree(cache_dir, ignore_errors=True)
        cold = not cache_dir.exists()
        run = distill_in_child(teacher_dir, out, args.threads, *extra)
        models[name] = {"dir": out, "run": run, "cold": cold}

    print(f"\nteacher: {teacher.name} ({teacher.hidden} wide, {teacher.vocab_size:,} tokens); tasks: "
          + ", ".join(f"{k} {len(v):,}" for k, v in tasks["tasks"].items()) + f"; pair texts {len(tasks['texts']):,}")
    header = f"{'model':28s} " + " ".join(f"{k:>10s}" for k in tasks["tasks"]) + f" {'spearman':>9s} {'sp.random':>9s} {'sp.near':>8s} {'recall@10':>9s}"
    print("\nMRR as a share of the teacher's (teacher MRR: " + ", ".join(
        f"{k} {measure.metrics.mean_reciprocal_rank(*_split(teacher_vectors, tasks, k)):.3f}" for k in tasks["tasks"]) + ")")
    print(header)
    for name, model in models.items():
        text_model = corvanet.TextModel(model["dir"])
        r = measure.scores(text_model.encode, tasks, teacher_vectors, seed=args.seed)
        model["scores"] = r
        print(f"{name:28s} " + " ".join(f"{r[k]['ratio']:>10.3f}" for k in tasks["tasks"])
              + f" {r['spearman']:>9.3f} {r['spearman_random']:>9.3f} {r['spearman_near']:>8.3f} {r['recall_at_10']:>9.3f}")

    print("\ncost of distilling (child process, teacher on %d threads)" % args.threads)
    for name, model in models.items():
        if "run" not in model:
            continue
        run, seconds = model["run"], model["run"]["config"]["seconds"]
        cached = "" if model["cold"] else " (teacher vectors from the cache)"
        parts = [f"vocabulary pass {seconds['vocabulary']:.0f} s"]
        if "corpus_vectors" in seconds:
            parts.append(f"teacher vectors of the corpus {seconds['corpus_vectors']:.0f} s")
        if "fit" in seconds:
            parts.append(f"fit {seconds['fit']:.0f} s")
        print(f"  {name}: {', '.join(parts)}, total {run['wall']:.0f} s, peak memory {run['peak_gib']:.2f} GiB{cached}")

    print("\ncorvanet evaluate's own figures (config.json, measured at distill time)")
    for name, model in models.items():
        ev = model.get("run", {}).get("config", {}).get("evaluation")
        if ev:
            print(f"  {name}: on {ev['on']}: Spearman {ev['spearman']:.3f}, recall@10 {ev['recall_at_10']:.3f}, "
                  f"{ev['static_texts_per_second']:,.0f} vs {ev['teacher_texts_per_second']:,.1f} texts/s on one thread "
                  f"({ev['speedup']:,.0f}x)")
    return 0


def _split(vectors, tasks, name):
    at = 0
    for k, pairs in tasks["tasks"].items():
        n = len(pairs)
        if k == name:
            return vectors[at:at + n], vectors[at + n:at + 2 * n]
        at += 2 * n
    raise KeyError(name)


if __name__ == "__main__":
    sys.exit(main())
