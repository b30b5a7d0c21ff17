"""The `corvanet embed` command as a user meets it: installed as a console
script and as `python -m corvanet`, its help stating the rules, its usage
errors, its progress bar and closing line, and its errors naming the file."""

from __future__ import annotations

import re
import subprocess
import sys
from pathlib import Path

import pytest
from corpus_helpers import write_small_model

from corvanet.cli import main
from corvanet.corpus import LINE_RULES

pytest.importorskip("pyarrow", reason="the test set installs pyarrow")
# Arguments, messages and a progress bar: no processor path to emulate.
pytestmark = pytest.mark.not_emulated


def run(*args: str, timeout: float = 300) -> subprocess.CompletedProcess[str]:
    return subprocess.run([sys.executable, "-m", "corvanet", *args], capture_output=True, text=True, timeout=timeout)


def test_help_states_the_line_rules_and_what_a_result_is() -> None:
    shown = run("embed", "--help")
    assert shown.returncode == 0
    flat = " ".join(shown.stdout.split())
    assert " ".join(LINE_RULES.split()) in flat
    for promise in (
        "_index.json the manifest, written last",
        "A folder without it holds no result.",
        "line int64, the line number (from 0)",
        "embedding fixed_size_list<float32>[width]",
        "part-NNNNN-RUN.arrow (--format arrow) Arrow IPC files (Feather v2)",
        "a document without tokens is a row of zeros, counted as empty",
        "--workers N | --scheduler ADDR",
    ):
        assert promise in flat
    console = Path(sys.executable).with_name("corvanet")
    assert console.is_file(), "pip install should put the corvanet command beside the interpreter"
    same = subprocess.run([str(console), "embed", "--help"], capture_output=True, text=True, timeout=120)
    assert same.stdout == shown.stdout


USAGE = [
    (["embed", "m", "c", "o", "--workers", "-1"], "argument --workers: must be 0 or more, not -1"),
    (["embed", "m", "c", "o", "--workers", "abc"], "argument --workers: invalid int value: 'abc'"),
    (["embed", "m", "c", "o", "--partition-lines", "1e3"], "argument --partition-lines: invalid int value: '1e3'"),
    (["embed", "m", "c", "o", "--connect-timeout", "soon"], "argument --connect-timeout: invalid number of seconds: 'soon'"),
    (["embed", "m", "c", "o", "--partition-lines", "0"], "argument --partition-lines: must be at least 1, not 0"),
    (["embed", "m", "c", "o", "--workers", "2", "--scheduler", "tcp://x:1"], "not allowed with argument --workers"),
    (["embed", "m", "c", "o", "--format", "csv"], "argument --format: invalid choice: 'csv'"),
    (["embed", "m", "c"], "the following arguments are required: OUT_DIR"),
]


@pytest.mark.parametrize(("argv", "message"), USAGE)
def test_usage_errors_exit_2_with_argparse_words(argv: list[str], message: str, capsys: pytest.CaptureFixture[str]) -> None:
    with pytest.raises(SystemExit) as stopped:
        main(argv)
    assert stopped.value.code == 2
    assert message in capsys.readouterr().err


def test_a_missing_file_is_named(tmp_path: Path, capsys: pytest.CaptureFixture[str]) -> None:
    model = write_small_model(tmp_path / "model")
    corpus = tmp_path / "corpus.txt"
    corpus.write_text("one\n")
    (model / "tokenizer.json").unlink()
    assert main(["embed", str(model), str(corpus), str(tmp_path / "out"), "--workers", "0"]) == 1
    assert capsys.readouterr().err == (
        f"error: FileNotFoundError: {model / 'tokenizer.json'} is not a file (the model's tokenizer)\n"
    )
    model_files = write_small_model(tmp_path / "model")
    assert main(["embed", str(model_files), str(tmp_path / "nothing.txt"), str(tmp_path / "out"), "--workers", "0"]) == 1
    assert capsys.readouterr().err == f"error: FileNotFoundError: {tmp_path / 'nothing.txt'} is not a file (the corpus)\n"
    assert not (tmp_path / "out").exists()


def test_progress_bar_and_closing_line(tmp_path: Path) -> None:
    model = write_small_model(tmp_path / "model")
    corpus = tmp_path / "corpus.txt"
    corpus.write_text("the one\n\n" * 1500)
    shown = run("embed", str(model), str(corpus), str(tmp_path / "out"), "--workers", "0", "--partition-lines", "1000")
    assert shown.returncode == 0, shown.stderr
    assert re.fullmatch(
        r"embedded 3,000 documents \(1,500 empty\) in \d+\.\d\d s: [\d,]+ documents/s in this process\n", shown.stdout
    )
    # tqdm's bar: documents done of the total, by partition, with its rate.
    frames = shown.stderr.replace("\r", "\n").split("\n")
    assert any(re.match(r"embedding: 100%\|[^|]*\| 3\.00k/3\.00k \[\d\d:\d\d<\d\d:\d\d, +[\d.]+k?doc/s\]", f) for f in frames)
    assert any(re.match(r"embedding: +33%\|[^|]*\| 1\.00k/3\.00k", f) for f in frames)
