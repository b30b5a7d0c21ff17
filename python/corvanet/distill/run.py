"""corvanet/distill/run.py: distill(), the recipe's steps wired together:
the vocabulary through the teacher, centred rows, frequency weights, the
optional fit on a corpus, principal axes, the model folder."""

from __future__ import annotations

import dataclasses
import hashlib
import json
import os
import sys
import time
from pathlib import Path
from typing import Any

import numpy as np

from corvanet import _memory
from corvanet._progress import tqdm_bar
from corvanet.distill import cache, evaluation, fit, guards, needs, reduce, result, tokens, units, weights, words, writing
from corvanet.distill.origin import resolve_teacher, teacher_is_hub_name
from corvanet.distill.texts import read_lines

TOKEN_CHUNK = 2048
# Where the tokens kept in the table come from.
VOCABULARY_FROM = ("all", "corpus", "languages")
TEXT_CHUNK = 1024
EVALUATION_TEXTS = 1000  # corpus lines kept out of the fit and used to evaluate
MIN_FIT_TEXTS = 100
# Leading directions of the weighted rows removed when there is no fit
# (measured on MiniLM: 1 gives most of the gain in pair agreement, 8 a little
# more retrieval).
COMMON_DIRECTIONS = 8
# Added to every token's share before weighted sums, so tokens never seen
# still count a little.
SMOOTHING = 1e-9
# With a fit, the table is drawn this share of the way back to the table
# without one: what the fit learned from long lines, short texts keep the
# start's (measured in docs/distill.md).
UNFITTED_SHARE = 0.3


@dataclasses.dataclass(frozen=True)
class DistillSummary:
    out_dir: Path
    cache_dir: Path
    config: dict[str, Any]

    @property
    def evaluation(self) -> dict[str, Any] | None:
        return self.config.get("evaluation")

    def line(self) -> str:
        table = self.config["table"]
        text = f"wrote {self.out_dir}: {table['rows']:,} rows x {table['width']} {table['dtype']}"
        ev = self.evaluation

        def figure(value: Any) -> str:
            return "-" if value is None else f"{value:.3f}"

        if ev:
            text += (f"; against the teacher on {ev['texts']:,} texts: Spearman {figure(ev['spearman_random'])} "
                     f"random pairs, {figure(ev['spearman_near'])} near pairs, recall@10 {figure(ev['recall_at_10'])}")
            if ev.get("speedup"):
                engine = f"{ev['teacher_engine']} " if ev.get("teacher_engine") else ""
                text += f", {ev['speedup']:,.0f}x the {engine}teacher's texts per second (one thread, fresh texts)"
            baseline = ev.get("without_corpus")
            if baseline:
                text += f" (without the corpus: Spearman {figure(baseline['spearman'])} pooled)"
        return text + f" ({self.config['seconds']['total']:.0f} s)"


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
    import json

    config = json.loads(tokenizer_json)
    unk = (config.get("model") or {}).get("unk_token")
    return sorted(t["id"] for t in config.get("added_tokens") or []
                  if t.get("special") and t.get("content") != unk and 0 <= t.get("id", -1) < vocab_size)


def _special_token_ids(tokenizer_json: str) -> set[int]:
    """Every special token's ID, the unknown token's included."""
    import json

    config = json.loads(tokenizer_json)
    return {t["id"] for t in config.get("added_tokens") or [] if t.get("special") and isinstance(t.get("id"), int)}


def _version() -> str:
    import corvanet

    return corvanet.__version__


def _warn(text: str, show: bool = True) -> None:
    if show and sys.stderr is not None:
        try:
            print(f"warning: {text}", file=sys.stderr, flush=True)
        except OSError:
            pass


# Columns whose variance is below this share of the leading column's hold
# rounding noise, not the teacher's signal (on MiniLM they are ~1e-16).
CARRY_SHARE = 1e-9


@writing.held_run
def distill(teacher: str | os.PathLike[str], out_dir: str | os.PathLike[str], *,
            corpus: str | os.PathLike[str] | None = None, dim: int | None = None, dtype: str = "F32",
            sif_a: float = weights.DEFAULT_A, fit_corpus: bool = True, epochs: int = fit.DEFAULT_EPOCHS,
            learning_rate: float = fit.DEFAULT_LEARNING_RATE, l2: float = fit.DEFAULT_L2,
            batch_size: int = fit.DEFAULT_BATCH, common_directions: int = COMMON_DIRECTIONS, seed: int = 0,
            threads: int | None = None, batch_tokens: int = 16384, vocabulary_size: int = words.DEFAULT_WORDS,
            short_units: int = units.DEFAULT_UNITS, unit_share: float = units.DEFAULT_SHARE,
            common_directions_after_fit: int = 0, word_scale: float = words.DEFAULT_SCALE,
            word_input: str = words.DEFAULT_INPUT, unfitted_share: float = UNFITTED_SHARE,
            wordlist_share: float = weights.DEFAULT_WORDLIST_SHARE,
            run_evaluation: bool = True, progress: bool = True, prompts: dict[str, str] | None = None,
            default_prompt_name: str | None = None, revision: str | None = None,
            cache_dir: str | os.PathLike[str] | None = None,
            languages: tuple[str, ...] | list[str] = (weights.WORDLIST_LANGUAGE,),
            vocabulary_from: str = "all", _teacher: Any = None, _cache: Path | None = None,
            _warn_user: bool = True) -> DistillSummary:
    """Makes a static model of the sentence encoder `teacher` (a folder, or
    a Hugging Face hub name "org/name", "org/name@revision" or with
    revision=, downloaded into the hub's cache or cache_dir) and writes it
    to out_dir (see corvanet distill --help for the recipe and the folder).

    prompts: named prompts (name -> text put before a text) stored in the
    model beside those the teacher declares (config_sentence_transformers.json),
    which they override; TextModel.encode(texts, prompt_name=NAME) uses them.

    Returns a DistillSummary; the teacher's vectors stay in the cache
    folder beside out_dir (out_dir + ".cache"), so a run stopped part way
    resumes, and a second recipe on the same corpus costs no teacher time.
    threads: the teacher's threads (default: the cores this process may use).
    languages: without a corpus, the token shares are those of running text
    in these languages, mixed in equal parts (wordfreq's word lists).
    wordlist_share: with a corpus, the share of those word lists' token
    shares mixed into the corpus's, and with it the word list's words
    fill the whole words up to vocabulary_size (0: the corpus's alone).
    vocabulary_from: "all" keeps every token of the teacher; "corpus" only
    those the corpus holds, "languages" only those the languages' word
    lists hold (and the special tokens), so the model is smaller.
    vocabulary_size: whole words given a row of their own (see words.py;
    with every token of the teacher kept only).
    short_units: words and phrases drawn from the corpus added to the fit,
    weighing unit_share of its loss (see units.py)."""
    started = time.perf_counter()
    seconds: dict[str, float] = {}
    if dtype not in result.DTYPES:
        raise ValueError(f"dtype must be one of {', '.join(result.DTYPES)}, not {dtype!r}")
    given_prompts = check_prompts(prompts, default_prompt_name)
    needs.require(needs.for_distill(hub=teacher_is_hub_name(teacher), corpus=corpus is not None, fit=fit_corpus,
                                    evaluate=run_evaluation, progress=progress, wordlists=bool(wordlist_share)),
                  "corvanet distill")
    from corvanet.distill.teacher import Teacher

    if vocabulary_from not in VOCABULARY_FROM:
        raise ValueError(f"vocabulary_from must be one of {', '.join(VOCABULARY_FROM)}, not {vocabulary_from!r}")
    if vocabulary_from == "corpus" and corpus is None:
        raise ValueError('vocabulary_from="corpus" needs a corpus')
    if not 0 <= wordlist_share <= 1:
        raise ValueError(f"wordlist_share must lie in [0, 1], not {wordlist_share!r}")
    lists_used = corpus is None or vocabulary_from == "languages" or bool(wordlist_share)
    languages = weights.check_languages(languages) if lists_used else tuple(languages)

    out = Path(out_dir).absolute()
    result.check_out_dir(out)
    origin = resolve_teacher(teacher, revision=revision, cache_dir=cache_dir)
    model = _teacher if _teacher is not None else Teacher.open(origin.path, threads=threads)
    declared, declared_default = teacher_prompts(origin.path)
    all_prompts = {**declared, **given_prompts}
    default_prompt = default_prompt_name if default_prompt_name is not None else declared_default
    if default_prompt is not None and default_prompt not in all_prompts:
        default_prompt = None
    if isinstance(vocabulary_size, bool) or not isinstance(vocabulary_size, int) or vocabulary_size < 0:
        raise ValueError(f"vocabulary_size must be a whole number of words, 0 or more, not {vocabulary_size!r}")
    if isinstance(short_units, bool) or not isinstance(short_units, int) or short_units < 0:
        raise ValueError(f"short_units must be a whole number, 0 or more, not {short_units!r}")
    if not 0 <= unfitted_share <= 1:
        raise ValueError(f"unfitted_share must lie in [0, 1], not {unfitted_share!r}")
    if not 0 <= unit_share < 1:
        raise ValueError(f"unit_share must lie in [0, 1), not {unit_share!r}")
    if dim is not None and not 1 <= dim <= model.hidden:
        raise ValueError(f"dim must lie in [1, {model.hidden}] (the teacher's width), not {dim}")
    lines: list[str] | None = None
    corpus_info: dict[str, Any] | None = None
    if corpus is not None:
        lines, digest, size = read_lines(corpus)
        corpus_info = {"file": Path(corpus).name, "lines": len(lines), "bytes": size, "sha256": digest}
        guards.judge_longest_line(corpus, lines, model.tokenizer)
    warnings: list[str] = []  # said on stderr as they come, and kept in config.json

    def warn(text: str) -> None:
        _warn(text, _warn_user)
        warnings.append(text)

    small = guards.small_corpus_warning(corpus, lines) if corpus is not None and lines is not None else None
    if small:
        warn(small)
    if _cache is None:
        store_root = cache.open_cache(cache.cache_folder(out))
        hold = writing.hold(store_root, out)
    else:
        store_root, hold = _cache, None

    static_json = tokens.static_tokenizer_json(model.tokenizer.to_str(), lowercase=model._checkpoint.lowercase)
    encoder = tokens.PlainEncoder(static_json)
    teacher_key = {"teacher": model.weights_sha256, "hidden": model.hidden}

    # 0. Whole words that the tokenizer splits, most frequent first, as entries of their own.
    t0 = time.perf_counter()
    added: list[tuple[str, list[int]]] = []
    words_source = None
    base_config = json.loads(static_json)
    if vocabulary_size and vocabulary_from == "all" and words.can_extend(base_config, model.vocab_size):
        if lines is not None:
            found, words_source = words.corpus_counts(lines, base_config), "corpus"
        else:
            found, words_source = words.wordlist_counts(base_config), f"wordfreq {weights.WORDLIST_LANGUAGE}/{weights.WORDLIST_SIZE}"
        added = words.choose(found, base_config, encoder.encode_batch, vocabulary_size,
                             min_count=words.MIN_COUNT if lines is not None else 0)
        if lines is not None and wordlist_share and len(added) < vocabulary_size:
            # The corpus's words first, then the word list's most frequent others.
            listed = words.wordlist_counts(base_config)
            for word, _ in added:
                listed.pop(word, None)
            added += words.choose(listed, base_config, encoder.encode_batch, vocabulary_size - len(added))
            words_source = f"corpus, then wordfreq {weights.WORDLIST_LANGUAGE}/{weights.WORDLIST_SIZE}"
    if added:
        static_json = words.extended_tokenizer_json(static_json, [w for w, _ in added], model.vocab_size)
        encoder = tokens.PlainEncoder(static_json)
    rows = model.vocab_size + len(added)
    seconds["words"] = time.perf_counter() - t0

    # 1. Token frequencies: the corpus's, or the named languages' word lists.
    t0 = time.perf_counter()
    fit_lines: list[str] = []
    held_lines: list[str] = []
    if lines is not None:
        id_lists = encoder.encode_batch(lines)
        counts = weights.token_counts(id_lists, rows)
        if not small:
            small = guards.content_warning(corpus or "", lines, id_lists, _special_token_ids(static_json))
            if small:
                warn(small)
        del id_lists
        source = "corpus"
        order = np.random.default_rng(seed).permutation(len(lines))
        held_n = min(EVALUATION_TEXTS, len(lines) // 10)
        held_rows, fit_rows = np.sort(order[:held_n]), np.sort(order[held_n:])
        held_lines = [lines[i] for i in held_rows]
        fit_lines = [lines[i] for i in fit_rows]
        p = weights.probabilities(counts)
        if wordlist_share:
            p = weights.mixed(p, weights.languages_probabilities(encoder.encode_batch, rows, languages), wordlist_share)
            source = f"corpus ({1 - wordlist_share:g}) + {weights.languages_source(languages)} ({wordlist_share:g})"
    else:
        p = weights.languages_probabilities(encoder.encode_batch, rows, languages)
        source = weights.languages_source(languages)
    # The corpus's own tokens: the word lists' share in p is not the corpus's.
    present = (counts if lines is not None else p) > 0
    if vocabulary_from == "languages":
        present = weights.languages_present(encoder.encode_batch, model.vocab_size, languages)
    w = weights.sif_weights(p, a=sif_a)
    seconds["weights"] = time.perf_counter() - t0
    # The tokenizer's compiled form holds hundreds of MB for a 250,000-token vocabulary.
    del encoder
    _memory.release()

    # 2. The tokens kept (all, or those the corpus or the word lists hold),
    # each through the teacher as [CLS] t [SEP].
    kept = np.arange(model.vocab_size)
    if vocabulary_from != "all":
        static_json, old_ids = tokens.vocabulary_subset(static_json, np.flatnonzero(present))
        kept = np.asarray(old_ids, dtype=np.int64)
        p, w = p[kept], w[kept]
    t0 = time.perf_counter()
    # "blocks": the pass's arithmetic (rows in blocks, the last layer at t
    # alone), so that rows an older version rounded otherwise are not mixed in.
    key = {"kind": "tokens", "input": "[CLS] t [SEP]", "pass": "blocks", **teacher_key}
    if vocabulary_from != "all":
        key["tokens"] = hashlib.sha256(kept.tobytes()).hexdigest()
    store = cache.ChunkStore(store_root, key, rows=len(kept), width=model.hidden, chunk_rows=TOKEN_CHUNK)
    bar = _bar(len(kept), "token", "vocabulary", progress)
    try:
        table = store.fill(lambda a, b: model.token_vectors(kept[a:b], batch_tokens=batch_tokens),
                           on_chunk=_ticker(bar))
    finally:
        _close(bar)
    rejected = store.rejected
    if added:
        store = cache.ChunkStore(store_root, {"kind": "words", "words": words.words_key(added),
                                              "input": words.INPUTS[word_input], **teacher_key},
                                 rows=len(added), width=model.hidden, chunk_rows=TOKEN_CHUNK)
        pieces = [ids for _, ids in added]
        bar = _bar(len(added), "word", "whole words", progress)
        try:
            word_table = store.fill(lambda a, b: words.word_vectors(model, pieces[a:b], batch_tokens=batch_tokens,
                                                                    input=word_input), on_chunk=_ticker(bar))
        finally:
            _close(bar)
        if word_input == "sentence":
            # Unit vectors: given the mean length of the pieces' rows.
            lengths = np.linalg.norm(table, axis=1)
            word_table *= np.array([lengths[ids].mean() for ids in pieces], dtype=np.float32)[:, None]
        # A word's row stands for its pieces, which counted len(pieces) times in a text's mean.
        scale = np.array([len(ids) for ids in pieces], dtype=np.float32) ** np.float32(word_scale)
        table = np.concatenate([table, word_table * scale[:, None]])
        rejected += store.rejected
    seconds["vocabulary"] = time.perf_counter() - t0

    # 3. Centre on the mean token of running text, weigh.
    # In place, here and below: a 250,000-token table is 384 MB at width 384.
    table = reduce.centre(table, weights=p + SMOOTHING, in_place=True)
    table *= w[:, None]

    # 4. The fit on the corpus, against the teacher's vectors of its lines.
    fit_report = None
    corpus_vectors = None
    unit_texts: list[str] = []
    if lines is not None and corpus_info is not None:
        t0 = time.perf_counter()
        corpus_vectors, rejected_texts = _text_vectors(
            model, lines, store_root, {"kind": "texts", "corpus": corpus_info["sha256"]}, teacher_key,
            "teacher vectors", batch_tokens, progress)
        seconds["corpus_vectors"] = time.perf_counter() - t0
        rejected += rejected_texts
        if fit_corpus and len(fit_lines) >= MIN_FIT_TEXTS:
            t0 = time.perf_counter()
            unit_texts = units.short_units(fit_lines, short_units, seed)
            unit_vectors = np.zeros((0, model.hidden), dtype=np.float32)
            if unit_texts:
                digest = hashlib.sha256("\n".join(unit_texts).encode()).hexdigest()
                unit_vectors, _ = _text_vectors(model, unit_texts, store_root, {"kind": "units", "units": digest},
                                                teacher_key, "teacher vectors of short units", batch_tokens, progress)
            seconds["unit_vectors"] = time.perf_counter() - t0
            t0 = time.perf_counter()
            fit_texts = fit_lines + unit_texts
            # The tokens the teacher saw (truncated to its max_length), without CLS and SEP.
            if added:
                # The encoder of the extended tokenizer, made again: the one above was let go.
                id_lists = words.truncate(tokens.PlainEncoder(static_json).encode_batch(fit_texts),
                                          words.piece_counts(added, model.vocab_size),
                                          model.max_length - 2)
            else:
                id_lists = [ids[1:-1] for ids in model.tokenize(fit_texts)]
            if vocabulary_from != "all":
                # Teacher IDs to rows of the kept table; tokens not kept are dropped.
                row_of = np.full(model.vocab_size, -1, dtype=np.int64)
                row_of[kept] = np.arange(len(kept))
                id_lists = [[r for r in row_of[ids] if r >= 0] for ids in id_lists]
            bar = _bar(epochs * (len(id_lists) - fit.held_out(len(id_lists))), "text", "fit", progress)
            start = table
            try:
                table, fit_report = fit.fit_table(table, id_lists, np.concatenate([corpus_vectors[fit_rows], unit_vectors]),
                                                  epochs=epochs, learning_rate=learning_rate, batch_size=batch_size,
                                                  l2=l2, seed=seed, on_step=_ticker(bar),
                                                  text_weights=units.text_weights(len(fit_lines), len(unit_texts), unit_share))
            finally:
                _close(bar)
            if unfitted_share:
                # Drawn back towards the table without a fit (its common directions removed, as without one).
                plain = reduce.remove_common(start, p + SMOOTHING, directions=min(common_directions, model.hidden - 1))
                table = ((1 - unfitted_share) * table + unfitted_share * plain).astype(np.float32)
            seconds["fit"] = time.perf_counter() - t0

    # 5. Without a fit, the directions that all texts share are taken out;
    # a fit learns what to do with them from the teacher.
    removed = 0
    after_fit = common_directions if fit_report is None else common_directions_after_fit
    if after_fit:
        removed = min(after_fit, model.hidden - 1)
        table = reduce.remove_common(table, p + SMOOTHING, directions=removed, in_place=True)

    if rejected:
        warn(f"{rejected} chunk{'s' * (rejected != 1)} of teacher vectors in {store_root} did not match "
             f"the SHA-256 recorded when written, and were computed again")

    # 6. Principal axes, leading columns first (the removed ones, now empty,
    # and those of rounding noise only, cut).
    _, variances = reduce.principal_axes(table)
    carrying = max(1, int((variances > CARRY_SHARE * variances[0]).sum())) if variances[0] > 0 else 1
    if dim is not None and dim > carrying:
        raise ValueError(f"dim {dim} is more than the {carrying} columns that carry variance in this table "
                         f"(of the teacher's {model.hidden}); choose --dim {carrying} or less")
    table, share = reduce.rotate(table, dim=dim if dim is not None else carrying, in_place=True)
    table[_special_ids(static_json, len(kept))] = 0
    if not np.isfinite(table).all():
        raise ValueError("the table came out with NaN or Inf values; the teacher's outputs are unusable")
    table = result.stored(table, dtype)

    config: dict[str, Any] = {
        "format": result.FORMAT,
        "created_by": f"corvanet_py {_version()}",
        "teacher": {"name": origin.name, "revision": origin.revision, "weights_sha256": model.weights_sha256,
                    "hidden": model.hidden,
                    "vocab_size": model.vocab_size, "max_length": model.max_length, "pooling": model.pooling,
                    "normalize": model.normalize},
        "recipe": {
            "token_input": "[CLS] t [SEP], the output at t",
            "centre": "the frequency-weighted mean row subtracted",
            "common_directions_removed": removed,
            "whole_words": {"rows": len(added), "from": words_source, "asked": vocabulary_size, "scale": f"pieces ** {word_scale}",
                            "input": words.INPUTS[word_input]},
            "weights": {"form": "a / (a + p(t))", "a": sif_a, "p": source},
            "fit": None if fit_report is None else {"unfitted_share": unfitted_share,
                "loss": "1 - cosine(normalised mean of rows, teacher vector)", "optimizer": "Adam",
                "epochs": epochs, "learning_rate": learning_rate, "l2_to_start": l2, "batch_size": batch_size,
                "holdout": fit.DEFAULT_HOLDOUT, "short_units": len(unit_texts), "unit_share": unit_share if unit_texts else 0,
                **dataclasses.asdict(fit_report)},
            "dim": table.shape[1],
            "variance_kept": float(share.sum()),
            "special_rows_zero": _special_ids(static_json, len(kept)),
            "vocabulary_from": vocabulary_from,
            "tokens_kept": len(kept),
            "seed": seed,
        },
        "corpus": corpus_info,
        "prompts": all_prompts,
        "default_prompt_name": default_prompt,
        "table": {"tensor": result.TENSOR, "rows": int(table.shape[0]), "width": int(table.shape[1]), "dtype": dtype},
        "evaluation": None,
        "seconds": seconds,
    }
    if warnings:
        config["warnings"] = warnings

    def evaluated(folder: Path) -> dict[str, Any] | None:
        if not run_evaluation:
            return None
        t0 = time.perf_counter()
        held_why = None
        if len(held_lines) >= evaluation.MIN_TEXTS and corpus_vectors is not None and not small:
            held_why = guards.unmeasurable(held_lines, corvanet_encode(folder, held_lines),
                                           corpus_vectors[held_rows], evaluation.MIN_TEXTS)
        baseline = None
        if len(held_lines) >= evaluation.MIN_TEXTS and corpus_vectors is not None and not small and not held_why:
            found = evaluation.evaluate_vectors(folder, model, held_lines, corpus_vectors[held_rows], seed=seed)
            texts = f"{len(held_lines)} corpus lines kept out of the fit"
        else:
            sample = builtin_texts(seed)
            if len(sample) < evaluation.MIN_TEXTS:
                return None
            sample_vectors = model.encode(sample, show_progress_bar=progress)
            found = evaluation.evaluate_vectors(folder, model, sample, sample_vectors, seed=seed)
            texts = f"{len(sample)} paragraphs of Python's help topics (pydoc_data)"
            if held_why:
                texts += f" (the corpus lines kept out cannot measure it: {held_why})"
            if small:
                baseline = without_corpus(sample, sample_vectors)
        seconds["evaluation"] = time.perf_counter() - t0
        figures = {"on": texts, **found.as_dict()}
        if baseline is not None:
            figures["without_corpus"] = baseline
            _warn(f"against the teacher on {texts}: Spearman {_shown(figures['spearman'])} with this corpus, "
                  f"{_shown(baseline['spearman'])} without one", _warn_user)
        return figures

    def without_corpus(sample: list[str], sample_vectors: np.ndarray) -> dict[str, Any]:
        """The figures of the model this run makes with no corpus, on the same texts."""
        import shutil

        place = store_root / f"baseline-{hold.token if hold else writing.new_token()}"
        settings = {"dtype": dtype, "sif_a": sif_a, "common_directions": common_directions, "seed": seed,
                    "threads": threads, "batch_tokens": batch_tokens, "run_evaluation": False, "progress": False,
                    "languages": languages, "vocabulary_from": "all" if vocabulary_from == "corpus" else vocabulary_from,
                    "vocabulary_size": vocabulary_size, "word_scale": word_scale, "word_input": word_input,
                    "_teacher": model, "_cache": store_root, "_warn_user": False}
        try:
            try:
                plain = distill(teacher, place, dim=dim, **settings)
            except ValueError:
                if dim is None:
                    raise
                plain = distill(teacher, place, **settings)  # fewer columns without the fit: all it has
            found = evaluation.evaluate_vectors(plain.out_dir, model, sample, sample_vectors, seed=seed, speed=False)
        finally:
            shutil.rmtree(place, ignore_errors=True)
        return {key: found.as_dict()[key] for key in ("spearman", "recall_at_10")}

    def finish(folder: Path) -> None:
        config["evaluation"] = evaluated(folder)
        config["seconds"]["total"] = time.perf_counter() - started

    # Handed over: the evaluation then loads the model without this copy of its table in memory.
    handed = [table]
    del table
    written = result.write_model(out, handed, static_json, config, before_config=finish,
                                 tag=hold.token if hold is not None else None)
    return DistillSummary(out_dir=written, cache_dir=store_root, config=config)


def check_prompts(prompts: Any, default: Any) -> dict[str, str]:
    if prompts is None:
        prompts = {}
    if not isinstance(prompts, dict) or not all(isinstance(k, str) and k and isinstance(v, str)
                                                 for k, v in prompts.items()):
        raise TypeError("prompts must be a dict of names (non-empty str) to texts (str)")
    if default is not None and not isinstance(default, str):
        raise TypeError(f"default_prompt_name must be a str or None, not {type(default).__name__}")
    return dict(prompts)


def _text_vectors(model: Any, texts: list[str], store_root: Path, kind: dict[str, Any], teacher_key: dict[str, Any],
                  label: str, batch_tokens: int, progress: bool) -> tuple[np.ndarray, int]:
    """The teacher's vectors of texts, from the cache where a chunk of them is
    there, and how many cached chunks were refused and computed again."""
    store = cache.ChunkStore(store_root, {**kind, "max_length": model.max_length, "pooling": model.pooling,
                                          "normalize": model.normalize, **teacher_key},
                             rows=len(texts), width=model.hidden, chunk_rows=TEXT_CHUNK)
    bar = _bar(len(texts), "text", label, progress)
    try:
        vectors = store.fill(lambda a, b: model.encode(texts[a:b], batch_tokens=batch_tokens), on_chunk=_ticker(bar))
    finally:
        _close(bar)
    return vectors, store.rejected


def teacher_prompts(folder: Path) -> tuple[dict[str, str], str | None]:
    """The prompts a sentence-transformers folder declares in
    config_sentence_transformers.json (none where it has none; a malformed
    entry is left out rather than guessed at)."""
    import json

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


def _shown(value: Any) -> str:
    return "-" if value is None else f"{value:.3f}"


def corvanet_encode(folder: Path, texts: list[str]) -> np.ndarray:
    import corvanet

    vectors: np.ndarray = corvanet.TextModel(folder).encode(texts)
    return vectors


def builtin_texts(seed: int, limit: int = EVALUATION_TEXTS) -> list[str]:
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
