"""corvanet distill and corvanet evaluate end to end on a tiny random
teacher: the folder they write, the bad inputs they refuse, Ctrl-C and
resuming, and the command line."""

import json
import os
import random
import subprocess
import sys

import numpy as np
import pytest

pytest.importorskip("scipy")
pytest.importorskip("wordfreq")

import corvanet  # noqa: E402
from corvanet.distillation import cache, metrics, result  # noqa: E402
from corvanet.distillation.teacher import Teacher  # noqa: E402
from tiny_bert import WORDS, write_tiny_bert  # noqa: E402

pytestmark = pytest.mark.not_emulated

FAST = {"progress": False, "run_evaluation": False}


@pytest.fixture(scope="module")
def teacher_dir(tmp_path_factory):
    return write_tiny_bert(tmp_path_factory.mktemp("teacher") / "tiny")


@pytest.fixture(scope="module")
def corpus_lines():
    rng = random.Random(3)
    words = [w for w in WORDS if w.isalpha()]
    return [" ".join(rng.choice(words) for _ in range(rng.randint(2, 10))) for _ in range(600)]


@pytest.fixture
def corpus(tmp_path, corpus_lines):
    path = tmp_path / "corpus.txt"
    path.write_text("\n".join(corpus_lines) + "\n", encoding="utf-8")
    return path


def _folder_state(parent):
    return sorted(p.name for p in parent.iterdir())


def _agreement(model_dir, teacher_dir, texts):
    student = corvanet.TextModel(model_dir).encode(texts)
    teacher = Teacher.open(teacher_dir).encode(texts)
    pairs = np.array([(i, j) for i in range(len(texts)) for j in range(i + 1, len(texts))])
    return metrics.spearman(metrics.pair_cosines(student, pairs), metrics.pair_cosines(teacher, pairs))


def _input_layer(teacher_dir, out):
    from safetensors.numpy import load_file, save_file

    table = load_file(str(teacher_dir / "model.safetensors"))["embeddings.word_embeddings.weight"]
    out.mkdir()
    save_file({"embeddings": table}, str(out / "model.safetensors"))
    (out / "tokenizer.json").write_text((teacher_dir / "tokenizer.json").read_text())
    return out


def test_distilled_model_follows_the_teacher_better_than_its_input_layer(tmp_path, teacher_dir, corpus, corpus_lines):
    plain = corvanet.distill(teacher_dir, tmp_path / "plain", **FAST)
    fitted = corvanet.distill(teacher_dir, tmp_path / "fitted", corpus=corpus, **FAST)
    texts = [line for line in corpus_lines[:80]]
    base = _agreement(_input_layer(teacher_dir, tmp_path / "input"), teacher_dir, texts)
    # A random teacher has no word statistics for the weights to follow:
    # only the fit is held to beat its input layer here; the real teacher's
    # figures are bench/bench_distill.py's.
    # Without a fit, the 8 common directions are taken out and their empty
    # columns cut, with the one the teacher's last LayerNorm leaves empty
    # (its outputs, centred, lie in a hyperplane) unless whole words were
    # added: their rows are the teacher's sentence vectors, off that plane.
    assert plain.config["recipe"]["common_directions_removed"] == 8
    words = plain.config["recipe"]["whole_words"]["rows"]
    assert corvanet.TextModel(plain.out_dir).width == 32 - 8 - (0 if words else 1)
    assert _agreement(fitted.out_dir, teacher_dir, texts) > base + 0.2
    assert _folder_state(fitted.out_dir) == ["README.md", "config.json", "model.safetensors", "tokenizer.json"]
    config = json.loads((fitted.out_dir / "config.json").read_text())
    assert config["format"] == result.FORMAT and config == fitted.config
    assert config["teacher"]["weights_sha256"] == Teacher.open(teacher_dir).weights_sha256
    assert config["corpus"]["lines"] == 600 and len(config["corpus"]["sha256"]) == 64
    assert config["recipe"]["fit"]["holdout_cosine"] > config["recipe"]["fit"]["holdout_cosine_before"]
    assert config["created_by"] == f"corvanet_py {corvanet.__version__}"


def test_tokenizer_gives_the_teachers_ids_without_specials(tmp_path, teacher_dir):
    out = corvanet.distill(teacher_dir, tmp_path / "m", **FAST).out_dir
    teacher = Teacher.open(teacher_dir)
    text = "the cat sat on the mat " * 6  # longer than the teacher's max_length
    ids, _ = corvanet.TextModel(out).tokenize([text])
    from tokenizers import Tokenizer

    plain = Tokenizer.from_file(str(out / "tokenizer.json"))
    if hasattr(plain, "compile"):
        plain = plain.compile()
    assert plain.encode(text).ids == ids.tolist()  # no specials, no truncation, no padding
    assert teacher.tokenize([text])[0][1:-1] == ids.tolist()[: teacher.max_length - 2]
    table = corvanet.TextModel(out, normalize=False)
    # Special rows are zero: spelling one out does not move a text.
    np.testing.assert_array_equal(table.encode("[CLS]"), np.zeros(table.width, np.float32))


def test_f16_rows_are_the_f32_rows_rounded_and_dim_cuts_leading_columns(tmp_path, teacher_dir):
    from safetensors.numpy import load_file

    f32 = load_file(str(corvanet.distill(teacher_dir, tmp_path / "a", **FAST).out_dir / "model.safetensors"))["embeddings"]
    f16 = load_file(str(corvanet.distill(teacher_dir, tmp_path / "b", dtype="F16", **FAST).out_dir / "model.safetensors"))["embeddings"]
    cut = load_file(str(corvanet.distill(teacher_dir, tmp_path / "c", dim=5, **FAST).out_dir / "model.safetensors"))["embeddings"]
    assert f16.dtype == np.float16
    np.testing.assert_array_equal(f16, f32.astype(np.float16))
    assert cut.shape == (f32.shape[0], 5)
    np.testing.assert_allclose(cut, f32[:, :5], rtol=1e-4, atol=1e-5)


BAD = [
    ("empty corpus", lambda d: d.write_bytes(b"\n \n"), ValueError, "holds no text"),
    ("corpus is a folder", lambda d: d.mkdir(), ValueError, "must be a file of one text per line"),
]


@pytest.mark.parametrize("case, make, error, message", BAD, ids=[c[0] for c in BAD])
def test_bad_corpus_is_refused_before_any_work(tmp_path, teacher_dir, case, make, error, message):
    path = tmp_path / "corpus.txt"
    make(path)
    with pytest.raises(error, match=message):
        corvanet.distill(teacher_dir, tmp_path / "out", corpus=path, **FAST)
    assert not (tmp_path / "out").exists()


def test_the_corpus_is_read_by_the_line_rules_of_corvanet_embed_less_its_blank_lines(tmp_path):
    """distill and embed read a corpus alike (a bad byte is U+FFFD, not a
    refusal; CRLF is LF; \r and U+2028 stay inside their line; a leading
    byte order mark goes); distill leaves the blank lines out on top."""
    import hashlib

    from corvanet.corpus import lines
    from corvanet.distillation.texts import read_lines

    raw = ("\ufefffine\r\n".encode() + b"bad \xff byte\n\n \t\r\n"
           + "inner\rcr\u2028sep\n\u3000\nlast".encode())
    path = tmp_path / "corpus.txt"
    path.write_bytes(raw)
    texts, sha256, size = read_lines(path)
    assert texts == ["fine", "bad \ufffd byte", "inner\rcr\u2028sep", "last"]
    assert texts == [d for chunk in lines.read_documents(path) for d in chunk if d.strip()]
    assert (sha256, size) == (hashlib.sha256(raw).hexdigest(), len(raw))


FOREIGN = [
    ("a file", lambda p: p.write_text("mine")),
    ("an empty folder", lambda p: p.mkdir()),
    ("a folder of other files", lambda p: (p.mkdir(), (p / "notes.txt").write_text("mine"))),
    ("a model folder of another program", lambda p: (p.mkdir(), (p / "model.safetensors").write_bytes(b"x"),
                                                     (p / "config.json").write_text("{}"),
                                                     (p / "tokenizer.json").write_text("{}"))),
]


@pytest.mark.parametrize("case, make", FOREIGN, ids=[c[0] for c in FOREIGN])
def test_an_out_dir_this_command_did_not_write_is_refused_and_kept(tmp_path, teacher_dir, case, make):
    out = tmp_path / "out"
    make(out)
    before = {p.name: p.read_bytes() for p in out.iterdir()} if out.is_dir() else out.read_bytes()
    with pytest.raises(FileExistsError, match=f"{out}: exists and is not"):
        corvanet.distill(teacher_dir, out, **FAST)
    after = {p.name: p.read_bytes() for p in out.iterdir()} if out.is_dir() else out.read_bytes()
    assert after == before


def test_an_earlier_result_is_replaced_whole(tmp_path, teacher_dir):
    out = tmp_path / "out"
    first = corvanet.distill(teacher_dir, out, dim=4, **FAST)
    second = corvanet.distill(teacher_dir, out, dim=6, **FAST)
    assert first.out_dir == second.out_dir == out
    assert corvanet.TextModel(out).width == 6
    assert _folder_state(tmp_path) == ["out", "out.cache"]  # no temporary folders left


def test_ctrl_c_leaves_no_folder_and_the_cache_resumes(tmp_path, teacher_dir, corpus, monkeypatch):
    from corvanet.distillation import run

    monkeypatch.setattr(run, "TEXT_CHUNK", 100)
    calls = []
    real = Teacher.encode

    def interrupted(self, texts, **kw):
        calls.append(len(texts))
        if len(calls) == 3 and not stopped:
            stopped.append(True)
            raise KeyboardInterrupt
        return real(self, texts, **kw)

    stopped = []
    monkeypatch.setattr(Teacher, "encode", interrupted)
    # No short units: the calls counted are the corpus lines' alone.
    with pytest.raises(KeyboardInterrupt):
        corvanet.distill(teacher_dir, tmp_path / "out", corpus=corpus, short_units=0, **FAST)
    assert _folder_state(tmp_path) == ["corpus.txt", "out.cache"]
    calls.clear()
    summary = corvanet.distill(teacher_dir, tmp_path / "out", corpus=corpus, short_units=0, **FAST)
    assert calls == [100, 100, 100, 100]  # chunks 0 and 1 were kept; 2 to 5 computed now
    assert summary.cache_dir == cache.cache_folder(tmp_path / "out")


def test_ctrl_c_while_writing_leaves_the_earlier_result(tmp_path, teacher_dir, monkeypatch):
    out = tmp_path / "out"
    corvanet.distill(teacher_dir, out, dim=3, **FAST)

    def stop(*args, **kwargs):
        raise KeyboardInterrupt

    monkeypatch.setattr(result.os, "rename", stop)
    with pytest.raises(KeyboardInterrupt):
        corvanet.distill(teacher_dir, out, dim=5, **FAST)
    monkeypatch.undo()
    assert corvanet.TextModel(out).width == 3
    assert _folder_state(tmp_path) == ["out", "out.cache"]


def test_dim_beyond_the_teacher_and_an_unknown_dtype_are_refused(tmp_path, teacher_dir):
    with pytest.raises(ValueError, match=r"dim must lie in \[1, 32\] \(the teacher's width\), not 33"):
        corvanet.distill(teacher_dir, tmp_path / "out", dim=33, **FAST)
    with pytest.raises(ValueError, match="dtype must be one of F32, F16, not 'BF16'"):
        corvanet.distill(teacher_dir, tmp_path / "out", dtype="BF16", **FAST)
    assert not (tmp_path / "out").exists()


def test_evaluation_in_config_and_from_the_command(tmp_path, teacher_dir, corpus):
    summary = corvanet.distill(teacher_dir, tmp_path / "out", corpus=corpus, progress=False)
    ev = summary.evaluation
    assert ev["texts"] == 60 and ev["on"] == "60 corpus lines kept out of the fit"
    assert 0 < ev["spearman"] <= 1 and 0 < ev["recall_at_10"] <= 1 and ev["speedup"] > 1
    found = corvanet.evaluate(tmp_path / "out", teacher=teacher_dir, texts=corpus, speed=False)
    assert found.texts == 600 and found.static_texts_per_second is None
    assert "recall_at_10" in found.table()


def _cli(*args, cwd):
    env = {**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)}
    return subprocess.run([sys.executable, "-m", "corvanet", *args], capture_output=True, text=True, cwd=cwd, env=env)


def test_command_line(tmp_path, teacher_dir, corpus):
    done = _cli("distill", str(teacher_dir), "out", "--no-progress", "--no-evaluate", "--dim", "8", "--vocabulary-size", "0",
                cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    assert done.stdout.startswith(f"wrote {tmp_path / 'out'}: 66 rows x 8 F32")
    done = _cli("evaluate", "out", "--teacher", str(teacher_dir), "--texts", str(corpus), "--json", "--no-speed", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    assert json.loads(done.stdout)["texts"] == 600
    done = _cli("distill", str(teacher_dir), str(corpus), "--no-progress", cwd=tmp_path)
    assert done.returncode == 1
    assert done.stderr == f"error: FileExistsError: {corpus}: exists and is not a folder; choose another OUT_DIR\n"


def test_the_command_line_and_distill_build_the_same_params_recorded_whole(tmp_path, teacher_dir, corpus):
    import dataclasses

    from corvanet.distillation.params import DistillParams

    done = _cli("distill", str(teacher_dir), "cli", "--corpus", str(corpus), "--no-progress", "--no-evaluate",
                "--seed", "5", "--prompt", "q=query: ", "--vocabulary-size", "0", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    summary = corvanet.distill(teacher_dir, tmp_path / "py", corpus=corpus, seed=5, prompts={"q": "query: "},
                               vocabulary_size=0, **FAST)
    params = summary.config["params"]
    assert json.loads((tmp_path / "cli" / "config.json").read_text())["params"] == params
    assert set(params) == {field.name for field in dataclasses.fields(DistillParams)}
    # Paths by their last part only; the choices as given.
    assert (params["teacher"], params["corpus"], params["seed"], params["prompts"], params["languages"]) == (
        teacher_dir.name, "corpus.txt", 5, {"q": "query: "}, ["en"])
    # The same seed draws the same split and fit: the same bits.
    assert (tmp_path / "cli" / "model.safetensors").read_bytes() == (summary.out_dir / "model.safetensors").read_bytes()


def test_help_needs_only_the_package():
    done = subprocess.run([sys.executable, "-X", "importtime", "-m", "corvanet", "distill", "--help"],
                          capture_output=True, text=True)
    assert done.returncode == 0 and "Recipe:" in done.stdout
    imported = {line.split("|")[-1].strip() for line in done.stderr.splitlines()}
    assert not imported & {"scipy", "wordfreq", "safetensors", "corvanet.distillation.run", "corvanet.distillation.teacher"}


def test_distill_and_evaluate_are_plain_functions_that_leave_the_import_light():
    import types

    import corvanet.distillation.teacher as teacher_module
    from corvanet.distillation import DistillParams, DistillSummary, Evaluation

    assert isinstance(corvanet.distill, types.FunctionType) and isinstance(corvanet.evaluate, types.FunctionType)
    assert corvanet.distillation.teacher is teacher_module
    assert corvanet.distill.__module__ == corvanet.evaluate.__module__ == "corvanet.distillation.api"
    assert all(isinstance(t, type) for t in (DistillParams, DistillSummary, Evaluation))
    code = "import sys, corvanet; print(sorted(m for m in sys.modules if m.split('.')[0] in ('numpy', 'scipy') or m.startswith('corvanet.distillation.run')))"
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert done.stdout == "[]\n"


def _nan_weights(folder):
    from safetensors.numpy import load_file, save_file

    tensors = load_file(str(folder / "model.safetensors"))
    tensors["encoder.layer.0.output.dense.weight"][0, 0] = np.nan
    save_file(tensors, str(folder / "model.safetensors"))


TEACHER_FAULTS = [
    ("missing tokenizer", lambda d: (d / "tokenizer.json").unlink(), "tokenizer.json: missing"),
    ("truncated weights", lambda d: (d / "model.safetensors").write_bytes((d / "model.safetensors").read_bytes()[:1000]),
     "model.safetensors"),
    ("NaN weights", _nan_weights, "NaN or Inf"),
]


@pytest.mark.parametrize("case, damage, message", TEACHER_FAULTS, ids=[c[0] for c in TEACHER_FAULTS])
def test_a_bad_teacher_is_refused_before_anything_is_written(tmp_path, case, damage, message):
    teacher = write_tiny_bert(tmp_path / "teacher")
    damage(teacher)
    with pytest.raises(ValueError, match=message):
        corvanet.distill(teacher, tmp_path / "out", **FAST)
    assert _folder_state(tmp_path) == ["teacher"]


def test_a_small_corpus_is_evaluated_on_python_help_topics(tmp_path, teacher_dir, corpus_lines):
    small = tmp_path / "small.txt"
    small.write_text("\n".join(corpus_lines[:50]) + "\n", encoding="utf-8")
    summary = corvanet.distill(teacher_dir, tmp_path / "out", corpus=small, progress=False)
    assert summary.evaluation["on"].endswith("paragraphs of Python's help topics (pydoc_data)")
    assert summary.config["recipe"]["fit"] is None  # under 100 lines: frequencies only
