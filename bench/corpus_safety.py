"""What `corvanet embed` does to a user's folder and machine when things go
wrong, played as a user (or an attacker) would, one scenario per row:
exit status, seconds, lines printed, tracebacks, and whether the result or
the user's files survived. Not a timing benchmark: the figures say how
long a failure takes to be reported.

    python bench/corpus_safety.py                 # the installed corvanet
    PYTHONPATH=OLD_SITE python bench/corpus_safety.py --label before

Each scenario runs the command in a child process, in a temporary folder,
with a small random model; those that need a private tmpfs (unshare -m)
say so where the machine has none. Waits are capped (--cap seconds): a
scenario that hits the cap says "no answer within the cap"."""

from __future__ import annotations

import argparse
import hashlib
import json
import os
import shutil
import signal
import socket
import string
import subprocess
import sys
import tempfile
import textwrap
import threading
import time
from pathlib import Path

import numpy as np

PY = sys.executable


def small_model(directory: Path, width: int = 8) -> Path:
    from safetensors.numpy import save_file
    from tokenizers import Tokenizer, models, normalizers, pre_tokenizers

    vocab = {t: i for i, t in enumerate(["[PAD]", "[UNK]", "the", "line", "of", "a", "document"])}
    for c in string.ascii_lowercase + string.digits:
        vocab.setdefault(c, len(vocab))
        vocab.setdefault("##" + c, len(vocab))
    tokenizer = Tokenizer(models.WordPiece(vocab, unk_token="[UNK]"))
    tokenizer.normalizer = normalizers.BertNormalizer(lowercase=True)
    tokenizer.pre_tokenizer = pre_tokenizers.BertPreTokenizer()
    directory.mkdir(parents=True)
    tokenizer.save(str(directory / "tokenizer.json"))
    table = np.random.default_rng(0).standard_normal((len(vocab), width)).astype(np.float32)
    save_file({"embeddings": table}, str(directory / "model.safetensors"))
    return directory


def corpus(path: Path, lines: int) -> Path:
    path.write_text("".join(f"the line {i} of a document\n" for i in range(lines)))
    return path


def embed(*args: str, cap: float, env: dict | None = None, **kwargs) -> tuple[subprocess.CompletedProcess | None, float]:
    start = time.monotonic()
    try:
        run = subprocess.run([PY, "-m", "corvanet", "embed", *args], capture_output=True, text=True, timeout=cap,
                             env=env, **kwargs)
    except subprocess.TimeoutExpired:
        return None, time.monotonic() - start
    return run, time.monotonic() - start


def outcome(run: subprocess.CompletedProcess | None, seconds: float) -> str:
    if run is None:
        return f"no answer within the cap ({seconds:.0f} s)"
    text = run.stdout + run.stderr
    lines = len(text.splitlines())
    return f"exit {run.returncode} in {seconds:.1f} s, {lines} lines, {text.count('Traceback')} tracebacks"


def snapshot(root: Path) -> dict[str, str]:
    return {str(p.relative_to(root)): hashlib.sha256(p.read_bytes()).hexdigest() for p in root.rglob("*") if p.is_file()}


def complete(out: Path) -> str:
    """Whether OUT_DIR holds a complete result that checks out."""
    probe = textwrap.dedent(
        """
        import sys
        from corvanet.corpus import check_result
        try:
            r = check_result(sys.argv[1])
            print("complete, checks out" if r.ok else f"complete, {r.differ} vectors differ")
        except Exception as e:
            print(f"no complete result ({type(e).__name__})")
        """
    )
    return subprocess.run([PY, "-c", probe, str(out)], capture_output=True, text=True, timeout=300).stdout.strip()


def can_unshare(where: Path) -> bool:
    where.mkdir(exist_ok=True)
    return shutil.which("unshare") is not None and subprocess.run(
        ["unshare", "-m", "sh", "-c", f"mount -t tmpfs -o size=1m tmpfs '{where}'"], capture_output=True).returncode == 0


# ---- the scenarios --------------------------------------------------------------------------


def foreign(tmp: Path, model: Path, cap: float) -> str:
    c = corpus(tmp / "c.txt", 300)
    out = tmp / "out"
    (out / "parts").mkdir(parents=True)
    (out / "parts" / "mine.txt").write_text("mine\n")
    (out / "index.json").write_text('{"mine": 1}\n')
    (out / "_runs" / "keep").mkdir(parents=True)
    (out / "_runs" / "keep" / "data.txt").write_text("mine\n")
    before = snapshot(out)
    run, seconds = embed(str(model), str(c), str(out), "--workers", "0", "--no-progress", cap=cap)
    after = snapshot(out)
    lost = [k for k in before if after.get(k) != before[k]]
    return f"{outcome(run, seconds)}; user's files lost or changed: {len(lost)} of {len(before)}"


def two_at_once(tmp: Path, model: Path, cap: float) -> str:
    c = corpus(tmp / "c.txt", 20_000)
    out = tmp / "out"
    args = [PY, "-m", "corvanet", "embed", str(model), str(c), str(out), "--workers", "1", "--partition-lines", "1000",
            "--no-progress"]
    first = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    time.sleep(0.3)
    second = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    codes = [p.wait(timeout=cap) for p in (first, second)]
    return f"exit {codes[0]} and {codes[1]}; afterwards: {complete(out)}"


def publish_blocked(tmp: Path, model: Path, cap: float) -> str:
    """An earlier result whose parts/ is a mount point (rename: EBUSY), then a new run."""
    if not can_unshare(tmp / "probe"):
        return "skipped: no private mount namespace with a tmpfs here"
    c = corpus(tmp / "c.txt", 3000)
    out = tmp / "out"
    embed(str(model), str(c), str(out), "--workers", "0", "--no-progress", "--partition-lines", "1000", cap=cap)
    stash = tmp / "stash"
    shutil.move(out / "parts", stash) if (out / "parts").exists() else None
    (out / "parts").mkdir()
    script = (f"mount -t tmpfs -o size=16m tmpfs '{out}/parts' && "
              f"{{ [ -d '{stash}' ] && cp -a '{stash}'/. '{out}/parts/'; true; }} && "
              f"{PY} -m corvanet embed '{model}' '{c}' '{out}' --workers 0 --no-progress --partition-lines 700; "
              f"echo \"exit $?\"; {PY} -c \"from corvanet.corpus import check_result; print(check_result('{out}').ok)\" "
              "2>&1 | tail -1")
    run = subprocess.run(["unshare", "-m", "sh", "-c", script], capture_output=True, text=True, timeout=cap)
    lines = run.stdout.strip().splitlines()
    return f"{lines[-2] if len(lines) > 1 else '?'}; a complete result afterwards: {lines[-1] if lines else '?'}"


def resume_damaged(tmp: Path, model: Path, cap: float) -> str:
    c = corpus(tmp / "c.txt", 3000)
    out = tmp / "out"
    embed(str(model), str(c), str(out), "--workers", "0", "--no-progress", "--partition-lines", "1000", cap=cap)
    manifest = json.loads(((out / "_index.json") if (out / "_index.json").exists() else (out / "index.json")).read_text())
    part = out / manifest["partitions"][1]["file"]
    data = bytearray(part.read_bytes())
    data[len(data) // 2] ^= 0x40
    part.write_bytes(bytes(data))
    run, seconds = embed(str(model), str(c), str(out), "--workers", "0", "--no-progress", "--resume", cap=cap)
    return f"{outcome(run, seconds)}; afterwards: {complete(out)}"


def resume_outside(tmp: Path, model: Path, cap: float) -> str:
    c = corpus(tmp / "c.txt", 3000)
    out = tmp / "out"
    embed(str(model), str(c), str(out), "--workers", "0", "--no-progress", "--partition-lines", "1000", cap=cap)
    name = "_index.json" if (out / "_index.json").exists() else "index.json"
    manifest = json.loads((out / name).read_text())
    secret = tmp / "secret.bin"
    shutil.copy(out / manifest["partitions"][0]["file"], secret)
    secret.chmod(0o600)
    manifest["partitions"][0]["file"] = os.path.relpath(secret, out)
    (out / name).write_text(json.dumps(manifest))
    run, seconds = embed(str(model), str(c), str(out), "--workers", "0", "--no-progress", "--resume", cap=cap)
    linked = secret.stat().st_nlink > 1 or any(p.stat().st_ino == secret.stat().st_ino for p in out.rglob("*") if p.is_file())
    modes = sorted({oct(p.stat().st_mode & 0o777) for p in out.rglob("part-*")})
    return f"{outcome(run, seconds)}; the outside file taken in: {linked}; part modes {modes}"


EDIT_DURING_RUN = textwrap.dedent(
    """
    import sys
    from corvanet.corpus import embed_corpus
    corpus = sys.argv[2]
    def edit(record):
        if record["index"] == 0:
            data = bytearray(open(corpus, "rb").read())
            at = data.index(b"line 2500 ")
            data[at:at + 4] = b"LINE"
            open(corpus, "r+b").write(bytes(data))
    try:
        embed_corpus(sys.argv[1], corpus, sys.argv[3], workers=0, partition_lines=1000, progress=False,
                     on_partition=edit, log=lambda _: None)
        print("completed")
    except Exception as e:
        print(f"failed: {e}")
    """
)


def corpus_edited(tmp: Path, model: Path, cap: float) -> str:
    c = corpus(tmp / "c.txt", 3000)
    out = tmp / "out"
    run = subprocess.run([PY, "-c", EDIT_DURING_RUN, str(model), str(c), str(out)], capture_output=True, text=True,
                         timeout=cap)
    said = run.stdout.strip()[:160]
    return f"{said}; afterwards: {complete(out)}"


def scheduler(tmp: Path, model: Path, cap: float, silent: bool) -> str:
    c = corpus(tmp / "c.txt", 10)
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    held = []
    if silent:
        s.listen(8)

        def accept() -> None:
            while True:
                held.append(s.accept())  # kept open, never answered
        threading.Thread(target=accept, daemon=True).start()
    else:
        s.close()
    run, seconds = embed(str(model), str(c), str(tmp / "out"), "--scheduler", f"tcp://127.0.0.1:{port}", "--no-progress",
                         cap=cap)
    if run is not None:
        last = (run.stderr.strip().splitlines() or ["?"])[-1][:110]
        return f"{outcome(run, seconds)}: {last}"
    return outcome(run, seconds)


HUNG = textwrap.dedent(
    """
    import os, signal, sys, time
    import distributed
    from corvanet.corpus import embed_corpus
    stopped = []
    def stop(record):
        if stopped:
            return
        client = distributed.client.default_client()
        busy = [w for w, keys in client.processing().items() if keys]
        if busy:
            pid = client.run(os.getpid, workers=[busy[0]])[busy[0]]
            os.kill(pid, signal.SIGSTOP)
            stopped.append(pid)
            print(pid, flush=True)
    start = time.monotonic()
    try:
        s = embed_corpus(sys.argv[1], sys.argv[2], sys.argv[3], workers=2, partition_lines=1000, progress=False,
                         on_partition=stop, log=lambda _: None)
        print(f"completed in {time.monotonic() - start:.1f} s", flush=True)
    except Exception as e:
        print(f"failed in {time.monotonic() - start:.1f} s: {type(e).__name__}", flush=True)
    """
)


def hung_worker(tmp: Path, model: Path, cap: float) -> str:
    c = corpus(tmp / "c.txt", 40_000)
    out = tmp / "out"
    env = {**os.environ, "CORVANET_STALL_SECONDS": "5"}
    child = subprocess.Popen([PY, "-c", HUNG, str(model), str(c), str(out)], stdout=subprocess.PIPE,
                             stderr=subprocess.DEVNULL, text=True, env=env, start_new_session=True)
    try:
        stdout, _ = child.communicate(timeout=cap)
        said = stdout.strip().splitlines()[-1]
        return f"{said} (stall floor 5 s); afterwards: {complete(out)}"
    except subprocess.TimeoutExpired:
        os.killpg(child.pid, signal.SIGKILL)
        child.wait()
        return f"no answer within the cap ({cap:.0f} s)"
    finally:
        with __import__("contextlib").suppress(OSError):
            os.killpg(child.pid, signal.SIGKILL)


def ctrl_c(tmp: Path, model: Path, cap: float) -> str:
    c = corpus(tmp / "c.txt", 400_000)
    out = tmp / "out"
    child = subprocess.Popen([PY, "-m", "corvanet", "embed", str(model), str(c), str(out), "--workers", "4",
                              "--partition-lines", "2000", "--no-progress"],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, start_new_session=True)
    deadline = time.monotonic() + cap
    while len(list(out.glob("_runs/*/_part-*.json"))) < 4 and time.monotonic() < deadline and child.poll() is None:
        time.sleep(0.01)
    os.killpg(child.pid, signal.SIGINT)
    stdout, stderr = child.communicate(timeout=cap)
    kept = len(list(out.glob("_runs/*/_part-*.json")))
    text = stdout + stderr
    return (f"exit {child.returncode}, {len(text.splitlines())} lines, {text.count('Traceback')} tracebacks; "
            f"{kept} committed parts kept")


def empty_lines(tmp: Path, cap: float) -> str:
    if not can_unshare(tmp / "probe"):
        return "skipped: no private mount namespace with a tmpfs here"
    wide = small_model(tmp / "wide", width=384)
    c = tmp / "c.txt"
    c.write_bytes(b"\n" * 500_000)  # 500 kB of empty lines: 768 MB of zero rows
    out = tmp / "out"
    out.mkdir()
    script = (f"mount -t tmpfs -o size=64m tmpfs '{out}' && {PY} -m corvanet embed '{wide}' '{c}' '{out}/r' "
              f"--workers 0 --no-progress; echo \"exit $?\"; du -sb '{out}' | cut -f1")
    start = time.monotonic()
    run = subprocess.run(["unshare", "-m", "sh", "-c", script], capture_output=True, text=True, timeout=cap)
    lines = run.stdout.strip().splitlines()
    err = (run.stderr.strip().splitlines() or [""])[-1]
    return (f"{lines[-2] if len(lines) > 1 else '?'} in {time.monotonic() - start:.1f} s, {int(lines[-1]):,} bytes "
            f"written on a 64 MB tmpfs: {err[:150]}")


def many_workers(tmp: Path, model: Path, cap: float) -> str:
    c = corpus(tmp / "c.txt", 10)
    probe = textwrap.dedent(
        """
        import sys
        from corvanet.corpus import resources
        print(resources.worker_bytes(__import__("pathlib").Path(sys.argv[1])) * 100 >> 20, resources.available_memory() >> 20)
        """
    )
    got = subprocess.run([PY, "-c", probe, str(model)], capture_output=True, text=True)
    if got.returncode != 0:
        return "not run: this version has no memory check (it would start 100 workers)"
    need, have = map(int, got.stdout.split())
    if need <= have:
        return f"not run: 100 workers of this model ({need:,} MiB) fit in {have:,} MiB here"
    run, seconds = embed(str(model), str(c), str(tmp / "out"), "--workers", "100", "--no-progress", cap=cap)
    return f"{outcome(run, seconds)}: {(run.stderr.strip().splitlines() or ['?'])[-1][:140] if run else ''}"


def cli_items(tmp: Path, model: Path, cap: float) -> str:
    c = corpus(tmp / "c.txt", 10)
    bad = embed("m", "c", "o", "--workers", "abc", cap=cap)[0]
    f = tmp / "afile"
    f.write_text("x")
    file_out, s1 = embed(str(model), str(c), str(f), "--workers", "0", "--no-progress", cap=cap)
    return (f"--workers abc: {(bad.stderr.strip().splitlines() or ['?'])[-1]}; OUT_DIR a file: exit "
            f"{file_out.returncode} in {s1:.1f} s: {(file_out.stderr.strip().splitlines() or ['?'])[-1][:90]}")


def readers(tmp: Path, model: Path, cap: float) -> str:
    c = corpus(tmp / "c.txt", 300)
    out = tmp / "out"
    embed(str(model), str(c), str(out), "--workers", "0", "--no-progress", "--partition-lines", "100", cap=cap)
    found = []
    for name, read in [("pandas", lambda: len(__import__("pandas").read_parquet(out))),
                       ("pyarrow.dataset", lambda: __import__("pyarrow.dataset").dataset.dataset(out).count_rows()),
                       ("duckdb", lambda: __import__("duckdb").sql(f"select count(*) from read_parquet('{out}')").fetchall()[0][0])]:
        try:
            found.append(f"{name} {read()} rows")
        except ImportError:
            found.append(f"{name} not installed")
        except Exception as e:
            found.append(f"{name} fails ({type(e).__name__})")
    return "; ".join(found)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--label", default="this version")
    parser.add_argument("--cap", type=float, default=90.0, help="seconds a scenario may wait (default 90)")
    parser.add_argument("--only", help="comma-separated scenario names")
    args = parser.parse_args()
    with tempfile.TemporaryDirectory(prefix="corvanet-safety-") as name:
        root = Path(name)
        model = small_model(root / "model")
        scenarios = {
            "foreign entries in OUT_DIR": lambda t: foreign(t, model, args.cap),
            "two runs 0.3 s apart": lambda t: two_at_once(t, model, args.cap),
            "an old result's parts/ is a mount point": lambda t: publish_blocked(t, model, args.cap),
            "--resume after a part damaged in place": lambda t: resume_damaged(t, model, args.cap),
            "--resume with a manifest naming an outside file": lambda t: resume_outside(t, model, args.cap),
            "the corpus edited in place during the run": lambda t: corpus_edited(t, model, args.cap),
            "--scheduler at a refused port": lambda t: scheduler(t, model, args.cap, silent=False),
            "--scheduler at a silent peer": lambda t: scheduler(t, model, args.cap, silent=True),
            "one worker hung (SIGSTOP)": lambda t: hung_worker(t, model, args.cap),
            "Ctrl-C on 4 workers": lambda t: ctrl_c(t, model, args.cap),
            "500,000 empty lines, 64 MB of room": lambda t: empty_lines(t, args.cap),
            "--workers 100": lambda t: many_workers(t, model, args.cap),
            "--workers abc, OUT_DIR a file": lambda t: cli_items(t, model, args.cap),
            "readers pointed at OUT_DIR": lambda t: readers(t, model, args.cap),
        }
        only = set(args.only.split(",")) if args.only else None
        print(f"| scenario | {args.label} |\n|---|---|", flush=True)
        for i, (title, play) in enumerate(scenarios.items()):
            if only and title not in only and str(i) not in only:
                continue
            folder = root / f"s{i}"
            folder.mkdir()
            try:
                said = play(folder)
            except Exception as e:
                said = f"scenario failed: {type(e).__name__}: {e}"
            print(f"| {title} | {said} |", flush=True)


if __name__ == "__main__":
    main()
