"""The `corvanet` command: a thin argparse layer over corvanet.corpus and corvanet.distillation."""

from __future__ import annotations

import argparse
import sys
import textwrap
from collections.abc import Callable
from typing import Any

OUTPUT = """\
Output (OUT_DIR):
  part-NNNNN-RUN.parquet  one file per partition (--format parquet), in line
                      order, all one dataset of two columns:
                        line       int64, the line number (from 0)
                        embedding  fixed_size_list<float32>[width]
                      read it with pandas.read_parquet(OUT_DIR),
                      pyarrow.dataset.dataset(OUT_DIR), DuckDB
                      ('OUT_DIR/*.parquet') or polars
                      (polars.scan_parquet('OUT_DIR/*.parquet')).
  part-NNNNN-RUN.arrow  (--format arrow) Arrow IPC files (Feather v2),
                      uncompressed, of the same two columns: the fastest to
                      write, and mapped without a copy by pyarrow; read with
                      pandas.read_feather, polars.read_ipc or
                      pyarrow.dataset.dataset(OUT_DIR, format="arrow").
  part-NNNNN-RUN.npy  (--format npy) float32 arrays (lines, width), for
                      numpy.load(path, mmap_mode="r").
  With --precision other than float32, every format holds that type instead
  (binary/ubinary: width/8 bytes per line), and _index.json's "embedding"
  names the precision and the vectors' dimensions.
  _index.json         the manifest, written last: corpus size and SHA-256
                      (and one per partition, of the bytes it read), model
                      directory and hash, table width and type, format, run
                      id, and each part's file, first line, line count and
                      SHA-256. A folder without it holds no result.
  _runs/              runs at work or stopped; kept for --resume, removed by
                      the next run that completes.
  .corvanet.lock      while a run lasts: one run at a time writes a folder.
Until a new result's manifest replaces the old one, the old result stays
whole. Nothing in OUT_DIR that this command did not write is ever deleted,
moved or overwritten: a folder holding anything else is refused (exit 2).
Results of earlier versions (index.json and parts/) are recognised and read.
Vectors are bit-identical to corvanet.TextModel(MODEL_DIR).encode(lines); a
document without tokens is a row of zeros, counted as empty.

Exit status: 0 done, 1 failed (nothing published), 2 refused before any work
(usage, OUT_DIR, memory, free space), 130 interrupted."""


def _int(text: str) -> int:
    try:
        return int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"invalid int value: {text!r}") from None


def _positive(text: str) -> int:
    value = _int(text)
    if value < 1:
        raise argparse.ArgumentTypeError(f"must be at least 1, not {value}")
    return value


def _workers(text: str) -> int:
    value = _int(text)
    if value < 0:
        raise argparse.ArgumentTypeError(f"must be 0 or more, not {value}")
    return value


def _seconds(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"invalid number of seconds: {text!r}") from None
    if not 0 < value < 1e6:
        raise argparse.ArgumentTypeError(f"must be more than 0 seconds, not {text}")
    return value


def build_parser() -> argparse.ArgumentParser:
    from .corpus.rules import LINE_RULES
    from .quantize import PRECISIONS

    parser = argparse.ArgumentParser(prog="corvanet", description="Texts to vectors with a static embedding model.")
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")
    embed = commands.add_parser(
        "embed",
        help="embed a corpus of one document per line, on Dask",
        description="Embeds every line of CORPUS with the model in MODEL_DIR into OUT_DIR, on a Dask cluster.",
        epilog="Lines:\n" + textwrap.indent(LINE_RULES, "  ") + "\n\n" + OUTPUT,
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    embed.add_argument("model_dir", metavar="MODEL_DIR",
                       help="folder with model.safetensors and tokenizer.json, or a Hugging Face hub name "
                            "(org/name, org/name@revision) of one, downloaded into the hub's cache")
    embed.add_argument("corpus", metavar="CORPUS", help="text file, one document per line")
    embed.add_argument("out_dir", metavar="OUT_DIR", help="folder for the result (made if missing)")
    where = embed.add_mutually_exclusive_group()
    where.add_argument(
        "--workers",
        type=_workers,
        metavar="N",
        help="worker processes of a local Dask cluster (default: one per core); 0 embeds in this process",
    )
    where.add_argument(
        "--scheduler",
        metavar="ADDR",
        help="use the running Dask cluster at ADDR (CORPUS, MODEL_DIR and OUT_DIR must be paths its workers see)",
    )
    embed.add_argument(
        "--connect-timeout",
        type=_seconds,
        metavar="S",
        help="give up on a --scheduler that does not answer within S seconds (default: 20); a refused port fails at once",
    )
    embed.add_argument(
        "--format", choices=("parquet", "arrow", "npy"), default="parquet", help="part files (default: parquet)"
    )
    embed.add_argument(
        "--partition-lines", type=_positive, metavar="L", help="lines per partition (default: about 8 per worker)"
    )
    embed.add_argument("--no-normalize", dest="normalize", action="store_false", help="keep the plain mean")
    embed.add_argument(
        "--precision",
        choices=PRECISIONS,
        default="float32",
        help="stored vectors (default float32): float16; int8/uint8 buckets by the model's own rows' ranges "
        "(TextModel.int8_ranges()); binary/ubinary sign bits packed 8 per byte (width/8 bytes) as int8/uint8",
    )
    embed.add_argument(
        "--resume",
        action="store_true",
        help="reuse the parts that an earlier run of the same corpus, model and settings committed in OUT_DIR",
    )
    embed.add_argument(
        "--check", action="store_true", help="afterwards, embed the corpus again here and compare every vector"
    )
    embed.add_argument("--no-progress", dest="progress", action="store_false", help="no progress bar")
    add_distill_commands(commands)
    return parser


def _error(e: BaseException) -> str:
    from .corpus.errors import Refused

    from ._hub import HubError, NotAStaticModel

    plain = (Refused, ImportError, HubError, NotAStaticModel)
    text = f"error: {e}" if isinstance(e, plain) else f"error: {type(e).__name__}: {e}"
    for note in getattr(e, "__notes__", ()):
        text += f"\n  {note}"
    return text


def embed_command(args: argparse.Namespace) -> int:
    from .corpus.errors import Refused

    if args.check and args.precision != "float32":
        print("error: --check compares float32 vectors; it cannot be used with --precision", file=sys.stderr)
        return 2

    try:
        try:
            from .corpus import check_result, embed_corpus
        except ImportError as e:
            from ._extras import missing

            raise ImportError(missing("corvanet embed", str(e.name), "corpus", say_extra=False)) from e
        summary = embed_corpus(
            args.model_dir,
            args.corpus,
            args.out_dir,
            workers=args.workers,
            scheduler=args.scheduler,
            format=args.format,
            partition_lines=args.partition_lines,
            normalize=args.normalize,
            precision=args.precision,
            resume=args.resume,
            progress=args.progress,
            connect_timeout=args.connect_timeout,
        )
        _say(summary.line())
        if args.check:
            _say("check: embedding the corpus again in this process")
            report = check_result(args.out_dir, log=lambda text: print(text, file=sys.stderr))
            if not report.ok:
                print(f"check: {report.differ} of {report.vectors} vectors differ", file=sys.stderr)
                return 1
            _say(f"check: {report.vectors} vectors identical")
    except KeyboardInterrupt:
        _quiet_after_interrupt()
        print("interrupted: committed parts are kept for --resume", file=sys.stderr, flush=True)
        return 130
    except Refused as e:
        print(_error(e), file=sys.stderr)
        return 2
    except Exception as e:
        print(_error(e), file=sys.stderr)
        return 1
    return 0


def _quiet_after_interrupt() -> None:
    """What is still shutting down after a Ctrl-C (the cluster's threads, a
    second Ctrl-C) says nothing more: the one line the command prints is the
    message."""
    import logging
    import signal
    import warnings

    # Every logger, whatever its level: a scheduler closing under a
    # cancelled run logs its closed connections as CRITICAL, the cluster
    # puts its loggers' old levels back as it closes, and the client's
    # cancelled waits reach asyncio's "exception was never retrieved".
    logging.disable(logging.CRITICAL)
    # And the coroutines a torn-down event loop never awaited, and objects
    # the interrupt left half made whose finalizers fail at exit.
    warnings.simplefilter("ignore")
    sys.unraisablehook = lambda unraisable: None
    signal.signal(signal.SIGINT, signal.SIG_IGN)


def _interrupted(signum: int, frame: object) -> None:
    # Quiet first: the cluster is torn down while KeyboardInterrupt unwinds,
    # before the command's handler prints its line.
    _quiet_after_interrupt()
    raise KeyboardInterrupt


def main(argv: list[str] | None = None) -> int:
    """Ctrl-C stops a command with one line. Started with SIGINT ignored (a
    script's background job), the interpreter would keep it ignored, and so
    would every worker it starts; Ctrl-C or kill -INT is meant to stop a long
    command all the same. The caller's handler is back when main returns,
    unless the command was interrupted: then the process is ending, and
    Ctrl-C, logging and warnings stay quiet on the way out."""
    import signal
    import threading

    args = build_parser().parse_args(argv)
    if threading.current_thread() is not threading.main_thread():
        return _run(args)  # only the main thread may set handlers
    previous = signal.signal(signal.SIGINT, _interrupted)
    status = 1
    try:
        status = _run(args)
        return status
    finally:
        if status != 130:
            signal.signal(signal.SIGINT, previous)


def _run(args: argparse.Namespace) -> int:
    if args.command == "embed":
        return embed_command(args)
    if args.command == "distill":
        return distill_command(args)
    if args.command == "evaluate":
        return evaluate_command(args)
    return 2  # argparse refuses unknown commands before this


# ---- corvanet distill / corvanet evaluate ----------------------------------

DISTILL_RECIPE = """\
Recipe:
  1. every token of the teacher's vocabulary through the teacher as
     [CLS] t [SEP]; the output at t's position is t's row; the
     --vocabulary-size most frequent words the tokenizer splits (from
     CORPUS, then the wordfreq list) get a row (the teacher's vector of the
     word) and an entry of the folder's tokenizer.json
  2. the rows centred (the mean row of running text subtracted)
  3. each row times a / (a + p(t)), p(t) the token's share of running
     text: from the wordfreq package's word lists of the --languages
     (English by default) mapped through the tokenizer, the languages
     mixed in equal parts; with CORPUS, its own counts give all but
     --wordlist-share (0.25) of each share; the engine's plain
     mean of a text's rows is then the weighted mean
     --vocabulary-from corpus|languages keeps only the tokens CORPUS or
     those word lists hold (and the special tokens), renumbered: a
     smaller table, and a shorter pass 1
  4. with --corpus (one text per line): the table fitted so that the
     normalised mean of each line's rows points where the teacher's
     vector of that line points (cosine loss, Adam), with --short-units
     words and phrases of the lines weighing a fifth of the loss; then
     drawn --unfitted-share of the way back to the table without a fit;
     1,000 lines (a tenth at most) are kept out of the fit to evaluate it
     without a fit, the 8 directions most texts share are taken out
  5. the table turned onto its principal axes, columns in order of
     variance, cut to --dim columns; the special tokens' rows are zero
The teacher's vectors (the slow part) are kept in OUT_DIR.cache beside
OUT_DIR: a stopped run resumes there; delete it when done."""

DISTILL_OUTPUT = """\
Output (OUT_DIR, written under a temporary name and renamed into place):
  model.safetensors   the table "embeddings", one row per token ID
  tokenizer.json      the teacher's, adding no special tokens and neither
                      truncating nor padding: corvanet.TextModel(OUT_DIR)
  README.md           the model's card: teacher, recipe, figures, use
  config.json         written last: the teacher (name, hub commit,
                      SHA-256 of its weights), every recipe parameter, the
                      corpus (lines, SHA-256), the named prompts, the
                      package version, the evaluation
An OUT_DIR that exists is replaced only if an earlier run of this command
wrote it; anything else there is refused. One run at a time writes an
OUT_DIR (a lock in OUT_DIR.cache: a second is refused, exit 2); what a
killed run left is removed by the next.

Exit status: 0 done, 1 failed (no model written), 2 refused (another run
holds OUT_DIR), 130 interrupted."""

EVALUATE_FIGURES = """\
Figures:
  mrr, recall@10   with --pairs: each query's document ranked among the
                   pairs' distinct documents, by the static model and by
                   the teacher, and the static model's share of the teacher's
  spearman_random  rank correlation of the two models' cosines over random
                   pairs of texts (1 = the same order)
  spearman_near    the same over each text and its 10 teacher-nearest texts
  spearman_pooled  both sets together (their cosines lie in different ranges)
  recall_at_10     share of each text's 10 teacher-nearest texts that the
                   static model also puts in its 10 nearest
  texts/s          each model alone on one thread, in a child process, on
                   texts it sees once (fresh); "warm" is the same texts again"""


def _share(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected a number, not {text!r}") from None
    if not 0 <= value <= 1:
        raise argparse.ArgumentTypeError(f"expected a share in [0, 1], not {value}")
    return value


def _count(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected a whole number, not {text!r}") from None
    if value < 0:
        raise argparse.ArgumentTypeError(f"expected 0 or more, not {value}")
    return value


def _dim(text: str) -> int:
    return _positive(text)


def _languages(text: str) -> tuple[str, ...]:
    codes = tuple(code.strip() for code in text.split(","))
    if not all(codes):
        raise argparse.ArgumentTypeError(f"{text!r}: a comma-separated list of language codes, such as en,fr,de")
    return codes


def add_distill_commands(commands: argparse._SubParsersAction) -> None:  # type: ignore[type-arg]
    distill = commands.add_parser(
        "distill",
        help="make a static model from a sentence encoder",
        description="Makes a static embedding model in OUT_DIR from the sentence encoder (BERT family) TEACHER: "
                    "a folder, or a Hugging Face hub name (org/name, org/name@revision) downloaded into the hub's "
                    "cache (HF_HOME; HF_HUB_OFFLINE=1 uses the cache alone).",
        epilog=DISTILL_RECIPE + "\n\n" + DISTILL_OUTPUT,
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    distill.add_argument("teacher_dir", metavar="TEACHER",
                         help="the sentence encoder: a hub name such as sentence-transformers/all-MiniLM-L6-v2, "
                              "or its folder (model.safetensors, config.json, tokenizer.json)")
    distill.add_argument("out_dir", metavar="OUT_DIR", help="folder for the static model (must not exist, or be an earlier result)")
    distill.add_argument("--corpus", metavar="FILE", help="UTF-8 text, one text per line: token frequencies and the fit")
    distill.add_argument("--dim", type=_dim, metavar="K", help="keep the K leading principal columns (default: all that carry variance)")
    distill.add_argument("--dtype", choices=("F32", "F16"), default="F32", help="stored element type (default: F32)")
    distill.add_argument("--no-fit", dest="fit", action="store_false", help="with --corpus, count frequencies only")
    distill.add_argument("--vocabulary-size", type=_count, metavar="N", default=None,
                         help="whole words the tokenizer splits given a row of their own, most frequent first "
                              "(default: %d; 0: none)" % 20000)
    distill.add_argument("--short-units", type=_count, metavar="N", default=None,
                         help="with --corpus, words and phrases drawn from it added to the fit, a fifth of its loss "
                              "(default: 0: none)")
    distill.add_argument("--unfitted-share", type=_share, metavar="F", default=None,
                         help="with a fit, the table is (1 - F) x the fitted one + F x the one without a fit "
                              "(default: 0.3)")
    distill.add_argument("--wordlist-share", type=_share, metavar="F", default=None,
                         help="with --corpus, token shares are (1 - F) x the corpus's + F x the --languages' word "
                              "lists', and the word list's words fill up --vocabulary-size (default: 0.25; 0: the "
                              "corpus alone)")
    distill.add_argument("--no-evaluate", dest="evaluate", action="store_false", help="skip the evaluation in config.json")
    distill.add_argument("--seed", type=int, default=0, help="seed of every random choice (default: 0)")
    distill.add_argument("--threads", type=_positive, metavar="N", help="the teacher's threads (default: the cores this process may use)")
    distill.add_argument("--prompt", action="append", type=_prompt, default=[], metavar="NAME=TEXT",
                         help="a named prompt stored in the model (repeatable), such as --prompt 'query=query: ': "
                              "encode(texts, prompt_name=NAME) puts TEXT before each text; added to those the "
                              "teacher declares")
    distill.add_argument("--default-prompt", metavar="NAME", help="the prompt encode uses when given none")
    distill.add_argument("--no-progress", dest="progress", action="store_false", help="no progress bars")
    distill.add_argument("--languages", type=_languages, default=("en",), metavar="CODES",
                         help="the token shares of these languages' running text, mixed (with --corpus, "
                              "--wordlist-share of them); comma-separated wordfreq codes, such as en,fr,de; default: en")
    distill.add_argument("--vocabulary-from", choices=("all", "corpus", "languages"), default="all",
                         help="keep every token (all, the default), or only those of the corpus or of the "
                              "languages' word lists")

    evaluate = commands.add_parser(
        "evaluate",
        help="how closely a static model follows its teacher on your texts",
        description="Compares the static model in MODEL_DIR with the sentence encoder TEACHER on the texts of FILE; "
                    "each a folder or a Hugging Face hub name (org/name, org/name@revision).",
        epilog=EVALUATE_FIGURES,
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    evaluate.add_argument("model_dir", metavar="MODEL_DIR", help="static model folder (model.safetensors, tokenizer.json) or hub name")
    evaluate.add_argument("--teacher", required=True, metavar="TEACHER", help="the sentence encoder to compare with (folder or hub name)")
    evaluate.add_argument("--texts", metavar="FILE", help="UTF-8 text, one text per line (a seeded sample of 5,000 at most)")
    evaluate.add_argument("--pairs", metavar="FILE", help="query TAB document per line: retrieval scores over the documents "
                          "(a seeded sample of 5,000 pairs at most); without --texts, the pairs' texts are compared")
    evaluate.add_argument("--json", action="store_true", help="print the figures as one JSON object")
    evaluate.add_argument("--no-speed", dest="speed", action="store_false", help="skip the texts-per-second runs")
    evaluate.add_argument("--seed", type=int, default=0, help="seed of the sample and pairs (default: 0)")


def _prompt(text: str) -> tuple[str, str]:
    name, equals, prompt = text.partition("=")
    if not equals or not name:
        raise argparse.ArgumentTypeError(f"must be NAME=TEXT, such as 'query=query: ', not {text!r}")
    return name, prompt


def _say(text: str, stream: Any = None) -> None:
    """text on stdout (or stream); a reader that went away (| head) ends the
    output quietly: what follows is dropped and the status is the usual one."""
    import os

    stream = sys.stdout if stream is None else stream
    if stream is None:
        return
    try:
        print(text, file=stream, flush=True)
    except BrokenPipeError:
        try:
            devnull = os.open(os.devnull, os.O_WRONLY)
            os.dup2(devnull, stream.fileno())
            os.close(devnull)
        except (OSError, ValueError):
            pass


class _OneLineInterrupt:
    """Ctrl-C for the distill commands: the first raises KeyboardInterrupt,
    which the command reports in one line, after which Ctrl-C is ignored
    while threads end; one that comes while the work unwinds says that line
    and ends the process at once (status 130), so nothing more is printed."""

    def __init__(self, line: Callable[[], str]) -> None:
        self.line = line
        self.said = False
        self.count = 0

    def __enter__(self) -> _OneLineInterrupt:
        import signal
        import threading

        self.previous = None
        if threading.current_thread() is threading.main_thread() \
                and signal.getsignal(signal.SIGINT) in (signal.default_int_handler, _interrupted):
            self.previous = signal.signal(signal.SIGINT, self._handle)
        return self

    def __exit__(self, *_: object) -> None:
        import signal

        # After an interrupt, Ctrl-C stays ignored (say()) while threads end.
        if self.previous is not None and self.count == 0:
            signal.signal(signal.SIGINT, self.previous)

    def say(self) -> None:
        import signal
        import threading

        if not self.said:
            self.said = True
            _say(self.line(), sys.stderr)
        if threading.current_thread() is threading.main_thread():
            # Ignored from here on: the interpreter puts Python's handlers
            # back to the default as it ends, where a Ctrl-C would kill it.
            signal.signal(signal.SIGINT, signal.SIG_IGN)

    def _handle(self, signum: int, frame: Any) -> None:
        import os

        self.count += 1
        if self.count == 1:
            raise KeyboardInterrupt
        self.say()
        os._exit(130)


def _interrupted_distill_line(out_dir: str) -> str:
    from pathlib import Path

    from .distillation.cache import cache_folder

    where = cache_folder(Path(out_dir))
    kept = where.is_dir() and any(where.glob("*/chunk-*.npy"))
    return ("interrupted: no model was written" + (f"; the teacher vectors so far are kept in {where} for the "
                                                   f"next run" if kept else ""))


def distill_params(args: argparse.Namespace) -> Any:
    """The command line's DistillParams: the options given, the library's
    defaults for the others."""
    from .distillation.params import DistillParams

    given = {name: value for name, value in (("vocabulary_size", args.vocabulary_size),
                                              ("short_units", args.short_units),
                                              ("unfitted_share", args.unfitted_share),
                                              ("wordlist_share", args.wordlist_share)) if value is not None}
    return DistillParams(teacher=args.teacher_dir, corpus=args.corpus, dim=args.dim, dtype=args.dtype,
                         fit_corpus=args.fit, run_evaluation=args.evaluate, seed=args.seed, threads=args.threads,
                         progress=args.progress, prompts=dict(args.prompt), default_prompt_name=args.default_prompt,
                         languages=args.languages, vocabulary_from=args.vocabulary_from, **given)


def distill_command(args: argparse.Namespace) -> int:
    from .corpus.errors import Refused

    try:
        # Checked, and every package the run will import named, before the teacher's pass.
        params = distill_params(args)
        from .distillation.run import run_distillation
    except (ImportError, ValueError, TypeError) as e:
        _say(_error(e), sys.stderr)
        return 1
    with _OneLineInterrupt(lambda: _interrupted_distill_line(args.out_dir)) as interrupts:
        try:
            summary = run_distillation(params, args.out_dir)
        except KeyboardInterrupt:
            interrupts.say()
            return 130
        except Refused as e:
            _say(_error(e), sys.stderr)
            return 2
        except Exception as e:
            _say(_error(e), sys.stderr)
            return 1
    _say(summary.line())
    return 0


def evaluate_command(args: argparse.Namespace) -> int:
    import json

    try:
        from .distillation import needs

        needs.require(needs.for_evaluate(hub=False, progress=False), "corvanet evaluate")
        from .distillation.api import evaluate
    except ImportError as e:
        _say(_error(e), sys.stderr)
        return 1
    with _OneLineInterrupt(lambda: "interrupted") as interrupts:
        try:
            if args.texts is None and args.pairs is None:
                raise ValueError("give --texts FILE, --pairs FILE or both")
            found = evaluate(args.model_dir, teacher=args.teacher, texts=args.texts, pairs=args.pairs,
                             seed=args.seed, speed=args.speed)
        except KeyboardInterrupt:
            interrupts.say()
            return 130
        except Exception as e:
            _say(_error(e), sys.stderr)
            return 1
    _say(json.dumps(found.as_dict(), allow_nan=False) if args.json else found.table())
    return 0
