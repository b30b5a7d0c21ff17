"""What `corvanet distill`, `corvanet evaluate` and `corvanet.search` do when
played as a hostile user would: a teacher whose files are devices or FIFOs,
a tampered cache, two writers, a killed run, corpora that cannot be
measured, closed pipes, numbers at the ends of float32. One scenario per
row: its outcome, seconds, and what it left. Not a timing benchmark.

    python bench/distill_safety.py                   # the installed corvanet
    PYTHONPATH=OLD_SITE python bench/distill_safety.py --label before

Each scenario runs in a child process, in a temporary folder, with a tiny
random teacher (tests/python/tiny_bert.py), its address space capped at
4 GiB (so a reader without a bound fails there instead of filling the
machine) and its wait capped at --cap seconds."""

from __future__ import annotations

import argparse
import json
import os
import resource
import signal
import subprocess
import sys
import tempfile
import textwrap
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
PY = sys.executable

PRELUDE = """
import json, os, sys, signal, stat, time
from pathlib import Path
import numpy as np
import corvanet
W = Path(sys.argv[1]); T = W / "teacher"
def say(text): print(text, flush=True)
def distill(**kw):
    return corvanet.distill(T, W / "out", progress=False, **kw)
sys.path.insert(0, sys.argv[2]); from tiny_bert import WORDS
import random
def lines(n, seed=3):
    rng = random.Random(seed); words = [w for w in WORDS if w.isalpha()]
    return "\\n".join(" ".join(rng.choice(words) for _ in range(rng.randint(2, 10))) for _ in range(n)) + "\\n"
"""

SCENARIOS: list[tuple[str, str]] = [
    ("tokenizer.json -> /dev/zero", """
(T / "tokenizer.json").unlink(); (T / "tokenizer.json").symlink_to("/dev/zero")
distill(run_evaluation=False)"""),
    ("tokenizer.json is a FIFO", """
(T / "tokenizer.json").unlink(); os.mkfifo(T / "tokenizer.json")
distill(run_evaluation=False)"""),
    ("config.json is a FIFO", """
(T / "config.json").unlink(); os.mkfifo(T / "config.json")
distill(run_evaluation=False)"""),
    ("model.safetensors is a FIFO", """
(T / "model.safetensors").unlink(); os.mkfifo(T / "model.safetensors")
distill(run_evaluation=False)"""),
    ("result readable by others (umask 022)", """
os.umask(0o022); s = distill(run_evaluation=False)
say(" ".join(f"{p.name} {stat.S_IMODE(p.stat().st_mode):o}" for p in sorted(s.out_dir.iterdir())))"""),
    ("a cache chunk with other contents", """
(W / "c.txt").write_text(lines(400)); first = distill(corpus=W / "c.txt", run_evaluation=False)
ref = (W / "out" / "model.safetensors").read_bytes()
chunk = next(first.cache_dir.glob("texts-*/chunk-000000.npy")); np.save(chunk, np.load(chunk)[::-1].copy())
distill(corpus=W / "c.txt", run_evaluation=False)
say("model identical to the untampered run" if (W / "out" / "model.safetensors").read_bytes() == ref
    else "model differs: the tampered chunk was reused")"""),
    ("two runs into one OUT_DIR", """
import subprocess
(W / "c.txt").write_text(lines(3000))
code = f"import corvanet; print(corvanet.distill({str(T)!r}, {str(W / 'out')!r}, corpus={str(W / 'c.txt')!r}, progress=False, run_evaluation=False).out_dir)"
runs = [subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True) for _ in range(2)]
outs = [r.communicate() for r in runs]
say(f"{sum(r.returncode == 0 for r in runs)} of 2 succeeded; " + "; ".join(e.strip().splitlines()[-1][:120] for _, e in outs if e.strip()))"""),
    ("SIGKILL during the evaluation, then a good run", """
import subprocess
(W / "c.txt").write_text(lines(400))
code = ("import os, signal, corvanet; from corvanet.distillation import evaluation as e; "
        "e.evaluate_vectors = lambda *a, **k: os.kill(os.getpid(), signal.SIGKILL); "
        f"corvanet.distill({str(T)!r}, {str(W / 'out')!r}, corpus={str(W / 'c.txt')!r}, progress=False)")
subprocess.run([sys.executable, "-c", code])
distill(corpus=W / "c.txt", run_evaluation=False)
left = [str(p.relative_to(W)) for p in W.rglob("*") if "partial" in p.name]
say(f"left after the good run: {left or 'nothing'}")"""),
    ("a corpus of identical lines", """
(W / "c.txt").write_text("the same line\\n" * 500); distill(corpus=W / "c.txt")
text = (W / "out" / "config.json").read_text()
def refuse(c): raise ValueError(c)
try:
    json.loads(text, parse_constant=refuse); say("config.json is JSON")
except ValueError as e:
    say(f"config.json is not JSON: holds {e}")"""),
    ("a one-line corpus", """
(W / "c.txt").write_text("just one line\\n"); s = distill(corpus=W / "c.txt")
say(s.line()[-150:])"""),
    ("evaluate with another teacher", """
from tiny_bert import write_tiny_bert
s = distill(run_evaluation=False); other = write_tiny_bert(W / "other", seed=5)
f = corvanet.evaluate(s.out_dir, teacher=other, texts=lines(40).splitlines(), speed=False)
say(f"notes: {list(getattr(f, 'notes', ())) or 'none'}"[:150])"""),
    ("evaluate | a closed pipe", """
import subprocess
s = distill(run_evaluation=False); (W / "t.txt").write_text(lines(40))
p = subprocess.Popen([sys.executable, "-m", "corvanet", "evaluate", str(s.out_dir), "--teacher", str(T), "--texts",
                      str(W / "t.txt"), "--no-speed"], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
p.stdout.close(); err = p.stderr.read(); p.wait()
say(f"rc {p.returncode}, {len(err.splitlines())} lines on stderr" + (f": {err.strip().splitlines()[-1][:80]}" if err.strip() else ""))"""),
    ("--threads 100000000", """
distill(run_evaluation=False, threads=10**8)"""),
    ("search: an Inf in a query", """
C = np.random.default_rng(0).standard_normal((6, 3)).astype(np.float32); Q = C[:3].copy(); Q[1, 1] = np.inf
corvanet.search(Q, C, 3)"""),
    ("search: query x 1e20, row = query x 1e-24", """
rng = np.random.default_rng(0); C = rng.standard_normal((50, 16)).astype(np.float32)
Q = rng.standard_normal((1, 16)).astype(np.float32); C[7] = Q[0] * np.float32(1e-24); C[9] = 1e30
i, s = corvanet.search(Q * np.float32(1e20), C, 3); say(f"top 3 {i[0].tolist()} scores {np.round(s[0], 3).tolist()} (row 7 is the match)")"""),
]


def run(name: str, body: str, cap: float) -> tuple[str, float, str]:
    sys.path.insert(0, str(ROOT / "tests" / "python"))
    from tiny_bert import write_tiny_bert

    with tempfile.TemporaryDirectory(prefix="distill-safety-") as scratch:
        work = Path(scratch)
        write_tiny_bert(work / "teacher")
        script = PRELUDE + textwrap.dedent(body)

        def limit() -> None:
            resource.setrlimit(resource.RLIMIT_AS, (4 << 30, 4 << 30))
            os.setsid()

        started = time.monotonic()
        child = subprocess.Popen([PY, "-c", script, str(work), str(ROOT / "tests" / "python")],
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, preexec_fn=limit)
        try:
            out, err = child.communicate(timeout=cap)
        except subprocess.TimeoutExpired:
            os.killpg(child.pid, signal.SIGKILL)
            child.communicate()
            return "no answer within the cap", time.monotonic() - started, ""
        seconds = time.monotonic() - started
        tail = err.strip().splitlines()
        last = tail[-1] if tail else ""
        warned = [line for line in tail if line.startswith("warning:")]
        if child.returncode < 0:
            outcome = f"killed by {signal.Signals(-child.returncode).name}"
        elif child.returncode:
            outcome = f"rc {child.returncode}: {last[:160]}"
        else:
            outcome = "rc 0" + (f": {out.strip().splitlines()[-1][:160]}" if out.strip() else "")
        if warned:
            outcome += f" [{len(warned)} warning(s): {warned[0][:100]}...]"
        traceback = "Traceback" in err and child.returncode == 0
        return outcome + (" (with a traceback)" if traceback else ""), seconds, ""


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--label", default="after")
    parser.add_argument("--cap", type=float, default=20.0)
    args = parser.parse_args()
    import corvanet

    print(f"# {args.label}: corvanet {corvanet.__version__} from {Path(corvanet.__file__).parent.parent.name}/")
    for name, body in SCENARIOS:
        outcome, seconds, _ = run(name, body, args.cap)
        print(f"{name:<46} {seconds:6.1f} s  {outcome}", flush=True)
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
