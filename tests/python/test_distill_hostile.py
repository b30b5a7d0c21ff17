"""distill, evaluate and search met as a hostile user would: teacher files
that are not files, writers that collide, runs that are killed or find a
full disk, corpora that cannot be measured, numbers at the ends of float32.
Each case is a row."""

import errno
import json
import os
import random
import signal
import stat
import subprocess
import sys
import textwrap
import threading
import time

import numpy as np
import pytest

pytest.importorskip("scipy")
pytest.importorskip("wordfreq")

import corvanet  # noqa: E402
from corvanet.corpus.errors import Refused  # noqa: E402
from corvanet.distillation import cache, writing  # noqa: E402
from tiny_bert import WORDS, write_tiny_bert  # noqa: E402

pytestmark = pytest.mark.not_emulated

FAST = {"progress": False, "run_evaluation": False}
HERE = os.path.dirname(os.path.abspath(__file__))


@pytest.fixture(scope="module")
def teacher_dir(tmp_path_factory):
    return write_tiny_bert(tmp_path_factory.mktemp("teacher") / "tiny")


def _lines(n, seed=3):
    rng = random.Random(seed)
    words = [w for w in WORDS if w.isalpha()]
    return [" ".join(rng.choice(words) for _ in range(rng.randint(2, 10))) for _ in range(n)]


@pytest.fixture
def corpus(tmp_path):
    path = tmp_path / "corpus.txt"
    path.write_text("\n".join(_lines(600)) + "\n", encoding="utf-8")
    return path


def _strict_json(text):
    def refuse(constant):
        raise ValueError(f"not JSON: {constant}")

    return json.loads(text, parse_constant=refuse)


def _copy_teacher(source, target):
    target.mkdir()
    for p in source.rglob("*"):
        dest = target / p.relative_to(source)
        if p.is_dir():
            dest.mkdir(exist_ok=True)
        else:
            dest.write_bytes(p.read_bytes())
    return target


# ---- the teacher's files ------------------------------------------------------


def _fifo(name):
    def make(folder):
        (folder / name).unlink()
        os.mkfifo(folder / name)
    return make


def _link_to(name, target):
    def make(folder):
        (folder / name).unlink()
        (folder / name).symlink_to(target)
    return make


def _sparse(name, size):
    def make(folder):
        with open(folder / name, "r+b") as f:
            f.truncate(size)
    return make


HOSTILE_FILES = [
    ("tokenizer on /dev/zero", _link_to("tokenizer.json", "/dev/zero"), "is a character device"),
    ("tokenizer on /dev/urandom", _link_to("tokenizer.json", "/dev/urandom"), "is a character device"),
    ("config on /dev/zero", _link_to("config.json", "/dev/zero"), "is a character device"),
    ("tokenizer a FIFO", _fifo("tokenizer.json"), "is a FIFO"),
    ("config a FIFO", _fifo("config.json"), "is a FIFO"),
    ("weights a FIFO", _fifo("model.safetensors"), "is a FIFO"),
    ("pooling config a FIFO", _fifo("1_Pooling/config.json"), "is a FIFO"),
    ("tokenizer of 30 GB (sparse)", _sparse("tokenizer.json", 30 << 30), "larger than the 67,108,864 bytes"),
    ("tokenizer of 65 MiB", _sparse("tokenizer.json", 65 << 20), "larger than the 67,108,864 bytes"),
    ("tokenizer a folder", lambda d: ((d / "tokenizer.json").unlink(), (d / "tokenizer.json").mkdir()), "is a folder"),
]


@pytest.mark.parametrize("case, damage, message", HOSTILE_FILES, ids=[c[0] for c in HOSTILE_FILES])
def test_a_teacher_file_that_is_not_a_bounded_regular_file_is_refused_at_once(tmp_path, teacher_dir, case, damage,
                                                                              message):
    teacher = _copy_teacher(teacher_dir, tmp_path / "teacher")
    damage(teacher)
    outcome = {}

    def attempt():
        try:
            corvanet.distill(teacher, tmp_path / "out", **FAST)
        except BaseException as e:  # noqa: BLE001 - the outcome is what the row checks
            outcome["error"] = e

    worker = threading.Thread(target=attempt, daemon=True)
    started = time.monotonic()
    worker.start()
    worker.join(30)
    if worker.is_alive():  # unblock the open, so the thread can end
        for fifo in teacher.rglob("*"):
            if stat.S_ISFIFO(os.lstat(fifo).st_mode):
                fd = os.open(fifo, os.O_RDWR | os.O_NONBLOCK)
                os.close(fd)
        pytest.fail(f"{case}: no answer within 30 s")
    assert isinstance(outcome.get("error"), ValueError), outcome
    assert message in str(outcome["error"])
    assert time.monotonic() - started < 10
    assert sorted(p.name for p in tmp_path.iterdir()) == ["teacher"]


def test_a_hub_snapshot_of_symlinks_into_blobs_is_read(tmp_path, teacher_dir):
    blobs, snapshot = tmp_path / "blobs", tmp_path / "snapshots" / "abc"
    blobs.mkdir()
    snapshot.mkdir(parents=True)
    for i, p in enumerate(sorted(teacher_dir.rglob("*"))):
        dest = snapshot / p.relative_to(teacher_dir)
        if p.is_dir():
            dest.mkdir()
        else:
            (blobs / f"blob{i}").write_bytes(p.read_bytes())
            dest.symlink_to(blobs / f"blob{i}")
    summary = corvanet.distill(snapshot, tmp_path / "out", **FAST)
    assert summary.config["table"]["rows"] > 0


# ---- how a run writes -------------------------------------------------------


def test_result_files_have_the_mode_of_ordinary_files(tmp_path, teacher_dir):
    old = os.umask(0o027)
    try:
        summary = corvanet.distill(teacher_dir, tmp_path / "out", **FAST)
    finally:
        os.umask(old)
    modes = {p.name: stat.S_IMODE(p.stat().st_mode) for p in summary.out_dir.iterdir()}
    assert modes == {"model.safetensors": 0o640, "tokenizer.json": 0o640, "README.md": 0o640, "config.json": 0o640}


def test_a_second_writer_of_one_out_dir_is_refused(tmp_path, teacher_dir, capsys):
    out = tmp_path / "out"
    root = cache.open_cache(cache.cache_folder(out))
    with writing.Run(root, out):
        with pytest.raises(Refused, match=f"{out} is being written by another corvanet distill run"):
            corvanet.distill(teacher_dir, out, **FAST)
        from corvanet import cli

        assert cli.main(["distill", str(teacher_dir), str(out), "--no-evaluate", "--no-progress"]) == 2
        assert f"error: {out} is being written by another corvanet distill run (pid {os.getpid()}" \
            in capsys.readouterr().err
    assert not out.exists()
    corvanet.distill(teacher_dir, out, **FAST)  # the lock is gone with its holder


def test_a_cache_chunk_with_other_contents_is_computed_again(tmp_path, teacher_dir, corpus):
    out = tmp_path / "out"
    first = corvanet.distill(teacher_dir, out, corpus=corpus, **FAST)
    reference = (out / "model.safetensors").read_bytes()
    chunk = next(first.cache_dir.glob("texts-*/chunk-000000.npy"))
    array = np.load(chunk)
    np.save(chunk, array[::-1].copy())  # the right shape, finite, and wrong
    second = corvanet.distill(teacher_dir, out, corpus=corpus, **FAST)
    assert (out / "model.safetensors").read_bytes() == reference
    assert any("did not match the SHA-256" in w for w in second.config["warnings"])


def _no_room_for_chunks(fd):
    if "chunk-" in os.readlink(f"/proc/self/fd/{fd}"):
        raise OSError(errno.ENOSPC, "No space left on device")
    return os.fdatasync(fd)


class SafetensorError(Exception):
    pass


def _library_no_room(*args, **kwargs):
    raise SafetensorError("Error while serializing: IoError(Os { code: 28, kind: StorageFull, "
                          "message: \"No space left on device\" }) No space left on device (os error 28)")


FULL_DISK = [
    ("the table", "safetensors.numpy.save_file", _library_no_room, "model.safetensors"),
    ("a cache chunk", "corvanet.distillation.writing.os.fsync", _no_room_for_chunks, "chunk-000000.npy"),
]


@pytest.mark.parametrize("case, target, fault, names", FULL_DISK, ids=[c[0] for c in FULL_DISK])
def test_a_full_disk_names_the_file_and_the_free_space_and_leaves_nothing(tmp_path, teacher_dir, monkeypatch, case,
                                                                          target, fault, names):
    monkeypatch.setattr(target, fault)
    with pytest.raises(OSError, match=rf"cannot write \S*{names}: No space left on device \([\d,]+ bytes free"):
        corvanet.distill(teacher_dir, tmp_path / "out", **FAST)
    monkeypatch.undo()
    left = [p.name for p in tmp_path.rglob("*") if "partial" in p.name]
    assert left == []
    corvanet.distill(teacher_dir, tmp_path / "out", **FAST)


KILL_AT = [
    ("the evaluation", "corvanet.distillation.evaluation.evaluate_vectors", 1),
    ("the teacher vectors", "os.replace", 4),
    ("the model folder", "corvanet._model_folder._fsync", 2),
]


@pytest.mark.parametrize("case, target, call", KILL_AT, ids=[c[0] for c in KILL_AT])
def test_what_a_killed_run_left_is_swept_by_the_next(tmp_path, teacher_dir, corpus, case, target, call):
    out = tmp_path / "out"
    module, name = target.rsplit(".", 1)
    script = textwrap.dedent(f"""
        import importlib, os, signal, sys
        import corvanet
        module = importlib.import_module({module!r})
        original = getattr(module, {name!r})
        calls = []
        def killed(*args, **kwargs):
            calls.append(1)
            if len(calls) == {call}:
                os.kill(os.getpid(), signal.SIGKILL)
            return original(*args, **kwargs)
        setattr(module, {name!r}, killed)
        corvanet.distill({str(teacher_dir)!r}, {str(out)!r}, corpus={str(corpus)!r}, progress=False)
    """)
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=300)
    assert done.returncode == -signal.SIGKILL, done.stderr

    def left():
        return [str(p.relative_to(tmp_path)) for p in tmp_path.rglob("*")
                if "partial" in p.name or p.name.startswith(("run-", ".corvanet.lock", "baseline-"))]

    assert any("partial" in name for name in left())
    corvanet.distill(teacher_dir, out, corpus=corpus, **FAST)
    assert left() == []
    assert sorted(p.name for p in tmp_path.iterdir()) == ["corpus.txt", "out", "out.cache"]


# ---- figures that are numbers -----------------------------------------------

DEGENERATE = [
    ("identical lines", ["the same line of words"] * 600),
    ("only special tokens", ["[CLS] [SEP]", "[SEP]", "[CLS]"] * 200),
    ("only emoji", ["\U0001f600 \U0001f680", "\U0001f389", "\U0001f600"] * 200),
    ("one line", ["just one line"]),
    ("distinct lines of emoji only", ["\U0001f600 " * i for i in range(1, 201)]),
    ("distinct lines of special tokens only", ["[CLS] " * i for i in range(1, 201)]),
]


@pytest.mark.parametrize("case, lines", DEGENERATE, ids=[c[0] for c in DEGENERATE])
def test_a_corpus_that_cannot_help_gives_json_a_warning_and_the_figure_without_it(tmp_path, teacher_dir, case,
                                                                                  lines, capsys):
    path = tmp_path / "corpus.txt"
    path.write_text("\n".join(lines) + "\n", encoding="utf-8")
    summary = corvanet.distill(teacher_dir, tmp_path / "out", corpus=path, progress=False)
    config = _strict_json((tmp_path / "out" / "config.json").read_text())
    assert any("distinct line" in w for w in config["warnings"])
    assert "warning: the corpus corpus.txt has" in capsys.readouterr().err
    baseline = config["evaluation"]["without_corpus"]
    assert isinstance(baseline["spearman"], float) and isinstance(config["evaluation"]["spearman"], float)
    assert "without the corpus" in summary.line()
    assert sorted(p.name for p in summary.cache_dir.iterdir() if p.name.startswith("baseline")) == []


UNMEASURABLE = [
    ("identical texts", ["the same text"] * 50, "hold 1 distinct one"),
    ("only special tokens", [f"[CLS] {'[SEP] ' * i}" for i in range(50)], "no content tokens"),
]


@pytest.mark.parametrize("case, texts, message", UNMEASURABLE, ids=[c[0] for c in UNMEASURABLE])
def test_evaluate_refuses_texts_that_cannot_measure_a_model(tmp_path, teacher_dir, case, texts, message):
    model = corvanet.distill(teacher_dir, tmp_path / "out", **FAST).out_dir
    with pytest.raises(ValueError, match=message):
        corvanet.evaluate(model, teacher=teacher_dir, texts=texts, speed=False)


def test_figures_that_are_not_numbers_are_null_with_a_reason():
    from corvanet.distillation.evaluation import Evaluation

    found = Evaluation(texts=20, spearman=float("nan"), spearman_random=float("nan"), spearman_near=0.5,
                       recall_at_10=float("inf"), static_texts_per_second=None, teacher_texts_per_second=None)
    figures = _strict_json(json.dumps(found.as_dict(), allow_nan=False))
    assert figures["spearman"] is None and figures["recall_at_10"] is None and figures["spearman_near"] == 0.5
    assert set(figures["unmeasured"]) == {"spearman", "spearman_random", "recall_at_10"}
    assert "-" in found.table().splitlines()[1]


def test_evaluate_notes_a_teacher_other_than_the_recorded_one(tmp_path, teacher_dir):
    model = corvanet.distill(teacher_dir, tmp_path / "out", **FAST).out_dir
    other = write_tiny_bert(tmp_path / "other", seed=5)
    texts = _lines(40)
    found = corvanet.evaluate(model, teacher=other, texts=texts, speed=False)
    assert len(found.notes) == 1 and "not from this teacher other" in found.notes[0]
    assert found.notes[0] in found.table()
    assert corvanet.evaluate(model, teacher=teacher_dir, texts=texts, speed=False).notes == ()


def test_a_line_too_long_to_tokenize_is_named_by_file_and_line(tmp_path, teacher_dir, monkeypatch):
    from corvanet import _memory

    path = tmp_path / "corpus.txt"
    path.write_text("short one\n\nanother\n" + "word " * 300_000 + "\nlast\n", encoding="utf-8")

    def judge(nbytes, what):
        if nbytes > 64 << 20:
            raise MemoryError(f"{what} needs {nbytes:,} bytes, more than this process can get")

    monkeypatch.setattr(_memory, "judge", judge)
    with pytest.raises(MemoryError, match=rf"{path}: line 4: tokenizing a line of 1,500,000 characters"):
        corvanet.distill(teacher_dir, tmp_path / "out", corpus=path, **FAST)


def test_columns_of_rounding_noise_are_not_kept_nor_asked_for(tmp_path, teacher_dir):
    summary = corvanet.distill(teacher_dir, tmp_path / "out", **FAST)
    width = summary.config["table"]["width"]
    table = corvanet.TextModel(summary.out_dir).int8_ranges()  # noqa: F841 - loads
    from safetensors.numpy import load_file

    rows = load_file(str(summary.out_dir / "model.safetensors"))["embeddings"].astype(np.float64)
    variances = (rows * rows).mean(axis=0)
    assert variances.min() > 1e-6 * variances.max()
    with pytest.raises(ValueError, match=f"dim {width + 1} is more than the {width} columns that carry variance"):
        corvanet.distill(teacher_dir, tmp_path / "wide", dim=width + 1, **FAST)


def test_more_threads_than_fit_are_refused_naming_the_count(tmp_path, teacher_dir):
    with pytest.raises(ValueError, match=r"threads 100,000,000: each teacher thread holds .* at most [\d,]+ fit"):
        corvanet.distill(teacher_dir, tmp_path / "out", threads=10**8, **FAST)


# ---- quiet exits ------------------------------------------------------------


def _child(code, *, stdout=subprocess.PIPE):
    env = {**os.environ, "PYTHONPATH": os.pathsep.join([HERE, os.environ.get("PYTHONPATH", "")])}
    return subprocess.Popen([sys.executable, "-c", code], stdout=stdout, stderr=subprocess.PIPE, text=True, env=env)


def test_three_ctrl_c_say_one_line(tmp_path, teacher_dir, corpus):
    ready = tmp_path / "ready"
    code = textwrap.dedent(f"""
        import pathlib, signal, sys, time
        signal.signal(signal.SIGINT, signal.default_int_handler)  # a background shell may have it ignored
        from corvanet import cli
        from corvanet.distillation import teacher
        def slow(self, *args, **kwargs):
            pathlib.Path({str(ready)!r}).touch()
            time.sleep(60)
        teacher.Teacher.encode = slow
        sys.exit(cli.main(["distill", {str(teacher_dir)!r}, {str(tmp_path / "out")!r}, "--corpus",
                           {str(corpus)!r}, "--no-progress"]))
    """)
    child = _child(code)
    deadline = time.monotonic() + 120
    while not ready.exists() and time.monotonic() < deadline and child.poll() is None:
        time.sleep(0.05)
    for _ in range(3):
        child.send_signal(signal.SIGINT)
        time.sleep(0.05)
    _, err = child.communicate(timeout=60)
    assert child.returncode == 130, err
    assert err.strip().splitlines() == [
        f"interrupted: no model was written; the teacher vectors so far are kept in {tmp_path / 'out.cache'} "
        f"for the next run"]


def test_a_closed_pipe_ends_evaluate_quietly_with_the_usual_status(tmp_path, teacher_dir):
    model = corvanet.distill(teacher_dir, tmp_path / "out", **FAST).out_dir
    texts = tmp_path / "texts.txt"
    texts.write_text("\n".join(_lines(40)) + "\n", encoding="utf-8")
    code = (f"import sys; from corvanet import cli; sys.exit(cli.main(['evaluate', {str(model)!r}, '--teacher', "
            f"{str(teacher_dir)!r}, '--texts', {str(texts)!r}, '--no-speed']))")
    child = _child(code)
    child.stdout.close()  # the reader is gone before the first line
    err = child.stderr.read()
    assert child.wait(timeout=120) == 0
    assert err == ""


# ---- search and similarity at the ends of float32 --------------------------


def _brute_force(queries, corpus):
    q = queries.astype(np.float64)
    c = corpus.astype(np.float64)
    q = q / np.abs(q).max(axis=1, keepdims=True)
    c = c / np.where(np.abs(c).max(axis=1, keepdims=True) > 0, np.abs(c).max(axis=1, keepdims=True), 1)
    qn = q / np.linalg.norm(q, axis=1, keepdims=True)
    cn = c / np.where(np.linalg.norm(c, axis=1, keepdims=True) > 0, np.linalg.norm(c, axis=1, keepdims=True), 1)
    return qn @ cn.T


def _extreme_case(name):
    rng = np.random.default_rng(7)
    corpus = rng.standard_normal((300, 24)).astype(np.float32)
    queries = rng.standard_normal((4, 24)).astype(np.float32)
    f32 = np.float32
    if name == "queries times 1e20":
        queries = queries * f32(1e20)
    elif name == "a row of a query times 1e-24":
        corpus[17] = queries[0] * f32(1e-24)
    elif name == "a row of 1e30":
        corpus[5] = f32(1e30)
        queries[1] = f32(1)
    elif name == "a row near the float32 maximum":
        corpus[9] = (queries[2].astype(np.float64) * 3e38 / np.abs(queries[2]).max()).astype(np.float32)
    elif name == "subnormal rows and queries":
        corpus[:50] *= f32(1e-40)
        queries[3] *= f32(1e-42)
    elif name == "float64 beyond float32's range":
        corpus = corpus.astype(np.float64)
        corpus[3] = queries[0].astype(np.float64) * 1e300
        queries = queries.astype(np.float64) * 1e-300
    return queries, corpus


EXTREMES = ["queries times 1e20", "a row of a query times 1e-24", "a row of 1e30", "a row near the float32 maximum",
            "subnormal rows and queries", "float64 beyond float32's range"]


@pytest.mark.parametrize("case", EXTREMES)
def test_extreme_finite_magnitudes_rank_as_float64_brute_force(case):
    queries, corpus = _extreme_case(case)
    want = _brute_force(queries, corpus)
    indices, scores = corvanet.search(queries, corpus, 5)
    expected = np.argsort(-want, axis=1, kind="stable")[:, :5]
    assert (indices == expected).all()
    np.testing.assert_allclose(scores, np.take_along_axis(want, expected, axis=1), atol=1e-5)
    np.testing.assert_allclose(corvanet.similarity(queries, corpus), want, atol=1e-5)


NOT_FINITE = [
    ("an infinity in a query", "queries", np.inf, "queries row 1 holds an infinity"),
    ("NaN in a query", "queries", np.nan, "queries row 1 holds NaN"),
    ("an infinity in the corpus", "corpus", -np.inf, "corpus row 1 holds an infinity"),
    ("NaN in the corpus", "corpus", np.nan, "corpus row 1 holds NaN"),
]


def test_rescoring_extreme_rows_ranks_as_float64_and_refuses_an_infinity():
    queries, corpus = _extreme_case("a row of 1e30")
    corpus[17] = queries[0] * np.float32(1e-24)
    packed = corvanet.quantize_embeddings(corpus, "ubinary")
    want = _brute_force(queries, corpus)
    indices, scores = corvanet.search(queries, packed, 3, precision="ubinary", rescore=corpus, candidates=300)
    expected = np.argsort(-want, axis=1, kind="stable")[:, :3]
    assert (indices == expected).all()
    np.testing.assert_allclose(scores, np.take_along_axis(want, expected, axis=1), atol=1e-5)
    corpus[expected[0, 0], 0] = np.inf
    with pytest.raises(ValueError, match=f"rescore row {expected[0, 0]} holds an infinity"):
        corvanet.search(queries, packed, 3, precision="ubinary", rescore=corpus, candidates=300)


@pytest.mark.parametrize("case, where, value, message", NOT_FINITE, ids=[c[0] for c in NOT_FINITE])
def test_not_finite_values_are_refused_by_row(case, where, value, message):
    rng = np.random.default_rng(0)
    arrays = {"queries": rng.standard_normal((3, 3)).astype(np.float32),
              "corpus": rng.standard_normal((6, 3)).astype(np.float32)}
    arrays[where][1, 2] = value
    with pytest.raises(ValueError, match=message):
        corvanet.search(arrays["queries"], arrays["corpus"], 3)


def test_the_figure_without_a_corpus_is_made_when_dim_is_beyond_its_columns(tmp_path, teacher_dir):
    path = tmp_path / "corpus.txt"
    path.write_text("the same line of words\n" * 600, encoding="utf-8")  # fitted: no common directions taken out
    summary = corvanet.distill(teacher_dir, tmp_path / "out", corpus=path, dim=28, progress=False)
    assert summary.config["table"]["width"] == 28
    assert isinstance(summary.config["evaluation"]["without_corpus"]["spearman"], float)
