"""corvanet/distillation/api.py: distill() and evaluate() as the user calls
them. The recipe's modules (numpy and friends) are imported when a call
needs them, so `import corvanet` stays light."""

from __future__ import annotations

import dataclasses
import os
from typing import TYPE_CHECKING, Any

from corvanet.distillation import defaults
from corvanet.distillation.params import DistillParams
from corvanet.distillation.summary import DistillSummary

if TYPE_CHECKING:
    from corvanet.distillation.figures import Evaluation


def distill(teacher: str | os.PathLike[str], out_dir: str | os.PathLike[str], *,
            corpus: str | os.PathLike[str] | None = None, dim: int | None = None, dtype: str = "F32",
            sif_a: float = defaults.DEFAULT_A, fit_corpus: bool = True, epochs: int = defaults.DEFAULT_EPOCHS,
            learning_rate: float = defaults.DEFAULT_LEARNING_RATE, l2: float = defaults.DEFAULT_L2,
            batch_size: int = defaults.DEFAULT_BATCH, common_directions: int = defaults.COMMON_DIRECTIONS,
            seed: int = 0, threads: int | None = None, batch_tokens: int = defaults.DEFAULT_BATCH_TOKENS,
            vocabulary_size: int = defaults.DEFAULT_WORDS, short_units: int = defaults.DEFAULT_UNITS,
            unit_share: float = defaults.DEFAULT_SHARE, common_directions_after_fit: int = 0,
            word_scale: float = defaults.DEFAULT_SCALE, word_input: str = defaults.DEFAULT_INPUT,
            unfitted_share: float = defaults.UNFITTED_SHARE,
            wordlist_share: float = defaults.DEFAULT_WORDLIST_SHARE, run_evaluation: bool = True, progress: bool = True,
            prompts: dict[str, str] | None = None, default_prompt_name: str | None = None,
            revision: str | None = None, cache_dir: str | os.PathLike[str] | None = None,
            languages: tuple[str, ...] | list[str] = (defaults.WORDLIST_LANGUAGE,),
            vocabulary_from: str = "all") -> DistillSummary:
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
    weighing unit_share of its loss (see units.py).

    Every choice is recorded in config.json under "params" (a DistillParams)."""
    params = DistillParams(
        teacher=teacher, corpus=corpus, dim=dim, dtype=dtype, sif_a=sif_a, fit_corpus=fit_corpus, epochs=epochs,
        learning_rate=learning_rate, l2=l2, batch_size=batch_size, common_directions=common_directions, seed=seed,
        threads=threads, batch_tokens=batch_tokens, vocabulary_size=vocabulary_size, short_units=short_units,
        unit_share=unit_share, common_directions_after_fit=common_directions_after_fit, word_scale=word_scale,
        word_input=word_input, unfitted_share=unfitted_share, wordlist_share=wordlist_share, run_evaluation=run_evaluation, progress=progress,
        prompts=prompts, default_prompt_name=default_prompt_name, revision=revision,  # type: ignore[arg-type]
        cache_dir=cache_dir, languages=languages, vocabulary_from=vocabulary_from)  # type: ignore[arg-type]
    from corvanet.distillation.run import run_distillation

    return run_distillation(params, out_dir)


def evaluate(model_dir: str | os.PathLike[str], *, teacher: Any,
             texts: str | os.PathLike[str] | list[str] | None = None,
             pairs: str | os.PathLike[str] | list[tuple[str, str]] | None = None,
             limit: int = defaults.DEFAULT_TEXTS, seed: int = 0, speed: bool = True, progress: bool = False,
             revision: str | None = None, cache_dir: str | os.PathLike[str] | None = None) -> Evaluation:
    """How closely the static model in model_dir (a folder or a hub name)
    follows `teacher` (a folder, a hub name "org/name[@revision]", or a
    Teacher) on `texts` (a file of one text per line, or a list): see
    Evaluation. At most `limit` texts, a seeded sample. revision and
    cache_dir apply to the teacher's name.

    pairs (a file of query TAB document lines, or a list of tuples) adds
    the retrieval scores of both models over the pairs' documents (at most
    `limit` pairs, a seeded sample); without texts, the pairs' distinct
    texts are the texts compared."""
    from corvanet import _hub
    from corvanet.distillation import evaluation, needs
    from corvanet.distillation.origin import resolve_teacher, teacher_is_hub_name
    from corvanet.distillation.teacher import Teacher
    from corvanet.distillation.texts import read_lines

    if texts is None and pairs is None:
        raise ValueError("evaluate needs texts, pairs or both")
    pair_list = None
    if pairs is not None:
        pair_list = (evaluation.read_pairs(pairs) if isinstance(pairs, (str, os.PathLike))
                     else [(str(q), str(d)) for q, d in pairs])
        if len(pair_list) < 2:
            raise ValueError(f"the pairs are {len(pair_list)}: ranking a document needs two pairs at least")
        pair_list = [pair_list[i] for i in evaluation.sample_rows(len(pair_list), limit, seed)]
    if not isinstance(teacher, Teacher):
        hub = teacher_is_hub_name(teacher) or _hub.is_hub_name(os.fspath(model_dir)) and not os.path.exists(model_dir)
        needs.require(needs.for_evaluate(hub=hub, progress=progress), "corvanet evaluate")
        teacher = Teacher.open(resolve_teacher(teacher, revision=revision, cache_dir=cache_dir).path)
    folder = evaluation.static_folder(model_dir)
    if texts is None:
        assert pair_list is not None
        texts = list(dict.fromkeys(t for pair in pair_list for t in pair))
    elif isinstance(texts, (str, os.PathLike)):
        texts, _, _ = read_lines(texts, what="texts file")
    texts = evaluation.sample(list(texts), limit, seed)
    note = evaluation.teacher_note(folder, teacher)
    found: Any = None
    known: Any = None
    if pair_list:
        from corvanet.text_model import TextModel

        # Kept alive until evaluate_vectors has loaded the model too, which
        # then shares this load instead of reading the table again.
        student = TextModel(folder)
        found, known = evaluation.pair_retrieval(student, teacher, pair_list, texts, progress)
    figures = evaluation.evaluate_vectors(folder, teacher, texts, known, seed=seed, speed=speed, progress=progress,
                                          refuse_unmeasurable=True)
    return dataclasses.replace(figures, retrieval=found, notes=(note,) if note else ())
