"""The `corvanet` command: a thin argparse layer over corvanet.corpus."""

from __future__ import annotations

import argparse
import sys
import textwrap

OUTPUT = """\
Output (OUT_DIR):
  index.json          the manifest, written last: corpus size and SHA-256,
                      model directory and hash, table width and type, format,
                      run id, and each partition's file, first line and line
                      count. A folder without it holds no result.
  parts/part-NNNNN.parquet   one file per partition (--format parquet), all
                      one dataset of two columns:
                        line       int64, the line number (from 0)
                        embedding  fixed_size_list<float32>[width]
                      read it with pandas.read_parquet(OUT_DIR/parts),
                      pyarrow, polars or DuckDB.
  parts/part-NNNNN.arrow     (--format arrow) Arrow IPC files (Feather v2),
                      uncompressed, of the same two columns: the fastest to
                      write, and mapped without a copy by pyarrow; read with
                      pandas.read_feather, polars.read_ipc or pyarrow.ipc.
  parts/part-NNNNN.npy       (--format npy) float32 arrays (lines, width),
                      for numpy.load(path, mmap_mode="r").
  With --precision other than float32, both formats hold that type instead
  (binary/ubinary: width/8 bytes per line), and index.json's "embedding"
  names the precision and the vectors' dimensions.
  _runs/              runs at work or stopped; kept for --resume, removed by
                      the next run that completes.
Vectors are bit-identical to corvanet.TextModel(MODEL_DIR).encode(lines); a
document without tokens is a row of zeros, counted as empty."""


def _positive(text: str) -> int:
    value = int(text)
    if value < 1:
        raise argparse.ArgumentTypeError(f"must be at least 1, not {value}")
    return value


def _workers(text: str) -> int:
    value = int(text)
    if value < 0:
        raise argparse.ArgumentTypeError(f"must be 0 or more, not {value}")
    return value


def build_parser() -> argparse.ArgumentParser:
    from .corpus.lines import LINE_RULES

    parser = argparse.ArgumentParser(prog="corvanet", description="Texts to vectors with a static embedding model.")
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")
    embed = commands.add_parser(
        "embed",
        help="embed a corpus of one document per line, on Dask",
        description="Embeds every line of CORPUS with the model in MODEL_DIR into OUT_DIR, on a Dask cluster.",
        epilog="Lines:\n" + textwrap.indent(LINE_RULES, "  ") + "\n\n" + OUTPUT,
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    embed.add_argument("model_dir", metavar="MODEL_DIR", help="folder with model.safetensors and tokenizer.json")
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
        "--format", choices=("parquet", "arrow", "npy"), default="parquet", help="part files (default: parquet)"
    )
    embed.add_argument(
        "--partition-lines", type=_positive, metavar="L", help="lines per partition (default: about 8 per worker)"
    )
    embed.add_argument("--no-normalize", dest="normalize", action="store_false", help="keep the plain mean")
    embed.add_argument(
        "--precision",
        choices=("float32", "float16", "int8", "uint8", "binary", "ubinary"),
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
    return parser


def _error(e: BaseException) -> str:
    text = f"error: {type(e).__name__}: {e}"
    for note in getattr(e, "__notes__", ()):
        text += f"\n  {note}"
    return text


def embed_command(args: argparse.Namespace) -> int:
    from .corpus import check_result, embed_corpus

    if args.check and args.precision != "float32":
        print("error: --check compares float32 vectors; it cannot be used with --precision", file=sys.stderr)
        return 2

    try:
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
        )
        print(summary.line(), flush=True)
        if args.check:
            print("check: embedding the corpus again in this process", flush=True)
            report = check_result(args.out_dir, log=lambda text: print(text, file=sys.stderr))
            if not report.ok:
                print(f"check: {report.differ} of {report.vectors} vectors differ", file=sys.stderr)
                return 1
            print(f"check: {report.vectors} vectors identical")
    except KeyboardInterrupt:
        print("interrupted: committed parts are kept for --resume", file=sys.stderr)
        return 130
    except Exception as e:
        print(_error(e), file=sys.stderr)
        return 1
    return 0


def main(argv: list[str] | None = None) -> int:
    args = build_parser().parse_args(argv)
    if args.command == "embed":
        return embed_command(args)
    return 2  # argparse refuses unknown commands before this

