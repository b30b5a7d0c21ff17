"""Models by name: a Hugging Face hub name (org/name, @revision, revision=)
wherever a model is taken, downloaded with huggingface_hub, only the files
that the use needs; one line for each way a name cannot be had; the
sentence-encoder conventions (named prompts, normalize_embeddings,
similarity, save) and the model card. A fake hub serves tiny random
checkpoints; the last tests use the real hub."""

from __future__ import annotations

import fnmatch
import json
import os
import pickle
import shutil
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

pytest.importorskip("tokenizers", reason="the test set installs tokenizers")
huggingface_hub = pytest.importorskip("huggingface_hub", reason="the test set installs huggingface_hub")
from huggingface_hub import errors as hub_errors  # noqa: E402

import corvanet  # noqa: E402
from corvanet import _hub  # noqa: E402
from corvanet.distillation import needs  # noqa: E402
from hub_models import HUB_CACHE, MINILM, need_minilm  # noqa: E402
from tiny_bert import write_tiny_bert  # noqa: E402
from tiny_tokenizer import write_model_dir  # noqa: E402

FAST = {"threads": 1, "run_evaluation": False, "progress": False}
COMMIT = "0123456789abcdef0123456789abcdef01234567"
OTHER_COMMIT = "fedcba9876543210fedcba9876543210fedcba98"


class _Response:
    def __init__(self, status: int) -> None:
        self.status_code = status
        self.headers: dict[str, str] = {}
        self.request = None
        self.url = "https://huggingface.co/api/models/x"


class FakeHub:
    """snapshot_download over folders on disk: repos[name][revision] is a
    folder; the files matching allow_patterns are copied into cache_dir in
    the hub cache's layout. Every call's (name, revision, patterns) is kept."""

    def __init__(self, cache: Path) -> None:
        self.cache = cache
        self.repos: dict[str, dict[str, tuple[str, Path]]] = {}
        self.calls: list[tuple[str, str | None, list[str]]] = []
        self.fail: BaseException | None = None

    def add(self, name: str, folder: Path, commit: str = COMMIT, revisions: tuple[str, ...] = ("main",)) -> None:
        for revision in (*revisions, commit):
            self.repos.setdefault(name, {})[revision] = (commit, folder)

    def __call__(self, repo_id: str, *, revision: str | None = None, cache_dir=None, allow_patterns=None, **_):
        self.calls.append((repo_id, revision, list(allow_patterns or [])))
        if self.fail is not None:
            raise self.fail
        if repo_id not in self.repos:
            raise hub_errors.RepositoryNotFoundError(f"404 Client Error: {repo_id}", response=_Response(404))
        if (revision or "main") not in self.repos[repo_id]:
            raise hub_errors.RevisionNotFoundError(f"404 Client Error: revision {revision}", response=_Response(404))
        commit, source = self.repos[repo_id][revision or "main"]
        org, _, name = repo_id.partition("/")
        target = Path(cache_dir or self.cache) / f"models--{org}--{name}" / "snapshots" / commit
        for path in sorted(source.rglob("*")):
            relative = path.relative_to(source).as_posix()
            if path.is_file() and any(fnmatch.fnmatch(relative, p) for p in allow_patterns or ["*"]):
                (target / relative).parent.mkdir(parents=True, exist_ok=True)
                shutil.copyfile(path, target / relative)
        target.mkdir(parents=True, exist_ok=True)
        return str(target)

    def fetched(self) -> set[str]:
        return {p.relative_to(self.cache).as_posix().split("/", 3)[3]
                for p in self.cache.rglob("*") if p.is_file()}


@pytest.fixture
def hub(tmp_path: Path, monkeypatch: pytest.MonkeyPatch) -> FakeHub:
    fake = FakeHub(tmp_path / "hf-cache")
    monkeypatch.setattr(huggingface_hub, "snapshot_download", fake)
    monkeypatch.delenv("HF_HUB_OFFLINE", raising=False)
    return fake


@pytest.fixture(scope="module")
def teacher_repo(tmp_path_factory: pytest.TempPathFactory) -> Path:
    """A tiny sentence encoder as a repository holds it, with files beside
    it that no use of ours reads."""
    folder = write_tiny_bert(tmp_path_factory.mktemp("remote") / "tiny")
    (folder / "config_sentence_transformers.json").write_text(json.dumps(
        {"prompts": {"doc": "passage: ", "bad": 3}, "default_prompt_name": "doc"}))
    (folder / "onnx").mkdir()
    (folder / "onnx" / "model.onnx").write_bytes(b"\0" * 64)
    (folder / "pytorch_model.bin").write_bytes(b"\0" * 64)
    return folder


@pytest.fixture(scope="module")
def static_repo(tmp_path_factory: pytest.TempPathFactory) -> Path:
    folder = tmp_path_factory.mktemp("remote-static") / "static"
    folder.mkdir()
    write_model_dir(folder)
    (folder / "notes.bin").write_bytes(b"\0" * 64)
    return folder


# ---- names ------------------------------------------------------------------------

NAMES = [
    ("sentence-transformers/all-MiniLM-L6-v2", ("sentence-transformers/all-MiniLM-L6-v2", None)),
    ("intfloat/e5-small-v2@main", ("intfloat/e5-small-v2", "main")),
    (f"org/name@{COMMIT}", ("org/name", COMMIT)),
    ("org/name@refs/pr/1", ("org/name", "refs/pr/1")),
    ("model", None), ("./org/name", None), ("/abs/org/name", None), ("org/name/sub", None),
    ("org/../name", None), ("org/name@", None), ("org/name@../x", None), ("-org/name", None), ("", None),
]


@pytest.mark.parametrize("text, parts", NAMES, ids=[n or "empty" for n, _ in NAMES])
def test_what_counts_as_a_hub_name(text: str, parts) -> None:
    assert _hub.split_name(text) == parts


def test_a_folder_in_the_hubs_cache_is_known_by_its_name_and_commit(tmp_path: Path) -> None:
    folder = tmp_path / "models--org--name" / "snapshots" / COMMIT
    folder.mkdir(parents=True)
    assert _hub.local_source(folder) == _hub.Source(path=folder, name="org/name", revision=COMMIT)
    assert _hub.local_source(tmp_path).revision is None


# ---- TextModel and corvanet embed by name ------------------------------------------


def test_text_model_by_name_downloads_the_static_files_only(hub: FakeHub, static_repo: Path) -> None:
    hub.add("org/static", static_repo, revisions=("main", "v1"))
    by_folder = corvanet.TextModel(static_repo)
    model = corvanet.TextModel("org/static")
    assert (model.source.name, model.source.revision) == ("org/static", COMMIT)
    assert hub.fetched() == {"model.safetensors", "tokenizer.json"}
    texts = ["the cat sat", "hello world", ""]
    assert model.encode(texts).tobytes() == by_folder.encode(texts).tobytes()
    # The second download is pinned to the commit the first one found.
    assert [c[1] for c in hub.calls] == [None, COMMIT]
    assert corvanet.TextModel("org/static@v1").source.revision == COMMIT
    assert corvanet.TextModel("org/static", revision="v1").source.revision == COMMIT
    with pytest.raises(ValueError, match="give one"):
        corvanet.TextModel("org/static@v1", revision="main")
    # Pickled as its folder in the cache: unpickled without the hub.
    hub.fail = AssertionError("no download on unpickling")
    again = pickle.loads(pickle.dumps(model))
    assert again.encode(texts).tobytes() == by_folder.encode(texts).tobytes()


def test_a_folder_wins_over_the_name_it_looks_like(hub: FakeHub, static_repo: Path, tmp_path: Path,
                                                    monkeypatch: pytest.MonkeyPatch) -> None:
    shutil.copytree(static_repo, tmp_path / "org" / "static")
    monkeypatch.chdir(tmp_path)
    assert corvanet.TextModel("org/static").rows > 0
    assert hub.calls == []


def test_a_sentence_encoder_given_to_text_model_names_the_distill_line(hub: FakeHub, teacher_repo: Path) -> None:
    hub.add("org/encoder", teacher_repo)
    with pytest.raises(_hub.NotAStaticModel) as caught:
        corvanet.TextModel("org/encoder")
    assert str(caught.value) == (
        "org/encoder is a sentence encoder (a transformer), not a static model (a table of one row per token); "
        "make a static model of it once with: corvanet distill org/encoder encoder-static, then load that folder")
    assert "model.safetensors" not in hub.fetched()  # refused before the weights came
    with pytest.raises(_hub.NotAStaticModel, match=f"corvanet distill {teacher_repo} tiny-static"):
        corvanet.TextModel(teacher_repo)


def test_a_static_folder_with_other_tools_files_is_not_taken_for_an_encoder(static_repo: Path, tmp_path: Path) -> None:
    folder = shutil.copytree(static_repo, tmp_path / "other")
    (folder / "config.json").write_text(json.dumps({"model_type": "static-table", "hidden_dim": 3}))
    (folder / "modules.json").write_text(json.dumps([{"idx": 0, "path": ".", "type": "some.tool.StaticEmbedding"}]))
    assert corvanet.TextModel(folder).rows == corvanet.TextModel(static_repo).rows
    (folder / "config.json").write_text(json.dumps({"model_type": "bert"}))
    with pytest.raises(_hub.NotAStaticModel):
        corvanet.TextModel(folder)


def test_corvanet_embed_takes_a_name(hub: FakeHub, static_repo: Path, tmp_path: Path) -> None:
    from corvanet.corpus import embed_corpus

    hub.add("org/static", static_repo)
    corpus = tmp_path / "corpus.txt"
    corpus.write_text("the cat sat\nhello world\n", encoding="utf-8")
    summary = embed_corpus("org/static", corpus, tmp_path / "out", workers=0, format="npy", progress=False,
                           log=lambda text: None, cache_dir=tmp_path / "elsewhere")
    assert summary is not None
    manifest = json.loads((tmp_path / "out" / "_index.json").read_text())
    assert manifest["model"]["directory"] == str(tmp_path / "elsewhere" / "models--org--static" / "snapshots" / COMMIT)
    vectors = np.concatenate([np.load(p) for p in sorted((tmp_path / "out").glob("part-*.npy"))])
    assert vectors.tobytes() == corvanet.TextModel(static_repo).encode(["the cat sat", "hello world"]).tobytes()


# ---- distill and evaluate by name ----------------------------------------------------


@pytest.mark.not_emulated  # distillations in numpy, as the distill suites: no processor path
def test_distill_by_name_records_the_teacher_and_its_commit(hub: FakeHub, teacher_repo: Path, tmp_path: Path) -> None:
    hub.add("org/encoder", teacher_repo)
    done = corvanet.distill("org/encoder", tmp_path / "out", prompts={"query": "query: "}, **FAST)
    config = json.loads((done.out_dir / "config.json").read_text())
    assert config["teacher"]["name"] == "org/encoder" and config["teacher"]["revision"] == COMMIT
    assert config["teacher"]["weights_sha256"] == done.config["teacher"]["weights_sha256"]
    # The pipeline's files and the weights; not the ONNX copy, not the pickle.
    assert hub.fetched() == {"1_Pooling/config.json", "config.json", "config_sentence_transformers.json",
                             "model.safetensors", "modules.json", "sentence_bert_config.json", "tokenizer.json"}
    # The teacher's declared prompts (its malformed one left out), the given ones beside them.
    assert config["prompts"] == {"doc": "passage: ", "query": "query: "}
    assert config["default_prompt_name"] == "doc"
    card = (done.out_dir / "README.md").read_text()
    assert "org/encoder" in card and COMMIT in card and "`query`" in card
    by_folder = corvanet.distill(teacher_repo, tmp_path / "local", **FAST)
    assert by_folder.config["teacher"]["name"] == "tiny" and by_folder.config["teacher"]["revision"] is None
    assert (done.out_dir / "model.safetensors").read_bytes() == (by_folder.out_dir / "model.safetensors").read_bytes()


@pytest.mark.not_emulated  # distillations in numpy, as the distill suites: no processor path
def test_evaluate_takes_the_teacher_by_name(hub: FakeHub, teacher_repo: Path, tmp_path: Path) -> None:
    hub.add("org/encoder", teacher_repo)
    out = corvanet.distill(teacher_repo, tmp_path / "out", **FAST).out_dir
    texts = [f"the cat sat on mat {w}" for w in "abcdefghijklmnopqrst"]
    found = corvanet.evaluate(out, teacher="org/encoder", texts=texts, speed=False)
    assert found == corvanet.evaluate(out, teacher=teacher_repo, texts=texts, speed=False)


# ---- when a name cannot be had ---------------------------------------------------------


def _offline(fake: FakeHub, monkeypatch: pytest.MonkeyPatch) -> None:
    monkeypatch.setenv("HF_HUB_OFFLINE", "1")
    fake.fail = hub_errors.LocalEntryNotFoundError("Cannot find an appropriate cached snapshot folder")


def _unreachable(fake: FakeHub, monkeypatch: pytest.MonkeyPatch) -> None:
    try:
        raise ConnectionError("[Errno -3] Temporary failure in name resolution")
    except ConnectionError as cause:
        error = hub_errors.LocalEntryNotFoundError("An error happened while trying to locate the files on the Hub")
        error.__cause__ = cause
    fake.fail = error


def _refused(fake: FakeHub, monkeypatch: pytest.MonkeyPatch) -> None:
    # snapshot_download reports the API's refusal as "not in the cache", caused by it.
    error = hub_errors.LocalEntryNotFoundError("An error happened while trying to locate the files on the Hub")
    error.__cause__ = hub_errors.HfHubHTTPError("403 Forbidden", response=_Response(403))
    fake.fail = error


def _no_package(fake: FakeHub, monkeypatch: pytest.MonkeyPatch) -> None:
    monkeypatch.setitem(sys.modules, "huggingface_hub", None)


FAILURES = [
    ("not on the hub", "org/missing", None,
     "org/missing: no folder of that name here, and no model of that name on the Hugging Face hub (404); check the "
     "name (org/name, as on the model's page), or give the folder of a model instead"),
    ("no such revision", "org/encoder@v9", None,
     "org/encoder@v9: the Hugging Face hub has no revision 'v9' of this model (404); give a branch, tag or commit it "
     "has, or no revision for its main branch"),
    ("refused", "org/encoder", _refused,
     "org/encoder: the Hugging Face hub refuses this model (403: gated, private or not served here); accept its "
     "terms on its page and log in (hf auth login or HF_TOKEN), or give the folder of a model instead"),
    ("offline", "org/encoder", _offline,
     "org/encoder: not in the Hugging Face cache (CACHE), and HF_HUB_OFFLINE is set; download it once with the "
     "network on (HF_HUB_OFFLINE unset), or give the folder of a model instead"),
    ("no network", "org/encoder", _unreachable,
     "org/encoder: cannot reach the Hugging Face hub ([Errno -3] Temporary failure in name resolution), and the "
     "model is not in its cache (CACHE); check the network (or HF_ENDPOINT), or give the folder of a model instead"),
    ("no huggingface_hub", "org/encoder", _no_package,
     "org/encoder is not a folder here, so it is a Hugging Face hub name, and downloading it needs the "
     "'huggingface_hub' package: install the \"hub\" extra: pip install \".[hub]\" from a checkout (or pip install "
     "huggingface_hub); or give the folder of a model"),
]


@pytest.mark.parametrize("case, name, setup, message", FAILURES, ids=[f[0] for f in FAILURES])
def test_a_name_that_cannot_be_had_is_one_line_saying_which(hub: FakeHub, teacher_repo: Path, tmp_path: Path,
                                                             monkeypatch: pytest.MonkeyPatch, case, name, setup,
                                                             message) -> None:
    hub.add("org/encoder", teacher_repo)
    if setup is not None:
        setup(hub, monkeypatch)
    expected = message.replace("CACHE", str(tmp_path / "hf-cache"))
    with pytest.raises((_hub.HubError, ImportError)) as caught:
        corvanet.TextModel(name, cache_dir=tmp_path / "hf-cache")
    assert str(caught.value) == expected
    if setup is _no_package:  # distill names every package it lacks, before anything else
        expected = ("corvanet distill needs the package 'huggingface_hub', not installed here; " + needs.EXTRA)
    with pytest.raises((_hub.HubError, ImportError)) as caught:
        corvanet.distill(name, tmp_path / "out", cache_dir=tmp_path / "hf-cache", **FAST)
    assert str(caught.value) == expected
    assert not (tmp_path / "out").exists()


def test_the_command_says_it_in_one_line(hub: FakeHub, tmp_path: Path, capsys: pytest.CaptureFixture[str]) -> None:
    from corvanet.cli import main

    assert main(["distill", "org/missing", str(tmp_path / "out"), "--no-progress"]) == 1
    err = capsys.readouterr().err
    assert err.startswith("error: org/missing: no folder of that name here, and no model of that name on the "
                          "Hugging Face hub (404)") and err.count("\n") == 1
    assert main(["embed", "org/missing", str(tmp_path / "c.txt"), str(tmp_path / "o"), "--workers", "0"]) == 1
    assert capsys.readouterr().err.startswith("error: org/missing: no folder of that name here")


def test_a_missing_package_is_named_before_the_teachers_pass(teacher_repo: Path, tmp_path: Path,
                                                              monkeypatch: pytest.MonkeyPatch,
                                                              capsys: pytest.CaptureFixture[str]) -> None:
    from corvanet.cli import main
    from corvanet.distillation import checkpoint

    real = needs.missing
    monkeypatch.setattr(needs, "missing", lambda names: [n for n in real(names) + ["wordfreq"] if n in names])

    def never(*args, **kwargs):
        raise AssertionError("the teacher was read before the packages were checked")

    monkeypatch.setattr(checkpoint, "read_checkpoint", never)
    with pytest.raises(ImportError, match=r"corvanet distill needs the package 'wordfreq', not installed here; "
                                          r"install the \"distill\" extra"):
        corvanet.distill(teacher_repo, tmp_path / "out", **FAST)
    assert main(["distill", str(teacher_repo), str(tmp_path / "out"), "--no-progress"]) == 1
    assert capsys.readouterr().err.startswith("error: corvanet distill needs the package 'wordfreq'")
    # With a corpus the word lists are not read, so wordfreq is not asked for.
    assert "wordfreq" not in needs.for_distill(hub=False, corpus=True, fit=True, evaluate=False, progress=False)


# ---- the conventions of sentence encoders ------------------------------------------------


@pytest.fixture(scope="module")
def prompted(teacher_repo: Path, tmp_path_factory: pytest.TempPathFactory) -> Path:
    out = tmp_path_factory.mktemp("prompted") / "model"
    from corvanet.cli import main

    assert main(["distill", str(teacher_repo), str(out), "--threads", "1", "--no-evaluate", "--no-progress",
                 "--prompt", "query=query: ", "--prompt", "empty="]) == 0
    return out


TEXTS = ["the cat sat on the mat", "hello world", "red blue green", ""]


def test_named_prompts_go_before_each_text(prompted: Path) -> None:
    model = corvanet.TextModel(prompted)
    assert model.prompts == {"doc": "passage: ", "query": "query: ", "empty": ""}
    assert model.default_prompt_name == "doc"

    def same(a: np.ndarray, b: np.ndarray) -> bool:
        return a.tobytes() == b.tobytes()

    # With no prompt given, the model's default one applies.
    assert same(model.encode(TEXTS), model.encode(TEXTS, prompt="passage: "))
    assert not same(model.encode(TEXTS, prompt_name="query"), model.encode(TEXTS, prompt_name="empty"))
    assert same(model.encode(TEXTS, prompt_name="query"),
                model.encode(["query: " + t for t in TEXTS], prompt_name="empty"))
    assert same(model.encode("hello", prompt="query: "), model.encode(["query: hello"], prompt="")[0])
    # A generator is read step by step; the prompt reaches every step.
    assert same(model.encode((t for t in TEXTS), prompt_name="query", batch_size=1),
                model.encode(TEXTS, prompt_name="query"))
    assert same(model.search(TEXTS[:1], model.encode(TEXTS), 2, prompt_name="query")[1],
                corvanet.search(model.encode(TEXTS[:1], prompt_name="query"), model.encode(TEXTS), 2)[1])


@pytest.mark.parametrize("kwargs, error, match", [
    ({"prompt_name": "nope"}, ValueError, r"prompt_name 'nope' is not one of the model's prompts \('doc', 'query', 'empty'\)"),
    ({"prompt": "a", "prompt_name": "query"}, ValueError, "not both"),
    ({"prompt": 3}, TypeError, "prompt must be a str"),
    ({"normalize_embeddings": 1}, TypeError, "normalize_embeddings must be a bool"),
])
def test_bad_prompt_arguments_are_refused(prompted: Path, kwargs, error, match) -> None:
    with pytest.raises(error, match=match):
        corvanet.TextModel(prompted).encode(TEXTS, **kwargs)


def test_normalize_embeddings_gives_the_other_models_bits(prompted: Path) -> None:
    unit, plain = corvanet.TextModel(prompted), corvanet.TextModel(prompted, normalize=False)
    assert unit.encode(TEXTS, normalize_embeddings=False).tobytes() == plain.encode(TEXTS).tobytes()
    assert plain.encode(TEXTS, normalize_embeddings=True, precision="int8").tobytes() == \
        unit.encode(TEXTS, precision="int8").tobytes()
    assert unit.encode(TEXTS, normalize_embeddings=True).tobytes() == unit.encode(TEXTS).tobytes()


def test_similarity_takes_texts_or_vectors(prompted: Path) -> None:
    model = corvanet.TextModel(prompted)
    vectors = model.encode(TEXTS)
    scores = model.similarity(TEXTS, "hello world")
    assert scores.shape == (4, 1)
    assert scores.tobytes() == corvanet.similarity(vectors, vectors[1]).tobytes()
    assert model.similarity(vectors, vectors).tobytes() == corvanet.similarity(vectors, vectors).tobytes()


def test_save_writes_a_folder_that_loads_the_same_and_refuses_foreign_ones(prompted: Path, tmp_path: Path,
                                                                           static_repo: Path) -> None:
    model = corvanet.TextModel(prompted)
    saved = model.save(tmp_path / "copy")
    assert sorted(p.name for p in saved.iterdir()) == ["README.md", "config.json", "model.safetensors", "tokenizer.json"]
    again = corvanet.TextModel(saved)
    assert again.encode(TEXTS).tobytes() == model.encode(TEXTS).tobytes() and again.prompts == model.prompts
    assert model.save(saved) == saved  # its own earlier result is replaced
    # A model of another origin gets a config and a card of its own.
    quick = corvanet.TextModel(static_repo).save(tmp_path / "quick")
    assert json.loads((quick / "config.json").read_text())["format"] == "corvanet-distill/1"
    assert corvanet.TextModel(quick).encode(TEXTS).tobytes() == corvanet.TextModel(static_repo).encode(TEXTS).tobytes()
    for name, make in [("mine", lambda p: (p.mkdir(), (p / "notes.txt").write_text("keep"))),
                       ("empty", lambda p: p.mkdir()), ("file", lambda p: p.write_text("keep"))]:
        target = tmp_path / name
        make(target)
        before = sorted(os.listdir(target)) if target.is_dir() else target.read_text()
        with pytest.raises(FileExistsError, match=f"{target}: exists and is not"):
            model.save(target)
        assert (sorted(os.listdir(target)) if target.is_dir() else target.read_text()) == before
    assert sorted(p.name for p in tmp_path.iterdir() if p.name.startswith(".")) == []  # no temporary folders left


# ---- the real hub --------------------------------------------------------------------------


@pytest.mark.not_emulated
def test_minilm_by_name_from_the_real_hub(tmp_path: Path) -> None:
    folder = need_minilm()  # in the checkout's cache: the resolver below finds it there or downloads the rest
    found = _hub.resolve(MINILM, kind="teacher", cache_dir=HUB_CACHE)
    assert found is not None and found.name == MINILM and len(found.revision or "") == 40
    assert found.path == folder
    with pytest.raises(_hub.NotAStaticModel, match=f"corvanet distill {MINILM} all-MiniLM-L6-v2-static"):
        corvanet.TextModel(MINILM, cache_dir=HUB_CACHE)
    # The token rows alone (no whole words): the name, its commit and a working model are what is checked.
    done = corvanet.distill(MINILM, tmp_path / "mini", cache_dir=HUB_CACHE, threads=3, run_evaluation=False,
                            progress=False, vocabulary_size=0)
    assert (done.config["teacher"]["name"], done.config["teacher"]["revision"]) == (MINILM, found.revision)
    model = corvanet.TextModel(done.out_dir)
    scores = model.similarity(["A man is playing a guitar."], ["Someone is playing music.", "Stock prices fell."])
    assert scores[0, 0] > scores[0, 1]


@pytest.mark.not_emulated
def test_a_misspelt_name_on_the_real_hub_says_so(tmp_path: Path) -> None:
    need_minilm()  # the hub is reachable
    env = {**os.environ, "HF_HOME": str(tmp_path / "hf")}
    done = subprocess.run([sys.executable, "-m", "corvanet", "distill", "sentence-transformers/all-MiniLM-L6-v2x",
                           str(tmp_path / "out")], capture_output=True, text=True, env=env, timeout=600)
    assert done.returncode == 1, done.stderr
    line = done.stderr.strip()
    # The cache here answers 403 for a name it does not serve, the hub itself 404.
    assert line.startswith("error: sentence-transformers/all-MiniLM-L6-v2x: ") and "\n" not in line
    assert "(404)" in line or "(403:" in line


@pytest.mark.parametrize("ci, outcome", [("true", pytest.fail.Exception), ("", pytest.skip.Exception)],
                         ids=["CI=true fails", "elsewhere skips"])
def test_a_test_that_cannot_reach_the_hub_fails_under_ci_and_skips_elsewhere(monkeypatch: pytest.MonkeyPatch,
                                                                              ci: str, outcome) -> None:
    import hub_models

    monkeypatch.setenv("CI", ci)
    monkeypatch.setattr(hub_models, "_download", lambda name: "ConnectError: the hub is out of reach")
    with pytest.raises(outcome, match=f"{MINILM} cannot be downloaded .*: ConnectError: the hub is out of reach"):
        hub_models.need_minilm()
