"""corvanet.TextModel under misuse, memory limits and closed streams: the
sizes a call decides judged before they are allocated (in children under a
cgroup limit, where the kernel would kill instead), work without standard
error, the tokenizer's own settings, pickling and sharing what was loaded,
and the errors for bad files, each naming the file."""

from __future__ import annotations

import base64
import gc
import json
import os
import pickle
import re
import subprocess
import sys
import textwrap
import weakref
from pathlib import Path

import numpy as np
import pytest

tokenizers = pytest.importorskip("tokenizers", reason="the test sets install tokenizers")

import corvanet  # noqa: E402
from cgroup import run_limited  # noqa: E402
from corvanet import _progress, _registry  # noqa: E402
from safetensors.numpy import save_file  # noqa: E402
from tiny_tokenizer import bert_config, reference_encoder, unigram_config, write_model_dir  # noqa: E402


@pytest.fixture
def model_dir(tmp_path: Path) -> Path:
    return write_model_dir(tmp_path / "model")


def wide_model_dir(directory: Path, width: int = 1024) -> Path:
    """The small tokenizer over rows of width floats: a result of many texts is large."""
    write_model_dir(directory)
    rows = np.random.default_rng(5).standard_normal((24, width)).astype(np.float32)
    save_file({"embeddings": rows}, str(directory / "model.safetensors"))
    return directory


# ---- memory: judged before it is taken ---------------------------------------

CHILD = textwrap.dedent("""
    import json, sys
    import corvanet
    model = corvanet.TextModel(sys.argv[1])
    try:
        exec(sys.argv[2])
        outcome = ["ok", ""]
    except BaseException as e:
        outcome = [type(e).__name__, str(e)]
    print(json.dumps(outcome), flush=True)
""")

LIMIT = 400 << 20
MEMORY_CASES = [
    # 200,000 rows of 1,024 floats: 781 MiB, which the result once took page
    # by page until the kernel killed the process.
    ("result", "model.encode(['hello world'] * 200_000)",
     ("MemoryError", r"the result of 200,000 vectors of 1,024 float32 needs 781\.2 MiB, more than the .* this "
                     r"process can get now")),
    # One word of 36 million characters the WordPiece rules leave to the
    # tokenizer (they take code points below U+0100 only), which gets it
    # whole: its encoding and the IDs as Python ints once took the limit.
    ("one long word", "model.encode(['\u03b1' * 36_000_000])",
     ("MemoryError", r"tokenizing a text of 36,000,000 characters needs [\d.]+ GiB, more than the .* "
                     r"this process can get now")),
    # The same length in Latin letters the rules compute: one unknown token,
    # in little more memory than the word's own bytes.
    ("one long word computed", "assert model.tokenize(['x' * 36_000_000])[0].shape == (1,)", ("ok", "")),
    # A long text of words the cache knows needs little: it is not refused.
    ("long text of known words", "assert model.tokenize(['ok', 'x' + ' hello' * 6_000_000])[0].shape == "
                                 "(6_000_002,)", ("ok", "")),
    # A million new words in a few texts: tokenized in steps that fit.
    ("new words", "assert model.encode([' '.join(f'w{i}q{j}' for j in range(5000)) for i in range(200)]).shape "
                  "== (200, 1024)", ("ok", "")),
]


@pytest.mark.serial  # a cgroup memory limit
@pytest.mark.not_emulated
@pytest.mark.parametrize(("statement", "outcome"), [c[1:] for c in MEMORY_CASES], ids=[c[0] for c in MEMORY_CASES])
def test_sizes_beyond_a_cgroup_limit_are_refused_before_they_are_taken(tmp_path: Path, statement: str,
                                                                       outcome: tuple[str, str]) -> None:
    if outcome[0] == "ok" and os.environ.get("CORVANET_SANITIZED") == "1":
        # The sanitizer's shadow memory and freed blocks it holds back fill
        # the cgroup where no judgement can see them: only refusals are
        # certain there.
        pytest.skip("a case that must fit in the limit, under the sanitizer")
    if "\u03b1" in statement and os.environ.get("CORVANET_SANITIZED") == "1":
        # A string of 36 million Greek letters (72 MB, its UTF-8 twice that)
        # and the sanitizer's shadow of its copies fill the group before the
        # judgement is reached; the plain stages check this refusal.
        pytest.skip("the string itself fills the limit under the sanitizer")
    directory = wide_model_dir(tmp_path / "wide")
    proc = run_limited([sys.executable, "-c", CHILD, str(directory), statement], LIMIT, capture_output=True,
                       text=True, timeout=300, stdin=subprocess.DEVNULL)
    assert proc.returncode == 0, (proc.returncode, proc.stderr[-2000:])
    kind, message = json.loads(proc.stdout.splitlines()[-1])
    assert kind == outcome[0], message
    assert re.fullmatch(outcome[1], message), message


def test_texts_tokenized_in_steps_give_the_same_ids(model_dir: Path, monkeypatch: pytest.MonkeyPatch) -> None:
    model = corvanet.TextModel(model_dir)
    texts = ["hello world", "", "the cat sleeping", "中x中", "a text"] * 7
    want = model.tokenize(texts)
    # A budget of a few texts a step: the steps' IDs and offsets joined.
    from corvanet import _memory

    monkeypatch.setattr(_memory, "UNCUT_BYTES", 0)
    monkeypatch.setattr(_memory.corvanet_batch, "obtainable_memory", lambda: 2 * 40 * _memory.CACHED_BYTES_PER_CHARACTER)
    got = model.tokenize(texts)
    assert [a.tolist() for a in got] == [a.tolist() for a in want]
    assert np.array_equal(model.encode(texts).view(np.uint32), corvanet.TextModel(model_dir).encode(texts).view(
        np.uint32))


# ---- no standard error --------------------------------------------------------

NO_STDERR = textwrap.dedent("""
    import sys
    import corvanet
    {setup}
    print(corvanet.TextModel(sys.argv[1]).encode(["hello world"] * 3, show_progress_bar=True).shape)
""")


@pytest.mark.parametrize(("setup", "close_stderr"), [
    ("sys.stderr = None", False),
    ("", True),  # started with 2>&-: the interpreter sets sys.stderr to None
    ("import os; os.close(2)", False),  # closed under a live sys.stderr
], ids=["stderr None", "2>&-", "descriptor closed"])
def test_encode_with_a_progress_bar_works_without_standard_error(model_dir: Path, setup: str,
                                                                 close_stderr: bool) -> None:
    proc = subprocess.run([sys.executable, "-c", NO_STDERR.format(setup=setup), str(model_dir)],
                          capture_output=not close_stderr, stdout=subprocess.PIPE if close_stderr else None,
                          text=True, timeout=60, preexec_fn=(lambda: os.close(2)) if close_stderr else None)
    assert (proc.returncode, proc.stdout) == (0, "(3, 6)\n")


@pytest.mark.not_emulated
def test_the_corpus_command_works_without_standard_error(tmp_path: Path, model_dir: Path) -> None:
    pytest.importorskip("pyarrow", reason="the corpus command writes parquet")
    corpus = tmp_path / "corpus.txt"
    corpus.write_text("hello world\nthe cat\n")
    proc = subprocess.run([sys.executable, "-m", "corvanet", "embed", str(model_dir), str(corpus),
                           str(tmp_path / "out"), "--workers", "0"],
                          stdout=subprocess.PIPE, text=True, timeout=120, preexec_fn=lambda: os.close(2))
    assert proc.returncode == 0, proc.stdout
    assert proc.stdout.startswith("embedded 2 documents")


def test_a_bar_is_made_only_where_it_can_be_drawn(tmp_path: Path) -> None:
    closed = open(tmp_path / "f", "w")
    closed.close()
    made = lambda **options: options  # noqa: E731
    assert _progress.progress_bar(made, file=None) is None
    assert _progress.progress_bar(made, file=closed) is None
    assert _progress.progress_bar(made, total=3, file=sys.stdout) == {"total": 3, "file": sys.stdout}


# ---- the tokenizer's own settings ---------------------------------------------


def test_a_tokenizer_s_encode_special_tokens_is_honoured(model_dir: Path) -> None:
    given = tokenizers.Tokenizer.from_file(str(model_dir / "tokenizer.json"))
    given.encode_special_tokens = True
    text = "hello [PAD] world [CLS]"
    if hasattr(given, "compile"):
        want = list(given.compile().encode(text, add_special_tokens=False, padding=None, truncation=None).ids)
    else:
        own = tokenizers.Tokenizer.from_file(str(model_dir / "tokenizer.json"))
        own.encode_special_tokens = True
        own.no_padding()
        own.no_truncation()
        want = list(own.encode(text, add_special_tokens=False).ids)
        assert want != reference_encoder(model_dir / "tokenizer.json")(text)  # the setting changes them here
    ids, offsets = corvanet.TextModel(model_dir, tokenizer=given).tokenize([text, text])
    assert ids[offsets[0]:offsets[1]].tolist() == want and ids[offsets[1]:].tolist() == want


# ---- pickling and sharing what was loaded ---------------------------------------


def test_a_pickled_model_keeps_its_absolute_path(model_dir: Path, monkeypatch: pytest.MonkeyPatch) -> None:
    monkeypatch.chdir(model_dir.parent)
    model = corvanet.TextModel(model_dir.name, normalize=False)
    data = pickle.dumps(model)
    del model
    gc.collect()
    monkeypatch.chdir("/")
    again = pickle.loads(data)
    assert again.normalize is False and again.encode("hello").shape == (6,)
    assert repr(again) == f"corvanet.TextModel({str(model_dir)!r}, normalize=False) <rows=24, width=6, dtype=F32>"


def test_models_of_the_same_files_and_settings_share_what_was_loaded(tmp_path: Path) -> None:
    model_dir = write_model_dir(tmp_path / "model")
    first = corvanet.TextModel(model_dir)
    unpickled = pickle.loads(pickle.dumps(first))
    assert unpickled._batch is first._batch and unpickled._tokenizer is first._tokenizer
    # A model made directly reads its files and starts with a cache of its own.
    assert corvanet.TextModel(str(model_dir))._batch is not first._batch
    # Unpickled with other settings, another tokenizer file, or a rewritten table: read again.
    moved = tmp_path / "elsewhere.json"
    moved.write_bytes((model_dir / "tokenizer.json").read_bytes())
    others = [_registry.rebuild(corvanet.TextModel, args) for args in (
        (str(model_dir), False, None), (str(model_dir), True, str(moved)),
        (str(model_dir), True, tokenizers.Tokenizer.from_file(str(moved))))]
    assert all(m._batch is not first._batch for m in others)
    before = first.encode("hello world")
    write_model_dir(model_dir, seed=9)
    rewritten = pickle.loads(pickle.dumps(first))
    assert rewritten._batch is not first._batch
    assert not np.array_equal(rewritten.encode("hello world"), before)
    assert np.array_equal(first.encode("hello world"), before)


def test_a_worker_that_unpickles_a_model_per_task_reads_it_once(model_dir: Path) -> None:
    data = pickle.dumps(corvanet.TextModel(model_dir))
    gc.collect()
    task = pickle.loads(data)
    loaded = weakref.ref(task._loaded)
    del task  # the task is done
    gc.collect()
    assert loaded() is not None and pickle.loads(data)._loaded is loaded()


def test_what_was_loaded_goes_with_the_last_model_using_it(model_dir: Path) -> None:
    corvanet.TextModel(model_dir)
    gc.collect()
    weights = str(model_dir / "model.safetensors")
    held = [key for key in _registry._loaded.keys() if key[0] == _registry.file_identity(weights)]
    assert held == []


# ---- bad files: a ValueError naming the file and the cause ------------------------


def test_a_file_in_place_of_the_folder_says_to_pass_the_folder(model_dir: Path) -> None:
    path = model_dir / "model.safetensors"
    with pytest.raises(ValueError) as caught:
        corvanet.TextModel(path)
    assert str(caught.value) == (f"{path} is a file: TextModel takes the folder that holds model.safetensors and "
                                 f"tokenizer.json; pass TextModel({str(model_dir)!r})")


def test_a_config_json_that_is_not_a_regular_file_is_passed_over_without_blocking(model_dir: Path) -> None:
    # An open() of a FIFO waits for a writer for ever: in a child, so that
    # a regression is a timeout rather than a hung suite.
    os.mkfifo(model_dir / "config.json")
    done = subprocess.run([sys.executable, "-c", "import sys, corvanet; "
                           "print(corvanet.TextModel(sys.argv[1]).encode(['hello world']).shape)", str(model_dir)],
                          capture_output=True, text=True, timeout=60)
    assert (done.returncode, done.stdout) == (0, "(1, 6)\n"), done.stderr


def test_a_truncated_table_names_the_file_and_what_is_missing(model_dir: Path) -> None:
    path = model_dir / "model.safetensors"
    data = path.read_bytes()
    path.write_bytes(data[:-100])
    header = int.from_bytes(data[:8], "little")
    with pytest.raises(ValueError) as caught:
        corvanet.TextModel(model_dir)
    assert str(caught.value) == (f"{path} is truncated: the header needs {24 * 6 * 4:,} bytes of data, the file "
                                 f"has {len(data) - 100 - 8 - header:,}")


BAD_TOKENIZERS = {
    "not JSON": "{",
    "no model": "{}",
    "a model without its vocabulary": json.dumps({"version": "1.0", "model": {"type": "WordPiece"}}),
    "merges of unknown tokens": json.dumps({
        "version": "1.0", "truncation": None, "padding": None, "added_tokens": [], "normalizer": None,
        "pre_tokenizer": None, "post_processor": None, "decoder": None,
        "model": {"type": "BPE", "vocab": {"a": 0}, "merges": ["a b"]}}),
    "an added token's ID beyond 32 bits": json.dumps({
        "version": "1.0", "truncation": None, "padding": None, "normalizer": None, "pre_tokenizer": None,
        "post_processor": None, "decoder": None, "model": {"type": "WordLevel", "unk_token": "a", "vocab": {"a": 0}},
        "added_tokens": [{"id": 2**40, "content": "x", "single_word": False, "lstrip": False, "rstrip": False,
                          "normalized": False, "special": True}]}),
}


@pytest.mark.parametrize("text", BAD_TOKENIZERS.values(), ids=BAD_TOKENIZERS.keys())
def test_a_bad_tokenizer_file_is_a_value_error_naming_it(model_dir: Path, text: str) -> None:
    path = model_dir / "tokenizer.json"
    path.write_text(text)
    with pytest.raises(ValueError) as caught:
        corvanet.TextModel(model_dir)
    assert str(caught.value).startswith((f"{path} is not a tokenizer file the tokenizers library can read: ",
                                         f"{path} is not a tokenizer the tokenizers library can use: "))


def _without_unknown_token(config: dict) -> dict:
    # WordPiece without its unknown token in the vocabulary fails on a word it lacks.
    config["model"]["unk_token"] = "[NOPE]"
    return config


def _char_map_cut_short(config: dict) -> dict:
    # The library reads a char map's trie past the end of a short one and
    # panics (a BaseException, not an Exception) at the first text.
    config = unigram_config()
    blob = base64.b64decode(config["normalizer"]["precompiled_charsmap"])
    texts = blob[4 + int.from_bytes(blob[:4], "little"):]
    config["normalizer"]["precompiled_charsmap"] = base64.b64encode((64).to_bytes(4, "little") + blob[4:68] + texts).decode()
    return config


@pytest.mark.parametrize("damage", [_without_unknown_token, _char_map_cut_short], ids=["no unknown token", "char map cut short"])
def test_a_tokenizer_that_cannot_encode_names_where_it_came_from(tmp_path: Path, damage) -> None:
    model_dir = write_model_dir(tmp_path / "model", damage(bert_config()), rows=32)
    path = model_dir / "tokenizer.json"
    with pytest.raises(ValueError) as caught:  # tokenizers 1.x meets some faults as it compiles, 0.x as it encodes
        corvanet.TextModel(model_dir).encode(["hello zzz"])
    assert str(caught.value).startswith((f"the tokenizer from {path} cannot encode the texts: ",
                                         f"{path} is not a tokenizer the tokenizers library can use: "))
