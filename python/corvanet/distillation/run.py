"""corvanet/distillation/run.py: a distillation's steps, one function each,
wired together by run_distillation(): the teacher and the corpus, whole
words and token weights, the vocabulary through the teacher, centred rows,
the optional fit on a corpus, principal axes, the model folder and its
evaluation."""

from __future__ import annotations

import dataclasses
import hashlib
import json
import os
import shutil
import sys
import time
from pathlib import Path
from typing import Any

import numpy as np

from corvanet import _memory
from corvanet._progress import tqdm_bar
from corvanet._version import VERSION
from corvanet.distillation import cache, evaluation, fit, guards, reduce, result, tokens, units, weights, words, writing
from corvanet.distillation.origin import resolve_teacher
from corvanet.distillation.defaults import WORDLIST_LANGUAGE
from corvanet.distillation.params import DistillParams
from corvanet.distillation.summary import DistillSummary, shown
from corvanet.distillation.texts import read_lines

TOKEN_CHUNK = 2048
TEXT_CHUNK = 1024
EVALUATION_TEXTS = 1000  # corpus lines kept out of the fit and used to evaluate
MIN_FIT_TEXTS = 100
# Added to every token's share before weighted sums, so tokens never seen
# still count a little.
SMOOTHING = 1e-9
# Columns whose variance is below this share of the leading column's hold
# rounding noise, not the teacher's signal (on MiniLM they are ~1e-16).
CARRY_SHARE = 1e-9
# The run's random choices, each drawn from its own child of
# SeedSequence(seed), spawned in this order: a choice added at the end takes
# a new child and moves none of the others.
STREAMS = ("split", "short_units", "fit", "evaluation", "builtin_texts")


def random_streams(seed: int) -> dict[str, np.random.SeedSequence]:
    return dict(zip(STREAMS, np.random.SeedSequence(seed).spawn(len(STREAMS))))


def _bar(total: int, unit: str, desc: str, show: bool) -> Any:
    return tqdm_bar("corvanet.distill", "distill", say_extra=True, total=total, unit=unit, desc=desc,
                    dynamic_ncols=True) if show else None


def _ticker(bar: Any) -> Any:
    return None if bar is None else bar.update


def _close(bar: Any) -> None:
    if bar is not None:
        bar.close()


def _special_ids(tokenizer_json: str, vocab_size: int) -> list[int]:
    """Special tokens other than the unknown token: their rows are zero, so
    a text that spells one out (or a caller that adds them) is not moved."""
    config = json.loads(tokenizer_json)
    unk = (config.get("model") or {}).get("unk_token")
    return sorted(t["id"] for t in config.get("added_tokens") or []
                  if t.get("special") and t.get("content") != unk and 0 <= t.get("id", -1) < vocab_size)


def _special_token_ids(tokenizer_json: str) -> set[int]:
    """Every special token's ID, the unknown token's included."""
    config = json.loads(tokenizer_json)
    return {t["id"] for t in config.get("added_tokens") or [] if t.get("special") and isinstance(t.get("id"), int)}


def _warn(text: str, show: bool = True) -> None:
    if show and sys.stderr is not None:
        try:
            print(f"warning: {text}", file=sys.stderr, flush=True)
        except OSError:
            pass


@dataclasses.dataclass
class RunContext:
    """What every step reads: the run's parameters, the teacher, the cache
    and the hold on out_dir, the random streams, and what the run has said
    (warnings) and timed (seconds) so far."""
    params: DistillParams
    out: Path
    model: Any
    origin: Any
    given_store: Path | None  # the cache folder given, else the one beside out_dir, taken by hold_cache
    streams: dict[str, np.random.SeedSequence]
    warn_user: bool
    hold: writing.Run | None = None
    taken_store: Path | None = None
    warnings: list[str] = dataclasses.field(default_factory=list)  # said on stderr as they come, and kept
    seconds: dict[str, float] = dataclasses.field(default_factory=dict)

    @property
    def store_root(self) -> Path:
        store = self.given_store or self.taken_store
        if store is None:
            raise RuntimeError("the cache is used before hold_cache() took it")
        return store

    @property
    def teacher_key(self) -> dict[str, Any]:
        return {"teacher": self.model.weights_sha256, "hidden": self.model.hidden}

    def warn(self, text: str) -> None:
        _warn(text, self.warn_user)
        self.warnings.append(text)

    def bar(self, total: int, unit: str, desc: str) -> Any:
        return _bar(total, unit, desc, self.params.progress)


@dataclasses.dataclass
class Corpus:
    """The corpus's lines, split into those the fit learns from and those kept out to evaluate it."""
    lines: list[str]
    info: dict[str, Any]
    small: str | None  # the warning of a corpus too small to help
    held_rows: np.ndarray
    fit_rows: np.ndarray

    @property
    def held_lines(self) -> list[str]:
        return [self.lines[i] for i in self.held_rows]

    @property
    def fit_lines(self) -> list[str]:
        return [self.lines[i] for i in self.fit_rows]


@dataclasses.dataclass
class Vocabulary:
    """The static model's tokenizer and its rows: the teacher's tokens kept
    (teacher IDs), the whole words added after them, and each row's share of
    running text (p), its weight (w) and where p came from."""
    static_json: str
    added: list[tuple[str, list[int]]]
    words_source: str | None
    kept: np.ndarray
    p: np.ndarray
    w: np.ndarray
    source: str


@writing.held_run
def run_distillation(params: DistillParams, out_dir: str | os.PathLike[str], *, _teacher: Any = None,
                     _cache: Path | None = None, _warn_user: bool = True) -> DistillSummary:
    """The distillation params describe, written to out_dir (see distill()).
    _teacher and _cache: an open teacher and a cache folder to use (the run
    of the same recipe without the corpus that a small corpus is measured
    against)."""
    started = time.perf_counter()
    run = open_run(params, out_dir, teacher=_teacher, store_root=_cache, warn_user=_warn_user)
    corpus = read_corpus(run)
    hold_cache(run)
    vocabulary = choose_vocabulary(run, corpus)
    table, rejected = token_table(run, vocabulary)
    # Centred on the mean token of running text, weighed. In place, here and
    # below: a 250,000-token table is 384 MB at width 384.
    table = reduce.centre(table, weights=vocabulary.p + SMOOTHING, in_place=True)
    table *= vocabulary.w[:, None]
    corpus_vectors, fitted = None, None
    if corpus is not None:
        corpus_vectors, rejected_texts = teacher_texts(run, corpus)
        rejected += rejected_texts
        if params.fit_corpus and len(corpus.fit_rows) >= MIN_FIT_TEXTS:
            table, fitted = fit_on_corpus(run, corpus, vocabulary, table, corpus_vectors)
    # Without a fit, the directions that all texts share are taken out; a
    # fit learns what to do with them from the teacher.
    after_fit = params.common_directions if fitted is None else params.common_directions_after_fit
    removed = 0
    if after_fit:
        removed = min(after_fit, run.model.hidden - 1)
        table = reduce.remove_common(table, vocabulary.p + SMOOTHING, directions=removed, in_place=True)
    if rejected:
        run.warn(f"{rejected} chunk{'s' * (rejected != 1)} of teacher vectors in {run.store_root} did not match "
                 f"the SHA-256 recorded when written, and were computed again")
    table, share = principal_table(run, table, vocabulary)
    config = model_config(run, corpus, vocabulary, table, share=share, fitted=fitted, removed=removed)

    def finish(folder: Path) -> None:
        # The evaluation reads the written table: it runs in the unfinished folder, before config.json.
        config["evaluation"] = evaluate_model(run, folder, corpus, corpus_vectors)
        config["seconds"]["total"] = time.perf_counter() - started

    # Handed over: the evaluation then loads the model without this copy of its table in memory.
    handed = [table]
    del table
    written = result.write_model(run.out, handed, vocabulary.static_json, config, before_config=finish,
                                 tag=run.hold.token if run.hold is not None else None)
    return DistillSummary(out_dir=written, cache_dir=run.store_root, config=config)


def open_run(params: DistillParams, out_dir: str | os.PathLike[str], *, teacher: Any, store_root: Path | None,
             warn_user: bool) -> RunContext:
    """The teacher resolved and opened (or the one given), out_dir checked,
    dim checked against the teacher's width."""
    from corvanet.distillation.teacher import Teacher

    out = Path(out_dir).absolute()
    result.check_out_dir(out)
    origin = resolve_teacher(params.teacher, revision=params.revision, cache_dir=params.cache_dir)
    model = teacher if teacher is not None else Teacher.open(origin.path, threads=params.threads)
    if params.dim is not None and not 1 <= params.dim <= model.hidden:
        raise ValueError(f"dim must lie in [1, {model.hidden}] (the teacher's width), not {params.dim}")
    return RunContext(params=params, out=out, model=model, origin=origin, given_store=store_root,
                      streams=random_streams(params.seed), warn_user=warn_user)


def read_corpus(run: RunContext) -> Corpus | None:
    """The corpus's lines, judged (the longest line, too few of them); the
    lines kept out of the fit are a seeded draw."""
    corpus = None
    path = run.params.corpus
    if path is not None:
        lines, digest, size = read_lines(path)
        info = {"file": Path(path).name, "lines": len(lines), "bytes": size, "sha256": digest}
        guards.judge_longest_line(path, lines, run.model.tokenizer)
        small = guards.small_corpus_warning(path, lines)
        if small:
            run.warn(small)
        order = np.random.default_rng(run.streams["split"]).permutation(len(lines))
        held_n = min(EVALUATION_TEXTS, len(lines) // 10)
        corpus = Corpus(lines=lines, info=info, small=small, held_rows=np.sort(order[:held_n]),
                        fit_rows=np.sort(order[held_n:]))
    return corpus


def hold_cache(run: RunContext) -> None:
    """The cache beside out_dir opened and this run's hold on out_dir
    taken (after the inputs are judged: a refused input leaves no cache)."""
    if run.given_store is None:
        run.taken_store = cache.open_cache(cache.cache_folder(run.out))
        run.hold = writing.hold(run.taken_store, run.out)


def choose_vocabulary(run: RunContext, corpus: Corpus | None) -> Vocabulary:
    """Whole words first (they change the tokenizer the shares are counted
    with), then each row's share of running text and weight, then the tokens
    kept (all, or those the corpus or the word lists hold)."""
    params, model = run.params, run.model
    static_json = tokens.static_tokenizer_json(model.tokenizer.to_str(), lowercase=model._checkpoint.lowercase)
    t0 = time.perf_counter()
    added, words_source, static_json = whole_words(run, corpus, static_json)
    encoder = tokens.PlainEncoder(static_json)
    rows = model.vocab_size + len(added)
    run.seconds["words"] = time.perf_counter() - t0
    t0 = time.perf_counter()
    if corpus is not None:
        id_lists = encoder.encode_batch(corpus.lines)
        counts = weights.token_counts(id_lists, rows)
        if not corpus.small:
            corpus.small = guards.content_warning(params.corpus or "", corpus.lines, id_lists,
                                                  _special_token_ids(static_json))
            if corpus.small:
                run.warn(corpus.small)
        del id_lists
        source = "corpus"
        p = weights.probabilities(counts)
        if params.wordlist_share:
            p = weights.mixed(p, weights.languages_probabilities(encoder.encode_batch, rows, params.languages),
                              params.wordlist_share)
            source = (f"corpus ({1 - params.wordlist_share:g}) + {weights.languages_source(params.languages)} "
                      f"({params.wordlist_share:g})")
    else:
        p = weights.languages_probabilities(encoder.encode_batch, rows, params.languages)
        source = weights.languages_source(params.languages)
    # The corpus's own tokens: the word lists' share in p is not the corpus's.
    present = (counts if corpus is not None else p) > 0
    if params.vocabulary_from == "languages":
        present = weights.languages_present(encoder.encode_batch, model.vocab_size, params.languages)
    w = weights.sif_weights(p, a=params.sif_a)
    run.seconds["weights"] = time.perf_counter() - t0
    # The tokenizer's compiled form holds hundreds of MB for a 250,000-token vocabulary.
    del encoder
    _memory.release()
    kept = np.arange(model.vocab_size)
    if params.vocabulary_from != "all":
        static_json, old_ids = tokens.vocabulary_subset(static_json, np.flatnonzero(present))
        kept = np.asarray(old_ids, dtype=np.int64)
        p, w = p[kept], w[kept]
    return Vocabulary(static_json=static_json, added=added, words_source=words_source, kept=kept, p=p, w=w,
                      source=source)


def whole_words(run: RunContext, corpus: Corpus | None,
                static_json: str) -> tuple[list[tuple[str, list[int]]], str | None, str]:
    """Whole words that the tokenizer splits, most frequent first, as
    entries of their own: the words, where they were counted, and the
    tokenizer with them."""
    params, model = run.params, run.model
    added: list[tuple[str, list[int]]] = []
    words_source = None
    base_config = json.loads(static_json)
    if params.vocabulary_size and params.vocabulary_from == "all" and words.can_extend(base_config, model.vocab_size):
        encoder = tokens.PlainEncoder(static_json)
        if corpus is not None:
            found, words_source = words.corpus_counts(corpus.lines, base_config), "corpus"
        else:
            found = words.wordlist_counts(base_config)
            words_source = f"wordfreq {WORDLIST_LANGUAGE}/{weights.WORDLIST_SIZE}"
        added = words.choose(found, base_config, encoder.encode_batch, params.vocabulary_size,
                             min_count=words.MIN_COUNT if corpus is not None else 0)
        if corpus is not None and params.wordlist_share and len(added) < params.vocabulary_size:
            # The corpus's words first, then the word list's most frequent others.
            listed = words.wordlist_counts(base_config)
            for word, _ in added:
                listed.pop(word, None)
            added += words.choose(listed, base_config, encoder.encode_batch, params.vocabulary_size - len(added))
            words_source = f"corpus, then wordfreq {WORDLIST_LANGUAGE}/{weights.WORDLIST_SIZE}"
        del encoder
    if added:
        static_json = words.extended_tokenizer_json(static_json, [w for w, _ in added], model.vocab_size)
    return added, words_source, static_json


def token_table(run: RunContext, vocabulary: Vocabulary) -> tuple[np.ndarray, int]:
    """The kept tokens through the teacher as [CLS] t [SEP], then the whole
    words' rows after them; and how many cached chunks were computed again."""
    model, kept, batch_tokens = run.model, vocabulary.kept, run.params.batch_tokens
    t0 = time.perf_counter()
    # "blocks": the pass's arithmetic (rows in blocks, the last layer at t
    # alone), so that rows an older version rounded otherwise are not mixed in.
    key = {"kind": "tokens", "input": "[CLS] t [SEP]", "pass": "blocks", **run.teacher_key}
    if run.params.vocabulary_from != "all":
        key["tokens"] = hashlib.sha256(kept.tobytes()).hexdigest()
    store = cache.ChunkStore(run.store_root, key, rows=len(kept), width=model.hidden, chunk_rows=TOKEN_CHUNK)
    bar = run.bar(len(kept), "token", "vocabulary")
    try:
        table = store.fill(lambda a, b: model.token_vectors(kept[a:b], batch_tokens=batch_tokens),
                           on_chunk=_ticker(bar))
    finally:
        _close(bar)
    rejected = store.rejected
    if vocabulary.added:
        word_table, rejected_words = word_rows(run, vocabulary.added, table)
        table = np.concatenate([table, word_table])
        rejected += rejected_words
    run.seconds["vocabulary"] = time.perf_counter() - t0
    return table, rejected


def word_rows(run: RunContext, added: list[tuple[str, list[int]]], table: np.ndarray) -> tuple[np.ndarray, int]:
    """The whole words' rows, scaled for the pieces each stands for."""
    model, params = run.model, run.params
    store = cache.ChunkStore(run.store_root, {"kind": "words", "words": words.words_key(added),
                                              "input": words.INPUTS[params.word_input], **run.teacher_key},
                             rows=len(added), width=model.hidden, chunk_rows=TOKEN_CHUNK)
    pieces = [ids for _, ids in added]
    bar = run.bar(len(added), "word", "whole words")
    try:
        word_table = store.fill(lambda a, b: words.word_vectors(model, pieces[a:b], batch_tokens=params.batch_tokens,
                                                                input=params.word_input), on_chunk=_ticker(bar))
    finally:
        _close(bar)
    if params.word_input == "sentence":
        # Unit vectors: given the mean length of the pieces' rows.
        lengths = np.linalg.norm(table, axis=1)
        word_table *= np.array([lengths[ids].mean() for ids in pieces], dtype=np.float32)[:, None]
    # A word's row stands for its pieces, which counted len(pieces) times in a text's mean.
    scale = np.array([len(ids) for ids in pieces], dtype=np.float32) ** np.float32(params.word_scale)
    return word_table * scale[:, None], store.rejected


def teacher_texts(run: RunContext, corpus: Corpus) -> tuple[np.ndarray, int]:
    """The teacher's vectors of the corpus's lines."""
    t0 = time.perf_counter()
    found = _text_vectors(run, corpus.lines, {"kind": "texts", "corpus": corpus.info["sha256"]}, "teacher vectors")
    run.seconds["corpus_vectors"] = time.perf_counter() - t0
    return found


@dataclasses.dataclass(frozen=True)
class Fitted:
    report: fit.FitReport
    short_units: int


def fit_on_corpus(run: RunContext, corpus: Corpus, vocabulary: Vocabulary, table: np.ndarray,
               corpus_vectors: np.ndarray) -> tuple[np.ndarray, Fitted]:
    """The table fitted on the corpus (and its short units) against the
    teacher's vectors of them, then drawn back towards the table without a
    fit (its common directions removed, as without one)."""
    params, model = run.params, run.model
    t0 = time.perf_counter()
    fit_lines = corpus.fit_lines
    unit_texts = units.short_units(fit_lines, params.short_units, run.streams["short_units"])
    unit_vectors = np.zeros((0, model.hidden), dtype=np.float32)
    if unit_texts:
        digest = hashlib.sha256("\n".join(unit_texts).encode()).hexdigest()
        unit_vectors, _ = _text_vectors(run, unit_texts, {"kind": "units", "units": digest},
                                        "teacher vectors of short units")
    run.seconds["unit_vectors"] = time.perf_counter() - t0
    t0 = time.perf_counter()
    id_lists = fit_token_rows(run, vocabulary, fit_lines + unit_texts)
    bar = run.bar(params.epochs * (len(id_lists) - fit.held_out(len(id_lists))), "text", "fit")
    start = table
    try:
        table, report = fit.fit_table(table, id_lists, np.concatenate([corpus_vectors[corpus.fit_rows], unit_vectors]),
                                      fit.FitSettings(epochs=params.epochs, learning_rate=params.learning_rate,
                                                      batch_size=params.batch_size, l2=params.l2),
                                      seed=run.streams["fit"],
                                      on_step=_ticker(bar), text_weights=units.text_weights(
                                          len(fit_lines), len(unit_texts), params.unit_share))
    finally:
        _close(bar)
    if params.unfitted_share:
        plain = reduce.remove_common(start, vocabulary.p + SMOOTHING,
                                     directions=min(params.common_directions, model.hidden - 1))
        table = ((1 - params.unfitted_share) * table + params.unfitted_share * plain).astype(np.float32)
    run.seconds["fit"] = time.perf_counter() - t0
    return table, Fitted(report=report, short_units=len(unit_texts))


def fit_token_rows(run: RunContext, vocabulary: Vocabulary, texts: list[str]) -> list[Any]:
    """Each text's rows of the table: the tokens the teacher saw (truncated
    to its max_length), without CLS and SEP."""
    model = run.model
    if vocabulary.added:
        # The encoder of the extended tokenizer, made again: the one of the weights was let go.
        id_lists = words.truncate(tokens.PlainEncoder(vocabulary.static_json).encode_batch(texts),
                                  words.piece_counts(vocabulary.added, model.vocab_size), model.max_length - 2)
    else:
        id_lists = [ids[1:-1] for ids in model.tokenize(texts)]
    if run.params.vocabulary_from != "all":
        # Teacher IDs to rows of the kept table; tokens not kept are dropped.
        row_of = np.full(model.vocab_size, -1, dtype=np.int64)
        row_of[vocabulary.kept] = np.arange(len(vocabulary.kept))
        id_lists = [[r for r in row_of[ids] if r >= 0] for ids in id_lists]
    return id_lists


def principal_table(run: RunContext, table: np.ndarray, vocabulary: Vocabulary) -> tuple[np.ndarray, np.ndarray]:
    """The table on its principal axes, leading columns first (the removed
    ones, now empty, and those of rounding noise only, cut), special rows
    zero, in the stored dtype; and each column's share of the variance."""
    dim, hidden = run.params.dim, run.model.hidden
    _, variances = reduce.principal_axes(table)
    carrying = max(1, int((variances > CARRY_SHARE * variances[0]).sum())) if variances[0] > 0 else 1
    if dim is not None and dim > carrying:
        raise ValueError(f"dim {dim} is more than the {carrying} columns that carry variance in this table "
                         f"(of the teacher's {hidden}); choose --dim {carrying} or less")
    table, share = reduce.rotate(table, dim=dim if dim is not None else carrying, in_place=True)
    table[_special_ids(vocabulary.static_json, len(vocabulary.kept))] = 0
    if not np.isfinite(table).all():
        raise ValueError("the table came out with NaN or Inf values; the teacher's outputs are unusable")
    return result.stored(table, run.params.dtype), share


def model_config(run: RunContext, corpus: Corpus | None, vocabulary: Vocabulary, table: np.ndarray, *,
                 share: np.ndarray, fitted: Fitted | None, removed: int) -> dict[str, Any]:
    """config.json, but for the evaluation and the total time."""
    params, model = run.params, run.model
    declared, declared_default = teacher_prompts(run.origin.path)
    all_prompts = {**declared, **dict(params.prompts)}
    default_prompt = params.default_prompt_name if params.default_prompt_name is not None else declared_default
    if default_prompt is not None and default_prompt not in all_prompts:
        default_prompt = None
    config: dict[str, Any] = {
        "format": result.FORMAT,
        "created_by": f"corvanet_py {VERSION}",
        "teacher": {"name": run.origin.name, "revision": run.origin.revision, "weights_sha256": model.weights_sha256,
                    "hidden": model.hidden, "vocab_size": model.vocab_size, "max_length": model.max_length,
                    "pooling": model.pooling, "normalize": model.normalize},
        "recipe": {
            "token_input": "[CLS] t [SEP], the output at t",
            "centre": "the frequency-weighted mean row subtracted",
            "common_directions_removed": removed,
            "whole_words": {"rows": len(vocabulary.added), "from": vocabulary.words_source,
                            "asked": params.vocabulary_size, "scale": f"pieces ** {params.word_scale}",
                            "input": words.INPUTS[params.word_input]},
            "weights": {"form": "a / (a + p(t))", "a": params.sif_a, "p": vocabulary.source},
            "fit": None if fitted is None else {
                "unfitted_share": params.unfitted_share,
                "loss": "1 - cosine(normalised mean of rows, teacher vector)", "optimizer": "Adam",
                "epochs": params.epochs, "learning_rate": params.learning_rate, "l2_to_start": params.l2,
                "batch_size": params.batch_size, "holdout": fit.DEFAULT_HOLDOUT, "short_units": fitted.short_units,
                "unit_share": params.unit_share if fitted.short_units else 0, **dataclasses.asdict(fitted.report)},
            "dim": table.shape[1],
            "variance_kept": float(share.sum()),
            "special_rows_zero": _special_ids(vocabulary.static_json, len(vocabulary.kept)),
            "vocabulary_from": params.vocabulary_from,
            "tokens_kept": len(vocabulary.kept),
            "seed": params.seed,
        },
        "params": params.record(),
        "corpus": None if corpus is None else corpus.info,
        "prompts": all_prompts,
        "default_prompt_name": default_prompt,
        "table": {"tensor": result.TENSOR, "rows": int(table.shape[0]), "width": int(table.shape[1]),
                  "dtype": params.dtype},
        "evaluation": None,
        "seconds": run.seconds,
    }
    if run.warnings:
        config["warnings"] = run.warnings
    return config


def evaluate_model(run: RunContext, folder: Path, corpus: Corpus | None,
                   corpus_vectors: np.ndarray | None) -> dict[str, Any] | None:
    """The figures against the teacher: on the corpus lines kept out of the
    fit, or on Python's help topics where there are too few of them (or
    they cannot measure it), with the figures of no corpus beside them for a
    corpus too small to help."""
    if not run.params.run_evaluation:
        return None
    t0 = time.perf_counter()
    model, seed = run.model, run.streams["evaluation"]
    held_why = None
    usable = corpus is not None and corpus_vectors is not None and len(corpus.held_rows) >= evaluation.MIN_TEXTS \
        and not corpus.small
    if usable:
        assert corpus is not None and corpus_vectors is not None
        held_lines, held_vectors = corpus.held_lines, corpus_vectors[corpus.held_rows]
        held_why = guards.unmeasurable(held_lines, corvanet_encode(folder, held_lines), held_vectors,
                                       evaluation.MIN_TEXTS)
    baseline = None
    if usable and not held_why:
        found = evaluation.evaluate_vectors(folder, model, held_lines, held_vectors, seed=seed)
        texts = f"{len(held_lines)} corpus lines kept out of the fit"
    else:
        sample = builtin_texts(run.streams["builtin_texts"])
        if len(sample) < evaluation.MIN_TEXTS:
            return None
        sample_vectors = model.encode(sample, show_progress_bar=run.params.progress)
        found = evaluation.evaluate_vectors(folder, model, sample, sample_vectors, seed=seed)
        texts = f"{len(sample)} paragraphs of Python's help topics (pydoc_data)"
        if held_why:
            texts += f" (the corpus lines kept out cannot measure it: {held_why})"
        if corpus is not None and corpus.small:
            baseline = without_corpus(run, sample, sample_vectors)
    run.seconds["evaluation"] = time.perf_counter() - t0
    figures = {"on": texts, **found.as_dict()}
    if baseline is not None:
        figures["without_corpus"] = baseline
        _warn(f"against the teacher on {texts}: Spearman {shown(figures['spearman'])} with this corpus, "
              f"{shown(baseline['spearman'])} without one", run.warn_user)
    return figures


def without_corpus(run: RunContext, sample: list[str], sample_vectors: np.ndarray) -> dict[str, Any]:
    """The figures of the model this run makes with no corpus, on the same
    texts and pairs."""
    params = run.params
    place = run.store_root / f"baseline-{run.hold.token if run.hold else writing.new_token()}"
    plain_params = dataclasses.replace(params, corpus=None, run_evaluation=False, progress=False,
                                       vocabulary_from="all" if params.vocabulary_from == "corpus"
                                       else params.vocabulary_from)
    settings: dict[str, Any] = {"_teacher": run.model, "_cache": run.store_root, "_warn_user": False}
    try:
        try:
            plain = run_distillation(plain_params, place, **settings)
        except ValueError:
            if params.dim is None:
                raise
            # Fewer columns without the fit: all it has.
            plain = run_distillation(dataclasses.replace(plain_params, dim=None), place, **settings)
        found = evaluation.evaluate_vectors(plain.out_dir, run.model, sample, sample_vectors,
                                            seed=run.streams["evaluation"], speed=False)
    finally:
        shutil.rmtree(place, ignore_errors=True)
    return {key: found.as_dict()[key] for key in ("spearman", "recall_at_10")}


def _text_vectors(run: RunContext, texts: list[str], kind: dict[str, Any], label: str) -> tuple[np.ndarray, int]:
    """The teacher's vectors of texts, from the cache where a chunk of them is
    there, and how many cached chunks were refused and computed again."""
    model, batch_tokens = run.model, run.params.batch_tokens
    store = cache.ChunkStore(run.store_root, {**kind, "max_length": model.max_length, "pooling": model.pooling,
                                              "normalize": model.normalize, **run.teacher_key},
                             rows=len(texts), width=model.hidden, chunk_rows=TEXT_CHUNK)
    bar = run.bar(len(texts), "text", label)
    try:
        vectors = store.fill(lambda a, b: model.encode(texts[a:b], batch_tokens=batch_tokens), on_chunk=_ticker(bar))
    finally:
        _close(bar)
    return vectors, store.rejected


def teacher_prompts(folder: Path) -> tuple[dict[str, str], str | None]:
    """The prompts a sentence-transformers folder declares in
    config_sentence_transformers.json (none where it has none; a malformed
    entry is left out rather than guessed at)."""
    path = folder / "config_sentence_transformers.json"
    try:
        with open(path, "rb") as f:
            data = json.loads(f.read(1 << 20))
    except (OSError, ValueError, RecursionError):
        return {}, None
    if not isinstance(data, dict):
        return {}, None
    prompts = data.get("prompts")
    found = ({k: v for k, v in prompts.items() if isinstance(k, str) and k and isinstance(v, str)}
             if isinstance(prompts, dict) else {})
    default = data.get("default_prompt_name")
    return found, default if isinstance(default, str) and default in found else None


def corvanet_encode(folder: Path, texts: list[str]) -> np.ndarray:
    from corvanet.text_model import TextModel

    vectors: np.ndarray = TextModel(folder).encode(texts)
    return vectors


def builtin_texts(seed: int | np.random.SeedSequence, limit: int = EVALUATION_TEXTS) -> list[str]:
    """Paragraphs of the help topics every CPython ships (pydoc_data), for
    an evaluation when no corpus was given."""
    try:
        import pydoc_data.topics as topics
    except ImportError:
        return []
    paragraphs = []
    for _, text in sorted(topics.topics.items()):
        for block in text.split("\n\n"):
            line = " ".join(block.split())
            if len(line.split()) >= 8:
                paragraphs.append(line)
    return evaluation.sample(paragraphs, limit, seed)
