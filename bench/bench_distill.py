"""bench/bench_distill.py: how good the static models one can make of
all-MiniLM-L6-v2 are, as shares of the teacher's own scores (and absolute),
what making them costs, and how fast they run on texts they have not seen.

    python bench/bench_distill.py [--work build/bench-distill] [--fresh] [--threads 4]
        [--vocabulary-sizes 0,20000] [--recipe NAME=ARGS ...] [--wordnet DIR] [--torch]

The teacher is downloaded from the hub (--teacher, by name) into WORK.
Models: the transformer's input layer (examples/make_static_model.py, the
quick route), `corvanet distill` without a corpus at each --vocabulary-size,
and `corvanet distill --corpus` with 50,000 generic lines of this machine
(man pages and package documentation, bench/quality/tasks.py) for each
--recipe (default: the recipe before whole words, the pull back and the
word lists mixed into the corpus's shares, and the defaults). Tasks: a
WordNet definition -> its term (bench/quality/wordnet.py, where WordNet's
files are installed), a docstring's summary -> its body, a package's
synopsis -> its description, a man page's NAME line -> its description
(bench/quality/tasks.py); each model's mean reciprocal rank as a share of
the teacher's. Spearman (random pairs and near pairs apart, and
pooled) and recall@10 compare the two models' cosines on a sample of the
tasks' texts. Distillation runs in a child process with --threads teacher
threads, which gives its wall time and peak memory; the teacher vectors are
cached in WORK/<model>.cache (the corpus's shared by the recipes), so the
times are those of a cold cache only with --fresh (or on the first run).
Speed is one thread, each text once in a fresh process (corvanet
evaluate's measurement), against the numpy teacher; --torch adds the tests'
torch oracle's forward.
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
import wordnet as wordnet_task  # noqa: E402

import numpy as np  # noqa: E402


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


def hub_teacher(name: str, work: Path) -> Path:
    """The teacher's folder, downloaded from the hub once into WORK."""
    from huggingface_hub import snapshot_download

    folder = work / name.split("/")[-1]
    snapshot_download(name, local_dir=folder, allow_patterns=["*.json", "*.safetensors", "*.txt", "1_Pooling/*"])
    return folder


def with_definitions(work: Path, wordnet: Path | None, seed: int) -> Path:
    """tasks.json with WordNet's definition -> term task added, when WordNet's files are there."""
    if wordnet is None or not (wordnet / "data.noun").is_file():
        return work / "tasks.json"
    out = work / "tasks-definitions.json"
    if not out.is_file():
        tasks = json.loads((work / "tasks.json").read_text(encoding="utf-8"))
        tasks["tasks"] = {"definition": wordnet_task.definitions(wordnet, seed=seed), **tasks["tasks"]}
        out.write_text(json.dumps(tasks), encoding="utf-8")
    return out


def fresh_speed(model_dir: Path, teacher_dir: Path, texts: list[str], work: Path, torch: bool) -> dict:
    """Texts per second on one thread, each text once (fresh): the static
    model and the numpy teacher in a child process (corvanet evaluate's
    measurement), and with torch the forward of the tests' torch oracle
    (tests/python/torch_bert_oracle.py, plain reference code under the
    system Python's torch; on this machine's Debian torch it measured far
    slower than the numpy teacher, so it is no fair figure of torch)."""
    from corvanet.distillation.speed import measure_in_child
    from corvanet.distillation.teacher import Teacher

    found = measure_in_child(model_dir, teacher_dir, texts, work)
    sys.path.insert(0, str(ROOT / "tests" / "python"))
    import torch_bert_oracle

    found["torch"] = None
    if torch and not torch_bert_oracle.torch_missing():
        teacher = Teacher.open(teacher_dir, threads=1)
        id_lists = teacher.tokenize(texts[:100])
        # Batches of 16 texts of like length, as the numpy teacher runs them.
        order = np.argsort([len(x) for x in id_lists], kind="stable")
        bounds = np.arange(0, len(order) + 16, 16).clip(max=len(order))
        bounds = np.unique(bounds)
        done = torch_bert_oracle.run(teacher_dir, id_lists, order=order, bounds=bounds, threads=1)
        found["torch"] = len(id_lists) / float(done["seconds"])
    return found


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--work", type=Path, default=ROOT / "build" / "bench-distill")
    parser.add_argument("--teacher", default="sentence-transformers/all-MiniLM-L6-v2", help="hub name of the teacher")
    parser.add_argument("--wordnet", type=Path, default=wordnet_task.DEFAULT_DIR,
                        help="folder of WordNet's data.* files, for the definition -> term task (skipped when absent)")
    parser.add_argument("--vocabulary-sizes", default="0,20000",
                        help="comma-separated --vocabulary-size values to distil with (default: 0,20000)")
    parser.add_argument("--no-corpus-runs", action="store_true", help="only the models without a corpus")
    parser.add_argument("--recipe", action="append", metavar="NAME=ARGS", default=None,
                        help="a run on the 50k-line corpus with these distill options (repeatable; default: "
                             "'none=--vocabulary-size 0 --short-units 0 --unfitted-share 0 --wordlist-share 0' and 'default=')")
    parser.add_argument("--no-speed", dest="speed", action="store_false", help="skip the speed runs")
    parser.add_argument("--torch", action="store_true", help="also time the torch oracle's forward (see fresh_speed)")
    parser.add_argument("--fresh", action="store_true", help="drop the cached teacher vectors first")
    parser.add_argument("--threads", type=int, default=4)
    parser.add_argument("--seed", type=int, default=0)
    args = parser.parse_args()

    import corvanet
    from corvanet.distillation.teacher import Teacher
    from make_static_model import make_static_model

    work = args.work.absolute()
    work.mkdir(parents=True, exist_ok=True)
    if not (work / "tasks.json").is_file() or not (work / "corpus.txt").is_file():
        print("building the tasks and the corpus:", task_builder.build(work, seed=args.seed), flush=True)
    teacher_dir = hub_teacher(args.teacher, work)
    teacher = Teacher.open(teacher_dir)
    tasks_path = with_definitions(work, args.wordnet, args.seed)
    tasks = measure.load_tasks(tasks_path)
    teacher_vectors = measure.teacher_vectors(teacher, tasks_path, work)

    models: dict[str, dict] = {}
    input_dir = work / "input-layer"
    if not (input_dir / "model.safetensors").is_file():
        make_static_model(teacher_dir, input_dir)
    models["input layer"] = {"dir": input_dir}
    sizes = [int(x) for x in args.vocabulary_sizes.split(",") if x.strip()]
    runs = [(f"no corpus, {n // 1000}k words", work / f"distilled-w{n}", ("--vocabulary-size", str(n))) for n in sizes]
    if not args.no_corpus_runs:
        recipes = args.recipe or ["none=--vocabulary-size 0 --short-units 0 --unfitted-share 0 --wordlist-share 0", "default="]
        for recipe in recipes:
            label, _, options = recipe.partition("=")
            runs.append((f"corpus, {label}", work / f"distilled-corpus-{label}",
                         ("--corpus", str(work / "corpus.txt"), *options.split())))
    corpus_cache = None
    for name, out, extra in runs:
        cache_dir = Path(str(out) + ".cache")
        if args.fresh:
            shutil.rmtree(cache_dir, ignore_errors=True)
        cold = not cache_dir.exists()
        if cold and "--corpus" in extra and corpus_cache is not None:
            # The teacher's vectors of the corpus are the same for every recipe: computed once.
            shutil.copytree(corpus_cache, cache_dir)
            cold = False
        run = distill_in_child(teacher_dir, out, args.threads, "--no-evaluate", *extra)
        if "--corpus" in extra:
            corpus_cache = cache_dir
        models[name] = {"dir": out, "run": run, "cold": cold}

    print(f"\nteacher: {args.teacher} ({teacher.hidden} wide, {teacher.vocab_size:,} tokens); tasks: "
          + ", ".join(f"{k} {len(v):,}" for k, v in tasks["tasks"].items()) + f"; pair texts {len(tasks['texts']):,}")
    names = list(tasks["tasks"])
    teacher_mrr = {k: measure.metrics.mean_reciprocal_rank(*_split(teacher_vectors, tasks, k)) for k in names}
    print("\nMRR as a share of the teacher's, (absolute MRR); teacher MRR: "
          + ", ".join(f"{k} {teacher_mrr[k]:.3f}" for k in names))
    print(f"{'model':30s} " + " ".join(f"{k:>16s}" for k in names)
          + f" {'sp.random':>9s} {'sp.near':>8s} {'sp.pooled':>9s} {'recall@10':>9s} {'rows':>7s} {'MiB':>6s}")
    for name, model in models.items():
        text_model = corvanet.TextModel(model["dir"])
        r = measure.scores(text_model.encode, tasks, teacher_vectors, seed=args.seed)
        model["scores"] = r
        size = (Path(model["dir"]) / "model.safetensors").stat().st_size / 2**20
        rows = json.loads((Path(model["dir"]) / "config.json").read_text()).get("table", {}).get("rows", 0) \
            if (Path(model["dir"]) / "config.json").is_file() else 0
        print(f"{name:30s} " + " ".join(f"{r[k]['ratio']:>8.3f} ({r[k]['mrr']:.3f})" for k in names)
              + f" {r['spearman_random']:>9.3f} {r['spearman_near']:>8.3f} {r['spearman']:>9.3f} {r['recall_at_10']:>9.3f}"
              + f" {rows:>7,} {size:>6.1f}")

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

    print("\nspeed, one thread, texts per second on texts the process has not seen (fresh); warm = the same again")
    texts = list(dict.fromkeys(tasks["texts"]))
    for name, model in models.items():
        if "run" not in model or not args.speed:
            continue
        found = fresh_speed(Path(model["dir"]), teacher_dir, texts, work, args.torch)
        torch = found["torch"]
        print(f"  {name}: static {found['static']:,.0f} fresh ({found['static_warm']:,.0f} warm); "
              f"numpy teacher {found['teacher']:,.1f}: {found['static'] / found['teacher']:,.0f}x"
              + ("" if torch is None else f"; torch oracle's forward {torch:,.1f}: {found['static'] / torch:,.0f}x"))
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
